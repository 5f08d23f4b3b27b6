// The heap every temporary block comes from, and HeapBlock, the one owner of
// such a block. A block is released with the size it was taken with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace vantrel {

// A tiny table of functions so tests can substitute a heap that refuses or
// only records what it is asked for.
struct HeapAllocator {
  // A block of `size` bytes aligned to `alignment`, or nullptr.
  void* (*allocate)(void* context, size_t size, size_t alignment);
  // True when `block` can serve as `newSize` bytes without moving.
  bool (*resizeInPlace)(void* context, void* block, size_t oldSize, size_t newSize);
  void (*release)(void* context, void* block, size_t size);
  void* context;
};

struct Writer;
class HeapBlock;
Failure reserve(Writer& writer, uint64_t n);
Result<HeapBlock> takeBlock(const HeapAllocator& heap, size_t n, size_t alignment);

// posix_memalign / malloc_usable_size / free.
const HeapAllocator& processHeap();

// Move-only owner of one heap block. An empty block (size 0) owns nothing.
class HeapBlock {
 public:
  HeapBlock() = default;
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  HeapBlock(HeapBlock&& other) noexcept { take(other); }
  HeapBlock& operator=(HeapBlock&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~HeapBlock() { reset(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Releases the block now (freeBlock); the owner is empty afterwards.
  void reset();

  // Hands the block to a SpareBlock to keep, or to a BlockStack to hold;
  // this owner is empty afterwards.
  friend class SpareBlock;
  friend class BlockStack;

 private:
  friend Result<HeapBlock> takeBlock(const HeapAllocator&, size_t, size_t);
  friend Failure reserve(Writer&, uint64_t);  // grows the block in place
  HeapBlock(const HeapAllocator* heap, uint8_t* data, size_t size)
      : heap_(heap), data_(data), size_(size) {}
  void take(HeapBlock& other) {
    heap_ = other.heap_;
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }

  const HeapAllocator* heap_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A block of n bytes, or OutOfMemory. n == 0 touches no heap.
Result<HeapBlock> allocBlock(const HeapAllocator& heap, size_t n);
// The same, aligned for an array of 64-bit words.
Result<HeapBlock> allocWordBlock(const HeapAllocator& heap, size_t n);
// Gives the block back with the size it was taken with; empty blocks are a no-op.
inline void freeBlock(HeapBlock& block) { block.reset(); }

// Whether a block grown large by a call is kept for the next: only through
// a run of large calls. A large call alone gives it back (most programs
// encode one large value now and then), as does the first small call after
// a run; inside a run, taking and growing it again each call costs more
// than the call's own work (page faults, and a copy at every doubling).
class LargeRun {
 public:
  bool keep(bool large) {
    const bool kept = large && last_;
    last_ = large;
    return kept;
  }

 private:
  bool last_ = false;
};

// One block kept between calls so that each call need not take a new one;
// whoever holds the slot lends the block out and takes it back.
class SpareBlock {
 public:
  SpareBlock() = default;
  SpareBlock(const SpareBlock&) = delete;
  SpareBlock& operator=(const SpareBlock&) = delete;
  ~SpareBlock() { HeapBlock(heap_, data_, size_).reset(); }

  // The kept block if it has at least n bytes (the slot is then empty),
  // else a new block of n bytes.
  Result<HeapBlock> lend(const HeapAllocator& heap, size_t n) {
    if (data_ != nullptr && size_ >= n && heap_ == &heap) {
      HeapBlock block(heap_, data_, size_);
      data_ = nullptr;
      size_ = 0;
      return block;
    }
    return allocBlock(heap, n);
  }
  // Keeps `block` if it is not larger than `limit` bytes, else frees it.
  void giveBack(HeapBlock&& block, size_t limit) {
    if (block.size() == 0 || block.size() > limit) return;
    HeapBlock(heap_, data_, size_).reset();
    heap_ = block.heap_;
    data_ = block.data_;
    size_ = block.size_;
    block.data_ = nullptr;
    block.size_ = 0;
  }

 private:
  const HeapAllocator* heap_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};


}  // namespace vantrel
