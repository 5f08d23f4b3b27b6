// JavaScript value -> term bytes through the walk helper: one JavaScript
// call reads the whole value onto the tape, then the module writes every
// byte from it.
#include <cstring>

#include "core/byte_order.h"
#include "core/utf16.h"
#include "host/helpers.h"
#include "host/js.h"
#include "writer/encode.h"
#include "writer/terms.h"

namespace vantrel {
namespace {

// Writes what the walk put on the tape. The tape is the helpers' word, and
// every count, index and length on it is checked before it is used: a
// malformed tape makes wrong bytes at worst, or fails the call, and never
// reads or writes outside the tape's arrays, the text or the output.
class TapeWriter {
 public:
  TapeWriter(Encoder& encoder, const char16_t* text, uint64_t textUnits)
      : encoder_(encoder),
        writer_(encoder.writer),
        instance_(encoder.instance),
        numbers_(encoder.instance.tapeArrays[tape::NumbersArray]),
        lengths_(encoder.instance.tapeArrays[tape::LengthsArray]),
        text_(text),
        textUnits_(textUnits) {}

  // Room for everything but big integers and long strings is reserved once:
  // no code writes more than kMaxNumberBytes besides the UTF-8 of its text.
  // Then the bytes are stored without further checks.
  Failure run() {
    const TapeArray& codes = instance_.tapeArrays[tape::CodesArray];
    const uint32_t count = instance_.tapeHeader[tape::Codes];
    if (count > codes.capacity) return kMalformed;
    uint64_t bound = kMaxNumberBytes * uint64_t{count} + maxUtf8Length(textUnits_);
    CHECK(reserve(writer_, bound));
    uint8_t* base = writer_.bytes() + writer_.length;
    uint8_t* p = base;
    for (uint32_t c = 0; c < count; ++c) {
      const uint8_t code = codes.data[c];
      if (code == tape::BigInt || code == tape::LongString) {
        // Written by the host-facing encoder, which makes its own room.
        writer_.length += static_cast<uint64_t>(p - base);
        bound -= static_cast<uint64_t>(p - base);
        CHECK(code == tape::BigInt ? nextBigint() : nextLongString());
        CHECK(reserve(writer_, bound));
        base = p = writer_.bytes() + writer_.length;
        continue;
      }
      p = TRY(step(code, p));
    }
    writer_.length += static_cast<uint64_t>(p - base);
    return Failure::None;
  }

 private:
  static constexpr Failure kMalformed = Failure::GenericFailure;

  Result<uint8_t*> step(uint8_t code, uint8_t* p) {
    switch (code) {
      case tape::End: return p;
      case tape::Nil: return put(p, kNilAtom, sizeof kNilAtom);
      case tape::True: return put(p, kTrueAtom, sizeof kTrueAtom);
      case tape::False: return put(p, kFalseAtom, sizeof kFalseAtom);
      case tape::Number: return putNumber(p, TRY(nextNumber()));
      case tape::String: {
        const uint32_t units = TRY(nextLength());
        if (units > textUnits_ - t_) return kMalformed;
        const char16_t* text = text_ + t_;
        t_ += units;
        return putUtf16(p, text, units);
      }
      case tape::List: return putCount(p, tag::LIST_EXT);
      case tape::ListEnd: *p = tag::NIL_EXT; return p + 1;
      case tape::Map: return putCount(p, tag::MAP_EXT);
      case tape::NestingLimit: return Failure::NestingLimit;
      case tape::Symbol: return Failure::Symbol;
      case tape::Function: return Failure::Function;
      case tape::External: return Failure::External;
      default: return kMalformed;
    }
  }

  static uint8_t* put(uint8_t* p, const uint8_t* bytes, size_t n) {
    std::memcpy(p, bytes, n);
    return p + n;
  }

  Result<double> nextNumber() {
    if (n_ >= numbers_.capacity) return kMalformed;
    double d;
    std::memcpy(&d, numbers_.data + 8 * n_++, 8);
    return d;
  }

  Result<uint32_t> nextLength() {
    if (l_ >= lengths_.capacity) return kMalformed;
    uint32_t units;
    std::memcpy(&units, lengths_.data + 4 * l_++, 4);
    return units;
  }

  Result<uint8_t*> putCount(uint8_t* p, uint8_t tagByte) {
    const uint32_t count = TRY(nextLength());
    p[0] = tagByte;
    storeU32(p + 1, count);
    return p + 5;
  }

  // The next value of one of the walk's containers. Its type is checked by
  // the host call that reads it (bigint_expected, string_expected).
  Result<napi_value> nextOf(Helper which, napi_value& container, uint32_t& index) {
    if (container == nullptr) container = TRY(fetchHelper(instance_, which));
    if (container == nullptr) return kMalformed;
    return js::getElement(instance_, container, index++);
  }

  Failure nextBigint() {
    return encodeBigint(encoder_, TRY(nextOf(Helper::Bigints, bigints_, b_)));
  }

  Failure nextLongString() {
    return encodeString(encoder_, TRY(nextOf(Helper::Strings, strings_, s_)));
  }

  Encoder& encoder_;
  Writer& writer_;
  const InstanceData& instance_;
  const TapeArray& numbers_;
  const TapeArray& lengths_;
  const char16_t* text_;
  const uint64_t textUnits_;
  napi_value bigints_ = nullptr;
  napi_value strings_ = nullptr;
  uint64_t t_ = 0;
  uint32_t n_ = 0, l_ = 0, b_ = 0, s_ = 0;
};

}  // namespace

// The whole value is walked by the environment's walk helper in one call;
// the module then writes every byte from the tape. A walk that did not
// start (the caller's JavaScript stack is nearly used up, and the walk
// checks for room first) leaves the value to the value-by-value encoder,
// which needs no JavaScript stack of its own: nothing of it has been read.
Failure encodeByWalk(Encoder& encoder, napi_value value, uint16_t budget) {
  InstanceData& instance = encoder.instance;
  napi_value argv[2] = {value, TRY(js::createUint32(instance, budget))};
  napi_value text;
  instance.tapeHeader[tape::Started] = 0;
  const napi_status status =
      napi_call_function(instance.env, instance.nullValue, encoder.walk, 2, argv, &text);
  if (instance.tapeHeader[tape::Started] == 0) {
    if (status == napi_pending_exception) {
      napi_value ignored;
      CHECK(js::status(napi_get_and_clear_last_exception(instance.env, &ignored)));
    }
    return encodeValue(encoder, value, budget);
  }
  CHECK(js::status(status));
  const size_t units = instance.tapeHeader[tape::TextUnits];
  if (units > tape::kMaxWalkText) return Failure::GenericFailure;
  const char16_t* units16 = nullptr;
  if (units != 0) {
    char16_t* buffer = TRY(encoder.walkTextBuffer(units));
    size_t copied = 0;
    CHECK(js::status(
        napi_get_value_string_utf16(instance.env, text, buffer, units + 1, &copied)));
    if (copied != units) return Failure::GenericFailure;
    units16 = buffer;
  }
  TapeWriter writer(encoder, units16, units);
  return writer.run();
}

}  // namespace vantrel
