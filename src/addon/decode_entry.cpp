// decode(input, options): one complete term, version byte first.
#include "addon/entry_points.h"

#include "addon/decode_call.h"

#include <cstring>

#include "core/heap.h"
#include "core/output.h"
#include "host/errors.h"
#include "host/helpers.h"
#include "host/js.h"
#include "host/options.h"
#include "reader/decode.h"
#include "reader/scratch.h"
#include "reader/shapes.h"

namespace vantrel {
namespace {

constexpr char kBigintsAsStrings[] = "bigintsAsStrings";
constexpr char kExact[] = "exact";
constexpr char kCompressed[] = "compressed";

Value decodeExact(InstanceData& instance, js::BufferView input, OptionalBool bigintsAsStrings,
                  bool refuseCompressed, uint64_t& at);

// Dividing first detects a product that would wrap. With a ratio of 1000, a length of 5 gives
// 5000, while any length above UINT64_MAX / 1000 saturates at UINT64_MAX.
uint64_t budgetFor(uint64_t inputLength) {
  return inputLength > UINT64_MAX / kMaxInflateRatio ? UINT64_MAX : inputLength * kMaxInflateRatio;
}

struct DecodeOptions {
  OptionalBool bigintsAsStrings;
  OptionalBool exact;
  OptionalBool compressed;
};

// Two bits of the options reader's answer (addon/register.cpp), for the
// option `name`.
Result<OptionalBool> optionFromBits(uint32_t bits, const char* name, const char*& refusedOption) {
  switch (bits & 3) {
    case 0: return OptionalBool::Absent;
    case 1: return OptionalBool::False;
    case 2: return OptionalBool::True;
    default: refusedOption = name; return Failure::BooleanExpected;
  }
}

// The options by the environment's reader, in one call; `unread` when it
// could not be entered (no JavaScript stack left), nothing then pending.
Result<DecodeOptions> readAtOnce(const InstanceData& instance, napi_value options, bool& unread,
                                 const char*& refusedOption) {
  const napi_env env = instance.env;
  napi_value reader = TRY(js::referenceValue(instance, instance.decodeOptions));
  napi_value answer;
  const napi_status status =
      napi_call_function(env, instance.nullValue, reader, 1, &options, &answer);
  if (status == napi_pending_exception && TRY(pendingStackOverflow(env))) {
    js::clearException(env);
    unread = true;
    return DecodeOptions{};
  }
  CHECK(js::status(status));
  if (TRY(js::typeOf(instance, answer)) != napi_number) {
    // A getter threw: its exception, given back, is what the call throws.
    CHECK(js::status(napi_throw(env, TRY(js::getElement(instance, answer, 0)))));
    return Failure::PendingException;
  }
  const auto bits = static_cast<uint32_t>(TRY(js::getValueDouble(instance, answer)));
  DecodeOptions read{};
  read.bigintsAsStrings = TRY(optionFromBits(bits, kBigintsAsStrings, refusedOption));
  read.exact = TRY(optionFromBits(bits >> 2, kExact, refusedOption));
  read.compressed = TRY(optionFromBits(bits >> 4, kCompressed, refusedOption));
  return read;
}

// Options are read only when the argument is not undefined, in this order;
// the first that is not a boolean (or undefined) ends the call.
Result<DecodeOptions> readDecodeOptions(const InstanceData& instance, napi_value options,
                                        const char*& refusedOption) {
  const napi_valuetype type = TRY(js::typeOf(instance, options));
  if (type == napi_undefined) {
    return DecodeOptions{OptionalBool::False, OptionalBool::False, OptionalBool::True};
  }
  // (null is read by the host, whose TypeError the call then throws)
  if (type != napi_null && instance.decodeOptions != nullptr) {
    bool unread = false;
    const DecodeOptions read = TRY(readAtOnce(instance, options, unread, refusedOption));
    if (!unread) return read;
  }
  const auto option = [&](const char* name, size_t length) -> Result<OptionalBool> {
    return readOption(instance, options, name, length, OptionalBool::Absent, refusedOption);
  };
  DecodeOptions read{};
  read.bigintsAsStrings = TRY(option(kBigintsAsStrings, sizeof kBigintsAsStrings - 1));
  read.exact = TRY(option(kExact, sizeof kExact - 1));
  read.compressed = TRY(option(kCompressed, sizeof kCompressed - 1));
  return read;
}

// A reader of `length` bytes from position 0, with the call's limits and
// the environment's shape cache started for the call.
Reader readerOver(InstanceData& instance, const uint8_t* bytes, uint64_t length,
                  bool refuseCompressed) {
  if (instance.shapes != nullptr) instance.shapes->startCall();
  Reader reader;
  reader.bytes = bytes;
  reader.length = length;
  reader.instance = &instance;
  reader.allocator = instance.heap;
  reader.refuseCompressed = refuseCompressed;
  reader.stackFloor = instance.stackFloor;
  reader.inflateBudget = budgetFor(length);
  return reader;
}

// `at`: where in the input reading stood when the call ended (0 before the
// reader starts), which a failure of the input's own is reported at.
Value decodeCall(InstanceData& instance, napi_callback_info info, uint64_t& at,
                 const char*& refusedOption) {
  const js::CallArgs args = TRY(js::getTwoArgs(instance, info));
  // Options are read before the input is looked at.
  const DecodeOptions options = TRY(readDecodeOptions(instance, args.second, refusedOption));
  const OptionalBool bigintsAsStrings = options.bigintsAsStrings;
  const OptionalBool exact = options.exact;
  const bool refuseCompressed = options.compressed == OptionalBool::False;
  const js::BufferView input = TRY(js::getBufferInfo(instance, args.first));
  if (input.data == nullptr || input.length == 0) {
    return Failure::BufferIsEmpty;
  }
  if (input.data[0] != kFormatVersion) return Failure::WrongFormatVersion;
  if (isTrue(exact)) return decodeExact(instance, input, bigintsAsStrings, refuseCompressed, at);
  Reader reader = readerOver(instance, input.data, input.length, refuseCompressed);
  reader.position = 1;
  reader.bigintsAsStrings = bigintsAsStrings;
  reader.input = InputView{args.first, input.data, input.length};
  return decodeWithScratch(instance, reader, at, true);
}

// The exact mapping makes term values through JavaScript at every turn, so
// it reads a copy of the input, which no JavaScript can reach.
Value decodeExact(InstanceData& instance, js::BufferView input, OptionalBool bigintsAsStrings,
                  bool refuseCompressed, uint64_t& at) {
  HeapBlock copy = TRY(allocBlock(*instance.heap, input.length));
  std::memcpy(copy.data(), input.data, input.length);
  Reader reader = exactReader(instance, copy.data(), input.length, refuseCompressed);
  reader.position = 1;
  reader.bigintsAsStrings = bigintsAsStrings;
  return decodeWithScratch(instance, reader, at, true);
}

Value decodeTermOf(Reader& reader, bool whole) {
  napi_value value = TRY(decodeTerm(reader));
  if (whole && reader.position != reader.length) return Failure::ItemsLeftover;
  return value;
}

}  // namespace

Reader exactReader(InstanceData& instance, const uint8_t* copy, uint64_t length,
                   bool refuseCompressed) {
  Reader reader = readerOver(instance, copy, length, refuseCompressed);
  reader.exact = true;
  reader.input = InputView{nullptr, nullptr, 0};
  return reader;
}

Value decodeWithScratch(InstanceData& instance, Reader& reader, uint64_t& at, bool whole) {
  if (instance.decodeBusy || instance.decodeScratch == nullptr) {
    DecodeScratch scratch(*instance.heap);
    reader.scratch = &scratch;
    reader.nested = instance.decodeBusy;
    Value value = decodeTermOf(reader, whole);
    at = reader.position;
    scratch.release(instance.env);
    return value;
  }
  DecodeScratch& kept = *instance.decodeScratch;
  kept.reset();
  reader.scratch = &kept;
  instance.decodeBusy = true;
  Value value = decodeTermOf(reader, whole);
  at = reader.position;
  instance.decodeBusy = false;
  kept.release(instance.env);
  kept.trim();
  return value;
}

namespace {

// The failures found in the input's bytes, thrown with where (Error.offset);
// those of memory, the host, the options or the argument have no place.
bool isFaultOfInput(Failure failure) {
  switch (failure) {
    case Failure::BufferIsEmpty:
    case Failure::WrongFormatVersion:
    case Failure::BufferSizeMismatch:
    case Failure::ItemsLeftover:
    case Failure::UnknownTag:
    case Failure::DistributionHeader:
    case Failure::BitBinary:
    case Failure::AtomCacheRef:
    case Failure::InvalidTail:
    case Failure::WrongTag:
    case Failure::SignificantBitError:
    case Failure::NewReferenceLength:
    case Failure::NewerReferenceLength:
    case Failure::OldFloat:
    case Failure::CompressedRefused:
    case Failure::Uncompress:
    case Failure::ListTooLong:
    case Failure::MapTooLarge:
    case Failure::NestingLimit:
    case Failure::InvalidBitBinary:
    case Failure::InvalidFun:
    case Failure::AtomCacheIndex: return true;
    default: return false;
  }
}

napi_value reportAt(const InstanceData& instance, Failure failure, uint64_t at) {
  const Result<napi_value> offset = js::createDouble(instance, static_cast<double>(at));
  if (failed(offset.failure)) return reportFailure(instance, failure);
  return reportFailureWith(instance, failure, "offset", offset.value);
}


}  // namespace

// Every allocation a decode could not make is reported as "Out of memory";
// encode reports its own as "OutOfMemory".
napi_value runDecode(napi_env env, napi_callback_info info, DecodeCall call) {
  InstanceData& instance = instanceOf(env);
  uint64_t at = 0;
  const char* refusedOption = nullptr;
  const Value result = call(instance, info, at, refusedOption);
  if (result.failure == Failure::OutOfMemory) {
    return reportFailure(instance, Failure::DecodeOutOfMemory);
  }
  if (isFaultOfInput(result.failure)) return reportAt(instance, result.failure, at);
  if (result.failure == Failure::BooleanExpected && refusedOption != nullptr) {
    return reportRefusedOption(instance, result.failure, refusedOption);
  }
  if (failed(result.failure)) return reportFailure(instance, result.failure);
  return result.value;
}

napi_value decodeCallback(napi_env env, napi_callback_info info) {
  return runDecode(env, info, decodeCall);
}

}  // namespace vantrel
