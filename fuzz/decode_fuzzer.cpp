// libFuzzer target: the module's real decode entry point, vantrel::decodeCallback,
// called through the stand-in host of fake_napi.cpp.
//
// Input layout: two mode bytes, then the bytes handed to decode as its
// Buffer (the version byte 131 first, when well formed).
//   byte 0, bits 0-2: the options argument
//     0 none (one argument)        1 undefined
//     2 {bigintsAsStrings: true}   3 {bigintsAsStrings: false}
//     4 {}                         5 {bigintsAsStrings: 1}
//     6 null                       7 "x" (a primitive)
//   byte 0, bit 3: an injected refusal leaves an Error pending (FailPlan)
//   byte 0, bits 4-7: k; the host refuses call number k (k <= 8) or
//     8 << (k - 8); k = 0 refuses nothing
//   byte 1, bit 0: the environment has no helpers (every array is built
//     element by element)
//   byte 1, bit 1: decode on a thread with a small stack, whose stack floor
//     (computed there, as registration on a worker does) stops deep nesting
//     before the depth limit does
//   byte 1, bit 2: exact mode. The options of 2 to 5 get exact: true on
//     their object; 0, 1 and 4 become {exact: true}; 6 becomes {exact: 1}
//     (boolean_expected) and 7 {exact: false} (the plain mapping, by name)
//   byte 1, bit 3: compressed: false on the options object (none and
//     undefined become {compressed: false}; null and "x" stay)
//   the other bits of byte 1 are ignored
//
// The record holds the stand-in host's native term makers (fake_napi.h),
// as registration leaves it on any host that runs terms.js; the helpers
// are there unless byte 1 bit 0 says otherwise.
//
// Checks, after every call: it either returned a value or left exactly one
// exception pending, never both and never neither; a value is well formed
// (fakehost::checkDecoded, with what the exact mapping makes in exact
// mode); the module made no call a real host rejects,
// no call but a throw (or taking the exception) while one was pending,
// wrote no script the host cannot run, and left the kept scratch free.
// Across calls, for each input:
// - without a refusal armed, a second call on the same environment (its
//   caches warm) and a call the plain way (no helpers, every script
//   refused, so arrays element by element and objects property by
//   property; the makers are native, so they stay) must end exactly as the
//   first call did;
// - in exact mode, a call on an environment without term makers (a host
//   that refused terms.js at registration) must end as the first call did
//   (a term that needs no maker) or with "Term values are not available";
// - with one armed, the refusal falls on the second call of an environment
//   and that call must end as the first did (the module recovered) or with
//   the refusal as its error.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "addon/entry_points.h"
#include "core/heap.h"
#include "core/stack_floor.h"
#include "fake_napi.h"
#include "host/helpers.h"
#include "host/instance.h"
#include "host/terms.h"
#include "reader/plain_walk.h"
#include "reader/scratch.h"
#include "reader/shapes.h"

namespace {

constexpr size_t kSmallStack = 512 * 1024;

enum Shape : uint8_t { None, Undefined, True, False, Empty, NotBoolean, Null, Primitive };

// How a call with these options must end when it does not return a value.
enum class Expect : uint8_t { Any, BooleanExpected, NullOptions };

struct Mode {
  uint8_t bytes[2];
  Shape shape;
  fakehost::FailPlan plan;
  bool noHelpers;
  bool smallStack;
  bool exactBit;   // byte 1 bit 2
  bool refuseCompressed;  // byte 1 bit 3
  bool exact;      // the options ask for the exact mapping
  Expect expect;
};

// The term makers are handed over by their index.
#define SAME_MAKER(name)                                              \
  static_assert(static_cast<int>(vantrel::TermMaker::name) ==         \
                static_cast<int>(fakehost::Maker::name))
SAME_MAKER(Atom);
SAME_MAKER(Tuple);
SAME_MAKER(Pid);
SAME_MAKER(Port);
SAME_MAKER(Reference);
SAME_MAKER(ExportFun);
SAME_MAKER(LocalFun);
SAME_MAKER(BitString);
SAME_MAKER(ImproperList);
SAME_MAKER(Float);
SAME_MAKER(Map);
SAME_MAKER(MapAppend);
SAME_MAKER(Binary);
SAME_MAKER(TupleOfArray);
SAME_MAKER(ImproperOfArray);
SAME_MAKER(KindOf);
SAME_MAKER(Describe);
SAME_MAKER(FieldsOf);
SAME_MAKER(PinBlock);
SAME_MAKER(PooledBinary);
static_assert(static_cast<size_t>(fakehost::Maker::Count) == vantrel::kTermMakerCount);
#undef SAME_MAKER

const char* const kStatusNames[] = {
    "invalid_arg",        "object_expected",   "string_expected",
    "name_expected",      "function_expected", "number_expected",
    "boolean_expected",   "array_expected",    "generic_failure",
    "pending_exception",  "cancelled",         "escape_called_twice",
    "handle_scope_mismatch", "callback_scope_mismatch", "queue_full",
    "closing",            "bigint_expected",   "date_expected",
    "arraybuffer_expected", "detachable_arraybuffer_expected", "would_deadlock",
    "no_external_buffers_allowed", "cannot_run_js"};

bool isStatusName(const std::string& message) {
  for (const char* name : kStatusNames) {
    if (message == name) return true;
  }
  return false;
}

[[noreturn]] void fail(const char* what, const std::string& detail, const Mode& mode) {
  const fakehost::Report& r = fakehost::report();
  std::fprintf(stderr,
               "\n*** decode invariant broken: %s\n    %s\n    mode %02x %02x, %llu host calls,"
               " injected %d in %s, rejections %llu (first %s: %d), calls while pending %llu"
               " (first %s), budget exceeded %d, script errors %llu (%s)\n    pending: %d \"%s\"\n",
               what, detail.c_str(), mode.bytes[0], mode.bytes[1],
               static_cast<unsigned long long>(r.calls), r.injected, r.injectedIn,
               static_cast<unsigned long long>(r.rejections), r.firstRejectedIn,
               static_cast<int>(r.firstRejection),
               static_cast<unsigned long long>(r.callsWhilePending), r.firstCallWhilePending,
               r.budgetExceeded, static_cast<unsigned long long>(r.scriptErrors),
               r.firstScriptError.c_str(), fakehost::hasPending(),
               fakehost::pendingMessage().c_str());
  std::abort();
}

// One environment's record as registration leaves it, with its own caches
// (shape builders, the kept decode scratch). Each input gets a new one, so
// that it decodes the same way alone; the calls made for one input share it,
// as the calls of one environment do.
class Environment {
 public:
  Environment() {
    data_.env = fakehost::env();
    if (napi_get_null(data_.env, &data_.nullValue) != napi_ok) std::abort();
    // A small heap, so that the guard stops a deep term's frames early.
    data_.heapLimit = 128.0 * (1 << 20);
    data_.shapes.reset(new vantrel::ShapeCache(vantrel::processHeap()));
    data_.decodeScratch.reset(new vantrel::DecodeScratch(vantrel::processHeap()));
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() {
    fakehost::disarm();
    data_.shapes->release(data_.env);
    // The makers' references are the host's own, kept for every input.
    for (napi_ref& ref : data_.termMakers) ref = nullptr;
    // The block exact decodes keep for their small binaries, and the array
    // they tell its makers a binary's place in, go with the environment, as
    // releaseTerms lets them go.
    if (data_.binaryBlock != nullptr) napi_delete_reference(data_.env, data_.binaryBlock);
    data_.binaryBlock = nullptr;
    if (data_.binaryPlaceRef != nullptr) napi_delete_reference(data_.env, data_.binaryPlaceRef);
    data_.binaryPlaceRef = nullptr;
  }

  // Attaches the record for a call made on this thread.
  void attach(bool withHelpers, bool withMakers, uintptr_t stackFloor) {
    using vantrel::Helper;
    for (size_t i = 0; i < vantrel::kTermMakerCount; ++i) {
      data_.termMakers[i] =
          withMakers ? fakehost::makerReference(static_cast<fakehost::Maker>(i)) : nullptr;
    }
    for (napi_ref& ref : data_.helpers) ref = nullptr;
    if (withHelpers) {
      data_.helpers[static_cast<size_t>(Helper::ArrayOf)] =
          fakehost::helperReference(fakehost::Helper::ArrayOf);
      data_.helpers[static_cast<size_t>(Helper::Fill)] =
          fakehost::helperReference(fakehost::Helper::Fill);
      data_.helpers[static_cast<size_t>(Helper::FromTyped)] =
          fakehost::helperReference(fakehost::Helper::FromTyped);
      data_.helpers[static_cast<size_t>(Helper::PrototypesClean)] =
          fakehost::helperReference(fakehost::Helper::PrototypesClean);
      data_.helpers[static_cast<size_t>(Helper::HeapUse)] =
          fakehost::helperReference(fakehost::Helper::HeapUse);
    }
    data_.stackFloor = stackFloor;
    if (napi_set_instance_data(data_.env, &data_, nullptr, nullptr) != napi_ok) std::abort();
  }
  bool busy() const { return data_.decodeBusy; }

 private:
  vantrel::InstanceData data_;
};

struct Call {
  Environment* environment;
  napi_callback_info info;
  bool withHelpers;
  bool withMakers;
  napi_value result;
};

void* decodeOnThisThread(void* argument) {
  auto* call = static_cast<Call*>(argument);
  const uintptr_t floor = vantrel::stackFloorOfThisThread();
  if (floor == 0) std::abort();
  call->environment->attach(call->withHelpers, call->withMakers, floor);
  fakehost::arm();
  call->result = vantrel::decodeCallback(fakehost::env(), call->info);
  fakehost::disarm();
  return nullptr;
}

napi_value decode(Environment& environment, napi_callback_info info, const Mode& mode,
                  bool withMakers) {
  Call call{&environment, info, !mode.noHelpers, withMakers, nullptr};
  if (!mode.smallStack) {
    static const uintptr_t floor = vantrel::stackFloorOfThisThread();
    environment.attach(call.withHelpers, call.withMakers, floor);
    fakehost::arm();
    call.result = vantrel::decodeCallback(fakehost::env(), info);
    fakehost::disarm();
    return call.result;
  }
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kSmallStack) != 0 ||
      pthread_create(&thread, &attributes, decodeOnThisThread, &call) != 0 ||
      pthread_join(thread, nullptr) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attributes);
  return call.result;
}

// VANTREL_FUZZ_DUMP set: print each input's outcome (for compare-hosts.js).
bool dumping() {
  static const bool on = std::getenv("VANTREL_FUZZ_DUMP") != nullptr;
  return on;
}

// What one call ended with: "OK " and the value's canonical text, "ERR "
// and the message, or "NONE".
struct Outcome {
  std::string text;    // objects' keys in insertion order
  std::string sorted;  // the same with keys sorted, as compare-hosts.js writes it
  bool injected = false;
  bool injectedThrow = false;
  bool injectedException = false;
  std::string injectedIn;
};

size_t setShapeOptions(const Mode& mode, napi_value* argv);

// The options argument the mode chooses, into argv[1]; the argument count.
size_t setOptions(const Mode& mode, napi_value* argv) {
  size_t argc = setShapeOptions(mode, argv);
  if (!mode.refuseCompressed) return argc;
  if (argc == 1 || fakehost::kindOf(argv[1]) == fakehost::Kind::Undefined) {
    argv[1] = fakehost::objectValue();
    argc = 2;
  }
  if (fakehost::kindOf(argv[1]) == fakehost::Kind::Object) {
    fakehost::putProperty(argv[1], "compressed", fakehost::booleanValue(false));
  }
  return argc;
}

size_t setShapeOptions(const Mode& mode, napi_value* argv) {
  if (mode.exactBit) {
    switch (mode.shape) {
      case None:
      case Undefined:
      case Empty:
        argv[1] = fakehost::objectValue();
        fakehost::putProperty(argv[1], "exact", fakehost::booleanValue(true));
        break;
      case True:
      case False:
      case NotBoolean:
        argv[1] = fakehost::objectValue();
        fakehost::putProperty(argv[1], "bigintsAsStrings",
                              mode.shape == NotBoolean ? fakehost::numberValue(1)
                                                       : fakehost::booleanValue(mode.shape == True));
        fakehost::putProperty(argv[1], "exact", fakehost::booleanValue(true));
        break;
      case Null:
      case Primitive:
        argv[1] = fakehost::objectValue();
        fakehost::putProperty(argv[1], "exact", mode.shape == Null ? fakehost::numberValue(1)
                                                                   : fakehost::booleanValue(false));
        break;
    }
    return 2;
  }
  switch (mode.shape) {
    case None: return 1;
    case Undefined: argv[1] = fakehost::undefinedValue(); break;
    case True:
    case False:
      argv[1] = fakehost::objectValue();
      fakehost::putProperty(argv[1], "bigintsAsStrings",
                            fakehost::booleanValue(mode.shape == True));
      break;
    case Empty: argv[1] = fakehost::objectValue(); break;
    case NotBoolean:
      argv[1] = fakehost::objectValue();
      fakehost::putProperty(argv[1], "bigintsAsStrings", fakehost::numberValue(1));
      break;
    case Null: argv[1] = fakehost::nullValue(); break;
    case Primitive: argv[1] = fakehost::stringValue("x"); break;
  }
  return 2;
}

Outcome runOnce(Environment& environment, const uint8_t* input, size_t length,
                const Mode& mode, fakehost::FailPlan plan, bool withMakers = true) {
  fakehost::beginInput(plan);
  // The input ends where libFuzzer's copy of it ends, so a read past it is
  // caught.
  napi_value argv[2] = {fakehost::bufferValue(input, length), nullptr};
  const size_t argc = setOptions(mode, argv);
  const napi_value result = decode(environment, fakehost::callInfo(argc, argv), mode, withMakers);

  const fakehost::Report& r = fakehost::report();
  const bool pending = fakehost::hasPending();
  const std::string message = pending ? fakehost::pendingMessage() : "";
  Outcome out;
  out.injected = r.injected;
  out.injectedThrow = r.injectedThrow;
  out.injectedException = r.injectedException;
  out.injectedIn = r.injectedIn;

  if (r.callsWhilePending != 0) {
    fail("a host call other than a throw was made with an exception pending",
         r.firstCallWhilePending, mode);
  }
  if (environment.busy()) fail("the decode left the kept scratch marked busy", "", mode);
  if (r.scriptErrors != 0) fail("the module wrote a script that does not run", r.firstScriptError, mode);
  // A refusal aside, a call the host rejects is a fault; so are the
  // rejections an options value causes when they do not end the call.
  const bool expectedRejection = mode.expect != Expect::Any && result == nullptr && r.rejections == 1;
  if (r.rejections != 0 && !expectedRejection) {
    fail("the module made a call the host rejects",
         std::string(r.firstRejectedIn) + " status " + std::to_string(r.firstRejection), mode);
  }

  if (result != nullptr) {
    if (pending) fail("returned a value and left an exception pending", message, mode);
    if (r.budgetExceeded) fail("a host refusal (budget) did not end the call", "", mode);
    std::string why;
    if (!fakehost::checkDecoded(result, mode.shape == True, mode.exact, &why)) {
      fail("malformed value", why, mode);
    }
    out.text = "OK " + fakehost::dump(result, false);
    if (dumping()) out.sorted = "OK " + fakehost::dump(result, true);
    return out;
  }
  if (!pending) {
    // The one case the module cannot help: the host refused its last throw.
    if (r.injected && r.injectedThrow) {
      out.text = out.sorted = "NONE";
      return out;
    }
    fail("returned no value and left no exception pending", "", mode);
  }
  if (message.empty()) fail("the pending exception has no message", "", mode);
  if (fakehost::pendingHasCode()) fail("the thrown Error has a code property", message, mode);
  out.text = out.sorted = "ERR " + message;
  if (r.injected) return out;  // judged against the run without the refusal
  if (r.budgetExceeded) {
    if (message != "generic_failure") fail("a budget refusal surfaced as another error", message, mode);
    return out;
  }
  if (mode.expect == Expect::BooleanExpected && message != "boolean_expected") {
    fail("a non-boolean option did not give boolean_expected", message, mode);
  }
  if (mode.expect == Expect::NullOptions && message != "Cannot convert undefined or null to object") {
    fail("null options did not give the host's TypeError", message, mode);
  }
  if (isStatusName(message) && mode.expect != Expect::BooleanExpected) {
    fail("a Node-API status surfaced with nothing refused", message, mode);
  }
  return out;
}

// Whether an outcome is a failure the reader reports for the bytes
// themselves, not one of the host's limits (depth, heap) or a term value's.
bool isReaderFailure(const std::string& outcome) {
  using vantrel::Failure;
  for (uint16_t code = 1; code <= static_cast<uint16_t>(Failure::AtomCacheEntry); ++code) {
    const auto failure = static_cast<Failure>(code);
    if (failure == Failure::NestingLimit || failure == Failure::OutOfMemory ||
        failure == Failure::DecodeOutOfMemory) {
      continue;
    }
    const char* name = vantrel::failureName(failure);
    if (name != nullptr && outcome == std::string("ERR ") + name) return true;
  }
  return false;
}

// The plain walk over the same bytes (after the version byte), into a tree
// and skipping, must agree with the exact decode: the two take the same
// terms and fail at the same faults. The exact decode alone refuses what its
// term values refuse (their TypeErrors) and what the host's limits stop.
void checkPlainWalk(const uint8_t* input, size_t length, const Mode& mode, const Outcome& exact) {
  if (length == 0 || input[0] != 131) return;
  const auto readerOver = [&] {
    vantrel::Reader reader;
    reader.bytes = input + 1;
    reader.length = length - 1;
    reader.allocator = &vantrel::processHeap();
    reader.inflateBudget = (length - 1) * vantrel::kMaxInflateRatio;
    reader.refuseCompressed = mode.refuseCompressed;
    reader.exact = true;
    return reader;
  };
  vantrel::plain::Tree tree(vantrel::processHeap());
  vantrel::Reader reader = readerOver();
  const vantrel::Failure failure = vantrel::plain::walk(reader, &tree);
  vantrel::Reader skipper = readerOver();
  const vantrel::Failure skipped = vantrel::plain::walk(skipper, nullptr);
  if (skipped != failure || skipper.position != reader.position) {
    fail("skipping a term ended elsewhere than reading it", std::to_string(reader.position) + " / " +
         std::to_string(skipper.position), mode);
  }
  const bool whole = !vantrel::failed(failure) && reader.position == reader.length;
  const std::string expected = vantrel::failed(failure) ? vantrel::failureName(failure)
                               : whole ? "" : vantrel::failureName(vantrel::Failure::ItemsLeftover);
  const bool exactOk = exact.text.rfind("OK ", 0) == 0;
  if (exactOk && !whole) {
    fail("the exact decode took a term the plain walk refuses", expected, mode);
  }
  if (!exactOk && !expected.empty() && exact.text != "ERR " + expected && isReaderFailure(exact.text)) {
    fail("the plain walk and the exact decode failed differently", exact.text + " / " + expected, mode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Mode mode{};
  mode.bytes[0] = data[0];
  mode.bytes[1] = data[1];
  mode.shape = static_cast<Shape>(data[0] & 7);
  const unsigned k = data[0] >> 4;
  mode.plan.withException = (data[0] & 8) != 0;
  mode.plan.failAt = k == 0 ? 0 : k <= 8 ? k : uint64_t{8} << (k - 8);
  mode.noHelpers = (data[1] & 1) != 0;
  mode.smallStack = (data[1] & 2) != 0;
  mode.exactBit = (data[1] & 4) != 0;
  mode.refuseCompressed = (data[1] & 8) != 0;
  mode.exact = mode.exactBit && mode.shape != Null && mode.shape != Primitive;
  mode.expect = mode.shape == NotBoolean || (mode.exactBit && mode.shape == Null)
                    ? Expect::BooleanExpected
                : mode.shape == Null ? Expect::NullOptions
                                     : Expect::Any;
  const uint8_t* input = data + 2;
  const size_t length = size - 2;

  if (mode.plan.failAt == 0) {
    Environment environment;
    const Outcome out = runOnce(environment, input, length, mode, mode.plan);
    // A second call on the same environment, its caches now warm (shape
    // builders seen or made, the kept scratch used), must end the same way.
    const Outcome again = runOnce(environment, input, length, mode, mode.plan);
    if (again.text != out.text) {
      fail("a second call on the same environment decoded the input to something else",
           out.text.substr(0, 300) + " / again: " + again.text.substr(0, 300), mode);
    }
    // The same input the plain way: no helpers and no scripts, so every
    // array is built element by element and every object defined property
    // by property. The value must not depend on the way.
    Mode plainMode = mode;
    plainMode.noHelpers = true;
    fakehost::FailPlan plain;
    plain.refuseScripts = true;
    Environment plainEnvironment;
    const Outcome plainOut = runOnce(plainEnvironment, input, length, plainMode, plain);
    if (plainOut.text != out.text) {
      fail("the plain way decoded the input to something else",
           out.text.substr(0, 300) + " / plain: " + plainOut.text.substr(0, 300), mode);
    }
    if (mode.exact) {
      if (mode.expect == Expect::Any) checkPlainWalk(input, length, mode, out);
      Environment bare;
      const Outcome bareOut = runOnce(bare, input, length, mode, mode.plan, false);
      if (bareOut.text != out.text && bareOut.text != "ERR Term values are not available") {
        fail("without term makers an exact decode ended neither the same nor without them",
             out.text.substr(0, 300) + " / without: " + bareOut.text.substr(0, 300), mode);
      }
    }
    // For compare-hosts.js: one line per input, its hash and its outcome here.
    if (dumping()) {
      uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a of the whole input
      for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
      std::printf("%016llx %s\n", static_cast<unsigned long long>(hash), out.sorted.c_str());
      std::fflush(stdout);
    }
    return 0;
  }

  // The refusal is armed on the second call of an environment, so it can
  // fall on the paths of warm caches too.
  Environment environment;
  const Outcome baseline = runOnce(environment, input, length, mode, fakehost::FailPlan{});
  const Outcome refused = runOnce(environment, input, length, mode, mode.plan);
  if (!refused.injected) {
    // The refusal was never reached: the same call, the same outcome.
    if (refused.text != baseline.text) {
      fail("the same input decoded twice ended differently", baseline.text + " / " + refused.text,
           mode);
    }
    return 0;
  }
  if (refused.text == baseline.text) return 0;  // recovered, or failed before the refusal mattered
  const std::string expected =
      refused.injectedException ? "ERR injected failure" : "ERR generic_failure";
  if (refused.text == expected) return 0;
  // A refused last throw leaves nothing for the module to report.
  if (refused.injectedThrow && refused.text == "NONE") return 0;
  fail("a refused host call ended the call neither as without it nor with the refusal",
       refused.injectedIn + " refused: " + refused.text.substr(0, 300) + "; without: " +
           baseline.text.substr(0, 300),
       mode);
}
