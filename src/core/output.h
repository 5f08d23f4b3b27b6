// The growable output buffer of one encode call. It owns its block; the
// capacity is always a power of two and grows on the full 64-bit length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/byte_order.h"
#include "core/heap.h"
#include "core/result.h"
#include "core/tags.h"

namespace vantrel {

constexpr size_t kInitialCapacity = 4096;

struct Writer {
  HeapBlock block;  // block.size() is the capacity
  uint64_t length = 0;
  const HeapAllocator* allocator = nullptr;

  uint8_t* bytes() const { return block.data(); }
  uint64_t capacity() const { return block.size(); }
};

// A writer over a block already taken (of at least one byte, a power of
// two), holding the version byte.
Writer writerOver(HeapBlock block, const HeapAllocator& heap);

// A writer holding the version byte, with `capacity` bytes of room rounded up
// to a power of two (at least 1).
Result<Writer> createWriter(const HeapAllocator& heap, size_t capacity = kInitialCapacity);

// The smallest power of two not below `required`; 0 when none fits 64 bits.
uint64_t growCapacity(uint64_t required);

// Makes room for n more bytes; OutOfMemory leaves the writer as it was.
Failure reserve(Writer& writer, uint64_t n);

Failure appendBytes(Writer& writer, const void* source, uint64_t n);
Failure appendU32(Writer& writer, uint32_t value);
Failure appendU8(Writer& writer, uint8_t value);

}  // namespace vantrel
