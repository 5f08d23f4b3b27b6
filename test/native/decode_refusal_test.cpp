// The decoder under a heap that refuses, through the stand-in host of
// fuzz/fake_napi.cpp: every allocation of a decode is refused in turn, and
// the call must then end as without the refusal (the caches do without) or
// with "Out of memory", releasing all it took. And the caches' limits, at
// and past their size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "addon/entry_points.h"
#include "core/heap.h"
#include "core/stack_floor.h"
#include "fake_napi.h"
#include "host/helpers.h"
#include "host/instance.h"
#include "reader/scratch.h"
#include "reader/shapes.h"

namespace vantrel {
namespace {

// Refuses allocation number `refuseAt` (1-based; 0: none) and counts what
// is still taken, so a leak on any path shows.
class RefusingHeap {
 public:
  const HeapAllocator& heap() const { return table_; }
  void refuse(uint64_t at) { refuseAt_ = at; }
  uint64_t allocations() const { return allocations_; }
  size_t outstanding() const { return outstanding_; }

 private:
  static void* allocate(void* context, size_t size, size_t alignment) {
    auto& self = *static_cast<RefusingHeap*>(context);
    if (++self.allocations_ == self.refuseAt_) return nullptr;
    void* block = processHeap().allocate(nullptr, size, alignment);
    if (block != nullptr) self.outstanding_ += size;
    return block;
  }
  static bool resizeInPlace(void*, void*, size_t oldSize, size_t newSize) {
    return newSize <= oldSize;
  }
  static void release(void* context, void* block, size_t size) {
    static_cast<RefusingHeap*>(context)->outstanding_ -= size;
    processHeap().release(nullptr, block, size);
  }

  HeapAllocator table_{allocate, resizeInPlace, release, this};
  uint64_t refuseAt_ = 0;
  uint64_t allocations_ = 0;
  size_t outstanding_ = 0;
};

// One environment's record on the stand-in host, its caches on `heap`.
class Environment {
 public:
  explicit Environment(const RefusingHeap& heap) {
    data_.env = fakehost::env();
    EXPECT_EQ(napi_get_null(data_.env, &data_.nullValue), napi_ok);
    data_.heap = &heap.heap();
    data_.stackFloor = stackFloorOfThisThread();
    data_.shapes.reset(new ShapeCache(heap.heap()));
    data_.decodeScratch.reset(new DecodeScratch(heap.heap()));
    const fakehost::Helper helpers[] = {fakehost::Helper::ArrayOf, fakehost::Helper::Fill,
                                        fakehost::Helper::FromTyped,
                                        fakehost::Helper::PrototypesClean,
                                        fakehost::Helper::HeapUse};
    const Helper slots[] = {Helper::ArrayOf, Helper::Fill, Helper::FromTyped,
                            Helper::PrototypesClean, Helper::HeapUse};
    for (size_t i = 0; i < 5; ++i) {
      data_.helpers[static_cast<size_t>(slots[i])] = fakehost::helperReference(helpers[i]);
    }
  }
  ~Environment() {
    fakehost::disarm();
    data_.shapes->release(data_.env);
  }

  // "OK " and the value, or "ERR " and the message.
  std::string decode(const std::vector<uint8_t>& input) {
    fakehost::beginInput(fakehost::FailPlan{});
    EXPECT_EQ(napi_set_instance_data(data_.env, &data_, nullptr, nullptr), napi_ok);
    napi_value argv[1] = {fakehost::bufferValue(input.data(), input.size())};
    fakehost::arm();
    const napi_value result = decodeCallback(fakehost::env(), fakehost::callInfo(1, argv));
    fakehost::disarm();
    if (result != nullptr) return "OK " + fakehost::dump(result, false);
    return "ERR " + fakehost::pendingMessage();
  }

 private:
  InstanceData data_;
};

std::vector<uint8_t> bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out{131};
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> u32(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

std::vector<uint8_t> repeat(const std::vector<uint8_t>& item, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), item.begin(), item.end());
  return out;
}

std::vector<uint8_t> smallAtom(const std::string& text) {
  std::vector<uint8_t> out{119, static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Terms that reach every block a decode takes.
std::map<std::string, std::vector<uint8_t>> terms() {
  std::map<std::string, std::vector<uint8_t>> out;
  // A big integer: its words.
  out["big integer"] = bytes({{110, 20, 0}, repeat({0xab}, 20)});
  // A compressed term: its inflated block (zlib of <<97, 7>>, a small integer).
  out["compressed"] = bytes({{80}, u32(2), {0x78, 0x9c, 0x4b, 0x64, 0x07, 0x00, 0x00, 0xcb, 0x00, 0x69}});
  // 300 elements: the value stack grows past its first block.
  out["long list"] = bytes({{108}, u32(300), repeat({109, 0, 0, 0, 1, 'x'}, 300), {106}});
  // 1100 elements: chunks appended to the array.
  out["list of chunks"] = bytes({{108}, u32(1100), repeat({104, 1, 97, 5}, 1100), {106}});
  // 300 numbers: one run, read onto the number stack.
  out["numbers"] = bytes({{108}, u32(300), repeat({70, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, 300), {106}});
  // A map of 300 distinct keys: pairs, descriptors and keys grow.
  std::vector<uint8_t> pairs;
  for (int i = 0; i < 300; ++i) {
    const auto key = smallAtom("k" + std::to_string(i));
    pairs.insert(pairs.end(), key.begin(), key.end());
    pairs.insert(pairs.end(), {97, 1});
  }
  out["big map"] = bytes({{116}, u32(300), pairs});
  // Repeated maps: keys cached, a shape admitted and built.
  const std::vector<uint8_t> record = [] {
    std::vector<uint8_t> r{116, 0, 0, 0, 2};
    for (const char* k : {"id", "name"}) {
      const auto key = smallAtom(k);
      r.insert(r.end(), key.begin(), key.end());
      r.insert(r.end(), {97, 3});
    }
    return r;
  }();
  out["records"] = bytes({{108}, u32(20), repeat(record, 20), {106}});
  return out;
}

TEST(DecodeUnderRefusals, EveryRefusalEndsAsWithoutItOrInOutOfMemory) {
  std::map<std::string, int> outOfMemory;
  for (const auto& [name, input] : terms()) {
    RefusingHeap counting;
    std::string expected;
    uint64_t allocations = 0;
    {
      Environment environment(counting);
      expected = environment.decode(input);
      allocations = counting.allocations();
    }
    ASSERT_EQ(expected.rfind("OK ", 0), 0u) << name << ": " << expected;
    ASSERT_GT(allocations, 0u) << name;
    for (uint64_t at = 1; at <= allocations; ++at) {
      RefusingHeap heap;
      heap.refuse(at);
      {
        Environment environment(heap);
        const std::string outcome = environment.decode(input);
        if (outcome == "ERR Out of memory") {
          ++outOfMemory[name];
        } else {
          EXPECT_EQ(outcome, expected) << name << ", allocation " << at << " refused";
        }
        // The caches that did without keep working.
        EXPECT_EQ(environment.decode(input), expected) << name << ", again after " << at;
      }
      EXPECT_EQ(heap.outstanding(), 0u) << name << ": leaked after refusing " << at;
    }
  }
  // Each of these takes a block whose refusal the decode cannot do without.
  for (const char* name : {"big integer", "compressed", "long list", "list of chunks",
                           "numbers", "big map"}) {
    EXPECT_GT(outOfMemory[name], 0) << name << " never ran out of memory";
  }
}

KeyEntry* insertKey(KeyCache& cache, const std::string& text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  return cache.insert(data, text.size(), TextKind::Latin1, KeyCache::hashOf(data, text.size()));
}

TEST(KeyCacheLimits, FullAtItsSizeAndNoLongKeys) {
  RefusingHeap heap;
  {
    KeyCache cache(heap.heap());
    for (int i = 0; i < 4096; ++i) ASSERT_NE(insertKey(cache, "key" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(insertKey(cache, "one more"), nullptr);
    const std::string first = "key0";
    const auto* data = reinterpret_cast<const uint8_t*>(first.data());
    EXPECT_NE(cache.find(data, 4, TextKind::Latin1, KeyCache::hashOf(data, 4)), nullptr);
    cache.clear();
    EXPECT_NE(insertKey(cache, std::string(KeyCache::kMaxKeyLength, 'a')), nullptr);
    EXPECT_EQ(insertKey(cache, std::string(KeyCache::kMaxKeyLength + 1, 'a')), nullptr);
  }
  EXPECT_EQ(heap.outstanding(), 0u);
}

// Key entries for a sequence of texts.
class Keys {
 public:
  explicit Keys(const std::vector<std::string>& texts) : cache_(processHeap()) {
    for (const auto& text : texts) entries_.push_back(insertKey(cache_, text));
  }
  const KeyEntry* const* data() const { return entries_.data(); }
  size_t size() const { return entries_.size(); }

 private:
  KeyCache cache_;
  std::vector<KeyEntry*> entries_;
};

TEST(ShapeCacheLimits, KeysPerShapeSecondSightingAndAFlood) {
  RefusingHeap heap;
  InstanceData instance;
  instance.env = fakehost::env();
  fakehost::beginInput(fakehost::FailPlan{});
  {
    ShapeCache cache(heap.heap());
    uint32_t compiles = 1000;
    auto builder = [&](const Keys& keys) {
      const Result<napi_value> r = cache.constructorFor(instance, keys.data(), keys.size(), compiles);
      EXPECT_EQ(r.failure, Failure::None);
      return r.value;
    };
    std::vector<std::string> many;
    for (size_t i = 0; i < ShapeCache::kMaxKeys + 1; ++i) many.push_back("k" + std::to_string(i));
    const Keys most(std::vector<std::string>(many.begin(), many.end() - 1));
    const Keys tooMany(many);
    EXPECT_EQ(builder(most), nullptr);  // first sighting
    EXPECT_NE(builder(most), nullptr);  // second: built
    EXPECT_EQ(builder(tooMany), nullptr);
    EXPECT_EQ(builder(tooMany), nullptr);
    // A per-call compile budget of none admits nothing.
    const Keys other({"other"});
    uint32_t none = 0;
    EXPECT_EQ(cache.constructorFor(instance, other.data(), other.size(), none).value, nullptr);
    EXPECT_EQ(cache.constructorFor(instance, other.data(), other.size(), none).value, nullptr);
    // A sequence in use keeps its builder through a flood of sequences seen
    // twice each, more than the cache holds; of those, no more than it holds
    // get one.
    const Keys hot({"hot", "keys"});
    napi_value hotBuilder = nullptr;
    for (int i = 0; i < 50; ++i) hotBuilder = builder(hot);
    ASSERT_NE(hotBuilder, nullptr);
    size_t built = 0;
    for (int i = 0; i < 3000; ++i) {
      const Keys flood({"flood" + std::to_string(i)});
      builder(flood);
      if (builder(flood) != nullptr) ++built;
    }
    EXPECT_GT(built, 0u);
    EXPECT_LE(built, ShapeCache::kSets * ShapeCache::kWays);
    EXPECT_EQ(builder(hot), hotBuilder);
    cache.release(instance.env);
  }
  EXPECT_EQ(heap.outstanding(), 0u);
}

}  // namespace
}  // namespace vantrel
