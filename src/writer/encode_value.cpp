// JavaScript value -> term bytes. The writer produces a small fixed subset of
// the format: atoms for undefined/null/booleans, integers, floats and big
// integers for numbers, binaries for strings, proper lists for arrays and
// maps for every other object.
#include <bit>
#include <cmath>

#include <cstring>

#include "addon/errors.h"
#include "addon/helpers.h"
#include "addon/js.h"
#include "reader/tags.h"
#include "writer/encode.h"
#include "writer/utf16.h"

namespace vantrel {
namespace {

constexpr uint8_t kNilAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 3, 'n', 'i', 'l'};
constexpr uint8_t kTrueAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 4, 't', 'r', 'u', 'e'};
constexpr uint8_t kFalseAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 5, 'f', 'a', 'l', 's', 'e'};

constexpr size_t kMaxNumberBytes = 9;

// Whole numbers from -2^31 to 2^32 - 1 are integers (2^31 and up as a
// four-byte big integer); everything else, NaN and infinities included, is
// a float. -0 passes as the integer 0. Writes at most kMaxNumberBytes.
uint8_t* putNumber(uint8_t* p, double d) {
  if (d < -2147483648.0 || d > 4294967295.0 || std::ceil(d) != d || std::isnan(d)) {
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    *p++ = tag::NEW_FLOAT_EXT;
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(bits >> (56 - 8 * i));
    return p;
  }
  if (d <= 2147483647.0) {
    const auto i = static_cast<int32_t>(d);
    if (i >= 0 && i <= 255) {
      *p++ = tag::SMALL_INTEGER_EXT;
      *p++ = static_cast<uint8_t>(i);
      return p;
    }
    *p++ = tag::INTEGER_EXT;
    storeU32(p, static_cast<uint32_t>(i));
    return p + 4;
  }
  const auto u = static_cast<uint32_t>(d);
  *p++ = tag::SMALL_BIG_EXT;
  *p++ = 4;
  *p++ = 0;
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(u >> (8 * i));
  return p;
}

Failure encodeNumber(Writer& writer, double d) {
  CHECK(reserve(writer, kMaxNumberBytes));
  uint8_t* start = writer.bytes() + writer.length;
  writer.length += static_cast<uint64_t>(putNumber(start, d) - start);
  return Failure::None;
}

constexpr size_t kBinaryHeaderBytes = 5;

// The BINARY_EXT header of text whose `length` bytes follow it. A host
// string has fewer than 2^29 UTF-16 units, so its UTF-8 always fits 32 bits.
uint8_t* putBinaryHeader(uint8_t* p, size_t length) {
  p[0] = tag::BINARY_EXT;
  storeU32(p + 1, static_cast<uint32_t>(length));
  return p + kBinaryHeaderBytes;
}

// Text of `units` UTF-16 units as BINARY_EXT at p, which has room for the
// header and the longest UTF-8 form; returns the end of what it wrote.
uint8_t* putUtf16(uint8_t* p, const char16_t* text, size_t units) {
  const size_t length = utf16ToUtf8(text, units, p + kBinaryHeaderBytes);
  return putBinaryHeader(p, length) + length;
}

Failure appendUtf16(Writer& writer, const char16_t* text, size_t units) {
  CHECK(reserve(writer, kBinaryHeaderBytes + maxUtf8Length(units)));
  uint8_t* start = writer.bytes() + writer.length;
  writer.length += static_cast<uint64_t>(putUtf16(start, text, units) - start);
  return Failure::None;
}

// Strings of up to this many units are converted by the host straight into
// the output; longer ones are copied out as UTF-16 and converted here, which
// is several times faster for long text.
constexpr size_t kHostConvertedUnits = 256;

Failure encodeString(Encoder& encoder, napi_value value) {
  Writer& writer = encoder.writer;
  const InstanceData& instance = encoder.instance;
  size_t units = 0;
  CHECK(js::status(napi_get_value_string_utf16(instance.env, value, nullptr, 0, &units)));
  if (units > kHostConvertedUnits) {
    char16_t* text = TRY(encoder.unitBuffer(units));
    size_t copied = 0;
    CHECK(js::status(napi_get_value_string_utf16(instance.env, value, text, units + 1, &copied)));
    return appendUtf16(writer, text, copied);
  }
  const uint64_t room = maxUtf8Length(units) + 1;  // and the host's terminator
  CHECK(reserve(writer, kBinaryHeaderBytes + room));
  uint8_t* header = writer.bytes() + writer.length;
  const size_t length = TRY(js::getValueStringUtf8(
      instance, value, reinterpret_cast<char*>(header + kBinaryHeaderBytes),
      static_cast<size_t>(room)));
  putBinaryHeader(header, length);
  writer.length += kBinaryHeaderBytes + length;
  return Failure::None;
}

// The magnitude's bytes up to its most significant non-zero one.
uint64_t significantBytes(const uint8_t* magnitude, uint64_t size) {
  while (size > 0 && magnitude[size - 1] == 0) --size;
  return size;
}

Failure encodeBigint(Encoder& encoder, napi_value value) {
  Writer& writer = encoder.writer;
  const InstanceData& instance = encoder.instance;
  size_t wordCount = 0;
  CHECK(js::status(
      napi_get_value_bigint_words(instance.env, value, nullptr, &wordCount, nullptr)));
  HeapBlock words = TRY(allocWordBlock(*writer.allocator, 8 * wordCount));
  // The host wants somewhere to write even when 0n has no words.
  uint64_t noWords = 0;
  uint64_t* wordData = wordCount == 0 ? &noWords : reinterpret_cast<uint64_t*>(words.data());
  int signBit = 0;
  CHECK(js::status(
      napi_get_value_bigint_words(instance.env, value, &signBit, &wordCount, wordData)));
  const auto* magnitude = reinterpret_cast<const uint8_t*>(wordData);
  const uint64_t k = significantBytes(magnitude, 8 * wordCount);
  if (k > UINT32_MAX) return Failure::OutOfMemory;
  if (k <= 255) {
    const uint8_t head[2] = {tag::SMALL_BIG_EXT, static_cast<uint8_t>(k)};
    CHECK(appendBytes(writer, head, 2));
  } else {
    CHECK(appendU8(writer, tag::LARGE_BIG_EXT));
    CHECK(appendU32(writer, static_cast<uint32_t>(k)));
  }
  CHECK(appendU8(writer, signBit != 0 ? 1 : 0));
  return appendBytes(writer, magnitude, k);
}

Failure encodeArray(Encoder& encoder, napi_value array, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  const uint32_t count = TRY(js::getArrayLength(instance, array));
  CHECK(appendU8(encoder.writer, tag::LIST_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(js::getElement(instance, array, i));
    CHECK(encodeValue(encoder, element, childBudget));
  }
  return appendU8(encoder.writer, tag::NIL_EXT);
}

// Own string-keyed properties, enumerable or not; integer-like keys come
// back as numbers and are written as numbers.
Failure encodeObject(Encoder& encoder, napi_value object, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  napi_value keys = TRY(js::getAllPropertyNames(instance, object, napi_key_own_only,
                                                napi_key_skip_symbols, napi_key_keep_numbers));
  const uint32_t count = TRY(js::getArrayLength(instance, keys));
  CHECK(appendU8(encoder.writer, tag::MAP_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = TRY(js::getElement(instance, keys, i));
    CHECK(encodeValue(encoder, key, childBudget));
    napi_value value = TRY(js::getProperty(instance, object, key));
    CHECK(encodeValue(encoder, value, childBudget));
  }
  return Failure::None;
}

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
      case tape::NestingLimit: return throwFailure(instance_, "Reached nesting limit");
      case tape::Symbol: return throwFailure(instance_, "Symbols are not supported");
      case tape::Function: return throwFailure(instance_, "Functions are not supported");
      case tape::External: return throwFailure(instance_, "Externals are not supported");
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

Result<char16_t*> Encoder::buffer(HeapBlock& block, size_t units) {
  const size_t bytes = 2 * (units + 1);
  if (block.size() < bytes) {
    block.reset();
    if (spares != nullptr && &block == &walkText_) {
      block = TRY(spares->units.lend(*writer.allocator, bytes));
    } else {
      block = TRY(allocWordBlock(*writer.allocator, bytes));
    }
  }
  return reinterpret_cast<char16_t*>(block.data());
}

Encoder::~Encoder() {
  if (spares != nullptr) spares->units.giveBack(std::move(walkText_), EncodeSpares::kMaxKept);
}

Failure encodeValue(Encoder& encoder, napi_value value, uint16_t budget) {
  Writer& writer = encoder.writer;
  const InstanceData& instance = encoder.instance;
  if (budget <= 1) return throwFailure(instance, "Reached nesting limit");
  const uint16_t childBudget = static_cast<uint16_t>(budget - 1);
  switch (TRY(js::typeOf(instance, value))) {
    case napi_undefined:
    case napi_null:
      return appendBytes(writer, kNilAtom, sizeof kNilAtom);
    case napi_boolean:
      if (TRY(js::getValueBool(instance, value))) {
        return appendBytes(writer, kTrueAtom, sizeof kTrueAtom);
      }
      return appendBytes(writer, kFalseAtom, sizeof kFalseAtom);
    case napi_number:
      return encodeNumber(writer, TRY(js::getValueDouble(instance, value)));
    case napi_string:
      return encodeString(encoder, value);
    case napi_bigint:
      return encodeBigint(encoder, value);
    case napi_object:
      if (TRY(js::isArray(instance, value))) return encodeArray(encoder, value, childBudget);
      return encodeObject(encoder, value, childBudget);
    case napi_symbol:
      return throwFailure(instance, "Symbols are not supported");
    case napi_function:
      return throwFailure(instance, "Functions are not supported");
    case napi_external:
      return throwFailure(instance, "Externals are not supported");
  }
  return Failure::GenericFailure;
}

}  // namespace vantrel
