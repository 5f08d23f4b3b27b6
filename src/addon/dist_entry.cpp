// The node's decode of a distribution message's term (not public):
// decodeDistributionTerm(body, offset, refs) reads the term at `offset` of a
// packet body, no version byte before it, in the exact mapping, each
// ATOM_CACHE_REF the atom `refs` holds at its index, and gives
// [value, end], `end` the offset after the term. `refs` packs the header's
// atoms in its order, each a 16-bit length and its UTF-8 text.
#include <cstdint>
#include <cstring>

#include "addon/decode_call.h"
#include "addon/entry_points.h"
#include "core/byte_order.h"
#include "core/heap.h"
#include "core/utf8.h"
#include "host/js.h"
#include "reader/reader.h"
#include "reader/text.h"

namespace vantrel {
namespace {

constexpr uint16_t kMaxAtomCharacters = 255;

Result<uint64_t> readOffset(const InstanceData& instance, napi_value value, uint64_t bodyLength) {
  if (TRY(js::typeOf(instance, value)) != napi_number) return Failure::NumberExpected;
  const double offset = TRY(js::getValueDouble(instance, value));
  // Written so that NaN fails too.
  if (!(offset >= 0 && offset < static_cast<double>(bodyLength)) ||
      offset != static_cast<double>(static_cast<uint64_t>(offset))) {
    return Failure::OffsetOutOfRange;
  }
  return static_cast<uint64_t>(offset);
}

// UTF-8 of at most 255 characters; most atoms are ASCII, checked at once.
bool isAtomText(const uint8_t* text, uint16_t length) {
  if (isAscii(text, length)) return length <= kMaxAtomCharacters;
  return isValidUtf8(text, length) && utf8Characters(text, length) <= kMaxAtomCharacters;
}

// The references packed in `bytes` (a copy): the header already checked
// them, but they came from JavaScript, so they are checked again.
Failure unpackRefs(const uint8_t* bytes, uint64_t length, AtomCacheRefs& refs) {
  Cursor cursor;
  cursor.bytes = bytes;
  cursor.length = length;
  while (cursor.remaining() > 0) {
    if (refs.count == AtomCacheRefs::kMaxRefs) return Failure::AtomCacheEntry;
    const Result<uint16_t> size = readU16(cursor);
    if (failed(size.failure)) return Failure::AtomCacheEntry;
    const Result<const uint8_t*> text = readBytes(cursor, size.value);
    if (failed(text.failure) || !isAtomText(text.value, size.value)) return Failure::AtomCacheEntry;
    refs.text[refs.count] = text.value;
    refs.length[refs.count] = size.value;
    ++refs.count;
  }
  return Failure::None;
}

Result<napi_value> pairOf(const InstanceData& instance, napi_value value, uint64_t end) {
  napi_value pair = TRY(js::createArrayWithLength(instance, 2));
  CHECK(js::status(napi_set_element(instance.env, pair, 0, value)));
  napi_value endValue = TRY(js::createDouble(instance, static_cast<double>(end)));
  CHECK(js::status(napi_set_element(instance.env, pair, 1, endValue)));
  return pair;
}

// `at`: the offset in the body reading had reached when the call ended.
Value decodeDistributionCall(InstanceData& instance, napi_callback_info info, uint64_t& at) {
  const js::FourArgs args = TRY(js::getFourArgs(instance, info));
  const js::BufferView body = TRY(js::getBufferInfo(instance, args.argv[0]));
  const uint64_t offset = TRY(readOffset(instance, args.argv[1], body.length));
  const js::BufferView packed = TRY(js::getBufferInfo(instance, args.argv[2]));
  // One copy of the term's bytes and the references, which no JavaScript reaches.
  const uint64_t termLength = body.length - offset;
  if (packed.length > SIZE_MAX - termLength) return Failure::OutOfMemory;
  HeapBlock copy = TRY(allocBlock(*instance.heap, termLength + packed.length));
  std::memcpy(copy.data(), body.data + offset, termLength);
  if (packed.length > 0) std::memcpy(copy.data() + termLength, packed.data, packed.length);
  AtomCacheRefs refs;
  CHECK(unpackRefs(copy.data() + termLength, packed.length, refs));
  Reader reader = exactReader(instance, copy.data(), termLength, true);
  reader.atomCache = &refs;
  uint64_t read = 0;
  const Value value = decodeWithScratch(instance, reader, read, false);
  at = offset + read;
  if (failed(value.failure)) return value;
  return pairOf(instance, value.value, at);
}

}  // namespace

napi_value decodeDistributionCallback(napi_env env, napi_callback_info info) {
  return runDecode(env, info, decodeDistributionCall);
}

}  // namespace vantrel
