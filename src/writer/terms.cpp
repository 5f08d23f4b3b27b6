#include "writer/terms.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/byte_order.h"
#include "core/utf16.h"
#include "host/js.h"

namespace vantrel {

uint8_t* putNumber(uint8_t* p, double d) {
  if (d < -2147483648.0 || d > 4294967295.0 || std::ceil(d) != d || std::isnan(d)) {
    *p = tag::NEW_FLOAT_EXT;
    storeU64(p + 1, std::bit_cast<uint64_t>(d));
    return p + 9;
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

namespace {

// The BINARY_EXT header of text whose `length` bytes follow it. A host
// string has fewer than 2^29 UTF-16 units, so its UTF-8 always fits 32 bits.
uint8_t* putBinaryHeader(uint8_t* p, size_t length) {
  p[0] = tag::BINARY_EXT;
  storeU32(p + 1, static_cast<uint32_t>(length));
  return p + kBinaryHeaderBytes;
}

}  // namespace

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

}  // namespace vantrel
