#include "writer/terms.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/byte_order.h"
#include "core/utf16.h"
#include "core/utf8.h"
#include "host/js.h"

namespace vantrel {

uint8_t* putNumber(uint8_t* p, double d) {
  // In range first (NaN is not), then whole: the conversion is defined
  // there, and a fraction does not survive it. (-0 is whole, and 0.)
  const bool inRange = d >= -2147483648.0 && d <= 4294967295.0;
  // Out of range or NaN, d is not cast: 0 stands in, and the !inRange test below picks the float
  // form. In range, 1.5 becomes 1, which differs from 1.5, so it is a float too.
  const int64_t whole = inRange ? static_cast<int64_t>(d) : 0;
  if (!inRange || static_cast<double>(whole) != d) {
    *p = tag::NEW_FLOAT_EXT;
    storeU64(p + 1, std::bit_cast<uint64_t>(d));
    return p + 9;
  }
  if (whole <= 2147483647) {
    const auto i = static_cast<int32_t>(whole);
    if (i >= 0 && i <= 255) {
      *p++ = tag::SMALL_INTEGER_EXT;
      *p++ = static_cast<uint8_t>(i);
      return p;
    }
    *p++ = tag::INTEGER_EXT;
    storeU32(p, static_cast<uint32_t>(i));
    return p + 4;
  }
  // Only 2^31 to 2^32 - 1 gets here, too large for a signed 32-bit integer. The form is byte count
  // 4, sign 0, then the bytes least significant first: 2^31 ends in 00 00 00 80.
  const auto u = static_cast<uint32_t>(whole);
  *p++ = tag::SMALL_BIG_EXT;
  *p++ = 4;
  *p++ = 0;
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(u >> (8 * i));
  return p;
}

uint8_t* putFloat(uint8_t* p, double d) {
  *p = tag::NEW_FLOAT_EXT;
  storeU64(p + 1, std::bit_cast<uint64_t>(d));
  return p + 9;
}

namespace {

// 2^53 - 1. Past it a double no longer tells a whole number from its neighbours, so those values
// stay floats in exact mode.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// An integer of any magnitude that fits 7 bytes, in the smallest form.
uint8_t* putInteger(uint8_t* p, bool negative, uint64_t magnitude) {
  if (!negative && magnitude <= 255) {
    p[0] = tag::SMALL_INTEGER_EXT;
    p[1] = static_cast<uint8_t>(magnitude);
    return p + 2;
  }
  // Two's complement reaches one further below zero: -2^31 still fits INTEGER_EXT, while +2^31
  // needs the big form. Small negatives land here too, as the one-byte form is unsigned.
  if (magnitude <= (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) {
    p[0] = tag::INTEGER_EXT;
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    storeU32(p + 1, static_cast<uint32_t>(value));
    return p + 5;
  }
  uint8_t n = 0;
  for (uint64_t m = magnitude; m != 0; m >>= 8) ++n;
  p[0] = tag::SMALL_BIG_EXT;
  p[1] = n;
  p[2] = negative ? 1 : 0;
  for (uint8_t i = 0; i < n; ++i) p[3 + i] = static_cast<uint8_t>(magnitude >> (8 * i));
  return p + 3 + n;
}

}  // namespace

uint8_t* putExactNumber(uint8_t* p, double d) {
  // As putNumber tells whole numbers, over the safe range; -0 is a float.
  const bool inRange = d >= -kMaxSafeInteger && d <= kMaxSafeInteger;
  if (!inRange && std::isfinite(d)) return nullptr;  // a whole number past 2^53
  const int64_t whole = inRange ? static_cast<int64_t>(d) : 0;
  if (!inRange || static_cast<double>(whole) != d || (whole == 0 && std::signbit(d))) {
    return putFloat(p, d);
  }
  return putInteger(p, whole < 0, static_cast<uint64_t>(whole < 0 ? -whole : whole));
}

namespace {

// The most bytes a whole double past 2^53 takes as SMALL_BIG_EXT: its
// magnitude is below 2^1024.
constexpr size_t kMaxWholeDoubleBytes = 3 + 128;

// A finite double past 2^53 in magnitude, which is whole, as the integer it
// is exactly: its 53-bit significand shifted left by its exponent.
uint8_t* putWholeDouble(uint8_t* p, double d) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int shift = static_cast<int>((bits >> 52) & 0x7FF) - 1075;  // at least 1 past 2^53
  const int bitCount = 53 + shift;
  const auto n = static_cast<uint8_t>((bitCount + 7) / 8);
  p[0] = tag::SMALL_BIG_EXT;
  p[1] = n;
  p[2] = std::signbit(d) ? 1 : 0;
  for (int i = 0; i < n; ++i) {
    // Bits 8i .. 8i + 7 of significand << shift.
    const int low = 8 * i - shift;
    uint64_t byte = 0;
    if (low >= 0) byte = low < 64 ? significand >> low : 0;
    else byte = -low < 64 ? significand << -low : 0;
    p[3 + i] = static_cast<uint8_t>(byte);
  }
  return p + 3 + n;
}

}  // namespace

Failure encodeNumber(Encoder& encoder, double d) {
  Writer& writer = encoder.writer;
  CHECK(reserve(writer, kMaxNumberBytes));
  uint8_t* start = writer.bytes() + writer.length;
  uint8_t* end = encoder.exact ? putExactNumber(start, d) : putNumber(start, d);
  if (end == nullptr) {  // the exact mapping's whole numbers past 2^53, in more room
    CHECK(reserve(writer, kMaxWholeDoubleBytes));
    start = writer.bytes() + writer.length;
    end = putWholeDouble(start, d);
  }
  writer.length += static_cast<uint64_t>(end - start);
  return Failure::None;
}

namespace {

// The BINARY_EXT header of text whose `length` bytes follow it. A host
// string has fewer than 2^29 UTF-16 units, so its UTF-8 always fits 32 bits.
uint8_t* putBinaryHeader(uint8_t* p, size_t length) {
  p[0] = tag::BINARY_EXT;
  storeU32(p + 1, static_cast<uint32_t>(length));
  return p + kBinaryHeaderBytes;
}

}  // namespace

uint8_t* putAtomUtf16(uint8_t* p, const char16_t* text, size_t units) {
  // The text goes after the longer header, then moves back when the
  // shorter one does.
  const size_t length = utf16ToUtf8(text, units, p + 3);
  // Text of at most 255 bytes cannot have more than 255 characters, so only longer text is counted
  // below. The move is by one byte, so source and target overlap and memcpy would not do.
  if (length <= 255) {
    p[0] = tag::SMALL_ATOM_UTF8_EXT;
    p[1] = static_cast<uint8_t>(length);
    std::memmove(p + 2, p + 3, length);
    return p + 2 + length;
  }
  // 128 two-byte characters make 256 bytes and pass. On null the text is already stored at p, so
  // the caller must not advance over it. Past this check the length is at most 255 * 4 = 1020
  // bytes, which fits the 16-bit field.
  if (utf8Characters(p + 3, length) > kMaxAtomCharacters) return nullptr;
  p[0] = tag::ATOM_UTF8_EXT;
  storeU16(p + 1, static_cast<uint16_t>(length));
  return p + 3 + length;
}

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
  // The host's terminator lies past this length, so the next append overwrites it.
  writer.length += kBinaryHeaderBytes + length;
  return Failure::None;
}

namespace {

// The magnitude's bytes up to its most significant non-zero one.
uint64_t significantBytes(const uint8_t* magnitude, uint64_t size) {
  while (size > 0 && magnitude[size - 1] == 0) --size;
  return size;
}

}  // namespace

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
  // The host gives 64-bit words, least significant first; read as bytes on a little-endian
  // machine, they are already in the order the big forms use. 2^64 has the words 0 and 1: 16
  // bytes, of which 9 are significant.
  const auto* magnitude = reinterpret_cast<const uint8_t*>(wordData);
  const uint64_t k = significantBytes(magnitude, 8 * wordCount);
  // Exact mode writes integers in their smallest form, as Erlang does.
  if (encoder.exact && k <= 7) {
    CHECK(reserve(writer, kMaxNumberBytes + 1));
    uint8_t* start = writer.bytes() + writer.length;
    // Up to 7 significant bytes lie wholly in the first word, and 0n, which may have no word, is
    // passed as 0.
    const uint8_t* end = putInteger(start, signBit != 0 && k != 0, wordCount == 0 ? 0 : wordData[0]);
    writer.length += static_cast<uint64_t>(end - start);
    return Failure::None;
  }
  if (k > UINT32_MAX) return Failure::OutOfMemory;
  // Outside exact mode small values come here too: 5n is written as count 1, sign 0, byte 05, and
  // 0n as count 0 with no bytes after the sign.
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

namespace {

struct TypedView {
  napi_typedarray_type type;
  js::BufferView bytes;
};

// What a typed array views, read at once: nothing runs in between.
Result<TypedView> typedViewOf(const InstanceData& instance, napi_value value) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_value buffer;
  size_t offset = 0;
  CHECK(js::status(
      napi_get_typedarray_info(instance.env, value, &type, &length, &data, &buffer, &offset)));
  // The length is in elements, which equals bytes only for one-byte types. bytesOf() checks the
  // type before passing the view on, and isUint8Array() looks at the type alone.
  return TypedView{type, js::BufferView{static_cast<const uint8_t*>(data), length}};
}

// The bytes a Uint8Array views.
Result<js::BufferView> bytesOf(const InstanceData& instance, napi_value value) {
  const TypedView view = TRY(typedViewOf(instance, value));
  if (view.type != napi_uint8_array) return Failure::InvalidArg;
  return view.bytes;
}

}  // namespace

Failure encodeBinary(Encoder& encoder, napi_value value) {
  const js::BufferView bytes = TRY(bytesOf(encoder.instance, value));
  if (bytes.length > UINT32_MAX) return Failure::InvalidArg;
  uint8_t header[kBinaryHeaderBytes];
  header[0] = tag::BINARY_EXT;
  storeU32(header + 1, static_cast<uint32_t>(bytes.length));
  CHECK(appendBytes(encoder.writer, header, sizeof header));
  return appendBytes(encoder.writer, bytes.data, bytes.length);
}

Failure encodeBitBinary(Encoder& encoder, napi_value data, double bits) {
  const js::BufferView bytes = TRY(bytesOf(encoder.instance, data));
  const double whole = 8.0 * static_cast<double>(bytes.length);
  // For 3 bytes whole is 24, and 17 to 24 bits pass, so the last byte is used at least in part.
  // The lower bound is tested with ! so that NaN fails too.
  if (bytes.length == 0 || bytes.length > UINT32_MAX || !(bits > whole - 8) || bits > whole ||
      std::trunc(bits) != bits) {
    return Failure::InvalidArg;
  }
  uint8_t header[6];
  header[0] = tag::BIT_BINARY_EXT;
  storeU32(header + 1, static_cast<uint32_t>(bytes.length));
  // The bits used in the last byte, 1 to 8: 20 bits in 3 bytes give 20 - 16 = 4.
  header[5] = static_cast<uint8_t>(bits - (whole - 8));
  CHECK(appendBytes(encoder.writer, header, sizeof header));
  return appendBytes(encoder.writer, bytes.data, bytes.length);
}

Result<bool> isUint8Array(const InstanceData& instance, napi_value value) {
  bool typed = false;
  CHECK(js::status(napi_is_typedarray(instance.env, value, &typed)));
  if (!typed) return false;
  return TRY(typedViewOf(instance, value)).type == napi_uint8_array;
}

Failure encodeAtomName(Encoder& encoder, napi_value name) {
  const InstanceData& instance = encoder.instance;
  Writer& writer = encoder.writer;
  const size_t length = TRY(js::getValueStringUtf8(instance, name, nullptr, 0));
  // 255 characters take at most 1020 bytes of UTF-8, so longer names are refused before room is
  // made or text copied.
  if (length > 4 * kMaxAtomCharacters) return Failure::AtomTooLong;
  CHECK(reserve(writer, 3 + length + 1));  // and the host's terminator
  uint8_t* p = writer.bytes() + writer.length;
  const size_t header = length <= 255 ? 2 : 3;
  static_cast<void>(TRY(js::getValueStringUtf8(instance, name, reinterpret_cast<char*>(p + header), length + 1)));
  if (header == 3 && utf8Characters(p + header, length) > kMaxAtomCharacters) return Failure::AtomTooLong;
  if (header == 2) {
    p[0] = tag::SMALL_ATOM_UTF8_EXT;
    p[1] = static_cast<uint8_t>(length);
  } else {
    p[0] = tag::ATOM_UTF8_EXT;
    storeU16(p + 1, static_cast<uint16_t>(length));
  }
  writer.length += header + length;
  return Failure::None;
}

Failure appendUniq(Encoder& encoder, napi_value value) {
  const js::BufferView bytes = TRY(bytesOf(encoder.instance, value));
  if (bytes.length != 16) return Failure::InvalidArg;
  return appendBytes(encoder.writer, bytes.data, bytes.length);
}

Result<char16_t*> Encoder::unitBuffer(size_t units) {
  const size_t bytes = 2 * (units + 1);
  if (units_.size() < bytes) {
    units_.reset();
    units_ = TRY(allocWordBlock(*writer.allocator, bytes));
  }
  return reinterpret_cast<char16_t*>(units_.data());
}

}  // namespace vantrel
