/*
 * Builds the output of an encode call in a Writer, a heap block plus the count of bytes used. Both
 * ways of making a writer store the version byte first, so length starts at 1. The append
 * functions all go through appendBytes, which calls reserve before it copies, and a failure is
 * returned with length unchanged.
 */
#include "core/output.h"

#include <cstring>

namespace vantrel {

Result<Writer> createWriter(const HeapAllocator& heap, size_t capacity) {
  // At least one byte for the version, and a power of two like every later
  // capacity.
  const uint64_t rounded = growCapacity(capacity);
  if (rounded == 0 || rounded > SIZE_MAX) return Failure::OutOfMemory;
  Writer writer;
  writer.block = TRY(allocBlock(heap, static_cast<size_t>(rounded)));
  writer.bytes()[0] = kFormatVersion;
  writer.length = 1;
  writer.allocator = &heap;
  return writer;
}

Writer writerOver(HeapBlock block, const HeapAllocator& heap) {
  Writer writer;
  writer.block = std::move(block);
  writer.bytes()[0] = kFormatVersion;
  writer.length = 1;
  writer.allocator = &heap;
  return writer;
}

// Smears the top set bit of required - 1 into every lower bit, then adds one: 4097 gives 0x1000,
// then 0x1FFF, then 8192. Subtracting first keeps 4096 at 4096.
uint64_t growCapacity(uint64_t required) {
  if (required <= 1) return 1;
  if (required > (uint64_t{1} << 63)) return 0;
  uint64_t v = required - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  v |= v >> 32;
  return v + 1;
}

Failure reserve(Writer& writer, uint64_t n) {
  const uint64_t capacity = writer.capacity();
  if (n <= capacity - writer.length) return Failure::None;
  // Checked before the addition below, which could otherwise wrap to a small capacity.
  if (n > UINT64_MAX - writer.length) return Failure::OutOfMemory;
  const uint64_t newCapacity = growCapacity(writer.length + n);
  if (newCapacity == 0 || newCapacity > SIZE_MAX) return Failure::OutOfMemory;
  const HeapAllocator& heap = *writer.allocator;
  HeapBlock& block = writer.block;
  if (capacity != 0 &&
      heap.resizeInPlace(heap.context, block.data(), capacity, newCapacity)) {
    block.size_ = newCapacity;
    return Failure::None;
  }
  // The old block stays in place until the new one is filled, so a failed allocation loses
  // nothing.
  HeapBlock grown = TRY(allocBlock(heap, newCapacity));
  if (capacity != 0) std::memcpy(grown.data(), block.data(), capacity);
  block = std::move(grown);
  return Failure::None;
}

Failure appendBytes(Writer& writer, const void* source, uint64_t n) {
  CHECK(reserve(writer, n));
  // memcpy must not be given a null source, even for zero bytes.
  if (n != 0) std::memcpy(writer.bytes() + writer.length, source, n);
  writer.length += n;
  return Failure::None;
}

Failure appendU32(Writer& writer, uint32_t value) {
  uint8_t bytes[4];
  storeU32(bytes, value);
  return appendBytes(writer, bytes, 4);
}

Failure appendU8(Writer& writer, uint8_t value) {
  return appendBytes(writer, &value, 1);
}

}  // namespace vantrel
