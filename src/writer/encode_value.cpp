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

Failure encodeFloat(Writer& writer, double d) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  uint8_t bytes[9] = {tag::NEW_FLOAT_EXT};
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return appendBytes(writer, bytes, sizeof bytes);
}

// Whole numbers from -2^31 to 2^32 - 1 are integers (2^31 and up as a
// four-byte big integer); everything else, NaN and infinities included, is
// a float. -0 passes as the integer 0.
Failure encodeNumber(Writer& writer, double d) {
  if (d < -2147483648.0 || d > 4294967295.0 || std::ceil(d) != d || std::isnan(d)) {
    return encodeFloat(writer, d);
  }
  if (d <= 2147483647.0) {
    const auto i = static_cast<int32_t>(d);
    if (i >= 0 && i <= 255) {
      const uint8_t bytes[2] = {tag::SMALL_INTEGER_EXT, static_cast<uint8_t>(i)};
      return appendBytes(writer, bytes, 2);
    }
    CHECK(appendU8(writer, tag::INTEGER_EXT));
    return appendU32(writer, static_cast<uint32_t>(i));
  }
  const auto u = static_cast<uint32_t>(d);
  const uint8_t bytes[7] = {tag::SMALL_BIG_EXT,           4, 0, static_cast<uint8_t>(u),
                            static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 24)};
  return appendBytes(writer, bytes, sizeof bytes);
}

// Text of `units` UTF-16 units as BINARY_EXT, converted straight into the
// output: room for the longest UTF-8 form is reserved and the length is
// filled in after.
Failure appendUtf16(Writer& writer, const char16_t* text, size_t units) {
  CHECK(reserve(writer, 5 + maxUtf8Length(units)));
  uint8_t* header = writer.bytes() + writer.length;
  const size_t length = utf16ToUtf8(text, units, header + 5);
  if (length > UINT32_MAX) return Failure::OutOfMemory;
  header[0] = tag::BINARY_EXT;
  storeU32(header + 1, static_cast<uint32_t>(length));
  writer.length += 5 + length;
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
  CHECK(reserve(writer, 5 + room));
  uint8_t* header = writer.bytes() + writer.length;
  const size_t length = TRY(js::getValueStringUtf8(
      instance, value, reinterpret_cast<char*>(header + 5), static_cast<size_t>(room)));
  header[0] = tag::BINARY_EXT;
  storeU32(header + 1, static_cast<uint32_t>(length));
  writer.length += 5 + length;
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
  // Zero has no words, and the second call refuses a null word array.
  if (wordCount == 0) {
    const uint8_t zero[3] = {tag::SMALL_BIG_EXT, 0, 0};
    return appendBytes(writer, zero, sizeof zero);
  }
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

// A run of items read through the tape: their codes, numbers and lengths,
// and the text all their strings make in order.
class TapeReader {
 public:
  TapeReader(const uint8_t* tape, const char16_t* text)
      : codes_(tape + tape::kCodesOffset),
        numbers_(tape + tape::kNumbersOffset),
        lengths_(tape + tape::kLengthsOffset),
        text_(text) {}

  uint8_t nextCode() { return codes_[c_++]; }
  double nextNumber() {
    double d;
    std::memcpy(&d, numbers_ + 8 * n_++, 8);
    return d;
  }
  Failure appendNextString(Writer& writer) {
    uint32_t units;
    std::memcpy(&units, lengths_ + 4 * l_++, 4);
    const char16_t* text = text_ + t_;
    t_ += units;
    return appendUtf16(writer, text, units);
  }

 private:
  const uint8_t* codes_;
  const uint8_t* numbers_;
  const uint8_t* lengths_;
  const char16_t* text_;
  size_t c_ = 0, n_ = 0, l_ = 0, t_ = 0;
};

// The UTF-16 units of a run's text, `units` long.
Result<const char16_t*> runText(Encoder& encoder, napi_value text, size_t units) {
  if (units == 0) return static_cast<const char16_t*>(nullptr);
  char16_t* buffer = TRY(encoder.unitBuffer(units));
  size_t copied = 0;
  CHECK(js::status(
      napi_get_value_string_utf16(encoder.instance.env, text, buffer, units + 1, &copied)));
  if (copied != units) return Failure::GenericFailure;
  return static_cast<const char16_t*>(buffer);
}

struct Run {
  uint32_t next;      // the item after the last one read
  bool stoppedFirst;  // the run stopped at its first value
};

uint32_t headerWord(const uint8_t* tapeBytes, size_t index) {
  uint32_t word;
  std::memcpy(&word, tapeBytes + tape::kHeaderOffset + 4 * index, 4);
  return word;
}

// Whether the run ended at a value Collect returned instead of its text.
bool runStopped(const uint8_t* tapeBytes) {
  for (size_t c = 0;; ++c) {
    const uint8_t code = tapeBytes[tape::kCodesOffset + c];
    if (code == tape::Stop) return true;
    if (code == tape::End || code == tape::More) return false;
  }
}

// Reads items from `start` (of an array when keys is null, else of an
// object's key list) through one Collect call and writes them.
Result<Run> encodeRun(Encoder& encoder, napi_value source, napi_value keys, uint32_t start,
                      uint32_t end, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  Writer& writer = encoder.writer;
  const uint32_t bounds[2] = {start, end};
  std::memcpy(instance.tape + tape::kHeaderOffset, bounds, sizeof bounds);
  napi_value argv[2] = {source, keys != nullptr ? keys : instance.nullValue};
  napi_value returned;
  CHECK(js::status(napi_call_function(instance.env, instance.nullValue, encoder.collect, 2,
                                      argv, &returned)));
  const size_t units = headerWord(instance.tape, 2);
  napi_value text = returned;
  if (runStopped(instance.tape) && units != 0) {
    text = TRY(js::getElement(instance, encoder.box, 0));
  }
  TapeReader tape(instance.tape, TRY(runText(encoder, text, units)));
  uint32_t index = start;
  for (;;) {
    switch (tape.nextCode()) {
      case tape::End:
      case tape::More: return Run{index, false};
      case tape::Stop:
        CHECK(encodeValue(encoder, returned, childBudget));
        return Run{index + 1, index == start && keys == nullptr};
      case tape::Nil: CHECK(appendBytes(writer, kNilAtom, sizeof kNilAtom)); break;
      case tape::True: CHECK(appendBytes(writer, kTrueAtom, sizeof kTrueAtom)); break;
      case tape::False: CHECK(appendBytes(writer, kFalseAtom, sizeof kFalseAtom)); break;
      case tape::Number: CHECK(encodeNumber(writer, tape.nextNumber())); break;
      case tape::String: CHECK(tape.appendNextString(writer)); break;
      case tape::KeyNumber: CHECK(encodeNumber(writer, tape.nextNumber())); continue;
      case tape::KeyString: CHECK(tape.appendNextString(writer)); continue;
      default: return Failure::GenericFailure;
    }
    ++index;
  }
}

// Items one by one: the element, or the key then its property.
Failure encodeItem(Encoder& encoder, napi_value source, napi_value keys, uint32_t i,
                   uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  if (keys == nullptr) {
    napi_value element = TRY(js::getElement(instance, source, i));
    return encodeValue(encoder, element, childBudget);
  }
  napi_value key = TRY(js::getElement(instance, keys, i));
  CHECK(encodeValue(encoder, key, childBudget));
  napi_value value = TRY(js::getProperty(instance, source, key));
  return encodeValue(encoder, value, childBudget);
}

// Writes items [0, count). Runs of primitives go through the tape. An array
// whose first item stops a run (an array of objects, most likely) is read
// item by item from there on, which costs less than runs that read nothing.
Failure encodeItems(Encoder& encoder, napi_value source, napi_value keys, uint32_t count,
                    uint16_t childBudget) {
  // A child whose budget is used up is refused whatever it is: value by value.
  bool direct = encoder.collect == nullptr || childBudget <= 1;
  for (uint32_t i = 0; i < count;) {
    if (direct) {
      CHECK(encodeItem(encoder, source, keys, i++, childBudget));
      continue;
    }
    const Run run = TRY(encodeRun(encoder, source, keys, i, count, childBudget));
    i = run.next;
    direct = run.stoppedFirst;
  }
  return Failure::None;
}

Failure encodeArray(Encoder& encoder, napi_value array, uint16_t childBudget) {
  const uint32_t count = TRY(js::getArrayLength(encoder.instance, array));
  CHECK(appendU8(encoder.writer, tag::LIST_EXT));
  CHECK(appendU32(encoder.writer, count));
  CHECK(encodeItems(encoder, array, nullptr, count, childBudget));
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
  return encodeItems(encoder, object, keys, count, childBudget);
}

}  // namespace

Result<char16_t*> Encoder::unitBuffer(size_t units) {
  const size_t bytes = 2 * (units + 1);
  if (units_.size() < bytes) units_ = TRY(allocWordBlock(*writer.allocator, bytes));
  return reinterpret_cast<char16_t*>(units_.data());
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
