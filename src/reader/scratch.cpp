/*
 * Stores short texts in an open-addressed table of pointers, with the entries themselves in
 * separate chunks. A caller hashes the text, tries find, and calls insert only on a miss, since
 * insert does not look for duplicates. A failed allocation yields nullptr and leaves the earlier
 * entries findable.
 */
#include "reader/scratch.h"

#include <cstring>

namespace vantrel {

uint32_t KeyCache::hashOf(const uint8_t* text, size_t length) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < length; ++i) hash = (hash ^ text[i]) * 16777619u;
  return hash;
}

KeyEntry* KeyCache::find(const uint8_t* text, size_t length, TextKind kind,
                         uint32_t hash) const {
  if (capacity_ == 0 || length > kMaxKeyLength) return nullptr;
  // The capacity is a power of two, so the mask replaces a modulo; the probe ends because the
  // table always keeps empty slots.
  const size_t mask = capacity_ - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    KeyEntry* e = slots()[i];
    if (e == nullptr) return nullptr;
    if (e->hash == hash && e->length == length && e->kind == kind &&
        std::memcmp(e->text, text, length) == 0) {
      return e;
    }
  }
}

void KeyCache::clear() {
  if (used_ != 0) std::memset(slots_.data(), 0, slots_.size());
  used_ = 0;
}

// Takes the new block before touching the old one, so failure changes nothing. Only pointers are
// rehashed; entries stay put.
bool KeyCache::grow() {
  const size_t newCapacity = capacity_ == 0 ? kInitialSlots : capacity_ * 2;
  Result<HeapBlock> taken = allocWordBlock(*heap_, newCapacity * sizeof(KeyEntry*));
  if (failed(taken.failure)) return false;
  const HeapBlock old = std::move(slots_);
  const size_t oldCapacity = capacity_;
  slots_ = std::move(taken.value);
  capacity_ = newCapacity;
  std::memset(slots_.data(), 0, slots_.size());
  auto* const* oldSlots = reinterpret_cast<KeyEntry* const*>(old.data());
  const size_t mask = capacity_ - 1;
  for (size_t j = 0; j < oldCapacity; ++j) {
    if (oldSlots[j] == nullptr) continue;
    size_t i = oldSlots[j]->hash & mask;
    while (slots()[i] != nullptr) i = (i + 1) & mask;
    slots()[i] = oldSlots[j];
  }
  return true;
}

KeyEntry* KeyCache::newEntry() {
  // The count picks both chunk and place: with 130 entries used, the next is number 2 of chunk 2.
  // The caller advances used_.
  HeapBlock& chunk = chunks_[used_ / kEntriesPerChunk];
  if (used_ % kEntriesPerChunk == 0) {
    Result<HeapBlock> taken = allocWordBlock(*heap_, kEntriesPerChunk * sizeof(KeyEntry));
    if (failed(taken.failure)) return nullptr;
    chunk = std::move(taken.value);
  }
  return reinterpret_cast<KeyEntry*>(chunk.data()) + used_ % kEntriesPerChunk;
}

KeyEntry* KeyCache::insert(const uint8_t* text, size_t length, TextKind kind,
                           uint32_t hash) {
  if (length > kMaxKeyLength || used_ == kMaxEntries) return nullptr;
  // Keep the table at most half full so probes stay short.
  if (2 * (used_ + 1) > capacity_ && !grow()) return nullptr;
  KeyEntry* e = newEntry();
  if (e == nullptr) return nullptr;
  e->key = nullptr;
  e->kept = nullptr;
  e->hash = hash;
  e->length = static_cast<uint8_t>(length);
  e->kind = kind;
  if (length != 0) std::memcpy(e->text, text, length);
  const size_t mask = capacity_ - 1;
  size_t i = hash & mask;
  while (slots()[i] != nullptr) i = (i + 1) & mask;
  slots()[i] = e;
  // Counted only once linked, so a failed insert uses up no place.
  ++used_;
  return e;
}

}  // namespace vantrel
