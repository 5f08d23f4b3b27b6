// The stand-in host: see fake_napi.h. Each function checks its arguments the
// way Node's own implementation does (a null out-pointer or a missing value
// is napi_invalid_arg, a non-object target is napi_object_expected, ...),
// and the calls Node guards with its exception check (those that may run
// JavaScript) refuse with napi_pending_exception while one is pending.
// Strings copy and decode every byte they are given, so a read past the
// input is an out-of-bounds read under ASan.
#include "fake_napi.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Stored in the first field of each napi_value__. live() compares it before it looks at anything
// else in a handle, so a pointer that is no value of this host ends the run there.
constexpr uint32_t kMagic = 0x56414C55;  // "VALU"

// What a real engine would refuse. V8's BigInt holds at most 2^30 bits.
constexpr size_t kMaxBigintWords = (size_t{1} << 30) / 64;
// The host's own memory budget per input (accounted bytes, roughly what the
// values hold). Past it every allocating call returns napi_generic_failure,
// where a real engine would have died of heap exhaustion.
constexpr size_t kMemoryBudget = size_t{256} << 20;
// A string longer than this is refused as V8 refuses one over its maximum
// length (a RangeError); kept lower than V8's so the fake stays small.
constexpr size_t kMaxStringLength = size_t{1} << 24;
// Array.prototype.join recursion deeper than this throws a RangeError, as
// an engine's stack overflow would.
constexpr int kMaxJoinDepth = 1000;

}  // namespace

// A named property. Payload::properties holds these in insertion order and Payload::index finds
// one by key. The attributes are kept because checkDecoded() compares them with those of a plain
// assignment.
struct Property {
  std::u16string key;
  napi_value value;
  napi_property_attributes attributes;
};

// One property of the object literal a compiled shape builder returns.
constexpr size_t kOpen = SIZE_MAX, kClose = SIZE_MAX - 1;

struct LiteralProperty {
  std::u16string key;
  // Equal to the number of parameters when the value's name matched none of them. The parser lets
  // that pass and runFunction() throws a ReferenceError when the function is called, as an engine
  // would.
  size_t parameter;     // index of the parameter that is its value
  bool protoSetter;     // a plain `__proto__:` sets the prototype instead
};

// Tells runFunction() which C++ branch stands for the body of a Function value.
enum class Native : uint8_t {
  None, ArrayOf, Fill, FromTyped, PrototypesClean, HeapUse, Literal,
  Maker,  // a term maker (fakehost::Maker)
};

// One struct serves every kind that needs more than a number or a boolean, and the kind decides
// which fields mean anything. Undefined, null, booleans and numbers get no payload, so code must
// test the kind before it follows the pointer.
struct Payload {
  std::u16string text;               // String
  bool negative = false;             // BigInt
  std::vector<uint64_t> words;       // BigInt, least significant first, no top zeros
  // May be larger than elements.size(): napi_create_array_with_length sets it while no element is
  // there yet. The gap reads as undefined, dumps as holes, and makes checkDecoded() refuse the
  // array.
  uint32_t length = 0;               // Array: the JS length
  std::vector<napi_value> elements;  // Array: the filled prefix (nullptr = hole)
  std::vector<Property> properties;  // Object, Array (non-index keys)
  // Key to position in `properties`. No property is ever erased, so a position stays right once it
  // is stored.
  std::unordered_map<std::u16string, size_t> index;
  bool isError = false;              // Object made by a throw
  // Not owned. It points into the fuzz input for the Buffer the harness passes in, and into the
  // store of `buffer` for one a maker made.
  const uint8_t* bytes = nullptr;    // Buffer
  size_t byteLength = 0;
  bool tuple = false;                // Array: its prototype is Tuple.prototype
  uint8_t term = 0;                  // Term: its kind, numbered as terms.js numbers them
  // Found by position alone, so newTerm()'s callers, termFieldNames() and termProblem() must agree
  // on the order.
  std::vector<napi_value> fields;    // Term: its fields, in the order dump() writes them
  std::vector<std::pair<napi_value, napi_value>> entries;  // Map, in insertion order
  // Maps a key's SameValueZero text to its position in `entries`. Like properties, entries are
  // never removed.
  std::unordered_map<std::string, size_t> entryIndex;      // Map: by sameValueZeroKey
  uint8_t maker = 0;                 // Function (Maker): a fakehost::Maker
  bool prototypeSet = false;         // Object: a literal's __proto__ setter ran
  Native native = Native::None;      // Function
  std::vector<std::u16string> parameters;   // Function (Literal)
  std::vector<LiteralProperty> literal;     // Function (Literal): an object literal
  // Function (Literal) returning an array literal: parameter indices, with
  // kOpen and kClose around an inner array literal.
  bool returnsArray = false;
  std::vector<size_t> arrayLiteral;
  // Must not be resized once the buffer has been handed out, because the module and the Buffers
  // made over it hold plain pointers into it.
  std::vector<uint8_t> store;        // ArrayBuffer: exactly its bytes
  // For a Buffer this also marks its origin: it stays null for the one made over the fuzz input,
  // and ownBuffer() relies on that.
  napi_value buffer = nullptr;       // TypedArray, and a Buffer a maker made: its ArrayBuffer
  napi_typedarray_type typedType = napi_uint8_array;
  size_t typedLength = 0;
  size_t typedOffset = 0;
  bool typeTagged = false;           // napi_type_tag_object marked it
  napi_type_tag typeTag{};
};

// The body of the type Node-API leaves opaque. A handle is the plain address of one of these, so a
// value must never move while a handle to it exists.
struct napi_value__ {
  uint32_t magic = kMagic;
  uint32_t generation = 0;  // 0 for the permanent values
  fakehost::Kind kind = fakehost::Kind::Undefined;
  bool boolean = false;
  double number = 0;
  std::unique_ptr<Payload> payload;
};

// There is a single environment, inside Host. enter() compares addresses, so any other env gives
// napi_invalid_arg.
struct napi_env__ {
  void* instanceData = nullptr;
};

// Room for four arguments. callInfo() aborts when given more.
struct napi_callback_info__ {
  size_t argc = 0;
  napi_value argv[4] = {};
};

// A reference holds its value by standing in Host::references. beginInput() goes by that entry and
// not by the count.
struct napi_ref__ {
  napi_value value;
  uint32_t count;
};

namespace {

using fakehost::Kind;

struct Host {
  napi_env__ env;
  napi_value__ undefinedV, nullV, trueV, falseV;
  // A deque, because growing it at the end leaves existing elements where they are, and handles
  // are their addresses. beginInput() empties it.
  std::deque<napi_value__> arena;
  napi_callback_info__ info;
  // Starts at 1 because 0 marks values that are valid in every input.
  uint32_t generation = 1;
  // Bytes charged by overBudget() during this input. Nothing is given back before beginInput()
  // sets it to zero, so it measures what was allocated in total.
  size_t accounted = 0;
  fakehost::FailPlan plan;
  fakehost::Report report;
  // The one pending exception, or null. setPending() overwrites it, and
  // napi_get_and_clear_last_exception and beginInput() clear it.
  napi_value pending = nullptr;
  // While false, enter() neither counts nor refuses. The harness's own setup and checks thus leave
  // alone the call number a refusal is aimed at.
  bool counting = true;
  // Owns each reference under its own address, so a napi_ref can be looked up before it is used.
  // Deleting one that is not here ends the run.
  std::unordered_map<napi_ref, std::unique_ptr<napi_ref__>> references;
  // A deque for the same reason as the arena: the references to these functions hold their
  // addresses. It is never emptied.
  std::deque<napi_value__> permanent;  // the helper functions
  // Functions napi_run_script made, and array buffers: alive while a
  // reference holds them, as an engine's collector would keep them, so they
  // outlive their input.
  std::unordered_map<napi_value, std::unique_ptr<napi_value__>> pinned;
  // Indexed by fakehost::Helper and filled by helperReference() at first use. These are bare
  // pointers to entries that `references` owns.
  napi_ref helpers[5] = {};
  napi_ref makers[static_cast<size_t>(fakehost::Maker::Count)] = {};
  // The atoms made during this input, by name: equal atoms are one value.
  std::unordered_map<std::u16string, napi_value> atoms;
  // The current depth, which is also the handle given out for the innermost scope.
  uint32_t openScopes = 0;  // handle scopes the module has open

  // These four keep generation 0, so live() accepts them in every input. Everything not set here
  // already has the right default, falseV's boolean included.
  Host() {
    undefinedV.kind = Kind::Undefined;
    nullV.kind = Kind::Null;
    trueV.kind = Kind::Boolean;
    trueV.boolean = true;
    falseV.kind = Kind::Boolean;
  }
};

Host& host() {
  static Host* h = new Host();  // never destroyed: outlives every input
  return *h;
}

// Ends the run with a message. It is for misuse that has no status to return: a bad handle, a
// helper called with the wrong arguments, a call decode should not make. A call Node would answer
// with an error status goes through reject() instead.
[[noreturn]] void hostAbort(const char* what) {
  std::fprintf(stderr, "fake host: %s\n", what);
  std::abort();
}

// Charges `more` bytes, or returns true and charges nothing. With 200 MiB accounted, a request for
// 60 MiB would reach 260 and is refused; the sum stays at 200, so a later 1 MiB still passes. The
// flag in the report stays set for the whole input either way.
bool overBudget(size_t more) {
  Host& h = host();
  if (h.accounted + more > kMemoryBudget) {
    h.report.budgetExceeded = true;
    return true;
  }
  h.accounted += more;
  return false;
}

// Makes a value that lives until the next beginInput(). Null means the budget is spent, and no
// exception is pending then, so callers turn it into napi_generic_failure.
napi_value newValue(Kind kind) {
  Host& h = host();
  if (overBudget(sizeof(napi_value__))) return nullptr;
  napi_value__& v = h.arena.emplace_back();
  v.generation = h.generation;
  v.kind = kind;
  if (kind != Kind::Undefined && kind != Kind::Null && kind != Kind::Boolean &&
      kind != Kind::Number) {
    // Charged apart from the value itself. If this part does not fit, the bare value stays in the
    // arena, but no handle to it gets out.
    if (overBudget(sizeof(Payload))) return nullptr;
    v.payload = std::make_unique<Payload>();
  }
  return &v;
}

// A handle the module passes in must be one this host made, still alive.
bool live(napi_value v) {
  // Only null gives false, which the callers report as napi_invalid_arg. The other faults abort,
  // since an engine would follow such a handle into memory that is not a value.
  if (v == nullptr) return false;
  if (v->magic != kMagic) hostAbort("a handle that is not a value");
  if (v->generation != 0 && v->generation != host().generation) {
    hostAbort("a handle from an earlier input");
  }
  return true;
}

// The kinds that count as JavaScript objects. They can hold properties, be referenced and take a
// type tag. Each has a payload, so a true result also makes v->payload valid.
bool isObjectLike(napi_value v) {
  switch (v->kind) {
    case Kind::Object:
    case Kind::Array:
    case Kind::Buffer:
    case Kind::Function:
    case Kind::ArrayBuffer:
    case Kind::TypedArray:
    case Kind::Term:
    case Kind::Map: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- calls

// What kind of call each function is, for enter().
enum CallFlags : unsigned {
  kPlain = 0,
  kGuarded = 1,          // may run JavaScript: refused while an exception is pending
  // A throw made while another exception is pending is counted as thrownWhilePending, which the
  // harness does not treat as a broken rule. The call is still refused when it is guarded too.
  kThrows = 2,           // napi_throw_error
  kHandlesException = 4, // looks at or takes the pending exception
  kNeverRefused = 8,     // napi_get_instance_data: the module stops without it
  // napi_delete_reference: Node makes no exception check there (it runs no
  // JavaScript and cannot fail for a reference the module holds), so it is
  // called, as it must be to give back what a call kept, while one is
  // pending; and it is never refused, as Node never refuses it.
  kCleanup = 16,
};

napi_value makeError(const char* message, const char* code);

void setPending(napi_value error) { host().pending = error; }

// Every exported function starts here. Returns napi_ok to go on.
napi_status enter(napi_env env, const char* fn, unsigned flags) {
  // The order of the steps matters. The call is counted first, so numbers start at 1 and a failAt
  // of 0 refuses nothing. The pending check comes before the injection, so a guarded call made
  // with an exception pending returns napi_pending_exception even when its number is the chosen
  // one.
  Host& h = host();
  if (env != &h.env) return napi_invalid_arg;
  const bool guarded = (flags & kGuarded) != 0;
  // Disarmed, only the engine's own rule remains: a call that may run JavaScript does nothing
  // while an exception is pending.
  if (!h.counting) return guarded && h.pending != nullptr ? napi_pending_exception : napi_ok;
  fakehost::Report& r = h.report;
  ++r.calls;
  const bool isThrow = (flags & kThrows) != 0;
  if (h.pending != nullptr) {
    if (isThrow) {
      ++r.thrownWhilePending;
    } else if ((flags & (kHandlesException | kCleanup)) == 0 && r.callsWhilePending++ == 0) {
      r.firstCallWhilePending = fn;
    }
    if (guarded) return napi_pending_exception;
  }
  // Equality makes this happen at most once per input. If the chosen number falls on a call that
  // may not be refused, the refusal does not move on to the next one: `injected` stays false and
  // the harness takes it as never reached.
  if (r.calls == h.plan.failAt && (flags & (kNeverRefused | kCleanup)) == 0) {
    r.injected = true;
    r.injectedIn = fn;
    r.injectedThrow = isThrow;
    // Only guarded calls can leave an exception, since only they may run JavaScript. Any other
    // refused call reports a bare failure even when the plan asks for an exception.
    if (h.plan.withException && guarded) {
      r.injectedException = true;
      setPending(makeError("injected failure", nullptr));
      return napi_pending_exception;
    }
    return napi_generic_failure;
  }
  return napi_ok;
}

// A status from an argument check, recorded for the harness.
napi_status reject(const char* fn, napi_status s) {
  // Keeps the name and status of the first rejection and counts the rest. It sets no exception: a
  // caller whose engine would throw as well also calls engineThrows(). The harness fails a run
  // with any rejection but the one that bad options cause.
  fakehost::Report& r = host().report;
  if (r.rejections++ == 0) {
    r.firstRejectedIn = fn;
    r.firstRejection = s;
  }
  return s;
}

// A RangeError or TypeError the engine itself throws.
napi_status engineThrows(const char* message, napi_status s) {
  // Leaves the error pending and returns `s`, so a caller can return the result directly. When the
  // budget has no room for the error itself, nothing is pending and the status is
  // napi_generic_failure.
  napi_value e = makeError(message, nullptr);
  if (e == nullptr) return napi_generic_failure;
  setPending(e);
  return s;
}

// Returns from the function it stands in when the call may not go on. It needs a parameter named
// `env`, and takes the reported name from __func__, so it belongs directly in the exported
// function and not in a lambda.
#define ENTER(flags)                                          \
  do {                                                        \
    const napi_status entered_ = enter(env, __func__, flags); \
    if (entered_ != napi_ok) return entered_;                 \
  } while (0)
#define CHECK_ARG(arg) \
  do {                 \
    if ((arg) == nullptr) return reject(__func__, napi_invalid_arg); \
  } while (0)
#define CHECK_VALUE(v)                                            \
  do {                                                            \
    if (!live(v)) return reject(__func__, napi_invalid_arg);      \
  } while (0)
// Expands to two statements and declares `var` in the surrounding block, so it must not stand as
// the unbraced body of an if. It returns napi_generic_failure from the enclosing function when the
// budget is spent.
#define ALLOC(var, kind)                                          \
  napi_value var = newValue(kind);                                \
  if (var == nullptr) return napi_generic_failure

// ---------------------------------------------------------------- text

void appendCodePoint(std::u16string& out, uint32_t cp) {
  // Code points past 0xFFFF become a surrogate pair. For 0x1F600, subtracting 0x10000 leaves
  // 0xF600; its top bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// UTF-8 to UTF-16 as V8 decodes it: each maximal invalid subpart is one
// U+FFFD.
std::u16string fromUtf8(const uint8_t* s, size_t n) {
  // The lead byte decides how many continuation bytes must follow. The output never has more units
  // than the input has bytes, which newString() relies on when it charges two bytes per input
  // byte.
  std::u16string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need = 0;
    uint32_t cp = 0;
    // The range allowed for the next byte. Some lead bytes narrow it for the second byte: E0 and
    // F0 to shut out overlong forms, ED to shut out surrogates, F4 to stop at 0x10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0Fu;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07u;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes that can start no character: stray continuation bytes, C0, C1 and F5 upwards. Each
      // gives one U+FFFD by itself.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n && s[j] >= lo && s[j] <= hi) {
      cp = (cp << 6) | (s[j] & 0x3Fu);
      // The narrowed range holds for the second byte only; the later ones take the full 80 to BF.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    // A sequence cut short gives one U+FFFD for all the bytes it had matched. In E2 82 41 the
    // first two bytes make one U+FFFD.
    if (got < need) {
      out.push_back(0xFFFD);
    } else {
      appendCodePoint(out, cp);
    }
    // The byte that broke the sequence was not consumed, so decoding starts again on it: the 41 of
    // E2 82 41 still comes out as "A".
    i = j;
  }
  return out;
}

// Each byte becomes the code unit of the same number. Exactly n bytes are read and no terminator
// is looked for.
std::u16string fromLatin1(const uint8_t* s, size_t n) {
  std::u16string out(n, u'\0');
  for (size_t i = 0; i < n; ++i) out[i] = s[i];
  return out;
}

std::u16string fromAscii(const char* s) {
  return fromLatin1(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

// A lone surrogate has no UTF-8 form and becomes U+FFFD, so two different strings can give the
// same text here. dump() avoids that for string values by writing units through quote().
std::string toUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Puts a pair together again: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The low half is skipped as well.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Number.prototype.toString() with no radix.
std::u16string numberToString(double d) {
  if (std::isnan(d)) return u"NaN";
  // The test also holds for -0, as in JavaScript, so callers that must tell the two apart look at
  // the sign bit themselves.
  if (d == 0) return u"0";  // -0 included
  if (std::isinf(d)) return d < 0 ? u"-Infinity" : u"Infinity";
  std::string out;
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // which are the digits JavaScript prints. Only their layout is left to do below.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) hostAbort("to_chars failed");
  // buf holds "D[.DDD]e[+-]XX": the shortest digits that read back as d.
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(res.ptr - buf)));
  std::string digits;
  for (const char* p = buf; p < e; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  const char* expText = e + 1;
  if (*expText == '+') ++expText;
  int exp10 = 0;
  if (std::from_chars(expText, res.ptr, exp10).ec != std::errc()) hostAbort("bad exponent");
  // The names follow the language's own rule: k digits, and n the place of the decimal point
  // counted from the first digit. For 1234.5 the text is 1.2345e+03, so the digits are 12345, k is
  // 5 and n is 4.
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.DIGITS * 10^n
  // Whole numbers below 10^21, padded with zeros. 1e20 has k = 1 and n = 21 and prints as 1 and
  // twenty zeros; 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12345 with n = 4 becomes 1234.5.
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions keep up to five zeros after the point. 0.00001 has n = -4 and gets four
    // zeros before its digit; 1e-7 has n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // The exponent always carries a sign, and the point is left out when there is a single digit:
    // 1e+21, 1.5e-7.
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return fromAscii(out.c_str());
}

std::u16string bigintToString(const Payload& p) {
  // A copy, because the division below uses the words up.
  std::vector<uint64_t> w = p.words;
  std::string rev;  // decimal digits, least significant first
  // The largest power of ten that fits in 64 bits, so each pass over the words yields as many
  // digits as it can.
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  while (!w.empty()) {
    // Schoolbook division from the top word down. The remainder stays below kChunk, so every
    // quotient fits one word. For 2^64 the first pass leaves the quotient 1 and the remainder
    // 8446744073709551616, and the second pass adds the leading 1.
    unsigned __int128 rem = 0;
    for (size_t i = w.size(); i-- > 0;) {
      const unsigned __int128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    while (!w.empty() && w.back() == 0) w.pop_back();
    uint64_t r = static_cast<uint64_t>(rem);
    for (int i = 0; i < 19; ++i) {
      rev.push_back(static_cast<char>('0' + r % 10));
      r /= 10;
      // Only the topmost chunk may stop early. The lower ones must give all 19 digits, or zeros in
      // the middle of the number would be lost.
      if (w.empty() && r == 0) break;
    }
  }
  // Zero has no words, so the loop never ran for it.
  if (rev.empty()) rev = "0";
  if (p.negative) rev.push_back('-');
  return fromAscii(std::string(rev.rbegin(), rev.rend()).c_str());
}

// ToString as the engine does it for the values a decode can make. Returns
// false with an exception pending when the engine would throw.
bool toStringValue(napi_value v, std::u16string& out, int depth) {
  switch (v->kind) {
    case Kind::Undefined: out = u"undefined"; return true;
    case Kind::Null: out = u"null"; return true;
    case Kind::Boolean: out = v->boolean ? u"true" : u"false"; return true;
    case Kind::Number: out = numberToString(v->number); return true;
    case Kind::String: out = v->payload->text; return true;
    case Kind::BigInt: out = bigintToString(*v->payload); return true;
    case Kind::Buffer: {
      const Payload& p = *v->payload;
      // Buffer's toString() reads its bytes as UTF-8, so bytes that are not valid come out as
      // U+FFFD.
      out = fromUtf8(p.bytes, p.byteLength);
      return true;
    }
    case Kind::Object:
      out = v->payload->isError ? u"Error" : u"[object Object]";
      return true;
    case Kind::Function: out = u"function () { [native code] }"; return true;
    case Kind::ArrayBuffer: out = u"[object ArrayBuffer]"; return true;
    case Kind::TypedArray: out = u"[object TypedArray]"; return true;
    case Kind::Map: out = u"[object Map]"; return true;
    case Kind::Term:
      // An atom is its name; a Float, its value's text with ".0" on a
      // whole number (exact decodes convert no keys, so this is all).
      if (v->payload->term == 1) {
        // The tags 1 and 9 are kAtom and kFloat of the TermTag enum further down, and have to
        // change with it.
        out = v->payload->fields[0]->payload->text;
      } else if (v->payload->term == 9) {
        const double d = v->payload->fields[0]->number;
        // numberToString() drops the sign of zero, so -0 is written out here.
        if (d == 0 && std::signbit(d)) {
          out = u"-0.0";
        } else {
          out = numberToString(d);
          // 3 becomes "3.0". From 1e21 on the text already has an exponent, as in "1e+21", and
          // gets no suffix.
          if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) out += u".0";
        }
      } else {
        out = u"[object Object]";
      }
      return true;
    case Kind::Array: {
      // Depth counts arrays only and starts at 0, so the 1001st array inside another throws. The
      // limit also keeps this function's own recursion off the end of the real stack.
      if (depth >= kMaxJoinDepth) {
        engineThrows("Maximum call stack size exceeded", napi_pending_exception);
        return false;
      }
      const Payload& p = *v->payload;
      out.clear();
      for (uint32_t i = 0; i < p.length; ++i) {
        if (i > 0) out.push_back(u',');
        // Array.prototype.join writes nothing for holes, undefined and null but keeps the commas:
        // [1, null, 2] gives "1,,2".
        const napi_value e = i < p.elements.size() ? p.elements[i] : nullptr;
        if (e == nullptr || e->kind == Kind::Undefined || e->kind == Kind::Null) continue;
        std::u16string text;
        if (!toStringValue(e, text, depth + 1)) return false;
        out += text;
        // Checked after each element, so a text that would grow past the limit is given up early
        // and not built whole first.
        if (out.size() > kMaxStringLength) {
          engineThrows("Invalid string length", napi_pending_exception);
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- objects

Payload& props(napi_value object) { return *object->payload; }

void defineOwn(napi_value object, std::u16string key, napi_value value,
               napi_property_attributes attributes) {
  // Defines or overwrites an own property without asking for attributes already there. It charges
  // nothing to the budget; callers that act for the module do that first.
  Payload& p = props(object);
  if (object->kind == Kind::Array) {
    // Index keys are elements; anything else is an ordinary property.
    uint64_t index = 0;
    // Only the canonical spelling is an index. "7" and "10" are; "01", "" and anything longer than
    // ten characters are ordinary names.
    bool isIndex = !key.empty() && key.size() <= 10 && (key.size() == 1 || key[0] != u'0');
    for (char16_t c : key) {
      if (c < u'0' || c > u'9') {
        isIndex = false;
        break;
      }
      index = index * 10 + (c - u'0');
    }
    // 4294967294 is the largest array index. 4294967295 is an ordinary property name, as in
    // JavaScript.
    if (isIndex && index < 0xFFFFFFFFull) {
      // Stops one stray index from making the vector enormous. An index may lie at most 2^20 past
      // the elements already there.
      if (index > p.elements.size() + (size_t{1} << 20)) {
        hostAbort("an array element set far past the filled prefix");
      }
      // Slots skipped over are filled with nullptr, which means a hole.
      if (index >= p.elements.size()) p.elements.resize(index + 1, nullptr);
      p.elements[index] = value;
      // The length only ever grows here, so filling an array made with a length leaves that length
      // alone.
      if (index >= p.length) p.length = static_cast<uint32_t>(index + 1);
      return;
    }
  }
  auto it = p.index.find(key);
  // A repeated key keeps its first position and takes the new value, as in JavaScript. dump()
  // without sorting makes that order visible.
  if (it != p.index.end()) {
    p.properties[it->second].value = value;
    p.properties[it->second].attributes = attributes;
    return;
  }
  // The size before the push is the new entry's position, and `key` is copied into the index
  // before the next line moves from it.
  p.index.emplace(key, p.properties.size());
  p.properties.push_back(Property{std::move(key), value, attributes});
}

// The names of a term value's fields (frozen own data properties), by its
// kind as terms.js numbers it.
const std::vector<std::u16string>& termFieldNames(uint8_t term) {
  // Row by TermTag, and within a row by position in Payload::fields. Each row must list the names
  // in the order in which runMaker() passes the fields to newTerm().
  static const std::vector<std::u16string> kNames[] = {
      {},
      {u"name"},
      {u"node", u"id", u"serial", u"creation"},
      {u"node", u"id", u"creation"},
      {u"node", u"creation", u"ids"},
      {u"module", u"function", u"arity"},
      {u"module", u"arity", u"uniq", u"index", u"oldIndex", u"oldUniq", u"pid", u"free"},
      {u"data", u"bitLength"},
      {u"items", u"tail"},
      {u"value"},
  };
  return kNames[term < std::size(kNames) ? term : 0];
}

// Own data properties only: there is no prototype chain and no getter. A missing key, like any key
// on a primitive, gives undefined and never null, so callers can use the result at once.
napi_value lookup(napi_value object, const std::u16string& key) {
  if (!isObjectLike(object)) return &host().undefinedV;
  Payload& p = props(object);
  if (object->kind == Kind::Term) {
    // A term's fields are not in `properties`, so they are looked up by name here, ahead of
    // anything set on the term later.
    const std::vector<std::u16string>& names = termFieldNames(p.term);
    for (size_t i = 0; i < names.size() && i < p.fields.size(); ++i) {
      if (names[i] == key) return p.fields[i];
    }
  }
  auto it = p.index.find(key);
  if (it != p.index.end()) return p.properties[it->second].value;
  return &host().undefinedV;
}

constexpr auto kDataProperty = napi_default_jsproperty;

// Null when the budget has no room for the error and its strings. `code` becomes a property only
// when given, which lets pendingHasCode() tell whether the module passed one.
napi_value makeError(const char* message, const char* code) {
  napi_value e = newValue(Kind::Object);
  if (e == nullptr) return nullptr;
  e->payload->isError = true;
  napi_value m = newValue(Kind::String);
  if (m == nullptr) return nullptr;
  m->payload->text = fromUtf8(reinterpret_cast<const uint8_t*>(message), std::strlen(message));
  // Not enumerable, as the message of a real Error is not.
  defineOwn(e, u"message", m, napi_property_attributes(napi_writable | napi_configurable));
  if (code != nullptr) {
    napi_value c = newValue(Kind::String);
    if (c == nullptr) return nullptr;
    c->payload->text = fromUtf8(reinterpret_cast<const uint8_t*>(code), std::strlen(code));
    defineOwn(e, u"code", c, kDataProperty);
  }
  return e;
}

// ToObject on the target of a property operation: undefined and null throw
// a TypeError (pending) and give object_expected; other primitives become
// wrappers, which in this host hold no properties.
napi_status toObject(const char* fn, napi_value v, bool& hasSlots) {
  // This counts as a rejection and leaves a TypeError as well. The harness expects exactly that
  // pair when the options argument is null: one rejection, and this message pending.
  if (v->kind == Kind::Undefined || v->kind == Kind::Null) {
    reject(fn, napi_object_expected);
    return engineThrows("Cannot convert undefined or null to object", napi_object_expected);
  }
  // Set only on success. With false, a write has nowhere to go and a read gives undefined, and the
  // callers return napi_ok for both.
  hasSlots = isObjectLike(v);
  return napi_ok;
}

// Turns a key into text as a property access does. A key that is not a string goes through
// ToString, which can throw for deep or very long arrays.
napi_status propertyKey(napi_value key, std::u16string& out) {
  if (key->kind == Kind::String) {
    out = key->payload->text;
    return napi_ok;
  }
  if (!toStringValue(key, out, 0)) return napi_pending_exception;
  return napi_ok;
}

napi_status newString(const char* fn, const char* str, size_t length, bool utf8,
                      napi_value* result) {
  // An empty string may come with a null pointer, since nothing is read from it then.
  if (length > 0) CHECK_ARG(str);
  CHECK_ARG(result);
  // Must come before the range check: NAPI_AUTO_LENGTH is the largest size_t and would be turned
  // away as too long.
  if (length == NAPI_AUTO_LENGTH) length = std::strlen(str);
  if (length > INT_MAX) return reject(fn, napi_invalid_arg);
  // Two bytes per input byte is the most the UTF-16 text can take, so this is charged before any
  // decoding is done.
  if (overBudget(2 * length)) return napi_generic_failure;
  ALLOC(v, Kind::String);
  const auto* bytes = reinterpret_cast<const uint8_t*>(str);
  v->payload->text = utf8 ? fromUtf8(bytes, length) : fromLatin1(bytes, length);
  *result = v;
  return napi_ok;
}

// ---------------------------------------------------------------- scripts

size_t elementSize(napi_typedarray_type type) {
  // A type outside the list gives 0, which napi_create_typedarray turns into a rejection before it
  // divides by the size.
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array: return 1;
    case napi_int16_array:
    case napi_uint16_array:
    case napi_float16_array: return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array: return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array: return 8;
  }
  return 0;
}

// typed[i] as a Number (the typed arrays a decode makes hold numbers).
double typedElement(napi_value typed, size_t i) {
  // The index is not checked here; callers compare it with typedLength first. Values are copied
  // out with memcpy because the store is a plain byte vector and holds no objects of the wider
  // types.
  const Payload& p = *typed->payload;
  const uint8_t* at = p.buffer->payload->store.data() + p.typedOffset + i * elementSize(p.typedType);
  switch (p.typedType) {
    case napi_int8_array: return static_cast<int8_t>(*at);
    case napi_uint8_array:
    case napi_uint8_clamped_array: return *at;
    case napi_int16_array: { int16_t v; std::memcpy(&v, at, 2); return v; }
    case napi_uint16_array: { uint16_t v; std::memcpy(&v, at, 2); return v; }
    case napi_int32_array: { int32_t v; std::memcpy(&v, at, 4); return v; }
    case napi_uint32_array: { uint32_t v; std::memcpy(&v, at, 4); return v; }
    case napi_float32_array: { float v; std::memcpy(&v, at, 4); return v; }
    case napi_float64_array: { double v; std::memcpy(&v, at, 8); return v; }
    default: hostAbort("a BigInt typed array in a decode");
  }
}

// A syntax error as the engine reports one from napi_run_script: the error
// pending and napi_generic_failure (the compile step's status).
napi_status syntaxError(const std::string& why) {
  // Keeps the first error and counts them all. The harness fails on any, whatever the module does
  // with the status, because a script the host cannot run is a fault of the module.
  fakehost::Report& r = host().report;
  if (r.scriptErrors++ == 0) r.firstScriptError = why;
  napi_value e = makeError(("SyntaxError: " + why).c_str(), nullptr);
  if (e != nullptr) setPending(e);
  return napi_generic_failure;
}

// The JavaScript this host runs: a function whose body returns an object
// literal of its parameters, `(function (a, b) { 'use strict'; return
// {"k": a, ["__proto__"]: b}; })` (a shape builder), or an array literal of
// them and of array literals of them, `return [a, [b, c]]` (an array
// builder). Anything else is refused as a syntax error (and so reported).
class LiteralParser {
 public:
  // Keeps a reference to the source, so the string must outlive the parser. The position i_ is its
  // only state, and going back means restoring it.
  explicit LiteralParser(const std::u16string& source) : s_(source) {}

  // Fills `fn` while it reads. On failure `why` is set and `fn` may be half filled, so the caller
  // must not hand that function out.
  bool parse(Payload& fn, std::string& why) {
    if (!take(u"(") || !word(u"function") || !take(u"(")) return fail(why, "not a function expression");
    if (!take(u")")) {
      do {
        std::u16string name;
        if (!identifier(name)) return fail(why, "a parameter that is not a name");
        // Strict mode forbids repeated parameters. The rule also means a name matches at most one
        // index in the lookups below.
        for (const auto& p : fn.parameters) {
          if (p == name) return fail(why, "a repeated parameter");
        }
        fn.parameters.push_back(name);
      } while (take(u","));
      if (!take(u")")) return fail(why, "parameters not closed");
    }
    if (!take(u"{")) return fail(why, "no body");
    std::u16string directive;
    // The directive is optional. Any other text here is given back, so that the test for `return`
    // below sees it and refuses it.
    const size_t mark = i_;
    if (string(directive) && directive == u"use strict") {
      take(u";");
    } else {
      i_ = mark;
    }
    if (!word(u"return")) return fail(why, "the body is not `return {...}` or `return [...]`");
    if (take(u"[")) {
      fn.returnsArray = true;
      if (!arrayItems(fn, why, true)) return false;
      take(u";");
      if (!take(u"}") || !take(u")")) return fail(why, "the function is not closed");
      skipSpace();
      if (i_ != s_.size()) return fail(why, "text after the function");
      return true;
    }
    if (!take(u"{")) return fail(why, "the body is not `return {...}` or `return [...]`");
    bool protoSeen = false;
    // The closing brace is tested before each property, so both an empty literal and a comma
    // before the brace are accepted.
    while (!take(u"}")) {
      LiteralProperty prop{};
      bool computed = false;
      // A key in brackets is always an own property, even "__proto__". That is the only way a
      // builder can give an object a property of that name.
      if (take(u"[")) {
        computed = true;
        if (!string(prop.key) || !take(u"]")) return fail(why, "a computed key that is not a string");
      } else if (!string(prop.key) && !identifier(prop.key)) {
        return fail(why, "a property without a key");
      }
      if (!take(u":")) return fail(why, "a key without a value");
      std::u16string value;
      if (!identifier(value)) return fail(why, "a value that is not a parameter name");
      // Starts out as "no such parameter". With parameters (a, b), the value b gives 1 and an
      // unknown name keeps 2.
      prop.parameter = fn.parameters.size();
      for (size_t j = 0; j < fn.parameters.size(); ++j) {
        if (fn.parameters[j] == value) prop.parameter = j;
      }
      // A plain __proto__ key, quoted or not, sets the object's prototype and makes no property.
      // runFunction() records that and checkDecoded() refuses the object.
      prop.protoSetter = !computed && prop.key == u"__proto__";
      if (prop.protoSetter) {
        // JavaScript makes this a syntax error for plain keys; computed ones may repeat.
        if (protoSeen) return fail(why, "__proto__ set twice in one literal");
        protoSeen = true;
      }
      fn.literal.push_back(std::move(prop));
      if (!take(u",")) {
        if (!take(u"}")) return fail(why, "properties not separated by commas");
        break;
      }
    }
    take(u";");
    if (!take(u"}") || !take(u")")) return fail(why, "the function is not closed");
    skipSpace();
    // The script must be the one expression and nothing else. Even a semicolon after the closing
    // parenthesis is refused.
    if (i_ != s_.size()) return fail(why, "text after the function");
    return true;
  }

  // The items of an array literal after its `[`, to its `]`: parameter
  // names, and (at the outer level) array literals of parameter names.
  bool arrayItems(Payload& fn, std::string& why, bool outer) {
    // Writes the literal as a flat list for runArrayLiteral(). With parameters a, b and c, [a, [b,
    // c]] becomes 0, kOpen, 1, 2, kClose. An inner literal is parsed with `outer` false, so a
    // third level is refused.
    if (take(u"]")) return true;
    do {
      if (outer && take(u"[")) {
        fn.arrayLiteral.push_back(kOpen);
        if (!arrayItems(fn, why, false)) return false;
        fn.arrayLiteral.push_back(kClose);
        // In a do-while loop this jumps to the condition, so a comma is still needed before the
        // next item.
        continue;
      }
      std::u16string value;
      if (!identifier(value)) return fail(why, "an element that is not a parameter name");
      size_t index = fn.parameters.size();
      for (size_t j = 0; j < fn.parameters.size(); ++j) {
        if (fn.parameters[j] == value) index = j;
      }
      // Unlike an object literal, an unknown name is refused while parsing, so runArrayLiteral()
      // can use each index without checking it against the parameters.
      if (index == fn.parameters.size()) return fail(why, "an element that names no parameter");
      fn.arrayLiteral.push_back(index);
    } while (take(u","));
    if (!take(u"]")) return fail(why, "elements not separated by commas");
    return true;
  }

 private:
  static bool fail(std::string& why, const char* what) {
    why = what;
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == u' ' || s_[i_] == u'\t' || s_[i_] == u'\n' || s_[i_] == u'\r')) ++i_;
  }
  bool take(std::u16string_view token) {
    // Spaces are skipped even when the token then does not match, which does no harm as they mean
    // nothing between tokens. The position never passes the end of the source, so compare() below
    // cannot throw.
    skipSpace();
    if (s_.compare(i_, token.size(), token) != 0) return false;
    i_ += token.size();
    return true;
  }
  static bool nameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'$';
  }
  static bool namePart(char16_t c) { return nameStart(c) || (c >= u'0' && c <= u'9'); }
  // Compares a whole identifier, so "functionx" is not taken for "function". The position goes
  // back when the word differs.
  bool word(std::u16string_view keyword) {
    const size_t mark = i_;
    std::u16string name;
    if (identifier(name) && name == keyword) return true;
    i_ = mark;
    return false;
  }
  // Leaves `out` alone and consumes only spaces when no name starts here. Reserved words pass as
  // names.
  bool identifier(std::u16string& out) {
    skipSpace();
    if (i_ >= s_.size() || !nameStart(s_[i_])) return false;
    out.clear();
    while (i_ < s_.size() && namePart(s_[i_])) out.push_back(s_[i_++]);
    return true;
  }
  static int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }
  // Exactly n digits, no fewer. The position is not restored on failure, because the whole string
  // is given up then.
  bool hexDigits(size_t n, uint32_t& value) {
    value = 0;
    for (size_t k = 0; k < n; ++k) {
      if (i_ >= s_.size() || hexValue(s_[i_]) < 0) return false;
      value = value * 16 + static_cast<uint32_t>(hexValue(s_[i_++]));
    }
    return true;
  }
  // A string literal in single or double quotes.
  bool string(std::u16string& out) {
    skipSpace();
    // With no quote here only spaces have been consumed, so the caller can go on to try an
    // identifier. After an opening quote, a failure leaves the position inside the string.
    if (i_ >= s_.size() || (s_[i_] != u'"' && s_[i_] != u'\'')) return false;
    const char16_t quote = s_[i_++];
    out.clear();
    while (true) {
      if (i_ >= s_.size()) return false;
      const char16_t c = s_[i_++];
      if (c == quote) return true;
      // A raw line break cannot stand in a quoted string, so a builder must escape one that occurs
      // in a key.
      if (c == u'\n' || c == u'\r') return false;
      if (c != u'\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char16_t e = s_[i_++];
      uint32_t v = 0;
      switch (e) {
        // Each escape adds one UTF-16 unit. A character past 0xFFFF takes two, and a lone
        // surrogate is kept as it is.
        case u'u': if (!hexDigits(4, v)) return false; out.push_back(static_cast<char16_t>(v)); break;
        case u'x': if (!hexDigits(2, v)) return false; out.push_back(static_cast<char16_t>(v)); break;
        case u'n': out.push_back(u'\n'); break;
        case u't': out.push_back(u'\t'); break;
        case u'r': out.push_back(u'\r'); break;
        case u'\\': case u'"': case u'\'': out.push_back(e); break;
        default: return false;  // the module writes no other escape
      }
    }
  }

  const std::u16string& s_;
  size_t i_ = 0;
};

// Permanent is for helpers and makers, which last as long as the process. Pinned is for compiled
// scripts, which beginInput() frees once no reference holds them.
enum class Lifetime { Permanent, Pinned };

// Both kinds keep generation 0, so a compiled function that a reference holds passes live() in
// later inputs. Nothing is charged to the budget.
napi_value makeFunction(Native native, Lifetime lifetime) {
  Host& h = host();
  napi_value f;
  if (lifetime == Lifetime::Permanent) {
    f = &h.permanent.emplace_back();
  } else {
    auto owned = std::make_unique<napi_value__>();
    f = owned.get();
    h.pinned.emplace(f, std::move(owned));
  }
  f->kind = Kind::Function;
  f->payload = std::make_unique<Payload>();
  f->payload->native = native;
  return f;
}

// ---------------------------------------------------------------- term makers

// The kinds of term value, numbered as terms.js numbers them.
enum TermTag : uint8_t {
  // The order matters: the numbers index termFieldNames() and the names in dumpOne(), appear as 1
  // and 9 in toStringValue(), and are what the KindOf maker returns.
  kNoTerm = 0, kAtom, kPid, kPort, kReference, kExport, kLocalFun, kBitString, kImproperList,
  kFloat,
};

uint8_t termTag(napi_value v) { return v->kind == Kind::Term ? v->payload->term : kNoTerm; }

// Holds for -0 too, and so does isUint32(). Where the sign matters it is checked apart.
bool isInteger(napi_value v) {
  return v->kind == Kind::Number && std::isfinite(v->number) && std::trunc(v->number) == v->number;
}
bool isUint32(napi_value v) { return isInteger(v) && v->number >= 0 && v->number <= 4294967295.0; }
bool isAtom(napi_value v) { return termTag(v) == kAtom; }
// A tuple is an Array with a flag, so the kind alone does not make a list.
bool isList(napi_value v) { return v->kind == Kind::Array && !v->payload->tuple; }

// Characters as terms.js counts them: UTF-16 units less the low halves of
// surrogate pairs.
size_t characters(const std::u16string& text) {
  // The first half of a pair is counted and the second is not. A lone low half counts as one. 255
  // characters past 0xFFFF are 510 units and still count as 255.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
    const bool afterHigh = i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
    if (!(low && afterHigh)) ++count;
  }
  return count;
}

// A maker's TypeError: false with it pending (or, over the budget, with
// nothing pending, which napi_call_function reports as a failure).
bool makerThrows(const std::string& message) {
  // Always false, so a maker can write `return makerThrows(...)`, and a check can write `condition
  // || makerThrows(...)`.
  engineThrows(message.c_str(), napi_pending_exception);
  return false;
}

napi_value elementAt(napi_value array, size_t i) {
  const Payload& p = *array->payload;
  return i < p.elements.size() && p.elements[i] != nullptr ? p.elements[i] : &host().undefinedV;
}

// A new Array of these items (holes read as undefined, as copy() does).
napi_value newArray(const std::vector<napi_value>& items) {
  // The pointers are charged before the copy is made. Length and element count are equal in the
  // result, so a tail that was never filled in the source becomes undefined values here and not
  // holes.
  if (overBudget(sizeof(napi_value) * items.size())) return nullptr;
  napi_value a = newValue(Kind::Array);
  if (a == nullptr) return nullptr;
  a->payload->elements = items;
  a->payload->length = static_cast<uint32_t>(items.size());
  return a;
}

// Goes by the JavaScript length and not by the filled prefix, so the slots never set are included
// as undefined.
std::vector<napi_value> itemsOf(napi_value array) {
  std::vector<napi_value> out;
  for (size_t i = 0; i < array->payload->length; ++i) out.push_back(elementAt(array, i));
  return out;
}

// Checks neither the number nor the kind of the fields. That is the maker's task before it calls
// this, and termProblem() goes over the result once more.
napi_value newTerm(uint8_t tag, std::vector<napi_value> fields) {
  if (overBudget(sizeof(napi_value) * fields.size())) return nullptr;
  napi_value t = newValue(Kind::Term);
  if (t == nullptr) return nullptr;
  t->payload->term = tag;
  t->payload->fields = std::move(fields);
  return t;
}

// A Buffer over `length` bytes of an ArrayBuffer from `offset`.
napi_value bufferOver(napi_value block, size_t offset, size_t length) {
  // Shares the block's bytes and does not copy them. The range is not checked here, so each caller
  // must have made sure that it lies within the store.
  napi_value b = newValue(Kind::Buffer);
  if (b == nullptr) return nullptr;
  b->payload->bytes = block->payload->store.data() + offset;
  b->payload->byteLength = length;
  b->payload->buffer = block;
  return b;
}

// bytesOf: a Buffer or Uint8Array, copied into a Buffer of its own; nullptr
// with a TypeError pending when `v` is neither.
napi_value copyOfBytes(napi_value v, const char* what) {
  // The copy gives the value bytes apart from the input, which ownBuffer() asks for. An empty
  // Buffer gives an empty block and a length of 0.
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (v->kind == Kind::Buffer) {
    bytes = v->payload->bytes;
    length = v->payload->byteLength;
  } else if (v->kind == Kind::TypedArray && v->payload->typedType == napi_uint8_array) {
    bytes = v->payload->buffer->payload->store.data() + v->payload->typedOffset;
    length = v->payload->typedLength;
  } else {
    makerThrows(std::string(what) + " must be a Buffer or Uint8Array");
    return nullptr;
  }
  if (overBudget(length)) return nullptr;
  napi_value block = newValue(Kind::ArrayBuffer);
  if (block == nullptr) return nullptr;
  // The store gets its final size before bufferOver() takes a pointer into it.
  block->payload->store.assign(bytes, bytes + length);
  return bufferOver(block, 0, length);
}

// A Map key by SameValueZero: equal keys give equal strings.
std::string sameValueZeroKey(napi_value v) {
  // The leading letter comes from the kind, so the number 1, the string "1" and the BigInt 1n
  // cannot collide.
  std::string key(1, static_cast<char>('A' + static_cast<int>(v->kind)));
  switch (v->kind) {
    case Kind::Undefined:
    case Kind::Null: return key;
    case Kind::Boolean: return key + (v->boolean ? "1" : "0");
    case Kind::Number: {
      // All NaNs are one Map key, whatever their bits.
      if (std::isnan(v->number)) return key + "NaN";
      const double d = v->number == 0 ? 0.0 : v->number;  // -0 is 0
      return key.append(reinterpret_cast<const char*>(&d), sizeof d);
    }
    case Kind::String:
      return key.append(reinterpret_cast<const char*>(v->payload->text.data()),
                        2 * v->payload->text.size());
    case Kind::BigInt:
      // Words never have zeros at the top, so equal BigInts have equal bytes and need no further
      // care.
      key += v->payload->negative ? "-" : "+";
      return key.append(reinterpret_cast<const char*>(v->payload->words.data()),
                        8 * v->payload->words.size());
    // Identity is right for atoms too, because the Atom maker returns the same value for the same
    // name within an input.
    default: return key.append(reinterpret_cast<const char*>(&v), sizeof v);  // by identity
  }
}

// Map.prototype.set on each pair of kv (an odd last key is left out).
bool mapSetAll(napi_value map, const napi_value* kv, size_t n) {
  // Works through the pairs in order. When the budget ends in the middle, the pairs already set
  // stay in the map, and false tells the caller to give it up.
  Payload& p = *map->payload;
  for (size_t i = 0; i + 1 < n; i += 2) {
    std::string key = sameValueZeroKey(kv[i]);
    auto it = p.entryIndex.find(key);
    if (it != p.entryIndex.end()) {
      // The first key and its place stay and only the value changes, as Map.prototype.set does.
      // Setting 1, 2 and 1 again leaves two entries, with 1 still first.
      p.entries[it->second].second = kv[i + 1];
      continue;
    }
    if (overBudget(64 + key.size())) return false;
    // Map.prototype.set stores -0 as +0.
    napi_value k = kv[i];
    if (k->kind == Kind::Number && k->number == 0 && std::signbit(k->number)) {
      // A new Number starts as +0. The caller's own value is left as it is, since it may be used
      // elsewhere.
      k = newValue(Kind::Number);
      if (k == nullptr) return false;
    }
    p.entryIndex.emplace(std::move(key), p.entries.size());
    p.entries.emplace_back(k, kv[i + 1]);
  }
  return true;
}

// Takes the tail as given. The callers must have ruled out a list or another improper list, which
// termProblem() would refuse.
napi_value newImproperList(const std::vector<napi_value>& items, napi_value tail) {
  napi_value array = newArray(items);
  return array == nullptr ? nullptr : newTerm(kImproperList, {array, tail});
}

// Where this thread's JavaScript stack ends, as V8 sets it: 984 KiB (its
// default --stack-size) below the top of the thread's stack, and at least
// above the lowest address the decoder's own floor lets its recursion reach
// (stack_floor.cpp leaves 256 KiB). So a term nested deep enough, on the
// main thread's large stack as on a small one, finds the makers out of
// reach before the decoder stops nesting, as under Node.
uintptr_t javascriptStackLimit() {
  // Worked out once per thread, since the harness decodes both on its main thread and on ones with
  // small stacks. With 512 KiB the first bound wins, at 320 KiB above the bottom; with 8 MiB the
  // second does, at 7208 KiB above it.
  thread_local uintptr_t limit = [] {
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) hostAbort("no stack bounds");
    const int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0) hostAbort("no stack bounds");
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(low);
    return std::max(bottom + 320 * 1024, bottom + size - 984 * 1024);
  }();
  return limit;
}

// An array-literal builder: the arrays its literal spells, from its
// arguments (a missing one is undefined, as in JavaScript).
bool runArrayLiteral(const Payload& p, size_t argc, const napi_value* argv, napi_value& result) {
  Host& h = host();
  auto arg = [&](size_t i) { return i < argc ? argv[i] : &h.undefinedV; };
  // Charged once for the whole literal. The markers are counted along, so this is somewhat more
  // than the elements take.
  if (overBudget(sizeof(napi_value) * 2 * p.arrayLiteral.size())) return false;
  napi_value outer = newValue(Kind::Array);
  if (outer == nullptr) return false;
  // Null while items go to the outer array. One pointer is enough because the parser accepts a
  // single level of nesting.
  napi_value inner = nullptr;
  for (const size_t item : p.arrayLiteral) {
    if (item == kOpen) {
      inner = newValue(Kind::Array);
      if (inner == nullptr) return false;
      continue;
    }
    if (item == kClose) {
      // The length is set once the elements are in, so the arrays have no holes. For 0, kOpen, 1,
      // 2, kClose the result is an outer array of two items, the second an array of two.
      inner->payload->length = static_cast<uint32_t>(inner->payload->elements.size());
      outer->payload->elements.push_back(inner);
      inner = nullptr;
      continue;
    }
    (inner != nullptr ? inner : outer)->payload->elements.push_back(arg(item));
  }
  outer->payload->length = static_cast<uint32_t>(outer->payload->elements.size());
  result = outer;
  return true;
}

// The makers, as terms.js writes them.
bool runMaker(fakehost::Maker which, size_t argc, const napi_value* argv, napi_value& result) {
  using fakehost::Maker;
  Host& h = host();
  // The stack grows downwards, so a frame below the limit is one where JavaScript could not run.
  // The maker then throws the same RangeError text an engine would give.
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < javascriptStackLimit()) {
    return makerThrows("Maximum call stack size exceeded");
  }
  auto arg = [&](size_t i) { return i < argc ? argv[i] : &h.undefinedV; };
  // The arguments from position `from` on. The min() keeps the range valid, and empty, when fewer
  // were passed.
  auto rest = [&](size_t from) {
    return std::vector<napi_value>(argv + std::min(from, argc), argv + argc);
  };
  auto uint32Field = [](napi_value v, const char* what) {
    return isUint32(v) || makerThrows(std::string(what) + " must be an integer from 0 to 2^32 - 1");
  };
  auto arityField = [](napi_value v) {
    return (isInteger(v) && v->number >= 0 && v->number <= 255) || makerThrows("an arity is 0 to 255");
  };
  // Turns a null from an allocation into false without throwing. With nothing pending,
  // napi_call_function reports napi_generic_failure.
  auto done = [&](napi_value v) {
    if (v == nullptr) return false;
    result = v;
    return true;
  };
  switch (which) {
    case Maker::Atom: {
      napi_value name = arg(0);
      if (name->kind != Kind::String) return makerThrows("an atom name must be a string");
      const std::u16string& text = name->payload->text;
      // A name never has more characters than units, so the first test spares short names the
      // count.
      if (text.size() > 255 && characters(text) > 255) {
        return makerThrows("an atom name has at most 255 characters");
      }
      // One value per name within an input. Map keys that are atoms are compared by identity, so
      // two values for one name would make two entries.
      auto it = h.atoms.find(text);
      if (it != h.atoms.end()) return done(it->second);
      napi_value atom = newTerm(kAtom, {name});
      if (atom != nullptr) h.atoms.emplace(text, atom);
      return done(atom);
    }
    case Maker::Tuple: {
      napi_value t = newArray(rest(0));
      if (t != nullptr) t->payload->tuple = true;
      return done(t);
    }
    case Maker::Pid:
      if (!isAtom(arg(0))) return makerThrows("a node must be an atom");
      if (!uint32Field(arg(1), "id") || !uint32Field(arg(2), "serial") ||
          !uint32Field(arg(3), "creation")) {
        return false;
      }
      return done(newTerm(kPid, {arg(0), arg(1), arg(2), arg(3)}));
    case Maker::Port: {
      if (!isAtom(arg(0))) return makerThrows("a node must be an atom");
      napi_value id = arg(1);
      if (id->kind == Kind::BigInt) {
        // A BigInt id may take one word at most. This is looser than termProblem(), which also
        // refuses a BigInt small enough to be a number.
        if (id->payload->negative || id->payload->words.size() > 1) {
          return makerThrows("a port id must fit 64 bits");
        }
      } else if (!(isInteger(id) && id->number >= 0 && id->number <= 9007199254740991.0)) {
        return makerThrows("a port id must be a non-negative integer");
      }
      if (!uint32Field(arg(2), "creation")) return false;
      return done(newTerm(kPort, {arg(0), id, arg(2)}));
    }
    case Maker::Reference: {
      if (!isAtom(arg(0))) return makerThrows("a node must be an atom");
      if (!uint32Field(arg(1), "creation")) return false;
      const std::vector<napi_value> ids = rest(2);
      // The words come as separate arguments after the node and creation, and are gathered into
      // one array field.
      if (ids.size() > 5) return makerThrows("a reference has at most five id words");
      for (napi_value word : ids) {
        if (!uint32Field(word, "an id word")) return false;
      }
      napi_value words = newArray(ids);
      return words != nullptr && done(newTerm(kReference, {arg(0), arg(1), words}));
    }
    case Maker::ExportFun:
      if (!isAtom(arg(0))) return makerThrows("a module must be an atom");
      if (!isAtom(arg(1))) return makerThrows("a function name must be an atom");
      if (!arityField(arg(2))) return false;
      return done(newTerm(kExport, {arg(0), arg(1), arg(2)}));
    case Maker::LocalFun: {
      if (!isAtom(arg(0))) return makerThrows("a module must be an atom");
      if (!arityField(arg(1))) return false;
      napi_value uniq = copyOfBytes(arg(2), "uniq");
      if (uniq == nullptr) return false;
      // The length is checked on the copy, so by then a wrong kind of value has already thrown.
      if (uniq->payload->byteLength != 16) return makerThrows("uniq must be 16 bytes");
      if (!uint32Field(arg(3), "index")) return false;
      if (!isInteger(arg(4))) return makerThrows("oldIndex must be an integer");
      if (!isInteger(arg(5))) return makerThrows("oldUniq must be an integer");
      if (termTag(arg(6)) != kPid) return makerThrows("pid must be a Pid");
      napi_value free = newArray(rest(7));
      return free != nullptr &&
             done(newTerm(kLocalFun, {arg(0), arg(1), uniq, arg(3), arg(4), arg(5), arg(6), free}));
    }
    case Maker::BitString: {
      napi_value data = copyOfBytes(arg(0), "data");
      if (data == nullptr) return false;
      const double n = static_cast<double>(data->payload->byteLength);
      napi_value bits = arg(1);
      // The bits must end within the last byte: two bytes of data take 9 to 16 bits. A full last
      // byte passes here, but termProblem() refuses it in a decoded value, where such data is a
      // plain binary.
      if (!(isInteger(bits) && bits->number > 8 * (n - 1) && bits->number <= 8 * n)) {
        return makerThrows("bitLength must be within the last byte of data");
      }
      return done(newTerm(kBitString, {data, bits}));
    }
    case Maker::ImproperList: {
      // The tail comes first in the arguments and the items follow it, so that their number can
      // vary.
      const std::vector<napi_value> items = rest(1);
      if (items.empty()) return makerThrows("an improper list has at least one item");
      if (isList(arg(0))) return makerThrows("the tail of an improper list is not a list");
      return done(newImproperList(items, arg(0)));
    }
    case Maker::Float:
      if (arg(0)->kind != Kind::Number) return makerThrows("a float is a number");
      return done(newTerm(kFloat, {arg(0)}));
    case Maker::Map: {
      napi_value map = newValue(Kind::Map);
      return map != nullptr && mapSetAll(map, argv, argc) && done(map);
    }
    case Maker::MapAppend:
      if (arg(0)->kind != Kind::Map) hostAbort("mapAppend called on something that is not a Map");
      // The map is the first argument and is changed in place; keys and values alternate after it.
      // A large map can thus be built over several calls.
      if (argc > 0 && !mapSetAll(argv[0], argv + 1, argc - 1)) return false;
      return done(&h.undefinedV);
    case Maker::Binary: {
      napi_value block = arg(0);
      napi_value offset = arg(1);
      napi_value length = arg(2);
      // A bad range is a fault of the module's own code, so it aborts where a maker's argument
      // error would throw. The sum is taken in doubles and cannot wrap at 32 bits.
      if (block->kind != Kind::ArrayBuffer || !isUint32(offset) || !isUint32(length) ||
          offset->number + length->number > static_cast<double>(block->payload->store.size())) {
        hostAbort("binary called without a block and a range within it");
      }
      return done(bufferOver(block, static_cast<size_t>(offset->number),
                             static_cast<size_t>(length->number)));
    }
    case Maker::PooledBinary: {
      napi_value block = arg(0);
      napi_value place = arg(1);
      if (block->kind != Kind::ArrayBuffer || place->kind != Kind::TypedArray ||
          place->payload->typedType != napi_uint32_array || place->payload->typedLength != 1) {
        hostAbort("pooledBinary called without a block and a place");
      }
      // Offset and length arrive packed in one 32-bit word: the offset in the upper 20 bits, the
      // length in the lower 12. 0x5003 means offset 5 and length 3. Lengths end at 4095 and
      // offsets at 2^20 - 1.
      uint32_t packed = 0;
      std::memcpy(&packed, place->payload->buffer->payload->store.data() + place->payload->typedOffset,
                  sizeof packed);
      const size_t offset = packed >> 12, length = packed & 4095;
      if (offset + length > block->payload->store.size()) hostAbort("pooledBinary past its block");
      return done(bufferOver(block, offset, length));
    }
    case Maker::PinBlock:
      if (arg(0)->kind != Kind::ArrayBuffer) hostAbort("pinBlock called without a block");
      // Nothing to do but check the argument: array buffers never move here and already live
      // outside the arena.
      return done(&host().undefinedV);
    case Maker::TupleOfArray:
      if (arg(0)->kind != Kind::Array) hostAbort("tupleOfArray called without an array");
      // Marks the array itself and makes no copy, so every handle to it is a tuple from now on.
      arg(0)->payload->tuple = true;
      return done(arg(0));
    case Maker::ImproperOfArray: {
      napi_value tail = arg(0);
      if (arg(1)->kind != Kind::Array) hostAbort("improperOf called without an array of items");
      std::vector<napi_value> items = itemsOf(arg(1));
      // The result is kept in its simplest form. No items give the tail itself, a list as tail
      // gives a proper list, and an improper tail is merged: items [1] before [2 | 3] give [1, 2 |
      // 3]. termProblem() refuses the nested forms.
      if (items.empty()) return done(tail);
      if (isList(tail)) {
        for (napi_value item : itemsOf(tail)) items.push_back(item);
        return done(newArray(items));
      }
      if (termTag(tail) == kImproperList) {
        for (napi_value item : itemsOf(tail->payload->fields[0])) items.push_back(item);
        return done(newImproperList(items, tail->payload->fields[1]));
      }
      return done(newImproperList(items, tail));
    }
    case Maker::KindOf: {
      napi_value n = newValue(Kind::Number);
      if (n == nullptr) return false;
      // 0 for everything that is not a Term, arrays, tuples and Maps among them.
      n->number = termTag(arg(0));
      return done(n);
    }
    case Maker::Describe:
    case Maker::NewPath:
    case Maker::EnterPath:
    case Maker::LeavePath:
    case Maker::FieldsOf: hostAbort("describe, fieldsOf and the path are the encoder's: no decode calls them");
    case Maker::Count: break;
  }
  hostAbort("no such maker");
}

// Runs a function; false with an exception pending when it throws.
bool runFunction(napi_value fn, size_t argc, const napi_value* argv, napi_value& result) {
  Host& h = host();
  Payload& p = *fn->payload;
  ++h.report.functionCalls;
  auto arg = [&](size_t i) { return i < argc ? argv[i] : &h.undefinedV; };
  // Functions that return nothing leave this as it is. A false return means an exception is
  // pending or, with none pending, that the budget is spent.
  result = &h.undefinedV;
  switch (p.native) {
    case Native::ArrayOf: {
      if (overBudget(sizeof(napi_value) * argc)) return false;
      napi_value a = newValue(Kind::Array);
      if (a == nullptr) return false;
      a->payload->elements.assign(argv, argv + argc);
      a->payload->length = static_cast<uint32_t>(argc);
      result = a;
      return true;
    }
    case Native::Fill: {
      napi_value target = arg(0);
      napi_value offset = arg(1);
      if (!isObjectLike(target) || offset->kind != Kind::Number || arg(2)->kind != Kind::Boolean) {
        hostAbort("fill called without an array, an offset and a boolean");
      }
      if (overBudget(sizeof(napi_value) * argc)) return false;
      // The first three arguments are the target, the offset and a boolean, so argv[3] goes to the
      // offset itself, argv[4] to the one after it, and so on.
      for (size_t i = 3; i < argc; ++i) {
        const double index = offset->number + static_cast<double>(i - 3);
        defineOwn(target, numberToString(index), argv[i], napi_default_jsproperty);
      }
      return true;
    }
    case Native::FromTyped: {
      napi_value typed = arg(0);
      napi_value count = arg(1);
      // The count may be smaller than the typed array, so only its front part is read.
      if (typed->kind != Kind::TypedArray || count->kind != Kind::Number ||
          arg(2)->kind != Kind::Boolean || count->number > typed->payload->typedLength) {
        hostAbort("fromTyped called without a typed array, a count within it and a boolean");
      }
      const auto n = static_cast<size_t>(count->number);
      // Charged before the loop, so a count too large for the budget is refused before any element
      // is made.
      if (overBudget((sizeof(napi_value) + sizeof(napi_value__)) * n)) return false;
      napi_value a = newValue(Kind::Array);
      if (a == nullptr) return false;
      a->payload->elements.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        napi_value element = newValue(Kind::Number);
        if (element == nullptr) return false;
        element->number = typedElement(typed, i);
        a->payload->elements.push_back(element);
      }
      a->payload->length = static_cast<uint32_t>(n);
      result = a;
      return true;
    }
    // No prototype here holds an index key, and the heap is never full.
    case Native::PrototypesClean:
      result = &h.trueV;
      return true;
    case Native::HeapUse: {
      napi_value n = newValue(Kind::Number);
      if (n == nullptr) return false;
      // The new Number is left at 0, so the heap always looks empty.
      result = n;
      return true;
    }
    case Native::Maker: return runMaker(static_cast<fakehost::Maker>(p.maker), argc, argv, result);
    case Native::Literal: {
      if (p.returnsArray) return runArrayLiteral(p, argc, argv, result);
      napi_value o = newValue(Kind::Object);
      if (o == nullptr) return false;
      for (const LiteralProperty& prop : p.literal) {
        // The script names a value that is no parameter. It counts as a script error as well as
        // throwing, so the harness fails even if the module goes on without the builder.
        if (prop.parameter >= p.parameters.size()) {
          fakehost::Report& r = h.report;
          if (r.scriptErrors++ == 0) r.firstScriptError = "a value names no parameter";
          engineThrows("ReferenceError: not defined", napi_pending_exception);
          return false;
        }
        napi_value v = arg(prop.parameter);
        if (prop.protoSetter) {
          // As the real setter: an object or null becomes the prototype, any other value is
          // ignored, and no property is made in either case.
          if (isObjectLike(v) || v->kind == Kind::Null) o->payload->prototypeSet = true;
          continue;
        }
        if (overBudget(64 + 2 * prop.key.size())) return false;
        // Properties are defined in the order of the literal, and a key written twice keeps its
        // first place with the last value.
        defineOwn(o, prop.key, v, napi_default_jsproperty);
      }
      result = o;
      return true;
    }
    case Native::None: break;
  }
  hostAbort("a function that is none of the known ones");
}

// As Node: with no buffer, the text's length; else as much of it as fits
// before the terminator, which is always written, cut where `cut` says.
template <class Text, class Char, class Cut>
napi_status copyString(const Text& text, Char* buf, size_t bufsize, size_t* result, const Cut& cut) {
  if (buf == nullptr) {  // (the caller checked result)
    *result = text.size();
    return napi_ok;
  }
  // A buffer of size 0 gets nothing, not even the terminator, and the reported count is 0.
  // Otherwise one place is set aside: a bufsize of 4 holds at most three units of text.
  size_t n = 0;
  if (bufsize > 0) {
    n = cut(std::min(text.size(), bufsize - 1));
    std::memcpy(buf, text.data(), n * sizeof(Char));
    buf[n] = Char{0};
  }
  if (result != nullptr) *result = n;
  return napi_ok;
}

}  // namespace

// ---------------------------------------------------------------- Node-API

extern "C" {

napi_status napi_get_instance_data(node_api_basic_env env, void** data) {
  ENTER(kNeverRefused);
  CHECK_ARG(data);
  *data = env->instanceData;
  return napi_ok;
}

napi_status napi_set_instance_data(node_api_basic_env env, void* data, napi_finalize,
                                   void*) {
  ENTER(kPlain);
  // The host neither owns nor frees the data, and the finalizer is dropped, so the caller must
  // keep the record alive for as long as calls are made.
  env->instanceData = data;
  return napi_ok;
}

napi_status napi_get_cb_info(napi_env env, napi_callback_info info, size_t* argc,
                             napi_value* argv, napi_value* this_arg, void** data) {
  ENTER(kPlain);
  CHECK_ARG(info);
  if (argv != nullptr) {
    CHECK_ARG(argc);
    // On entry *argc is the room in argv, and the places past the arguments given become
    // undefined. With room for 2 and one argument, argv[1] is undefined.
    for (size_t i = 0; i < *argc; ++i) {
      argv[i] = i < info->argc ? info->argv[i] : &host().undefinedV;
    }
  }
  // Written after the loop, which still needs the old value. It is the number actually passed and
  // can be larger than the room the caller had.
  if (argc != nullptr) *argc = info->argc;
  if (this_arg != nullptr) *this_arg = &host().undefinedV;
  if (data != nullptr) *data = nullptr;
  return napi_ok;
}

napi_status napi_typeof(napi_env env, napi_value value, napi_valuetype* result) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  CHECK_ARG(result);
  switch (value->kind) {
    case Kind::Undefined: *result = napi_undefined; break;
    case Kind::Null: *result = napi_null; break;
    case Kind::Boolean: *result = napi_boolean; break;
    case Kind::Number: *result = napi_number; break;
    case Kind::String: *result = napi_string; break;
    case Kind::BigInt: *result = napi_bigint; break;
    case Kind::Function: *result = napi_function; break;
    case Kind::Object:
    case Kind::Array:
    case Kind::Buffer:
    case Kind::ArrayBuffer:
    case Kind::TypedArray:
    case Kind::Term:
    case Kind::Map: *result = napi_object; break;
  }
  return napi_ok;
}

napi_status napi_get_undefined(napi_env env, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  *result = &host().undefinedV;
  return napi_ok;
}

napi_status napi_get_null(napi_env env, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  *result = &host().nullV;
  return napi_ok;
}

napi_status napi_get_boolean(napi_env env, bool value, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  *result = value ? &host().trueV : &host().falseV;
  return napi_ok;
}

napi_status napi_get_value_bool(napi_env env, napi_value value, bool* result) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  CHECK_ARG(result);
  if (value->kind != Kind::Boolean) return reject(__func__, napi_boolean_expected);
  *result = value->boolean;
  return napi_ok;
}

// Made only when the helpers are installed, which the harness does itself.
napi_status napi_create_function(napi_env, const char*, size_t, napi_callback, void*,
                                 napi_value*) {
  hostAbort("napi_create_function: the decoder makes no functions");
}

napi_status napi_get_value_uint32(napi_env, napi_value, uint32_t*) {
  hostAbort("napi_get_value_uint32: the decoder reads no such number");
}

// Called only when the module installs its term values on its exports,
// which the harness does not do.
napi_status napi_get_all_property_names(napi_env, napi_value, napi_key_collection_mode,
                                        napi_key_filter, napi_key_conversion, napi_value*) {
  hostAbort("napi_get_all_property_names: registration only");
}
napi_status napi_get_array_length(napi_env, napi_value, uint32_t*) {
  hostAbort("napi_get_array_length: registration only");
}

// Called only with strict helpers, which the harness never uses.
// Called, with strict helpers and in exact mode, to tell a stack overflow
// from the exception it left, and to throw that exception again.
napi_status napi_throw(napi_env env, napi_value error) {
  // Both flags: as a guarded call it does nothing while an exception is pending, and as a throw it
  // is counted apart from the calls that should not be made then.
  ENTER(kGuarded | kThrows);
  CHECK_VALUE(error);
  setPending(error);
  return napi_ok;
}

napi_status napi_get_named_property(napi_env env, napi_value object, const char* utf8name,
                                    napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(object);
  CHECK_ARG(utf8name);
  CHECK_ARG(result);
  bool slots = false;
  // Undefined and null end the call here with a TypeError. Other primitives go on and read as
  // objects without properties.
  if (const napi_status s = toObject(__func__, object, slots); s != napi_ok) return s;
  const auto* name = reinterpret_cast<const uint8_t*>(utf8name);
  *result = slots ? lookup(object, fromUtf8(name, std::strlen(utf8name))) : &host().undefinedV;
  return napi_ok;
}

// As Node: without a buffer, the length in bytes; with one, as many whole
// bytes as fit before its NUL.
napi_status napi_get_value_string_utf8(napi_env env, napi_value value, char* buf, size_t bufsize,
                                       size_t* result) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  if (value->kind != Kind::String) return reject(__func__, napi_string_expected);
  if (buf == nullptr) CHECK_ARG(result);
  // Converted whole before it is cut, so the length reported without a buffer is the full one.
  // With a bufsize of 3, "h" followed by a two-byte character leaves room for two bytes; the cut
  // would fall inside the character and moves back to 1.
  const std::string text = toUtf8(value->payload->text);
  // Never half a character: the cut moves back to a character's first byte.
  return copyString(text, buf, bufsize, result, [&text](size_t n) {
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return n;
  });
}

napi_status napi_get_value_string_utf16(napi_env env, napi_value value, char16_t* buf,
                                        size_t bufsize, size_t* result) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  if (value->kind != Kind::String) return reject(__func__, napi_string_expected);
  if (buf == nullptr) CHECK_ARG(result);
  // The cut may fall between the halves of a surrogate pair, since this form counts units.
  return copyString(value->payload->text, buf, bufsize, result, [](size_t n) { return n; });
}

napi_status napi_get_value_double(napi_env env, napi_value value, double* result) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  CHECK_ARG(result);
  if (value->kind != Kind::Number) return reject(__func__, napi_number_expected);
  *result = value->number;
  return napi_ok;
}

// Handle scopes only nest and balance here: values live until the input
// ends, as they would if every handle were escaped.
napi_status napi_open_escapable_handle_scope(napi_env env, napi_escapable_handle_scope* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  // The handle is the new depth. It starts at 1, so it is never null, and closing can check it
  // against the depth without a table.
  Host& h = host();
  *result = reinterpret_cast<napi_escapable_handle_scope>(uintptr_t{++h.openScopes});
  return napi_ok;
}

napi_status napi_close_escapable_handle_scope(napi_env env, napi_escapable_handle_scope scope) {
  // Does not go through enter(): closing is not counted, cannot be refused, and may happen while
  // an exception is pending, so a failing decode can still unwind its scopes.
  Host& h = host();
  if (reinterpret_cast<uintptr_t>(scope) != h.openScopes || h.openScopes == 0) {
    hostAbort("a handle scope closed out of order");
  }
  --h.openScopes;
  static_cast<void>(env);
  return napi_ok;
}

napi_status napi_escape_handle(napi_env env, napi_escapable_handle_scope scope,
                               napi_value escapee, napi_value* result) {
  ENTER(kPlain);
  CHECK_VALUE(escapee);
  CHECK_ARG(result);
  if (reinterpret_cast<uintptr_t>(scope) != host().openScopes) {
    hostAbort("a value escaped from a scope that is not the innermost");
  }
  *result = escapee;
  return napi_ok;
}

napi_status napi_create_int32(napi_env env, int32_t value, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  ALLOC(v, Kind::Number);
  v->number = value;
  *result = v;
  return napi_ok;
}

napi_status napi_create_uint32(napi_env env, uint32_t value, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  ALLOC(v, Kind::Number);
  v->number = value;
  *result = v;
  return napi_ok;
}

napi_status napi_create_double(napi_env env, double value, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  ALLOC(v, Kind::Number);
  v->number = value;
  *result = v;
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                    napi_value* result) {
  ENTER(kPlain);
  // The shared code gets this function's name, so a length out of range is reported under the call
  // the module made.
  return newString(__func__, str, length, true, result);
}

napi_status napi_create_string_latin1(napi_env env, const char* str, size_t length,
                                      napi_value* result) {
  ENTER(kPlain);
  return newString(__func__, str, length, false, result);
}

napi_status napi_create_string_utf16(napi_env env, const char16_t* str, size_t length,
                                     napi_value* result) {
  ENTER(kPlain);
  if (length > 0) CHECK_ARG(str);
  CHECK_ARG(result);
  // NAPI_AUTO_LENGTH is above INT_MAX, so it is rejected here; only newString() measures the text
  // itself.
  if (length > INT_MAX) return reject(__func__, napi_invalid_arg);
  if (overBudget(2 * length)) return napi_generic_failure;
  ALLOC(v, Kind::String);
  // Units are taken as they come, lone surrogates included.
  v->payload->text.assign(str, length);
  *result = v;
  return napi_ok;
}

napi_status node_api_create_property_key_utf8(napi_env env, const char* str, size_t length,
                                              napi_value* result) {
  ENTER(kPlain);
  // A property key is an ordinary string here. The engine's interning only makes lookups faster
  // and would not show in any result.
  return newString(__func__, str, length, true, result);
}

napi_status node_api_create_property_key_latin1(napi_env env, const char* str,
                                                size_t length, napi_value* result) {
  ENTER(kPlain);
  return newString(__func__, str, length, false, result);
}

napi_status napi_create_object(napi_env env, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  ALLOC(v, Kind::Object);
  *result = v;
  return napi_ok;
}

napi_status napi_create_array(napi_env env, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  ALLOC(v, Kind::Array);
  *result = v;
  return napi_ok;
}

// As in V8, the length only marks the array: nothing of that size is
// allocated. The engine takes the length as an int (a negative one gives
// an empty array), so a module asking for more than INT_MAX would silently
// get a different array; that is reported as a fault of the module.
napi_status napi_create_array_with_length(napi_env env, size_t length, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(result);
  if (length > INT_MAX) hostAbort("napi_create_array_with_length past INT_MAX");
  ALLOC(v, Kind::Array);
  // Until the elements are set, every index up to this length is a hole, and checkDecoded()
  // refuses the array if some stay unset.
  v->payload->length = static_cast<uint32_t>(length);
  *result = v;
  return napi_ok;
}

napi_status napi_set_element(napi_env env, napi_value object, uint32_t index,
                             napi_value value) {
  ENTER(kGuarded);
  CHECK_VALUE(value);
  CHECK_VALUE(object);
  bool slots = false;
  if (const napi_status s = toObject(__func__, object, slots); s != napi_ok) return s;
  if (!slots) return napi_ok;
  if (object->kind == Kind::Array && index != object->payload->elements.size()) {
    // The reader fills every array in order, index 0 first.
    hostAbort("napi_set_element out of order");
  }
  if (overBudget(sizeof(napi_value))) return napi_generic_failure;
  // Goes through the decimal name because defineOwn() sorts index keys from other names itself.
  defineOwn(object, fromAscii(std::to_string(index).c_str()), value, kDataProperty);
  return napi_ok;
}

napi_status napi_set_property(napi_env env, napi_value object, napi_value key,
                              napi_value value) {
  ENTER(kGuarded);
  CHECK_VALUE(key);
  CHECK_VALUE(value);
  CHECK_VALUE(object);
  bool slots = false;
  if (const napi_status s = toObject(__func__, object, slots); s != napi_ok) return s;
  std::u16string name;
  // The key is converted before the test for a primitive target, because the conversion may throw
  // and that must not depend on the target.
  if (const napi_status s = propertyKey(key, name); s != napi_ok) return s;
  if (!slots) return napi_ok;
  if (overBudget(64 + 2 * name.size())) return napi_generic_failure;
  defineOwn(object, std::move(name), value, kDataProperty);
  return napi_ok;
}

napi_status napi_set_named_property(napi_env env, napi_value object, const char* utf8name,
                                    napi_value value) {
  ENTER(kGuarded);
  CHECK_VALUE(value);
  CHECK_VALUE(object);
  CHECK_ARG(utf8name);
  bool slots = false;
  if (const napi_status s = toObject(__func__, object, slots); s != napi_ok) return s;
  if (!slots) return napi_ok;
  if (overBudget(64)) return napi_generic_failure;
  const size_t n = std::strlen(utf8name);
  defineOwn(object, fromUtf8(reinterpret_cast<const uint8_t*>(utf8name), n), value,
            kDataProperty);
  return napi_ok;
}

napi_status napi_get_property(napi_env env, napi_value object, napi_value key,
                              napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(key);
  CHECK_ARG(result);
  CHECK_VALUE(object);
  bool slots = false;
  if (const napi_status s = toObject(__func__, object, slots); s != napi_ok) return s;
  std::u16string name;
  if (const napi_status s = propertyKey(key, name); s != napi_ok) return s;
  *result = slots ? lookup(object, name) : &host().undefinedV;
  return napi_ok;
}

napi_status napi_define_properties(napi_env env, napi_value object, size_t property_count,
                                   const napi_property_descriptor* properties) {
  ENTER(kGuarded);
  if (property_count > 0) CHECK_ARG(properties);
  CHECK_VALUE(object);
  // Unlike the set calls, this does not convert its target: a primitive is rejected and no
  // exception is left.
  if (!isObjectLike(object)) return reject(__func__, napi_object_expected);
  for (size_t i = 0; i < property_count; ++i) {
    const napi_property_descriptor& p = properties[i];
    std::u16string name;
    if (p.utf8name != nullptr) {
      name = fromUtf8(reinterpret_cast<const uint8_t*>(p.utf8name), std::strlen(p.utf8name));
    } else {
      CHECK_VALUE(p.name);
      if (p.name->kind != Kind::String) return reject(__func__, napi_name_expected);
      name = p.name->payload->text;
    }
    if (p.getter != nullptr || p.setter != nullptr || p.method != nullptr) {
      hostAbort("napi_define_properties: only data properties are expected");
    }
    // Node hands p.value to the engine unchecked: a null one crashes there.
    if (!live(p.value)) hostAbort("napi_define_properties without a value");
    // Properties defined before a failure stay on the object, so a call that fails here can leave
    // it half made.
    if (overBudget(64 + 2 * name.size())) return napi_generic_failure;
    const auto attributes =
        napi_property_attributes(p.attributes & (napi_writable | napi_enumerable | napi_configurable));
    defineOwn(object, std::move(name), p.value, attributes);
  }
  return napi_ok;
}

napi_status napi_create_bigint_words(napi_env env, int sign_bit, size_t word_count,
                                     const uint64_t* words, napi_value* result) {
  ENTER(kGuarded);
  CHECK_ARG(words);
  CHECK_ARG(result);
  if (word_count > INT_MAX) return reject(__func__, napi_invalid_arg);
  // Counts the words without the zeros at the top. Comparing BigInts and turning them into text
  // both rely on the top word being nonzero, and zero is kept as no words at all.
  size_t used = word_count;
  while (used > 0 && words[used - 1] == 0) --used;
  // Every word is read, the top zero words included.
  uint64_t folded = 0;
  for (size_t i = 0; i < word_count; ++i) folded ^= words[i];
  static_cast<void>(folded);
  // The size that counts is the one without top zeros, so a long array of mostly zero words is no
  // error.
  if (used > kMaxBigintWords) {
    return engineThrows("Maximum BigInt size exceeded", napi_pending_exception);
  }
  if (overBudget(8 * used)) return napi_generic_failure;
  ALLOC(v, Kind::BigInt);
  v->payload->words.assign(words, words + used);
  v->payload->negative = sign_bit != 0 && used > 0;  // there is no -0n
  *result = v;
  return napi_ok;
}

napi_status napi_coerce_to_string(napi_env env, napi_value value, napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(value);
  CHECK_ARG(result);
  std::u16string text;
  // The conversion may have thrown, in which case its exception is pending and no string is made.
  if (!toStringValue(value, text, 0)) return napi_pending_exception;
  // Arrays check their length while they grow. This also covers values that give their text in one
  // piece, such as a Buffer.
  if (text.size() > kMaxStringLength) {
    return engineThrows("Invalid string length", napi_pending_exception);
  }
  if (overBudget(2 * text.size())) return napi_generic_failure;
  ALLOC(v, Kind::String);
  v->payload->text = std::move(text);
  *result = v;
  return napi_ok;
}

napi_status napi_get_buffer_info(napi_env env, napi_value value, void** data,
                                 size_t* length) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  if (value->kind != Kind::Buffer) return reject(__func__, napi_invalid_arg);
  // The Buffer of a call points straight at the fuzz input, which is constant, so the module may
  // read these bytes but must not write them.
  if (data != nullptr) *data = const_cast<uint8_t*>(value->payload->bytes);
  if (length != nullptr) *length = value->payload->byteLength;
  return napi_ok;
}

napi_status napi_get_arraybuffer_info(napi_env env, napi_value arraybuffer, void** data,
                                      size_t* byte_length) {
  ENTER(kPlain);
  CHECK_VALUE(arraybuffer);
  if (arraybuffer->kind != Kind::ArrayBuffer) return reject(__func__, napi_invalid_arg);
  std::vector<uint8_t>& store = arraybuffer->payload->store;
  // An empty buffer gives a null address with a length of 0.
  if (data != nullptr) *data = store.empty() ? nullptr : store.data();
  if (byte_length != nullptr) *byte_length = store.size();
  return napi_ok;
}

napi_status napi_throw_error(napi_env env, const char* code, const char* msg) {
  ENTER(kGuarded | kThrows);
  CHECK_ARG(msg);
  // With a null `code` the error gets no such property. The harness checks that no error from
  // decode has one.
  napi_value e = makeError(msg, code);
  if (e == nullptr) return napi_generic_failure;
  setPending(e);
  return napi_ok;
}

// The errors decode throws with their offset: made, given the property,
// then thrown. Every kind is an Error here, as below.
napi_status napi_create_error(napi_env env, napi_value code, napi_value msg, napi_value* result) {
  ENTER(kPlain);
  CHECK_VALUE(msg);
  CHECK_ARG(result);
  if (code != nullptr) hostAbort("napi_create_error: the module gives no code");
  if (msg->kind != Kind::String) return reject(__func__, napi_string_expected);
  napi_value e = newValue(Kind::Object);
  if (e == nullptr) return napi_generic_failure;
  // Only makes the error; nothing is pending until napi_throw is called with it.
  e->payload->isError = true;
  defineOwn(e, u"message", msg, napi_property_attributes(napi_writable | napi_configurable));
  *result = e;
  return napi_ok;
}

napi_status napi_create_type_error(napi_env env, napi_value code, napi_value msg,
                                   napi_value* result) {
  // enter() runs inside the shared function, so this is one counted call, and reports name
  // napi_create_error. The same holds for the range error and for the two throw functions further
  // down.
  return napi_create_error(env, code, msg, result);
}

napi_status napi_create_range_error(napi_env env, napi_value code, napi_value msg,
                                    napi_value* result) {
  return napi_create_error(env, code, msg, result);
}

// TypeErrors and RangeErrors: the module throws them only from encodeInto,
// which the harness does not call; they are Errors here as well.
napi_status napi_throw_type_error(napi_env env, const char* code, const char* msg) {
  return napi_throw_error(env, code, msg);
}

napi_status napi_throw_range_error(napi_env env, const char* code, const char* msg) {
  return napi_throw_error(env, code, msg);
}

napi_status napi_create_reference(napi_env env, napi_value value, uint32_t initial_refcount,
                                  napi_ref* result) {
  ENTER(kPlain);
  CHECK_VALUE(value);
  CHECK_ARG(result);
  // Node takes references to objects, functions and symbols only.
  if (!isObjectLike(value)) return reject(__func__, napi_invalid_arg);
  // What a reference holds outlives its input when it is outside the arena
  // (any other value it holds then is a fault beginInput reports).
  if (host().pinned.count(value) != 0) {
    // Generation 0 makes live() accept the value in later inputs. A typed array takes its buffer
    // along, because its bytes are there and both must outlive the input.
    value->generation = 0;
    if (value->kind == Kind::TypedArray) value->payload->buffer->generation = 0;
  }
  // The address of the heap object is the handle. Moving the unique_ptr into the map does not
  // change it.
  auto ref = std::make_unique<napi_ref__>(napi_ref__{value, initial_refcount});
  napi_ref handle = ref.get();
  host().references.emplace(handle, std::move(ref));
  *result = handle;
  return napi_ok;
}

napi_status napi_delete_reference(napi_env env, napi_ref ref) {
  ENTER(kCleanup);
  CHECK_ARG(ref);
  // Only the reference goes. The value it held stays until the next beginInput() finds that
  // nothing holds it.
  if (host().references.erase(ref) == 0) hostAbort("napi_delete_reference of an unknown reference");
  return napi_ok;
}

napi_status napi_get_reference_value(napi_env env, napi_ref ref, napi_value* result) {
  ENTER(kPlain);
  CHECK_ARG(ref);
  CHECK_ARG(result);
  if (host().references.count(ref) == 0) hostAbort("napi_get_reference_value of an unknown reference");
  // Called for its checks alone: it aborts if the value belongs to an earlier input. Its result
  // says nothing here, as a reference never holds null.
  live(ref->value);
  *result = ref->value;
  return napi_ok;
}

// Type tags, as Node keeps them: an object takes one, once, for good.
napi_status napi_type_tag_object(napi_env env, napi_value object, const napi_type_tag* type_tag) {
  ENTER(kPlain);
  CHECK_VALUE(object);
  CHECK_ARG(type_tag);
  if (!isObjectLike(object)) return reject(__func__, napi_object_expected);
  Payload& p = *object->payload;
  // A second tag is turned away even when it is the same as the first.
  if (p.typeTagged) return reject(__func__, napi_invalid_arg);
  p.typeTagged = true;
  p.typeTag = *type_tag;
  return napi_ok;
}

napi_status napi_check_object_type_tag(napi_env env, napi_value object,
                                       const napi_type_tag* type_tag, bool* result) {
  ENTER(kPlain);
  CHECK_VALUE(object);
  CHECK_ARG(type_tag);
  CHECK_ARG(result);
  if (!isObjectLike(object)) return reject(__func__, napi_object_expected);
  const Payload& p = *object->payload;
  *result = p.typeTagged && p.typeTag.lower == type_tag->lower && p.typeTag.upper == type_tag->upper;
  return napi_ok;
}

napi_status napi_is_exception_pending(napi_env env, bool* result) {
  ENTER(kHandlesException);
  CHECK_ARG(result);
  *result = host().pending != nullptr;
  return napi_ok;
}

napi_status napi_get_and_clear_last_exception(napi_env env, napi_value* result) {
  ENTER(kHandlesException);
  CHECK_ARG(result);
  Host& h = host();
  *result = h.pending != nullptr ? h.pending : &h.undefinedV;
  // Cleared by the same call that returns it, so from here on guarded calls work again.
  h.pending = nullptr;
  return napi_ok;
}

napi_status napi_call_function(napi_env env, napi_value recv, napi_value func, size_t argc,
                               const napi_value* argv, napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(recv);
  if (argc > 0) CHECK_ARG(argv);
  CHECK_VALUE(func);
  if (func->kind != Kind::Function) return reject(__func__, napi_function_expected);
  for (size_t i = 0; i < argc; ++i) {
    // The engine reads every argument handle; a null one crashes it.
    if (!live(argv[i])) hostAbort("napi_call_function with a null argument");
  }
  napi_value out = nullptr;
  if (!runFunction(func, argc, argv, out)) {
    // Tells the two failures apart: a function that threw left its exception, while one that ran
    // out of budget left nothing.
    if (host().pending != nullptr) return napi_pending_exception;
    return napi_generic_failure;  // over the budget
  }
  if (result != nullptr) *result = out;
  return napi_ok;
}

napi_status napi_run_script(napi_env env, napi_value script, napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(script);
  CHECK_ARG(result);
  if (script->kind != Kind::String) return reject(__func__, napi_string_expected);
  // Acts like an environment that forbids eval: the error is pending, and it does not count as a
  // script error. The harness uses it to make the module build its objects and arrays without
  // compiled functions.
  if (host().plan.refuseScripts) {
    return engineThrows("EvalError: Code generation from strings disallowed for this context",
                        napi_generic_failure);
  }
  // Made before parsing, since the parser fills in its payload. After a syntax error no handle
  // gets out, and the next beginInput() frees it.
  napi_value fn = makeFunction(Native::Literal, Lifetime::Pinned);
  std::string why;
  if (!LiteralParser(script->payload->text).parse(*fn->payload, why)) {
    return syntaxError(why + " in: " + toUtf8(script->payload->text).substr(0, 200));
  }
  ++host().report.scriptsRun;
  *result = fn;
  return napi_ok;
}

// A value outside the arena, for those a reference may keep past their
// input. Unreferenced, it goes when the next input begins.
napi_value newPinned(Kind kind) {
  // Starts in the current generation, so that without a reference it is as short-lived as an arena
  // value. Taking a reference changes that. The callers charge the budget.
  Host& h = host();
  auto owned = std::make_unique<napi_value__>();
  napi_value v = owned.get();
  h.pinned.emplace(v, std::move(owned));
  v->generation = h.generation;
  v->kind = kind;
  v->payload = std::make_unique<Payload>();
  return v;
}

napi_status napi_create_arraybuffer(napi_env env, size_t byte_length, void** data,
                                    napi_value* result) {
  ENTER(kGuarded);
  CHECK_ARG(result);
  if (overBudget(byte_length + sizeof(napi_value__) + sizeof(Payload))) return napi_generic_failure;
  // Outside the arena: a reference may keep it past its input, as the
  // exact decoder keeps the block its small binaries share.
  napi_value v = newPinned(Kind::ArrayBuffer);
  // Exactly byte_length bytes, so a write past them is caught; zeroed as
  // the engine's are.
  v->payload->store.assign(byte_length, 0);
  // The pointer stays good for as long as the buffer does, because its store is never resized.
  if (data != nullptr) *data = v->payload->store.data();
  *result = v;
  return napi_ok;
}

napi_status napi_create_typedarray(napi_env env, napi_typedarray_type type, size_t length,
                                   napi_value arraybuffer, size_t byte_offset,
                                   napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(arraybuffer);
  CHECK_ARG(result);
  if (arraybuffer->kind != Kind::ArrayBuffer) return reject(__func__, napi_invalid_arg);
  const size_t size = elementSize(type);
  if (size == 0) return reject(__func__, napi_invalid_arg);
  // A misaligned offset is recorded as a rejection and also throws, so the harness reports it even
  // if the module clears the exception.
  if (byte_offset % size != 0) {
    reject(__func__, napi_pending_exception);
    return engineThrows("RangeError: start offset of a typed array should be a multiple of its element size",
                        napi_pending_exception);
  }
  // The first test keeps the multiplication in the second from wrapping. For 16 bytes of store,
  // 8-byte elements and an offset of 8, a length of 1 ends at 16 and passes; a length of 2 would
  // end at 24 and is refused.
  if (length > (SIZE_MAX - byte_offset) / size ||
      length * size + byte_offset > arraybuffer->payload->store.size()) {
    reject(__func__, napi_pending_exception);
    return engineThrows("RangeError: Invalid typed array length", napi_pending_exception);
  }
  if (overBudget(sizeof(napi_value__) + sizeof(Payload))) return napi_generic_failure;
  // Pinned as its buffer is (the exact decoder keeps one of its own).
  napi_value v = newPinned(Kind::TypedArray);
  // Keeps a pointer to the buffer and copies nothing, so later writes to it show through the typed
  // array.
  v->payload->buffer = arraybuffer;
  v->payload->typedType = type;
  v->payload->typedLength = length;
  v->payload->typedOffset = byte_offset;
  *result = v;
  return napi_ok;
}

napi_status napi_get_element(napi_env env, napi_value object, uint32_t index,
                             napi_value* result) {
  ENTER(kGuarded);
  CHECK_VALUE(object);
  CHECK_ARG(result);
  bool slots = false;
  if (const napi_status s = toObject(__func__, object, slots); s != napi_ok) return s;
  Host& h = host();
  *result = &h.undefinedV;
  if (!slots) return napi_ok;
  if (object->kind == Kind::TypedArray) {
    // Each read makes a new Number and is charged for it. Past the end the result stays undefined.
    if (index < object->payload->typedLength) {
      ALLOC(n, Kind::Number);
      n->number = typedElement(object, index);
      *result = n;
    }
    return napi_ok;
  }
  if (object->kind == Kind::Array) {
    const Payload& p = *object->payload;
    if (index < p.elements.size() && p.elements[index] != nullptr) *result = p.elements[index];
    return napi_ok;
  }
  *result = lookup(object, fromAscii(std::to_string(index).c_str()));
  return napi_ok;
}

}  // extern "C"

// ---------------------------------------------------------------- harness side

namespace fakehost {

napi_env env() { return &host().env; }

// Starts an input: checks what the last one left behind, frees its values and resets the budget,
// the plan and the report. Every handle of the input before is dead afterwards, so an outcome must
// be turned into text first.
void beginInput(FailPlan plan) {
  if (host().openScopes != 0) hostAbort("a handle scope was left open");
  Host& h = host();
  for (const auto& [handle, ref] : h.references) {
    // The value lies in the arena or was never cleared to outlive its input, so the reference
    // would dangle after this function. This must run before anything below is freed.
    if (ref->value->generation != 0) hostAbort("a reference outlived the input whose value it holds");
  }
  // Collect the compiled functions and array buffers no reference holds.
  for (auto it = h.pinned.begin(); it != h.pinned.end();) {
    bool held = false;
    for (const auto& [handle, ref] : h.references) {
      // A referenced typed array also holds the buffer under it, which may have no reference of
      // its own.
      held = held || ref->value == it->first ||
             (ref->value->kind == Kind::TypedArray && ref->value->payload->buffer == it->first);
    }
    it = held ? std::next(it) : h.pinned.erase(it);
  }
  // Calls the harness makes while it sets the input up are not counted. arm() turns counting on
  // just before the decode.
  h.counting = false;
  h.arena.clear();
  h.arena.shrink_to_fit();
  ++h.generation;
  // After a wrap the counter skips 0, which would make ordinary values pass as permanent ones.
  if (h.generation == 0) h.generation = 1;
  h.accounted = 0;
  h.plan = plan;
  h.report = Report{};
  h.pending = nullptr;
  // The table points into the arena just emptied, so a name kept here would give out a dead value.
  h.atoms.clear();
}

const Report& report() { return host().report; }

void arm() { host().counting = true; }

void disarm() {
  Host& h = host();
  h.counting = false;
  // The plan goes too, its ban on scripts included. The report stays, because the harness judges
  // the call by it after disarming.
  h.plan = FailPlan{};
}

napi_ref helperReference(Helper which) {
  Host& h = host();
  const auto i = static_cast<size_t>(which);
  if (h.helpers[i] == nullptr) {
    // Must follow the order of fakehost::Helper, whose number indexes both this list and the
    // table.
    static constexpr Native kNatives[] = {Native::ArrayOf, Native::Fill, Native::FromTyped,
                                          Native::PrototypesClean, Native::HeapUse};
    auto ref = std::make_unique<napi_ref__>(
        napi_ref__{makeFunction(kNatives[i], Lifetime::Permanent), 1});
    h.helpers[i] = ref.get();
    // The map owns the reference and the table only points at it. These entries must never be
    // deleted, or later inputs would get a dangling handle from the table.
    h.references.emplace(ref.get(), std::move(ref));
  }
  return h.helpers[i];
}

napi_ref makerReference(Maker which) {
  Host& h = host();
  const auto i = static_cast<size_t>(which);
  if (i >= static_cast<size_t>(Maker::Count)) hostAbort("no such maker");
  if (h.makers[i] == nullptr) {
    napi_value f = makeFunction(Native::Maker, Lifetime::Permanent);
    // All makers share one Native kind, and this number is what tells runMaker() which one to be.
    f->payload->maker = static_cast<uint8_t>(which);
    auto ref = std::make_unique<napi_ref__>(napi_ref__{f, 1});
    h.makers[i] = ref.get();
    h.references.emplace(ref.get(), std::move(ref));
  }
  return h.makers[i];
}

napi_value undefinedValue() { return &host().undefinedV; }
napi_value nullValue() { return &host().nullV; }
napi_value booleanValue(bool b) { return b ? &host().trueV : &host().falseV; }

napi_value numberValue(double d) {
  napi_value v = newValue(Kind::Number);
  // The harness's own values come out of the same budget and the same arena, so they are made
  // after beginInput() and last for one input.
  if (v == nullptr) hostAbort("harness value over budget");
  v->number = d;
  return v;
}

napi_value stringValue(const char* ascii) {
  napi_value v = newValue(Kind::String);
  if (v == nullptr) hostAbort("harness value over budget");
  v->payload->text = fromAscii(ascii);
  return v;
}

napi_value bufferValue(const uint8_t* data, size_t length) {
  napi_value v = newValue(Kind::Buffer);
  if (v == nullptr) hostAbort("harness value over budget");
  // Points at the caller's bytes without a copy, so a read past the end is a read past the input.
  // `buffer` stays null, which is how ownBuffer() knows this one from a Buffer a maker made.
  v->payload->bytes = data;
  v->payload->byteLength = length;
  return v;
}

napi_value objectValue() {
  napi_value v = newValue(Kind::Object);
  if (v == nullptr) hostAbort("harness value over budget");
  return v;
}

void putProperty(napi_value object, const char* ascii, napi_value value) {
  defineOwn(object, fromAscii(ascii), value, kDataProperty);
}

napi_callback_info callInfo(size_t argc, const napi_value* argv) {
  // There is one record and each call overwrites it, so the result is good only until the next
  // callInfo().
  napi_callback_info__& info = host().info;
  if (argc > 4) hostAbort("too many arguments");
  info = napi_callback_info__{};
  info.argc = argc;
  for (size_t i = 0; i < argc; ++i) info.argv[i] = argv[i];
  return &info;
}

bool hasPending() { return host().pending != nullptr; }

std::string pendingMessage() {
  // Empty when nothing is pending, when something other than an object was thrown, and when its
  // message is not a string. The harness asks hasPending() first to tell these apart.
  napi_value p = host().pending;
  if (p == nullptr || !isObjectLike(p)) return "";
  napi_value m = lookup(p, u"message");
  if (m->kind != Kind::String) return "";
  return toUtf8(m->payload->text);
}

bool pendingHasCode() {
  napi_value p = host().pending;
  return p != nullptr && isObjectLike(p) && lookup(p, u"code")->kind != Kind::Undefined;
}

Kind kindOf(napi_value v) { return v->kind; }

namespace {

void quote(const std::u16string& text, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
    }
  }
  out.push_back('"');
}

// One value's own text; what it holds goes onto `work` (in reverse, so that
// it comes out in order): a decoded value may nest millions of levels deep,
// so nothing here recurses.
struct DumpItem {
  // The first field that is set decides what the item is: a value, then a key, then plain text.
  // Keys are pointers into the value being dumped, which does not change meanwhile.
  napi_value value;      // to dump, or nullptr
  const char* text;      // else this text
  const std::u16string* key;  // else this key, quoted, and a colon
};

void dumpOne(napi_value v, std::string& out, bool sortKeys, std::vector<DumpItem>& work) {
  const auto then = [&work](std::initializer_list<DumpItem> items) {
    // The stack gives back the last item first, so the items are pushed from last to first.
    for (auto it = std::rbegin(items); it != std::rend(items); ++it) work.push_back(*it);
  };
  const auto separated = [&work](size_t count, auto item, const char* close) {
    // Pushes the closing text first and the first element last. For two items the stack takes "]",
    // item 1, ",", item 0, and so gives them back in reading order.
    work.push_back(DumpItem{nullptr, close, nullptr});
    for (size_t i = count; i-- > 0;) {
      item(i);
      if (i > 0) work.push_back(DumpItem{nullptr, ",", nullptr});
    }
  };
  switch (v->kind) {
    case Kind::Undefined: out += "undefined"; return;
    case Kind::Null: out += "null"; return;
    case Kind::Boolean: out += v->boolean ? "true" : "false"; return;
    case Kind::Number:
      // Written out because numberToString() gives "0" for both zeros, and two runs that differ
      // only in that sign must not compare equal.
      if (v->number == 0 && std::signbit(v->number)) {
        out += "-0";
      } else {
        out += toUtf8(numberToString(v->number));
      }
      return;
    case Kind::String: quote(v->payload->text, out); return;
    case Kind::BigInt: out += toUtf8(bigintToString(*v->payload)) + "n"; return;
    case Kind::Buffer: {
      static const char kHex[] = "0123456789abcdef";
      out += "buffer(";
      for (size_t i = 0; i < v->payload->byteLength; ++i) {
        out.push_back(kHex[v->payload->bytes[i] >> 4]);
        out.push_back(kHex[v->payload->bytes[i] & 15]);
      }
      out.push_back(')');
      return;
    }
    case Kind::Function: out += "<function>"; return;
    case Kind::ArrayBuffer: out += "<arraybuffer>"; return;
    case Kind::TypedArray: out += "<typedarray>"; return;
    case Kind::Term: {
      static const char* const kNames[] = {"?",    "atom", "pid",  "port",     "ref",  "export",
                                           "fun",  "bits", "improper", "float"};
      const Payload& p = *v->payload;
      out += p.term < std::size(kNames) ? kNames[p.term] : "?";
      out.push_back('(');
      separated(p.fields.size(), [&](size_t i) { work.push_back(DumpItem{p.fields[i], nullptr, nullptr}); }, ")");
      return;
    }
    case Kind::Map: {
      out += "map{";
      const Payload& p = *v->payload;
      separated(p.entries.size(), [&](size_t i) {
        then({DumpItem{p.entries[i].first, nullptr, nullptr}, DumpItem{nullptr, "=>", nullptr},
              DumpItem{p.entries[i].second, nullptr, nullptr}});
      }, "}");
      return;
    }
    case Kind::Array: {
      const Payload& p = *v->payload;
      if (p.tuple) out += "tuple";
      out.push_back('[');
      // Runs to the JavaScript length and not to the elements set, so an array left partly filled
      // shows its holes.
      separated(p.length, [&](size_t i) {
        const bool set = i < p.elements.size() && p.elements[i] != nullptr;
        work.push_back(set ? DumpItem{p.elements[i], nullptr, nullptr} : DumpItem{nullptr, "<hole>", nullptr});
      }, "]");
      return;
    }
    case Kind::Object: {
      std::vector<const Property*> sorted;
      for (const Property& prop : v->payload->properties) sorted.push_back(&prop);
      if (sortKeys) {
        // Keys are ordered by their UTF-16 units. Only the list of pointers is sorted; the object
        // keeps its insertion order.
        std::sort(sorted.begin(), sorted.end(),
                  [](const Property* a, const Property* b) { return a->key < b->key; });
      }
      out.push_back('{');
      separated(sorted.size(), [&](size_t i) {
        then({DumpItem{nullptr, nullptr, &sorted[i]->key}, DumpItem{sorted[i]->value, nullptr, nullptr}});
      }, "}");
      return;
    }
  }
}

void dumpInto(napi_value root, std::string& out, bool sortKeys) {
  std::vector<DumpItem> work{DumpItem{root, nullptr, nullptr}};
  while (!work.empty()) {
    // A copy, because the item is popped at once and dumpOne() may make the vector reallocate.
    const DumpItem item = work.back();
    work.pop_back();
    if (item.value != nullptr) {
      dumpOne(item.value, out, sortKeys, work);
    } else if (item.key != nullptr) {
      quote(*item.key, out);
      out.push_back(':');
    } else {
      out += item.text;
    }
  }
}

}  // namespace

std::string dump(napi_value v, bool sortKeys) {
  std::string out;
  dumpInto(v, out, sortKeys);
  return out;
}

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

// A BigInt of magnitude at most 2^53 - 1.
bool safeBigint(napi_value v) {
  // No words means zero. More than one word is always past the limit, as the top word is never
  // zero.
  const std::vector<uint64_t>& w = v->payload->words;
  return w.empty() || (w.size() == 1 && w[0] <= 9007199254740991ull);
}

// A Buffer a maker made over a block of its own, within the block.
bool ownBuffer(napi_value v) {
  // A Buffer with no block is the one over the input. A decoded value must not hold that one,
  // since it would change or vanish with the caller's bytes.
  if (v->kind != Kind::Buffer || v->payload->buffer == nullptr) return false;
  live(v->payload->buffer);
  const std::vector<uint8_t>& store = v->payload->buffer->payload->store;
  return v->payload->bytes >= store.data() &&
         v->payload->bytes + v->payload->byteLength <= store.data() + store.size();
}

bool denseList(napi_value v) {
  // Length and element count must agree and no slot may be null, so there are no holes at the end
  // or in between.
  return isList(v) && v->payload->elements.size() == v->payload->length &&
         std::find(v->payload->elements.begin(), v->payload->elements.end(), nullptr) ==
             v->payload->elements.end();
}

// What is wrong with a term value's fields ("" when nothing); the values
// it holds that are decoded values themselves go onto `stack`.
const char* termProblem(napi_value v, std::vector<napi_value>& stack) {
  const std::vector<napi_value>& f = v->payload->fields;
  // Runs first for every field, so that the checks below never read a value from an earlier input.
  for (napi_value field : f) live(field);
  const auto arity = [](napi_value a) { return isInteger(a) && a->number >= 0 && a->number <= 255; };
  switch (v->payload->term) {
    case kAtom: {
      if (f.size() != 1 || f[0]->kind != Kind::String || characters(f[0]->payload->text) > 255) {
        return "an atom whose name is not a string of at most 255 characters";
      }
      const std::u16string& name = f[0]->payload->text;
      // The decoder gives these atoms as true, false and null, so one of them wrapped as an atom
      // means a mapping was missed.
      if (name == u"true" || name == u"false" || name == u"nil") {
        return "the atom true, false or nil as a value (they are true, false and null)";
      }
      return "";
    }
    case kPid:
      if (f.size() == 4 && isAtom(f[0]) && isUint32(f[1]) && isUint32(f[2]) && isUint32(f[3])) return "";
      return "a malformed Pid";
    case kPort: {
      if (f.size() != 3 || !isAtom(f[0]) || !isUint32(f[2])) return "a malformed Port";
      // A wide id is a number while it is a safe integer, a BigInt past it.
      napi_value id = f[1];
      if (id->kind == Kind::BigInt) {
        // One word that is past 2^53 - 1. Anything smaller must have come as a number, which the
        // branch below checks.
        if (id->payload->negative || id->payload->words.size() != 1 || safeBigint(id)) {
          return "a Port whose BigInt id is not one past 2^53 - 1 within 64 bits";
        }
      } else if (!(isInteger(id) && id->number >= 0 && id->number <= kMaxSafeInteger)) {
        return "a Port whose id is no integer";
      }
      return "";
    }
    case kReference: {
      if (f.size() != 3 || !isAtom(f[0]) || !isUint32(f[1]) || !denseList(f[2]) ||
          f[2]->payload->length > 5) {
        return "a malformed Reference";
      }
      for (napi_value word : f[2]->payload->elements) {
        if (!isUint32(word)) return "a Reference with an id word that is no 32-bit integer";
      }
      return "";
    }
    case kExport:
      if (f.size() == 3 && isAtom(f[0]) && isAtom(f[1]) && arity(f[2])) return "";
      return "a malformed ExportFun";
    case kLocalFun:
      if (f.size() != 8 || !isAtom(f[0]) || !arity(f[1]) || !ownBuffer(f[2]) ||
          f[2]->payload->byteLength != 16 || !isUint32(f[3]) || !isInteger(f[4]) ||
          !isInteger(f[5]) || termTag(f[6]) != kPid || !isList(f[7])) {
        return "a malformed LocalFun";
      }
      // The other fields are fully checked above. The pid and the list of free values are decoded
      // values of their own, and the caller goes on with them.
      stack.push_back(f[6]);
      stack.push_back(f[7]);
      return "";
    case kBitString: {
      if (f.size() != 2 || !ownBuffer(f[0]) || !isInteger(f[1])) return "a malformed BitString";
      const double n = static_cast<double>(f[0]->payload->byteLength);
      // Stricter than the maker at the upper end: two bytes take 9 to 15 bits here, because 16
      // bits are a whole binary and not a bit string.
      if (!(f[1]->number > 8 * (n - 1) && f[1]->number < 8 * n)) {
        return "a BitString whose bit length is not within its last byte, or fills it";
      }
      return "";
    }
    case kImproperList:
      if (f.size() != 2 || !isList(f[0]) || f[0]->payload->length == 0) return "a malformed ImproperList";
      // An improper list is kept flat: a tail that is a list would make the whole a proper list,
      // and one that is improper should have been merged into this one.
      if (isList(f[1])) return "an improper list whose tail is a list";
      if (termTag(f[1]) == kImproperList) return "an improper list whose tail is an improper list";
      stack.push_back(f[0]);
      stack.push_back(f[1]);
      return "";
    case kFloat:
      // Only whole floats need the wrapper, to tell 1.0 from the integer 1. A float with a
      // fraction is a plain number, and a Float around one is refused here.
      if (f.size() == 1 && isInteger(f[0])) return "";
      return "a Float that is not a whole finite number (only those are Floats)";
    default: return "a term value of no known kind";
  }
}

// An atom as a decoded value: an atom, or true, false or null.
bool atomValue(napi_value v) {
  return isAtom(v) || v->kind == Kind::Boolean || v->kind == Kind::Null;
}

}  // namespace

// Walks the whole value with a stack of its own, so deep nesting cannot exhaust the thread's. It
// stops at the first fault and writes `why` only then; the order of the visits does not matter for
// the result.
bool checkDecoded(napi_value root, bool noBigInts, bool exact, std::string* why) {
  std::vector<napi_value> stack{root};
  while (!stack.empty()) {
    napi_value v = stack.back();
    stack.pop_back();
    if (v == nullptr) {
      *why = "a null handle";
      return false;
    }
    live(v);
    // The plain mapping has none of these kinds, so any of them means the two mappings got mixed
    // up.
    if (!exact && (v->kind == Kind::Buffer || v->kind == Kind::Term || v->kind == Kind::Map ||
                   (v->kind == Kind::Array && v->payload->tuple))) {
      *why = "a Buffer, term value, tuple or Map outside exact mode";
      return false;
    }
    switch (v->kind) {
      case Kind::Undefined: *why = "undefined in a decoded value"; return false;
      case Kind::Function: *why = "a function in a decoded value"; return false;
      case Kind::ArrayBuffer:
      case Kind::TypedArray: *why = "a typed array or its buffer in a decoded value"; return false;
      case Kind::Number:
        // An integer in this range is a number and a float is a Float. A whole number past 2^53 -
        // 1, or -0, can only have come from a float that was not wrapped.
        if (exact && isInteger(v) &&
            (std::fabs(v->number) > kMaxSafeInteger || (v->number == 0 && std::signbit(v->number)))) {
          *why = "a whole float as a number, not a Float";
          return false;
        }
        break;
      case Kind::BigInt:
        if (noBigInts) {
          *why = "a BigInt although bigintsAsStrings is true";
          return false;
        }
        // The counterpart for integers: in exact mode a BigInt is used only where a number could
        // not hold the value exactly.
        if (exact && safeBigint(v)) {
          *why = "a BigInt of at most 2^53 - 1 (such an integer is a number)";
          return false;
        }
        break;
      case Kind::Buffer:
        if (!ownBuffer(v)) {
          *why = "a Buffer that is not over a block of its own (the input, say)";
          return false;
        }
        break;
      case Kind::Term: {
        const char* problem = termProblem(v, stack);
        if (*problem != '\0') {
          *why = problem;
          return false;
        }
        break;
      }
      case Kind::Map: {
        // Stays false for a map without entries, so an empty Map is refused too: it should have
        // been an object. One key that is no atom, such as a number, is enough to need a Map.
        bool otherKey = false;
        for (const auto& [key, value] : v->payload->entries) {
          otherKey = otherKey || !atomValue(key);
          stack.push_back(key);
          stack.push_back(value);
        }
        if (!otherKey) {
          *why = "a Map whose every key is an atom (such a map is an object)";
          return false;
        }
        break;
      }
      case Kind::Array: {
        const Payload& p = *v->payload;
        // Catches an array made with a length and not filled to its end, as well as one filled
        // beyond it.
        if (p.elements.size() != p.length) {
          *why = "an array whose length is not the number of elements set (length " +
                 std::to_string(p.length) + ", set " + std::to_string(p.elements.size()) + ")";
          return false;
        }
        for (napi_value e : p.elements) {
          if (e == nullptr) {
            *why = "an array with a hole";
            return false;
          }
          stack.push_back(e);
        }
        // List elements never have names, so a property here means a key was taken for something
        // other than an index.
        if (!p.properties.empty()) {
          *why = "an array with a named property";
          return false;
        }
        break;
      }
      case Kind::Object: {
        const Payload& p = *v->payload;
        if (p.isError) {
          *why = "an Error in a decoded value";
          return false;
        }
        // A "__proto__" key in the data must become an own property. This catches a builder that
        // wrote it as a plain key, which would have changed the object's prototype.
        if (p.prototypeSet) {
          *why = "an object whose prototype a key set";
          return false;
        }
        for (const Property& prop : p.properties) {
          // However an object was built, by script, by descriptors or by single assignments, its
          // properties must look as if they had been assigned.
          if (prop.attributes != kDataProperty) {
            *why = "a property that is not writable, enumerable and configurable";
            return false;
          }
          stack.push_back(prop.value);
        }
        break;
      }
      default: break;
    }
  }
  return true;
}

}  // namespace fakehost
