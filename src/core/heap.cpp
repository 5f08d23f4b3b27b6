/*
 * Supplies the process-wide allocator and the blocks taken from any allocator. A HeapBlock
 * remembers its allocator and size, so reset returns the memory to where it came from.
 */
#include "core/heap.h"

#include <malloc.h>
#include <stdlib.h>

namespace vantrel {

namespace {

void* processAllocate(void*, size_t size, size_t alignment) {
  void* block = nullptr;
  // posix_memalign rejects alignments smaller than a pointer, so a request for 1 is raised to 8.
  const size_t align = alignment > 8 ? alignment : 8;
  if (posix_memalign(&block, align, size) != 0) return nullptr;
  return block;
}

bool processResizeInPlace(void*, void* block, size_t oldSize, size_t newSize) {
  // Never moves the block: growth succeeds only within the slack malloc already gave it.
  return newSize <= oldSize || malloc_usable_size(block) >= newSize;
}

void processRelease(void*, void* block, size_t) { free(block); }

constexpr HeapAllocator kProcessHeap{processAllocate, processResizeInPlace,
                                     processRelease, nullptr};

}  // namespace

const HeapAllocator& processHeap() { return kProcessHeap; }

Result<HeapBlock> takeBlock(const HeapAllocator& heap, size_t n, size_t alignment) {
  // An empty block holds no memory, and reset relies on its zero size to skip the release.
  if (n == 0) return HeapBlock();
  void* data = heap.allocate(heap.context, n, alignment);
  if (data == nullptr) return Failure::OutOfMemory;
  return HeapBlock(&heap, static_cast<uint8_t*>(data), n);
}

Result<HeapBlock> allocBlock(const HeapAllocator& heap, size_t n) {
  return takeBlock(heap, n, 1);
}

Result<HeapBlock> allocWordBlock(const HeapAllocator& heap, size_t n) {
  return takeBlock(heap, n, 8);
}

void HeapBlock::reset() {
  if (size_ != 0) heap_->release(heap_->context, data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vantrel
