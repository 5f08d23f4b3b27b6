// The exact mapping's containers, read without recursion. Each tuple, list,
// map, local fun and compressed term that is open is a frame on the decode
// scratch, heap memory the heap guard counts, in place of a chain of
// machine-stack frames: a loop reads the next term, opens a frame for a
// container, and hands every finished value to the frame below. Terms are
// read, and their values made, in the order a recursive reading makes
// them, so the makers see the same calls and a bad input fails at the same
// byte with the same message, however deep it nests.
//
// Handles: a deep term would keep every value it made alive as a handle
// until the call ends (the host scans them all at every collection). Every
// kScopeInterval-th frame opens a handle scope, which its own value
// escapes as it closes, so a term holds about kScopeInterval levels of
// handles besides the values still waiting for their containers. Terms
// nested less deeply open none.
#include "core/tags.h"
#include "reader/array_builder.h"
#include "reader/calls.h"
#include "reader/exact.h"
#include "reader/heads.h"
#include "reader/scratch.h"

namespace vantrel {
namespace {

// The steps below are inlined into the loop (always_inline): made as calls,
// their results went through memory, and a container cost about a fifth
// more than the recursive reading did.

constexpr size_t kScopeInterval = 1024;

enum Phase : uint8_t {
  kItems,         // Tuple, Fun: reading items
  kRun,           // List, LongTuple: reading its elements
  kMoreRun,       // List: reading the elements of a LIST_EXT tail
  kImproperTail,  // List: reading its tail term
  kPairs,         // Map: between pairs
  kKey,           // Map: reading a pair's key
  kValue,         // Map: reading a pair's value
  kInner,         // Compressed: reading its term
};

enum Flag : uint8_t {
  kDepthScope = 1,      // the frame opened a handle scope when pushed
  kChunkScope = 2,      // the open chunk of its run has a handle scope
  kShortRun = 4,        // its run makes one array of all its values at its end
  kAtomKeys = 8,        // Map: every key so far is an atom
  kValueKey = 16,       // Map: the pending key is a value, not an atom's text
  kCompressedKey = 32,  // Map: the key being read is a compressed term
  kKeyTerm = 64,        // Compressed: its term is a map key
  kInflated = 128,      // Compressed: holds its inflated bytes and resume point
};

// What a step ends with: a finished value, or nullptr when the top frame
// wants its next term (wantsKey tells how to read it). A value made is
// never nullptr.
using Step = napi_value;
constexpr Step kWantsTerm = nullptr;

// One walk's frames, above those of any walk it is called from (a local
// fun's fields are read by a walk of their own), and all they hold: their
// scopes are closed, inflated bytes freed and scratch items dropped
// however the walk ends.
class Walk {
 public:
  explicit Walk(Reader& from)
      : reader(from), scratch(*from.scratch), frameBase_(scratch.frames.size()),
        valueBase_(scratch.values.size()), pairBase_(scratch.pairs.size()) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    while (scratch.frames.size() > frameBase_) drop();
    scratch.values.popTo(valueBase_);
    scratch.pairs.popTo(pairBase_);
  }

  bool done() const { return scratch.frames.size() == frameBase_; }
  ExactFrame& top() const { return *scratch.frames.at(scratch.frames.size() - 1); }

  // Opens a scope for the top frame, marked by `flag`.
  Failure openScopeFor(ExactFrame& frame, uint8_t flag) {
    ScratchStack<napi_escapable_handle_scope>& scopes = scratch.scopes;
    CHECK(scopes.push(nullptr));
    const Result<napi_escapable_handle_scope> scope = openScope(reader);
    if (failed(scope.failure)) {
      scopes.popTo(scopes.size() - 1);
      return scope.failure;
    }
    *scopes.at(scopes.size() - 1) = scope.value;
    frame.flags |= flag;
    return Failure::None;
  }
  void closeScopeOf(ExactFrame& frame, uint8_t flag) {
    ScratchStack<napi_escapable_handle_scope>& scopes = scratch.scopes;
    closeScope(reader, *scopes.at(scopes.size() - 1));
    scopes.popTo(scopes.size() - 1);
    frame.flags &= static_cast<uint8_t>(~flag);
  }
  // Keeps `value` alive past the innermost scope (once per scope).
  Result<napi_value> escape(napi_value value) const {
    napi_value out;
    const napi_escapable_handle_scope scope = *scratch.scopes.at(scratch.scopes.size() - 1);
    return js::yield(napi_escape_handle(reader.instance->env, scope, value, &out), out);
  }

  // Pops the top frame, closing what it has open.
  void drop() {
    ExactFrame& frame = top();
    if ((frame.flags & kChunkScope) != 0) closeScopeOf(frame, kChunkScope);
    if ((frame.flags & kDepthScope) != 0) closeScopeOf(frame, kDepthScope);
    if ((frame.flags & kInflated) != 0) abandonInflatedBytes();
    while (frame.inflated != 0) {
      abandonInflatedBytes();
      --frame.inflated;
    }
    scratch.frames.popTo(scratch.frames.size() - 1);
  }

  // Reading goes back to where the innermost inflated bytes came from, which
  // are released; ItemsLeftover when their term did not take them all.
  Failure leaveInflatedBytes() {
    const Failure left = leaveInflated(reader, *scratch.resumes.at(scratch.resumes.size() - 1));
    scratch.resumes.popTo(scratch.resumes.size() - 1);
    scratch.inflated.popTo(scratch.inflated.size() - 1);
    return left;
  }
  // The same when the walk fails inside them.
  void abandonInflatedBytes() {
    abandonInflated(reader, *scratch.resumes.at(scratch.resumes.size() - 1));
    scratch.resumes.popTo(scratch.resumes.size() - 1);
    scratch.inflated.popTo(scratch.inflated.size() - 1);
  }

  Reader& reader;
  DecodeScratch& scratch;

 private:
  size_t frameBase_;
  size_t valueBase_;
  size_t pairBase_;
};

// A frame more. Before the frames' block doubles, the heap guard is asked
// with the new block counted, so that they never take more than it allows.
[[gnu::always_inline]] inline Result<ExactFrame*> pushFrame(Walk& walk, FrameKind kind,
                                                             uint32_t count) {
  ScratchStack<ExactFrame>& frames = walk.scratch.frames;
  if (frames.size() == frames.capacity() && frames.size() >= kScopeInterval) {
    const uint64_t more = 2 * uint64_t{frames.bytes()};
    walk.reader.heapWeight += more;
    CHECK(checkHeap(walk.reader, more));
  }
  ExactFrame& pushed = *TRY(frames.extend(1));
  pushed.kind = kind;
  pushed.phase = 0;
  pushed.flags = 0;
  pushed.count = count;
  pushed.done = 0;
  pushed.inflated = 0;
  if (frames.size() % kScopeInterval == 0) CHECK(walk.openScopeFor(pushed, kDepthScope));
  return &pushed;
}

// The frame's value is made: the frame is popped, and the value handed on.
[[gnu::always_inline]] inline Result<Step> complete(Walk& walk, napi_value value) {
  ExactFrame& frame = walk.top();
  if ((frame.flags & kDepthScope) != 0) {
    value = TRY(walk.escape(value));
    walk.closeScopeOf(frame, kDepthScope);
  }
  walk.drop();
  return value;
}

// The walk pushes every item it reads: ScratchStack::push, as a call, cost
// a tenth of a container.
[[gnu::always_inline]] inline Failure pushValue(ScratchStack<napi_value>& values, napi_value value) {
  return values.pushInlined(value);
}

bool opensContainer(uint8_t tagByte) {
  switch (tagByte) {
    case tag::SMALL_TUPLE_EXT:
    case tag::LARGE_TUPLE_EXT:
    case tag::LIST_EXT:
    case tag::MAP_EXT:
    case tag::NEW_FUN_EXT:
    case tag::COMPRESSED: return true;
    default: return false;
  }
}

// Below the thread's stack floor (called from deep JavaScript recursion)
// a decode refuses to go on, as canNest refuses; the exact mapping counts
// no depth.
bool aboveStackFloor(const Reader& reader) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= reader.stackFloor;
}

// What every term costs before its tag is read: room on the stack, and its
// weight in the heap guard.
[[gnu::always_inline]] inline Failure enterTerm(Reader& reader) {
  if (!aboveStackFloor(reader)) return Failure::NestingLimit;
  reader.heapWeight += kTermWeight;
  if (reader.heapWeight >= reader.nextHeapCheck) CHECK(checkHeap(reader));
  return Failure::None;
}

// The next term, made at once when it opens no container, as startTerm
// makes it: frames take such terms without going back to the loop.
// nullptr, nothing read, when it opens one.
[[gnu::always_inline]] inline Result<napi_value> leaf(Reader& reader) {
  if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
  const uint8_t tagByte = reader.bytes[reader.position];
  if (opensContainer(tagByte)) return static_cast<napi_value>(nullptr);
  CHECK(enterTerm(reader));
  ++reader.position;
  return exactLeafHandlerFor(tagByte)(reader);
}

// The same for a map key: a binary key of valid UTF-8 is its string, so a
// Map can be looked up by it (encode writes strings as such binaries). A
// key inside a compressed term (which only this reader takes) is read as a
// key too, so that encoding the value, which writes it plainly, gives the
// same key back.
Result<napi_value> keyLeaf(Reader& reader) {
  if (reader.remaining() >= 1) {
    const uint8_t next = reader.bytes[reader.position];
    if (next == tag::COMPRESSED && aboveStackFloor(reader)) return static_cast<napi_value>(nullptr);
    if (next == tag::BINARY_EXT) {
      ++reader.position;
      return binaryKey(reader);
    }
  }
  return leaf(reader);
}

// ---- Runs of elements (lists and long tuples) -------------------------------

// The first run of a list or long tuple, as decodeElements reads it:
// numbers in a row are read in one go; up to kChunk elements make one
// array at the end, more make it a chunk at a time, each chunk's values in
// a handle scope of its own.
Failure startRun(Walk& walk, ExactFrame& frame) {
  Reader& reader = walk.reader;
  frame.phase = kRun;
  frame.run = RunState{nullptr, 0, 0};
  uint32_t taken = 0;
  const bool shortRun = frame.count <= kChunk;
  if (shortRun) frame.flags |= kShortRun;
  frame.run.array = TRY(readNumberRun(reader, frame.count, taken, !shortRun));
  frame.done = taken;
  return Failure::None;
}

// A LIST_EXT tail's elements, appended to the list a chunk at a time.
void startMoreRun(ExactFrame& frame, uint32_t count) {
  frame.phase = kMoreRun;
  frame.count = count;
  frame.done = 0;
  frame.flags &= static_cast<uint8_t>(~kShortRun);
}

uint32_t chunkLength(const ExactFrame& frame) {
  const uint32_t left = frame.count - frame.run.chunkStart;
  return left < kChunk ? left : static_cast<uint32_t>(kChunk);
}

// Moves a run on: true once all its elements are read and its array made;
// false when the next element opens a container.
[[gnu::always_inline]] inline Result<bool> stepRun(Walk& walk, ExactFrame& frame) {
  Reader& reader = walk.reader;
  ScratchStack<napi_value>& values = walk.scratch.values;
  if ((frame.flags & kShortRun) != 0) {
    while (frame.done < frame.count) {
      napi_value element = TRY(leaf(reader));
      if (element == nullptr) return false;
      CHECK(pushValue(values, element));
      ++frame.done;
    }
    if (frame.run.array == nullptr) {
      const size_t base = values.size() - frame.count;
      frame.run.array = TRY(arrayOfValues(reader, values.at(base), frame.count));
      values.popTo(base);
    }
    return true;
  }
  for (;;) {
    if ((frame.flags & kChunkScope) != 0) {
      const uint32_t n = chunkLength(frame);
      while (frame.done < frame.run.chunkStart + n) {
        napi_value element = TRY(leaf(reader));
        if (element == nullptr) return false;
        CHECK(pushValue(values, element));
        ++frame.done;
      }
      const size_t base = values.size() - n;
      if (frame.run.array == nullptr) {
        napi_value first = TRY(arrayOfValues(reader, values.at(base), n));
        frame.run.array = TRY(walk.escape(first));
      } else {
        const uint64_t offset = uint64_t{frame.run.length} + frame.run.chunkStart;
        CHECK(appendValues(reader, frame.run.array, offset, values.at(base), n));
      }
      values.popTo(base);
      walk.closeScopeOf(frame, kChunkScope);
    }
    if (frame.done == frame.count) return true;
    CHECK(walk.openScopeFor(frame, kChunkScope));
    frame.run.chunkStart = frame.done;
  }
}

// ---- The containers --------------------------------------------------------

// A tuple of up to a chunk of items is made by one call of tuple(...items);
// a longer one is read as a list, then made a tuple.
// Items: made at once when they open no container.
[[gnu::always_inline]] inline Result<bool> readItems(Walk& walk, ExactFrame& frame) {
  while (frame.done < frame.count) {
    napi_value item = TRY(leaf(walk.reader));
    if (item == nullptr) return false;
    CHECK(pushValue(walk.scratch.values, item));
    ++frame.done;
  }
  return true;
}

[[gnu::always_inline]] inline Result<Step> advanceTuple(Walk& walk, ExactFrame& frame) {
  ScratchStack<napi_value>& values = walk.scratch.values;
  if (!TRY(readItems(walk, frame))) return kWantsTerm;
  const size_t base = values.size() - frame.count;
  napi_value tuple = TRY(makeTerm(walk.reader, TermMaker::Tuple, frame.count, values.at(base)));
  values.popTo(base);
  return complete(walk, tuple);
}

Result<Step> advanceLongTuple(Walk& walk, ExactFrame& frame) {
  if (!TRY(stepRun(walk, frame))) return kWantsTerm;
  napi_value array = frame.run.array;
  return complete(walk, TRY(makeTerm(walk.reader, TermMaker::TupleOfArray, 1, &array)));
}

// Holds a compressed term's inflated bytes until its term is read, as the
// frame that entered them says.
Failure holdInflated(Walk& walk, const ResumePoint& resume, HeapBlock& block) {
  ScratchStack<ResumePoint>& resumes = walk.scratch.resumes;
  Failure held = resumes.push(resume);
  if (!failed(held)) {
    held = walk.scratch.inflated.push(block);
    if (failed(held)) resumes.popTo(resumes.size() - 1);
  }
  if (failed(held)) abandonInflated(walk.reader, resume);
  return held;
}

// A list's tail that is a compressed term (its tag next): the list goes on
// into its inflated bytes. When its stream ends the inflated bytes the list
// is in already, those are done with: they are released, and reading goes
// back from the new ones to where they would have, so that a chain of such
// tails holds one block at a time.
Failure enterCompressedTail(Walk& walk, ExactFrame& frame) {
  Reader& reader = walk.reader;
  CHECK(enterTerm(reader));
  ++reader.position;
  if (reader.refuseCompressed) return refusedField(reader, 1, Failure::CompressedRefused);
  ResumePoint resume{};
  HeapBlock block = TRY(enterInflated(reader, false, resume));
  ScratchStack<ResumePoint>& resumes = walk.scratch.resumes;
  if (frame.inflated != 0 && resume.position == resume.length) {
    const ResumePoint outer = *resumes.at(resumes.size() - 1);
    resume = ResumePoint{outer.bytes, outer.length, outer.position, resume.size, outer.tag};
    resumes.popTo(resumes.size() - 1);
    walk.scratch.inflated.popTo(walk.scratch.inflated.size() - 1);
    --frame.inflated;
  }
  CHECK(holdInflated(walk, resume, block));
  ++frame.inflated;
  return Failure::None;
}

// The list's last term is read: reading leaves the compressed tails it went
// into, innermost first, each of which must have held exactly its term.
Failure leaveCompressedTails(Walk& walk, ExactFrame& frame) {
  for (; frame.inflated != 0; --frame.inflated) {
    const Failure left = walk.leaveInflatedBytes();
    if (failed(left)) {
      --frame.inflated;
      return left;
    }
  }
  return Failure::None;
}

Result<Step> endImproper(Walk& walk, ExactFrame& frame, napi_value tail) {
  CHECK(leaveCompressedTails(walk, frame));
  napi_value argv[2] = {tail, frame.run.array};
  return complete(walk, TRY(makeTerm(walk.reader, TermMaker::ImproperOfArray, 2, argv)));
}

// After its elements, a list's tail: NIL_EXT ends a proper list; any other
// term an improper one, which the maker makes proper again when the tail is
// itself a list. A LIST_EXT tail (binary_to_term reads them; no encoder
// writes them) goes on with this list: its elements are appended here, so
// a chain of such tails costs its length once, not once per link as
// flattening each would. So does a compressed tail, whose inflated bytes
// the list goes on into.
[[gnu::always_inline]] inline Result<Step> advanceList(Walk& walk, ExactFrame& frame) {
  Reader& reader = walk.reader;
  if (!TRY(stepRun(walk, frame))) return kWantsTerm;
  frame.run.length = frame.phase == kRun ? frame.count : frame.run.length + frame.count;
  for (;;) {
    if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
    const uint8_t next = reader.bytes[reader.position];
    if (next == tag::COMPRESSED) {
      CHECK(enterCompressedTail(walk, frame));
      continue;
    }
    if (next != tag::LIST_EXT) break;
    ++reader.position;
    const uint32_t more = TRY(heads::moreListLength(reader, frame.run.length));
    startMoreRun(frame, more);
    if (!TRY(stepRun(walk, frame))) return kWantsTerm;
    frame.run.length += more;
  }
  if (reader.bytes[reader.position] == tag::NIL_EXT) {
    ++reader.position;
    CHECK(leaveCompressedTails(walk, frame));
    return complete(walk, frame.run.array);
  }
  frame.phase = kImproperTail;
  napi_value tail = TRY(leaf(reader));
  if (tail == nullptr) return kWantsTerm;
  return endImproper(walk, frame, tail);
}

// ATOM_CACHE_REF too: refused as a key of a plain decode, as anywhere else.
bool isAtomTag(uint8_t tagByte) {
  return tagByte == tag::ATOM_EXT || tagByte == tag::SMALL_ATOM_EXT ||
         tagByte == tag::ATOM_UTF8_EXT || tagByte == tag::SMALL_ATOM_UTF8_EXT ||
         tagByte == tag::ATOM_CACHE_REF;
}

// A key read as a term: the map stays an object only while every such key
// (one inside a compressed term) is an atom all the same.
Failure takeKey(Reader& reader, ExactFrame& frame, napi_value key) {
  frame.pair = PairState{nullptr, key};
  frame.flags |= kValueKey;
  if ((frame.flags & kCompressedKey) == 0 || !TRY(isAtomValue(reader, key))) {
    frame.flags &= static_cast<uint8_t>(~kAtomKeys);
  }
  frame.phase = kValue;
  return Failure::None;
}

Failure takeValue(Walk& walk, ExactFrame& frame, napi_value value) {
  CHECK(walk.scratch.pairs.push(
      MapPair{frame.pair.entry, frame.pair.name, value, (frame.flags & kValueKey) != 0}));
  ++frame.done;
  frame.phase = kPairs;
  return Failure::None;
}

// A map's pairs, then the map: an object when every key is an atom, a Map
// otherwise. An atom key is read as text; any other as a key term.
[[gnu::always_inline]] inline Result<Step> advanceMap(Walk& walk, ExactFrame& frame) {
  Reader& reader = walk.reader;
  ScratchStack<MapPair>& pairs = walk.scratch.pairs;
  for (;;) {
    if (frame.phase == kKey) {
      napi_value key = TRY(keyLeaf(reader));
      if (key == nullptr) return kWantsTerm;
      CHECK(takeKey(reader, frame, key));
    }
    if (frame.phase == kValue) {
      napi_value value = TRY(leaf(reader));
      if (value == nullptr) return kWantsTerm;
      CHECK(takeValue(walk, frame, value));
    }
    if (frame.done == frame.count) break;
    if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
    const uint8_t tagByte = reader.bytes[reader.position];
    frame.flags &= static_cast<uint8_t>(~(kValueKey | kCompressedKey));
    if (isAtomTag(tagByte)) {
      ++reader.position;
      const MapPair pair = TRY(atomKey(reader, tagByte));
      frame.pair = PairState{pair.entry, pair.name};
      frame.phase = kValue;
    } else {
      if (tagByte == tag::COMPRESSED) frame.flags |= kCompressedKey;
      frame.phase = kKey;
    }
  }
  const size_t base = pairs.size() - frame.count;
  napi_value map =
      TRY(mapFromPairs(reader, pairs.at(base), frame.count, (frame.flags & kAtomKeys) != 0));
  pairs.popTo(base);
  return complete(walk, map);
}

// A local fun, once its free terms are read: its Size field must have told
// the length of what it holds.
Result<Step> advanceFun(Walk& walk, ExactFrame& frame) {
  Reader& reader = walk.reader;
  ScratchStack<napi_value>& values = walk.scratch.values;
  if (!TRY(readItems(walk, frame))) return kWantsTerm;
  CHECK(heads::funEnd(reader, frame.fun.start, frame.fun.size));
  const size_t count = kFunFields + size_t{frame.count};
  const size_t base = values.size() - count;
  napi_value fun = TRY(makeTerm(reader, TermMaker::LocalFun, count, values.at(base)));
  values.popTo(base);
  return complete(walk, fun);
}

Result<Step> endCompressed(Walk& walk, napi_value value) {
  ExactFrame& frame = walk.top();
  frame.flags &= static_cast<uint8_t>(~kInflated);
  CHECK(walk.leaveInflatedBytes());
  return complete(walk, value);
}

Result<Step> advanceCompressed(Walk& walk, ExactFrame& frame) {
  const bool key = (frame.flags & kKeyTerm) != 0;
  napi_value value = TRY(key ? keyLeaf(walk.reader) : leaf(walk.reader));
  if (value == nullptr) return kWantsTerm;
  return endCompressed(walk, value);
}

[[gnu::always_inline]] inline Result<Step> advance(Walk& walk) {
  ExactFrame& frame = walk.top();
  switch (frame.kind) {
    case FrameKind::Tuple: return advanceTuple(walk, frame);
    case FrameKind::LongTuple: return advanceLongTuple(walk, frame);
    case FrameKind::List: return advanceList(walk, frame);
    case FrameKind::Map: return advanceMap(walk, frame);
    case FrameKind::Fun: return advanceFun(walk, frame);
    case FrameKind::Compressed: return advanceCompressed(walk, frame);
  }
  return Failure::UnknownTag;  // no frame is of another kind
}

// The top frame takes the value of a container it was waiting for.
[[gnu::always_inline]] inline Result<Step> deliver(Walk& walk, napi_value value) {
  ExactFrame& frame = walk.top();
  switch (frame.kind) {
    case FrameKind::Compressed: return endCompressed(walk, value);
    case FrameKind::Map:
      if (frame.phase == kKey) {
        CHECK(takeKey(walk.reader, frame, value));
      } else {
        CHECK(takeValue(walk, frame, value));
      }
      break;
    case FrameKind::List:
      if (frame.phase == kImproperTail) return endImproper(walk, frame, value);
      [[fallthrough]];
    case FrameKind::Tuple:
    case FrameKind::LongTuple:
    case FrameKind::Fun:
      CHECK(pushValue(walk.scratch.values, value));
      ++frame.done;
      break;
  }
  return advance(walk);
}

[[gnu::always_inline]] inline Result<Step> openTuple(Walk& walk, uint32_t count) {
  if (count > kChunk) {
    ExactFrame& frame = *TRY(pushFrame(walk, FrameKind::LongTuple, count));
    CHECK(startRun(walk, frame));
  } else {
    TRY(pushFrame(walk, FrameKind::Tuple, count))->phase = kItems;
  }
  return advance(walk);
}

Result<Step> openList(Walk& walk, uint32_t count) {
  ExactFrame& frame = *TRY(pushFrame(walk, FrameKind::List, count));
  CHECK(startRun(walk, frame));
  return advance(walk);
}

Result<Step> openMap(Walk& walk, uint32_t arity) {
  ExactFrame& frame = *TRY(pushFrame(walk, FrameKind::Map, arity));
  frame.flags |= kAtomKeys;
  frame.phase = kPairs;
  return advance(walk);
}

Result<Step> openFun(Walk& walk) {
  static_cast<void>(TRY(pushFrame(walk, FrameKind::Fun, 0)));
  const heads::Fun header = TRY(readFunHeader(walk.reader));
  ExactFrame& frame = walk.top();
  frame.phase = kItems;
  frame.count = header.freeCount;
  frame.fun = FunState{header.start, header.size};
  return advance(walk);
}

// A compressed term: reading moves into its inflated bytes until its term
// is read. One that is the whole input ends it.
Result<Step> openCompressed(Walk& walk, bool key) {
  Reader& reader = walk.reader;
  if (reader.refuseCompressed) return refusedField(reader, 1, Failure::CompressedRefused);
  const bool wholeInput = !key && walk.scratch.frames.size() == 0;
  ExactFrame& frame = *TRY(pushFrame(walk, FrameKind::Compressed, 0));
  frame.phase = kInner;
  if (key) frame.flags |= kKeyTerm;
  ResumePoint resume{};
  HeapBlock block = TRY(enterInflated(reader, wholeInput, resume));
  CHECK(holdInflated(walk, resume, block));
  frame.flags |= kInflated;
  return advance(walk);
}

// The next term: a leaf is made at once, a container opened (as keyLeaf
// tells them apart for a map key).
bool wantsKey(const ExactFrame& frame) {
  if (frame.kind == FrameKind::Map) return frame.phase == kKey;
  return frame.kind == FrameKind::Compressed && (frame.flags & kKeyTerm) != 0;
}

[[gnu::always_inline]] inline Result<Step> startTerm(Walk& walk, bool key) {
  Reader& reader = walk.reader;
  if (key && reader.remaining() >= 1) {
    const uint8_t next = reader.bytes[reader.position];
    if (next == tag::COMPRESSED && aboveStackFloor(reader)) {
      ++reader.position;
      return openCompressed(walk, true);
    }
    if (next == tag::BINARY_EXT) {
      ++reader.position;
      return TRY(binaryKey(reader));
    }
  }
  if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
  CHECK(enterTerm(reader));
  const uint8_t tagByte = reader.bytes[reader.position++];
  switch (tagByte) {
    case tag::SMALL_TUPLE_EXT: return openTuple(walk, TRY(heads::smallTupleArity(reader)));
    case tag::LARGE_TUPLE_EXT: return openTuple(walk, TRY(heads::largeTupleArity(reader)));
    case tag::LIST_EXT: return openList(walk, TRY(heads::listLength(reader)));
    case tag::MAP_EXT: return openMap(walk, TRY(heads::mapArity(reader)));
    case tag::NEW_FUN_EXT: return openFun(walk);
    case tag::COMPRESSED: return openCompressed(walk, false);
    default: return TRY(exactLeafHandlerFor(tagByte)(reader));
  }
}

}  // namespace

Value decodeExactTerm(Reader& reader) {
  Walk walk(reader);
  Step step = TRY(startTerm(walk, false));
  for (;;) {
    while (step != kWantsTerm) {
      if (walk.done()) return step;
      step = TRY(deliver(walk, step));
    }
    step = TRY(startTerm(walk, wantsKey(walk.top())));
  }
}

}  // namespace vantrel
