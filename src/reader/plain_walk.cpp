// The plain walk: one loop over a stack of open containers on the heap.
// Each step reads a term's head and, for a container, opens a frame that
// counts the terms it still holds. Reading goes as the exact mapping's walk
// goes (reader/exact_walk.cpp): a LIST_EXT tail goes on with its list, and a
// compressed term is read inside its inflated bytes, which must hold
// exactly its term.
#include "reader/plain_walk.h"

#include "core/tags.h"
#include "reader/decode.h"

namespace vantrel::plain {
namespace {

enum class FrameKind : uint8_t { Items, List, Fun, Compressed };

struct Frame {
  FrameKind kind;
  uint64_t left;    // terms it still holds (a list's tail among them)
  uint64_t term;    // its term's index in the tree
  uint64_t length;  // List: its elements so far, LIST_EXT tails included
  uint32_t freeCount;  // Fun
  uint32_t funSize;
  uint64_t funStart;
};

// The open frames: the first kInlineFrames on the machine stack, as most
// terms nest no deeper, so that skipping them takes no heap; the rest on the
// heap.
class Frames {
 public:
  static constexpr size_t kInlineFrames = 16;
  explicit Frames(const HeapAllocator& heap) : spilled_(heap) {}
  size_t size() const { return size_; }
  Frame& top() { return size_ <= kInlineFrames ? inline_[size_ - 1] : *spilled_.at(size_ - 1 - kInlineFrames); }
  Failure push(const Frame& frame) {
    if (size_ < kInlineFrames) {
      inline_[size_] = frame;
    } else {
      CHECK(spilled_.push(frame));
    }
    ++size_;
    return Failure::None;
  }
  void pop() {
    --size_;
    if (size_ >= kInlineFrames) spilled_.popTo(size_ - kInlineFrames);
  }

 private:
  Frame inline_[kInlineFrames];
  ScratchStack<Frame> spilled_;
  size_t size_ = 0;
};

constexpr uint32_t kFunFieldTerms = 3;  // OldIndex, OldUniq, Pid
constexpr uint64_t kFunModuleAt = 4 + 1 + 16 + 4 + 4;  // after Size, Arity, Uniq, Index, NumFree

class Walk {
 public:
  Walk(Reader& reader, Tree* tree)
      : reader_(reader), tree_(tree), frames_(*reader.allocator), resumes_(*reader.allocator),
        skipped_(*reader.allocator) {}

  Failure run() {
    const Failure failure = steps();
    // A failure inside a compressed term is reported at its tag.
    if (failed(failure) && resumes_.size() > 0) abandonInflated(reader_, *resumes_.at(0));
    return failure;
  }

 private:
  Failure steps() {
    CHECK(term());
    while (frames_.size() > 0) {
      Frame& top = frames_.top();
      if (top.left == 0) {
        CHECK(close(top));
        frames_.pop();
        continue;
      }
      CHECK(beforeNext(top));
      --top.left;
      CHECK(term());  // (may grow the frames: `top` is not used after it)
    }
    return Failure::None;
  }

  // What a frame checks before its next term: a local fun's fields are of
  // given kinds; a list's LIST_EXT tail goes on with the list.
  Failure beforeNext(Frame& frame) {
    if (frame.kind == FrameKind::Fun && frame.left > frame.freeCount) {
      return expectTagIn(reader_, heads::kFunFieldTags[kFunFieldTerms - (frame.left - frame.freeCount)]);
    }
    while (frame.kind == FrameKind::List && frame.left == 1 && reader_.remaining() >= 1 &&
           reader_.bytes[reader_.position] == tag::LIST_EXT) {
      ++reader_.position;
      const uint32_t more = TRY(heads::moreListLength(reader_, frame.length));
      frame.length += more;
      frame.left += more;
      if (tree_ != nullptr) tree_->terms.at(frame.term)->children += more;
    }
    return Failure::None;
  }

  Failure close(const Frame& frame) {
    if (frame.kind == FrameKind::Fun) return heads::funEnd(reader_, frame.funStart, frame.funSize);
    if (frame.kind != FrameKind::Compressed) return Failure::None;
    CHECK(leaveInflated(reader_, *resumes_.at(resumes_.size() - 1)));
    resumes_.popTo(resumes_.size() - 1);
    if (tree_ == nullptr) skipped_.popTo(skipped_.size() - 1);  // the tree keeps what it points into
    return Failure::None;
  }

  Failure open(FrameKind kind, uint64_t left) {
    return frames_.push(Frame{kind, left, lastTerm(), 0, 0, 0, 0});
  }

  uint64_t lastTerm() const { return tree_ == nullptr ? 0 : tree_->terms.size() - 1; }

  // Adds a term to the tree; `offset` is its tag's.
  Result<Term*> emit(Kind kind, uint8_t tagByte, uint64_t offset, uint32_t children = 0) {
    if (tree_ == nullptr) return static_cast<Term*>(nullptr);
    Term* term = TRY(tree_->terms.extend(1));
    *term = Term{};
    term->kind = kind;
    term->tag = tagByte;
    term->offset = offset;
    term->children = children;
    return term;
  }

  Failure emitAtom(uint8_t tagByte, uint64_t offset, const AtomText& atom) {
    Term* term = TRY(emit(Kind::Atom, tagByte, offset));
    if (term != nullptr) {
      term->bytes = atom.text;
      term->length = atom.length;
      term->text = atom.kind;
    }
    return Failure::None;
  }

  Failure emitBytes(Kind kind, uint8_t tagByte, uint64_t offset, const heads::Bytes& bytes) {
    Term* term = TRY(emit(kind, tagByte, offset));
    if (term != nullptr) {
      term->bytes = bytes.data;
      term->length = bytes.length;
    }
    return Failure::None;
  }

  Failure emitNumber(Kind kind, uint8_t tagByte, uint64_t offset, int64_t integer, double number) {
    Term* term = TRY(emit(kind, tagByte, offset));
    if (term != nullptr) {
      term->integer = integer;
      term->number = number;
    }
    return Failure::None;
  }

  // An identifier: its node's text and its fields.
  Failure emitIdentifier(Kind kind, uint8_t tagByte, uint64_t offset, const AtomText& node,
                         const uint64_t* fields, uint8_t count) {
    Term* term = TRY(emit(kind, tagByte, offset));
    if (term == nullptr) return Failure::None;
    term->bytes = node.text;
    term->length = node.length;
    term->text = node.kind;
    term->fieldCount = count;
    for (uint8_t i = 0; i < count; ++i) term->fields[i] = fields[i];
    return Failure::None;
  }

  Failure emitBig(uint8_t tagByte, uint64_t offset, const heads::Big& big) {
    Term* term = TRY(emit(Kind::BigInteger, tagByte, offset));
    if (term != nullptr) {
      term->sign = big.sign;
      term->bytes = big.digits.data;
      term->length = big.digits.length;
    }
    return Failure::None;
  }

  Failure reference(uint8_t tagByte, uint64_t offset, const heads::Reference& ref) {
    uint64_t fields[1 + heads::kMaxReferenceWords] = {ref.creation};
    for (uint16_t i = 0; i < ref.count; ++i) fields[1 + i] = ref.words[i];
    return emitIdentifier(Kind::Reference, tagByte, offset, ref.node, fields,
                          static_cast<uint8_t>(1 + ref.count));
  }

  Failure pid(uint8_t tagByte, uint64_t offset, const heads::Pid& pid) {
    const uint64_t fields[3] = {pid.id, pid.serial, pid.creation};
    return emitIdentifier(Kind::Pid, tagByte, offset, pid.node, fields, 3);
  }

  Failure port(uint8_t tagByte, uint64_t offset, const heads::Port& port) {
    const uint64_t fields[2] = {port.id, port.creation};
    return emitIdentifier(Kind::Port, tagByte, offset, port.node, fields, 2);
  }

  // The bytes of an atom term from its tag at `at`, its text read.
  uint64_t atomTermSize(uint64_t at, const AtomText& atom) const {
    const uint8_t t = reader_.bytes[at];
    if (t == tag::ATOM_CACHE_REF) return 2;
    return (t == tag::SMALL_ATOM_EXT || t == tag::SMALL_ATOM_UTF8_EXT ? 2 : 3) + atom.length;
  }

  Failure exportFun(uint8_t tagByte, uint64_t offset) {
    const uint64_t moduleAt = reader_.position;
    const heads::Export fun = TRY(heads::exportFun(reader_));
    Term* term = TRY(emit(Kind::ExportFun, tagByte, offset, 2));
    if (term == nullptr) return Failure::None;
    term->fieldCount = 1;
    term->fields[0] = fun.arity;
    const uint64_t functionAt = moduleAt + atomTermSize(moduleAt, fun.module);
    CHECK(emitAtom(reader_.bytes[moduleAt], moduleAt, fun.module));
    return emitAtom(reader_.bytes[functionAt], functionAt, fun.function);
  }

  Failure localFun(uint8_t tagByte, uint64_t offset) {
    const heads::Fun fun = TRY(heads::fun(reader_));
    Term* term = TRY(emit(Kind::LocalFun, tagByte, offset, 1 + kFunFieldTerms + fun.freeCount));
    if (term != nullptr) {
      term->bytes = fun.uniq;
      term->length = 16;
      term->fieldCount = 2;
      term->fields[0] = fun.arity;
      term->fields[1] = fun.index;
    }
    const uint64_t funTerm = lastTerm();
    const uint64_t moduleAt = fun.start + kFunModuleAt;
    CHECK(emitAtom(reader_.bytes[moduleAt], moduleAt, fun.module));
    CHECK(frames_.push(Frame{FrameKind::Fun, kFunFieldTerms + uint64_t{fun.freeCount}, funTerm, 0,
                             fun.freeCount, fun.size, fun.start}));
    return Failure::None;
  }

  Failure container(Kind kind, FrameKind frame, uint8_t tagByte, uint64_t offset, uint64_t terms) {
    static_cast<void>(TRY(emit(kind, tagByte, offset, static_cast<uint32_t>(terms))));
    return open(frame, terms);
  }

  Failure list(uint8_t tagByte, uint64_t offset) {
    const uint32_t count = TRY(heads::listLength(reader_));
    CHECK(container(Kind::List, FrameKind::List, tagByte, offset, uint64_t{count} + 1));
    frames_.top().length = count;
    return Failure::None;
  }

  // Reading goes into the term's inflated bytes (one that is the whole
  // input ignores what follows its stream, as the exact mapping does).
  Failure compressed() {
    if (reader_.refuseCompressed) return refusedField(reader_, 1, Failure::CompressedRefused);
    ResumePoint resume{};
    HeapBlock block = TRY(enterInflated(reader_, frames_.size() == 0, resume));
    BlockStack& holder = tree_ != nullptr ? tree_->inflated : skipped_;
    Failure held = resumes_.push(resume);
    if (!failed(held)) held = holder.push(block);
    if (failed(held)) {
      abandonInflated(reader_, resume);
      return held;
    }
    return open(FrameKind::Compressed, 1);
  }

  Failure term() {
    if (reader_.remaining() < 1) return Failure::BufferSizeMismatch;
    const uint64_t at = reader_.position;
    const uint8_t t = reader_.bytes[reader_.position++];
    switch (t) {
      case tag::SMALL_INTEGER_EXT:
        return emitNumber(Kind::Integer, t, at, TRY(heads::smallInteger(reader_)), 0);
      case tag::INTEGER_EXT: return emitNumber(Kind::Integer, t, at, TRY(heads::integer(reader_)), 0);
      case tag::NEW_FLOAT_EXT: return emitNumber(Kind::Float, t, at, 0, TRY(heads::newFloat(reader_)));
      case tag::FLOAT_EXT: return emitNumber(Kind::Float, t, at, 0, TRY(heads::oldFloat(reader_)));
      case tag::SMALL_BIG_EXT: return emitBig(t, at, TRY(heads::smallBig(reader_)));
      case tag::LARGE_BIG_EXT: return emitBig(t, at, TRY(heads::largeBig(reader_)));
      case tag::ATOM_EXT:
      case tag::SMALL_ATOM_EXT:
      case tag::ATOM_UTF8_EXT:
      case tag::SMALL_ATOM_UTF8_EXT:
      case tag::ATOM_CACHE_REF: return emitAtom(t, at, TRY(readAtomText(reader_, t)));
      case tag::BINARY_EXT: return emitBytes(Kind::Binary, t, at, TRY(heads::binary(reader_)));
      case tag::STRING_EXT: return emitBytes(Kind::ByteString, t, at, TRY(heads::byteString(reader_)));
      case tag::NIL_EXT: return emitBytes(Kind::Nil, t, at, heads::Bytes{nullptr, 0});
      case tag::BIT_BINARY_EXT: {
        const heads::BitBinary bits = TRY(heads::bitBinary(reader_));
        CHECK(emitBytes(Kind::BitString, t, at, bits.bytes));
        if (tree_ != nullptr) tree_->terms.at(lastTerm())->bits = bits.bits;
        return Failure::None;
      }
      case tag::PID_EXT: return pid(t, at, TRY(heads::pid<false>(reader_, heads::Widths::Any)));
      case tag::NEW_PID_EXT: return pid(t, at, TRY(heads::pid<true>(reader_, heads::Widths::Any)));
      case tag::PORT_EXT:
        return port(t, at, TRY((heads::port<false, false>(reader_, heads::Widths::Any))));
      case tag::NEW_PORT_EXT:
        return port(t, at, TRY((heads::port<true, false>(reader_, heads::Widths::Any))));
      case tag::V4_PORT_EXT:
        return port(t, at, TRY((heads::port<true, true>(reader_, heads::Widths::Any))));
      case tag::REFERENCE_EXT:
        return reference(t, at, TRY(heads::oldReference(reader_, heads::Widths::Any)));
      case tag::NEW_REFERENCE_EXT:
        return reference(t, at, TRY(heads::reference<false>(reader_, heads::Widths::Any)));
      case tag::NEWER_REFERENCE_EXT:
        return reference(t, at, TRY(heads::reference<true>(reader_, heads::Widths::Any)));
      case tag::EXPORT_EXT: return exportFun(t, at);
      case tag::NEW_FUN_EXT: return localFun(t, at);
      case tag::SMALL_TUPLE_EXT:
        return container(Kind::Tuple, FrameKind::Items, t, at, TRY(heads::smallTupleArity(reader_)));
      case tag::LARGE_TUPLE_EXT:
        return container(Kind::Tuple, FrameKind::Items, t, at, TRY(heads::largeTupleArity(reader_)));
      case tag::MAP_EXT:
        return container(Kind::Map, FrameKind::Items, t, at, 2 * uint64_t{TRY(heads::mapArity(reader_))});
      case tag::LIST_EXT: return list(t, at);
      case tag::COMPRESSED: return compressed();
      case tag::DIST_HEADER:
      case tag::DIST_FRAG_HEADER: return refusedField(reader_, 1, Failure::DistributionHeader);
      default: return refusedField(reader_, 1, Failure::UnknownTag);
    }
  }

  Reader& reader_;
  Tree* tree_;
  Frames frames_;
  ScratchStack<ResumePoint> resumes_;
  BlockStack skipped_;  // the inflated bytes open while skipping
};

}  // namespace

Failure walk(Reader& reader, Tree* tree) { return Walk(reader, tree).run(); }

}  // namespace vantrel::plain
