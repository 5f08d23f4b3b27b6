// Tests of the heap blocks and the growable output buffer. Most cases run on
// FakeHeap, a heap that keeps a ledger of every live block, refuses on
// demand and records the sizes it is asked for; each test fails at its end
// if a block leaked or was released with a size other than the one taken.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/heap.h"
#include "core/output.h"

namespace vantrel {

// Failures print by name in assertion messages.
void PrintTo(Failure f, std::ostream* os) {
  // The name can be null, and streaming a null character pointer is undefined, so it is replaced
  // by a word first.
  const char* name = failureName(f);
  *os << (name != nullptr ? name : "None");
}

namespace {

// The 1 is widened before the shift, because shifting a plain int by 32 or more is undefined.
constexpr uint64_t kTwo32 = uint64_t{1} << 32;
constexpr uint64_t kTwo33 = uint64_t{1} << 33;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The code under test sees only table_, whose static callbacks find this object again through the
// context pointer. They log a call before deciding on it, so refused calls count too. A FakeHeap
// must outlive the blocks and writers made from it, since they release through it.
class FakeHeap {
 public:
  // Settings a test may change before use.
  size_t refuseCall = 0;          // refuse the N-th allocate call (1-based); 0: never
  size_t largestServed = 1 << 24; // refuse (and only record) anything larger
  size_t slack = 0;               // extra room behind every block, for in-place growth
  bool allowInPlace = false;

  // What the heap saw.
  struct Event {
    size_t size;
    size_t alignment;
  };
  std::vector<Event> allocations;      // every allocate call, served or not
  std::vector<size_t> inPlaceRequests; // newSize of every resizeInPlace call
  std::vector<std::pair<void*, size_t>> releases;
  std::vector<std::string> errors;

  FakeHeap() : table_{allocate, resizeInPlace, release, this} {}
  // table_ holds this object's own address as its context, so a copied heap would log and release
  // through the original.
  FakeHeap(const FakeHeap&) = delete;
  FakeHeap& operator=(const FakeHeap&) = delete;
  // Blocks that a failing test leaked are given back here. Nothing is reported at this point; the
  // fixture has already checked the ledger.
  ~FakeHeap() {
    for (auto& entry : live_) free(entry.first);
  }

  const HeapAllocator& heap() const { return table_; }
  size_t liveBlocks() const { return live_.size(); }
  size_t liveBytes() const {
    size_t total = 0;
    for (const auto& entry : live_) total += entry.second.size;
    return total;
  }
  // Counting all three kinds of call lets a test show with one number that an operation did not
  // reach the heap, not even to try growing in place.
  size_t callCount() const {
    return allocations.size() + inPlaceRequests.size() + releases.size();
  }

 private:
  struct Live {
    // Callers must quote this size on resize and release. It follows a successful in-place growth,
    // while physical stays as allocated.
    size_t size;      // the size the block currently serves
    size_t physical;  // what was really taken
  };

  static FakeHeap& self(void* context) { return *static_cast<FakeHeap*>(context); }

  static void* allocate(void* context, size_t size, size_t alignment) {
    FakeHeap& h = self(context);
    h.allocations.push_back({size, alignment});
    // The current call is already in the list, so its size is this call's 1-based number and a
    // refuseCall of 0 can never match. Clearing allocations restarts that numbering.
    if (h.refuseCall == h.allocations.size() || size > h.largestServed) return nullptr;
    if (size == 0) h.errors.push_back("allocate asked for 0 bytes");
    const size_t physical = size + h.slack;
    void* block = nullptr;
    // posix_memalign rejects an alignment smaller than a pointer, so small ones are raised. The
    // log keeps the alignment that was really asked for.
    const size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if (posix_memalign(&block, align, physical) != 0) return nullptr;
    h.live_[block] = {size, physical};
    return block;
  }

  static bool resizeInPlace(void* context, void* block, size_t oldSize, size_t newSize) {
    FakeHeap& h = self(context);
    h.inPlaceRequests.push_back(newSize);
    auto it = h.live_.find(block);
    if (it == h.live_.end()) {
      h.errors.push_back("resizeInPlace of a block this heap does not own");
      return false;
    }
    // A wrong old size is noted but does not stop the call, so the test goes on and fails at its
    // end with both sizes in the message.
    if (it->second.size != oldSize)
      h.errors.push_back("resizeInPlace old size " + std::to_string(oldSize) +
                         " for a block of " + std::to_string(it->second.size));
    // The limit is what was physically taken: a 4096-byte block with 8192 bytes of slack can grow
    // to 12288. Refusing is a normal answer here, and the caller is then expected to move the data
    // to a new block.
    if (!h.allowInPlace || newSize > it->second.physical) return false;
    // From here on the block must be released with the new size; quoting the old one is recorded
    // as an error.
    it->second.size = newSize;
    return true;
  }

  static void release(void* context, void* block, size_t size) {
    FakeHeap& h = self(context);
    h.releases.emplace_back(block, size);
    auto it = h.live_.find(block);
    // An unknown pointer is not passed to free, so a double release shows up as a test failure
    // instead of corrupting the process heap.
    if (it == h.live_.end()) {
      h.errors.push_back("release of a block not live (double release?)");
      return;
    }
    if (it->second.size != size)
      h.errors.push_back("released with " + std::to_string(size) + " bytes, taken with " +
                         std::to_string(it->second.size));
    // The memory is freed even after a size mismatch, because the pointer itself was found in the
    // ledger. Erasing the entry lets the same address be handed out again later.
    free(block);
    h.live_.erase(it);
  }

  HeapAllocator table_;
  std::map<void*, Live> live_;
};

class HeapTest : public ::testing::Test {
 protected:
  // This runs after the test body has returned, so the blocks and writers local to the body have
  // already been destroyed and anything still live is a real leak. Errors collected by the
  // callbacks surface here, as those have no assertions of their own.
  void TearDown() override {
    EXPECT_EQ(fake.liveBlocks(), 0u) << "leaked blocks";
    EXPECT_EQ(fake.liveBytes(), 0u) << "leaked bytes";
    for (const std::string& e : fake.errors) ADD_FAILURE() << e;
  }

  FakeHeap fake;
};

// The i >> 8 term keeps the bytes from repeating every 256 positions, so data copied from an
// offset that is wrong by 256 is noticed. With seed 3, byte 0 is 3 and byte 256 is 4.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// Only the written length is copied, since the capacity behind it holds no defined contents.
std::vector<uint8_t> contents(const Writer& w) {
  return std::vector<uint8_t>(w.bytes(), w.bytes() + w.length);
}

// --- blocks ---------------------------------------------------------------

TEST_F(HeapTest, ZeroByteBlocksNeverTouchTheHeap) {
  {
    // The inner scope makes both destructors run before the calls are counted. One block is freed
    // explicitly and the other only by its destructor, and neither may reach the heap.
    Result<HeapBlock> plain = allocBlock(fake.heap(), 0);
    Result<HeapBlock> words = allocWordBlock(fake.heap(), 0);
    ASSERT_EQ(plain.failure, Failure::None);
    ASSERT_EQ(words.failure, Failure::None);
    EXPECT_EQ(plain.value.size(), 0u);
    EXPECT_EQ(words.value.size(), 0u);
    freeBlock(plain.value);
  }
  EXPECT_EQ(fake.callCount(), 0u);
}

TEST_F(HeapTest, BlocksAreReleasedWithTheirSize) {
  {
    Result<HeapBlock> a = allocBlock(fake.heap(), 100);
    Result<HeapBlock> w = allocWordBlock(fake.heap(), 24);
    ASSERT_EQ(a.failure, Failure::None);
    ASSERT_EQ(w.failure, Failure::None);
    EXPECT_EQ(a.value.size(), 100u);
    EXPECT_EQ(fake.liveBytes(), 124u);
    ASSERT_EQ(fake.allocations.size(), 2u);
    EXPECT_EQ(fake.allocations[1].alignment, 8u);
    // The address is saved first because freeBlock empties the block, and the release log is
    // compared with it afterwards.
    void* first = a.value.data();
    freeBlock(a.value);
    EXPECT_EQ(a.value.size(), 0u);
    EXPECT_EQ(a.value.data(), nullptr);
    ASSERT_EQ(fake.releases.size(), 1u);
    EXPECT_EQ(fake.releases[0], std::make_pair(first, size_t{100}));
    freeBlock(a.value);  // already empty: nothing more is released
    EXPECT_EQ(fake.releases.size(), 1u);
  }
  // The second release is the 24-byte block going out of scope. The emptied first block adds none
  // when it is destroyed.
  EXPECT_EQ(fake.releases.size(), 2u);
}

TEST_F(HeapTest, RefusedBlockIsOutOfMemory) {
  fake.refuseCall = 1;
  Result<HeapBlock> a = allocBlock(fake.heap(), 64);
  Result<HeapBlock> w = allocWordBlock(fake.heap(), 1u << 20);  // only the first call is refused
  // The limit drops only now, so the 2^20-byte block is already served and stays live, while the
  // next request of 2^21 bytes exceeds it. A refused result still holds an empty block, and
  // destroying it must release nothing.
  fake.largestServed = 1u << 20;
  Result<HeapBlock> big = allocWordBlock(fake.heap(), 1u << 21);
  EXPECT_EQ(a.failure, Failure::OutOfMemory);
  EXPECT_EQ(w.failure, Failure::None);
  EXPECT_EQ(big.failure, Failure::OutOfMemory);
  EXPECT_EQ(big.value.size(), 0u);
}

TEST_F(HeapTest, MoveAssignmentReleasesTheOldBlockOnce) {
  Result<HeapBlock> a = allocBlock(fake.heap(), 16);
  Result<HeapBlock> b = allocBlock(fake.heap(), 32);
  ASSERT_EQ(a.failure, Failure::None);
  ASSERT_EQ(b.failure, Failure::None);
  void* oldA = a.value.data();
  void* oldB = b.value.data();

  // The target's own 16-byte block has to go back to the heap before its pointer is overwritten,
  // or it would leak. The source must end up empty, or both objects would later release the
  // 32-byte block.
  a.value = std::move(b.value);
  ASSERT_EQ(fake.releases.size(), 1u);
  EXPECT_EQ(fake.releases[0], std::make_pair(oldA, size_t{16}));
  EXPECT_EQ(a.value.data(), oldB);
  EXPECT_EQ(a.value.size(), 32u);
  EXPECT_EQ(b.value.size(), 0u);
  EXPECT_EQ(b.value.data(), nullptr);

  HeapBlock& alias = a.value;
  // An assignment that released the target first would free the very block it is about to take
  // over, leaving a dangling pointer and an extra release in the log.
  a.value = std::move(alias);  // moving onto itself keeps the block
  EXPECT_EQ(a.value.data(), oldB);
  EXPECT_EQ(fake.releases.size(), 1u);

  HeapBlock c(std::move(a.value));
  EXPECT_EQ(a.value.size(), 0u);
  // Only c owns memory by now. Resetting the two moved-from blocks has to be harmless, so the
  // total is two releases: 16 bytes, then 32.
  c.reset();
  b.value.reset();
  a.value.reset();
  ASSERT_EQ(fake.releases.size(), 2u);
  EXPECT_EQ(fake.releases[1], std::make_pair(oldB, size_t{32}));
}

TEST(ProcessHeap, WordBlocksAreAlignedTo8) {
  // Sizes such as 1 and 13 show that the alignment belongs to the address and does not depend on
  // the length being a multiple of 8.
  for (size_t n : {size_t{1}, size_t{8}, size_t{13}, size_t{4096}, size_t{100000}}) {
    Result<HeapBlock> block = allocWordBlock(processHeap(), n);
    ASSERT_EQ(block.failure, Failure::None) << n;
    ASSERT_NE(block.value.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.value.data()) % 8, 0u) << n;
    std::memset(block.value.data(), 0xAB, n);  // the whole size is usable
  }
}

// --- growCapacity -----------------------------------------------------------

TEST(GrowCapacity, SmallestPowerOfTwoNotBelow) {
  // The largest possible result is 2^63, and anything above it yields 0. That 0 is unambiguous as
  // a failure signal because a requirement of 0 gives 1, so callers must check for it before using
  // the result as a size.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 1},
      {1, 1},
      {2, 2},
      {3, 4},
      {4096, 4096},
      {4097, 8192},
      {10001, 16384},
      {kTwo32, kTwo32},
      {kTwo32 + 1, kTwo33},
      {kTwo63 - 1, kTwo63},
      {kTwo63, kTwo63},
      {kTwo63 + 1, 0},
      {UINT64_MAX, 0},
  };
  for (const auto& [required, expected] : cases)
    EXPECT_EQ(growCapacity(required), expected) << "required " << required;
}

// --- writer ---------------------------------------------------------------

TEST_F(HeapTest, NewWriterHoldsTheVersionByte) {
  Result<Writer> r = createWriter(fake.heap());
  ASSERT_EQ(r.failure, Failure::None);
  const Writer& w = r.value;
  // The byte 131 is written at creation and counts towards the length, so the sums in the tests
  // below start from 1.
  EXPECT_EQ(contents(w), std::vector<uint8_t>{131});
  EXPECT_EQ(w.capacity(), 4096u);
  // The writer keeps the address of the allocator table, not a copy, so the table must stay in
  // place for as long as the writer lives.
  EXPECT_EQ(w.allocator, &fake.heap());
  ASSERT_EQ(fake.allocations.size(), 1u);
  EXPECT_EQ(fake.allocations[0].size, 4096u);
}

TEST_F(HeapTest, WriterCapacityIsRoundedToAPowerOfTwo) {
  // Asking for 0 still gives one byte, just enough for the 131. The append that follows needs 2
  // bytes, so the first two cases must also grow correctly from the smallest capacity.
  const std::pair<size_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {100, 128}, {4096, 4096}};
  for (const auto& [asked, expected] : cases) {
    Result<Writer> r = createWriter(fake.heap(), asked);
    ASSERT_EQ(r.failure, Failure::None) << asked;
    EXPECT_EQ(r.value.capacity(), expected) << asked;
    EXPECT_EQ(contents(r.value), std::vector<uint8_t>{131}) << asked;
    ASSERT_EQ(appendU8(r.value, 7), Failure::None);
    EXPECT_EQ(contents(r.value), (std::vector<uint8_t>{131, 7})) << asked;
  }
}

TEST_F(HeapTest, RefusalAtCreationIsOutOfMemory) {
  fake.refuseCall = 1;
  Result<Writer> r = createWriter(fake.heap());
  EXPECT_EQ(r.failure, Failure::OutOfMemory);
  EXPECT_EQ(fake.allocations.size(), 1u);

  // No power of two of that size exists: refused before the heap is asked.
  Result<Writer> huge = createWriter(fake.heap(), SIZE_MAX);
  EXPECT_EQ(huge.failure, Failure::OutOfMemory);
  EXPECT_EQ(fake.allocations.size(), 1u);
}

TEST_F(HeapTest, SingleAppendToANewWriter) {
  struct Case {
    uint64_t n;
    uint64_t capacity;
    size_t allocations;  // including the one of createWriter
  };
  // The 131 makes the difference: 4095 + 1 fits 4096 exactly, while 4096 + 1 needs 8192. For 10001
  // bytes the writer goes straight to 16384 with one further allocation, not through 8192 first.
  const Case cases[] = {
      {0, 4096, 1},
      {4095, 4096, 1},
      {4096, 8192, 2},
      {10000, 16384, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Each case gets its own heap so its allocation count starts at zero. The fixture does not
    // check this heap, hence the explicit checks after the inner scope has destroyed the writer.
    FakeHeap local;
    {
      Result<Writer> r = createWriter(local.heap());
      ASSERT_EQ(r.failure, Failure::None);
      const std::vector<uint8_t> data = pattern(c.n, 3);
      ASSERT_EQ(appendBytes(r.value, data.data(), c.n), Failure::None);
      EXPECT_EQ(r.value.length, c.n + 1);
      EXPECT_EQ(r.value.capacity(), c.capacity);
      EXPECT_EQ(local.allocations.size(), c.allocations);
      std::vector<uint8_t> expected{131};
      expected.insert(expected.end(), data.begin(), data.end());
      EXPECT_EQ(contents(r.value), expected);
    }
    EXPECT_EQ(local.liveBlocks(), 0u);
    EXPECT_TRUE(local.errors.empty());
  }
}

TEST_F(HeapTest, FillingExactlyThenOneMoreByteGrows) {
  Result<Writer> r = createWriter(fake.heap());
  ASSERT_EQ(r.failure, Failure::None);
  Writer& w = r.value;
  const std::vector<uint8_t> data = pattern(4095, 11);
  ASSERT_EQ(appendBytes(w, data.data(), data.size()), Failure::None);
  EXPECT_EQ(w.length, 4096u);
  EXPECT_EQ(w.capacity(), 4096u);
  EXPECT_EQ(fake.callCount(), 1u) << "a full fit must not reach the heap";

  // A null source is allowed when the length is 0. Even with the buffer completely full this must
  // succeed without trying to grow.
  ASSERT_EQ(appendBytes(w, nullptr, 0), Failure::None);
  EXPECT_EQ(w.length, 4096u);
  EXPECT_EQ(fake.callCount(), 1u);

  ASSERT_EQ(appendU8(w, 0xEE), Failure::None);
  EXPECT_EQ(w.length, 4097u);
  EXPECT_EQ(w.capacity(), 8192u);
  std::vector<uint8_t> expected{131};
  expected.insert(expected.end(), data.begin(), data.end());
  expected.push_back(0xEE);
  EXPECT_EQ(contents(w), expected);
}

TEST_F(HeapTest, AppendU32IsBigEndian) {
  Result<Writer> r = createWriter(fake.heap());
  ASSERT_EQ(r.failure, Failure::None);
  // 258 is 0x00000102, so its bytes in order are 0, 0, 1, 2. A value with four distinct bytes
  // follows, which would expose a swapped pair.
  ASSERT_EQ(appendU32(r.value, 258), Failure::None);
  ASSERT_EQ(appendU32(r.value, 0xDEADBEEF), Failure::None);
  EXPECT_EQ(contents(r.value),
            (std::vector<uint8_t>{131, 0, 0, 1, 2, 0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(HeapTest, GrowthInPlaceKeepsTheBlock) {
  fake.allowInPlace = true;
  // The 4096-byte block really has 12288 bytes behind it. Appending 5000 bytes needs 5001 in
  // total, rounded to 8192, which the heap can grant without moving the data.
  fake.slack = 8192;
  {
    Result<Writer> r = createWriter(fake.heap());
    ASSERT_EQ(r.failure, Failure::None);
    Writer& w = r.value;
    const std::vector<uint8_t> data = pattern(5000, 5);
    uint8_t* before = w.bytes();
    ASSERT_EQ(appendBytes(w, data.data(), data.size()), Failure::None);
    EXPECT_EQ(w.bytes(), before);
    EXPECT_EQ(w.capacity(), 8192u);
    EXPECT_EQ(fake.allocations.size(), 1u);
    EXPECT_EQ(fake.inPlaceRequests, std::vector<size_t>{8192});
    EXPECT_TRUE(fake.releases.empty());
    EXPECT_EQ(fake.liveBytes(), 8192u);
    EXPECT_EQ(w.bytes()[0], 131);
    EXPECT_EQ(std::memcmp(w.bytes() + 1, data.data(), data.size()), 0);
  }
  ASSERT_EQ(fake.releases.size(), 1u);
  // The writer has to remember the grown size: releasing with the original 4096 would be logged as
  // a mismatch.
  EXPECT_EQ(fake.releases[0].second, 8192u);
}

TEST_F(HeapTest, GrowthByMoveCopiesAndReleasesTheOldBlock) {
  Result<Writer> r = createWriter(fake.heap());
  ASSERT_EQ(r.failure, Failure::None);
  Writer& w = r.value;
  const std::vector<uint8_t> head = pattern(3000, 1);
  ASSERT_EQ(appendBytes(w, head.data(), head.size()), Failure::None);
  uint8_t* before = w.bytes();
  const std::vector<uint8_t> tail = pattern(3000, 2);
  // 1 + 3000 + 3000 is 6001 bytes, so the capacity must become 8192. In-place growth is off by
  // default, which forces the path that allocates, copies and releases.
  ASSERT_EQ(appendBytes(w, tail.data(), tail.size()), Failure::None);

  // The old block has to stay live until its bytes are copied, so the new block cannot have the
  // same address.
  EXPECT_NE(w.bytes(), before);
  EXPECT_EQ(w.capacity(), 8192u);
  EXPECT_EQ(fake.inPlaceRequests, std::vector<size_t>{8192});  // tried first
  ASSERT_EQ(fake.allocations.size(), 2u);
  EXPECT_EQ(fake.allocations[1].size, 8192u);
  ASSERT_EQ(fake.releases.size(), 1u);
  EXPECT_EQ(fake.releases[0], std::make_pair(static_cast<void*>(before), size_t{4096}));
  EXPECT_EQ(fake.liveBlocks(), 1u);

  std::vector<uint8_t> expected{131};
  expected.insert(expected.end(), head.begin(), head.end());
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(contents(w), expected);
}

TEST_F(HeapTest, RefusedGrowthLeavesTheWriterAsItWas) {
  Result<Writer> r = createWriter(fake.heap());
  ASSERT_EQ(r.failure, Failure::None);
  Writer& w = r.value;
  const std::vector<uint8_t> head = pattern(4000, 9);
  ASSERT_EQ(appendBytes(w, head.data(), head.size()), Failure::None);
  const std::vector<uint8_t> snapshot = contents(w);
  uint8_t* before = w.bytes();

  // The first allocation was the writer's own block, so call 2 is the growth: 4001 + 200 bytes
  // would need 8192. The new block must be obtained before the old one is touched, otherwise a
  // refusal would lose the data.
  fake.refuseCall = 2;
  const std::vector<uint8_t> more = pattern(200, 4);
  EXPECT_EQ(appendBytes(w, more.data(), more.size()), Failure::OutOfMemory);
  EXPECT_EQ(fake.allocations.size(), 2u);
  EXPECT_EQ(w.bytes(), before);
  EXPECT_EQ(w.capacity(), 4096u);
  EXPECT_EQ(w.length, 4001u);
  EXPECT_EQ(contents(w), snapshot);
  EXPECT_TRUE(fake.releases.empty());

  // Still usable: what fits goes in without the heap, and the next growth works.
  ASSERT_EQ(appendBytes(w, more.data(), 95), Failure::None);
  EXPECT_EQ(w.length, 4096u);
  ASSERT_EQ(appendU8(w, 1), Failure::None);
  EXPECT_EQ(w.capacity(), 8192u);
}

TEST_F(HeapTest, HugeGrowthAsksForTheFullPowerOfTwo) {
  // length 1 + 2^32 needs 2^32 + 1 bytes, so 2^33 is asked for and refused.
  fake.largestServed = 1 << 20;
  const std::pair<const char*, Failure (*)(Writer&)> growers[] = {
      {"reserve", [](Writer& w) { return reserve(w, kTwo32); }},
      {"appendBytes",
       [](Writer& w) {
         // The source is a single byte although 2^32 are claimed. This works only because
         // appendBytes must secure the room before it reads the source, and here that step is
         // refused.
         static const uint8_t src[1] = {0};
         return appendBytes(w, src, kTwo32);
       }},
  };
  for (const auto& [name, grow] : growers) {
    SCOPED_TRACE(name);
    // Clearing the logs lets both rounds expect the same counts, with the writer's own 4096-byte
    // block as allocation 1 and the refused growth as allocation 2.
    fake.allocations.clear();
    fake.inPlaceRequests.clear();
    Result<Writer> r = createWriter(fake.heap());
    ASSERT_EQ(r.failure, Failure::None);
    Writer& w = r.value;
    uint8_t* before = w.bytes();

    EXPECT_EQ(grow(w), Failure::OutOfMemory);
    EXPECT_EQ(fake.inPlaceRequests, std::vector<size_t>{kTwo33});
    ASSERT_EQ(fake.allocations.size(), 2u);
    EXPECT_EQ(fake.allocations[1].size, kTwo33);
    EXPECT_EQ(w.bytes(), before);
    EXPECT_EQ(w.capacity(), 4096u);
    EXPECT_EQ(contents(w), std::vector<uint8_t>{131});
  }
}

TEST_F(HeapTest, LengthsBeyondAnyCapacityFailWithoutTheHeap) {
  Result<Writer> r = createWriter(fake.heap());
  ASSERT_EQ(r.failure, Failure::None);
  Writer& w = r.value;
  ASSERT_EQ(appendU8(w, 5), Failure::None);  // length 2
  // The count is taken after setup, so the later comparison covers only the failing calls and
  // includes attempts to grow in place.
  const size_t callsBefore = fake.callCount();
  const uint8_t source[1] = {0};

  const uint64_t sizes[] = {
      UINT64_MAX,      // length + n wraps
      UINT64_MAX - 1,  // length + n == 2^64 wraps to 0
      UINT64_MAX - 2,  // length + n == 2^64 - 1: no power of two fits
      kTwo63,          // length + n == 2^63 + 2
  };
  // A wrapped sum is the dangerous case: with length 2, UINT64_MAX gives 1 and UINT64_MAX - 1
  // gives 0, both of which seem to fit into 4096. The addition must therefore be checked for
  // overflow before it is compared with the capacity.
  for (uint64_t n : sizes) {
    EXPECT_EQ(reserve(w, n), Failure::OutOfMemory) << n;
    EXPECT_EQ(appendBytes(w, source, n), Failure::OutOfMemory) << n;
  }
  EXPECT_EQ(fake.callCount(), callsBefore);
  EXPECT_EQ(w.capacity(), 4096u);
  EXPECT_EQ(contents(w), (std::vector<uint8_t>{131, 5}));
}

TEST(ProcessHeapWriter, ManyAppendsGrowAndKeepEverything) {
  Result<Writer> r = createWriter(processHeap());
  ASSERT_EQ(r.failure, Failure::None);
  Writer& w = r.value;
  std::vector<uint8_t> expected{131};
  uint32_t counter = 0;
  while (expected.size() < 600000) {
    // Unsigned multiplication wraps by definition, and the large odd factor spreads the counter
    // over all four bytes, so a wrong byte order or a lost byte is noticed.
    const uint32_t value = counter * 2654435761u;
    ASSERT_EQ(appendU32(w, value), Failure::None);
    for (int shift = 24; shift >= 0; shift -= 8)
      expected.push_back(static_cast<uint8_t>(value >> shift));
    ASSERT_EQ(appendU8(w, static_cast<uint8_t>(counter)), Failure::None);
    expected.push_back(static_cast<uint8_t>(counter));
    // Chunk lengths start at 0 and increase by one per round, staying below 1500, so growth is
    // triggered at varied fill levels and from different kinds of append.
    const std::vector<uint8_t> chunk = pattern(counter % 1500, static_cast<uint8_t>(counter));
    ASSERT_EQ(appendBytes(w, chunk.data(), chunk.size()), Failure::None);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    const uint64_t cap = w.capacity();
    // A power of two shares no bit with the number below it, as in 8192 & 8191 == 0. Zero would
    // pass this too, but the next check excludes it because the length is at least 1.
    ASSERT_EQ(cap & (cap - 1), 0u) << "capacity " << cap;
    ASSERT_GE(cap, w.length);
    ++counter;
  }
  // Growing step by step must end at the same capacity as asking once for the final length. Just
  // over 600000 bytes do not fit 524288, so that is 1048576.
  EXPECT_EQ(w.capacity(), growCapacity(w.length));
  EXPECT_EQ(contents(w), expected);
}

}  // namespace
}  // namespace vantrel
