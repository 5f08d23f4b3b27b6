// Working memory that grows and shrinks as a stack, for the containers of a
// call that nest inside one another.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/heap.h"
#include "core/result.h"

namespace vantrel {

// A stack of trivially copyable items: each container pushes what it
// decodes, hands the run to the host in one call, and pops it; nested
// containers stack above. It grows by doubling and never shrinks.
template <class T>
class ScratchStack {
 public:
  explicit ScratchStack(const HeapAllocator& heap) : heap_(&heap) {}
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // The bytes of its block.
  size_t bytes() const { return block_.size(); }
  T* at(size_t index) const { return reinterpret_cast<T*>(block_.data()) + index; }
  void popTo(size_t size) { size_ = size; }
  // Lets go of a block grown past `bytes` (kept scratch stays small).
  void trim(size_t bytes) {
    if (size_ == 0 && block_.size() > bytes) {
      block_.reset();
      capacity_ = 0;
    }
  }
  Failure push(const T& item) {
    if (size_ == capacity_) CHECK(grow(size_ + 1));
    *at(size_++) = item;
    return Failure::None;
  }
  // The same, always inlined, for a caller's hottest loop.
  [[gnu::always_inline]] Failure pushInlined(const T& item) {
    if (size_ == capacity_) CHECK(grow(size_ + 1));
    *at(size_++) = item;
    return Failure::None;
  }
  // Room for n more items, pushed at once: their first is returned, for the
  // caller to write before it pushes anything else.
  Result<T*> extend(size_t n) {
    if (n > capacity_ - size_) CHECK(grow(size_ + n));
    T* first = at(size_);
    size_ += n;
    return first;
  }

 private:
  Failure grow(size_t needed) {
    size_t newCapacity = capacity_ == 0 ? 256 : capacity_ * 2;
    while (newCapacity < needed) newCapacity *= 2;
    HeapBlock grown = TRY(allocWordBlock(*heap_, newCapacity * sizeof(T)));
    if (size_ != 0) std::memcpy(grown.data(), block_.data(), size_ * sizeof(T));
    block_ = std::move(grown);
    capacity_ = newCapacity;
    return Failure::None;
  }

  const HeapAllocator* heap_;
  HeapBlock block_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Heap blocks held in stack order (the inflated compressed terms a decode
// has open): each is freed when popped, and those left when the stack ends.
class BlockStack {
 public:
  explicit BlockStack(const HeapAllocator& heap) : records_(heap) {}
  BlockStack(const BlockStack&) = delete;
  BlockStack& operator=(const BlockStack&) = delete;
  ~BlockStack() { popTo(0); }
  size_t size() const { return records_.size(); }
  size_t bytes() const { return records_.bytes(); }
  // Takes the block over; when there is no room to, it stays the caller's.
  Failure push(HeapBlock& block) {
    CHECK(records_.push(Record{block.heap_, block.data_, block.size_}));
    block.data_ = nullptr;
    block.size_ = 0;
    return Failure::None;
  }
  uint8_t* top() const { return records_.at(records_.size() - 1)->data; }
  void popTo(size_t size) {
    while (records_.size() > size) {
      const Record* r = records_.at(records_.size() - 1);
      HeapBlock(r->heap, r->data, r->size).reset();
      records_.popTo(records_.size() - 1);
    }
  }
  void trim(size_t bytes) { records_.trim(bytes); }

 private:
  struct Record {
    const HeapAllocator* heap;
    uint8_t* data;
    size_t size;
  };
  ScratchStack<Record> records_;
};

// Pops a container's run however the container ends.
template <class T>
class StackFrame {
 public:
  explicit StackFrame(ScratchStack<T>& stack) : stack_(stack), base_(stack.size()) {}
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;
  ~StackFrame() { stack_.popTo(base_); }
  size_t count() const { return stack_.size() - base_; }
  T* items() const { return stack_.at(base_); }

 private:
  ScratchStack<T>& stack_;
  size_t base_;
};

}  // namespace vantrel
