// The plain walk, with no host: what its tree holds, where it fails, and
// that skipping ends where reading does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/zlib.h"
#include "reader/plain_walk.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, the order the term format uses for its lengths and fields: u32(5)
// is 0, 0, 0, 5.
Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SMALL_ATOM_UTF8_EXT, whose length is a single byte, so the text must stay within 255 bytes; a
// longer one would get a length that doesn't match its bytes.
Bytes atom(const std::string& text) {
  Bytes out{119, static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A compressed term as it stands inside another: tag 80, the size once inflated, then the zlib
// stream. There is no leading 131, so the result can be an element of a list or tuple.
Bytes compressed(const Bytes& term) {
  // Goes in as the room available and comes back from compress as the bytes written, which is why
  // the output is cut to it afterwards.
  unsigned long size = compressBound(term.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, term.data(), term.size()), 0);
  out.resize(size);
  return cat({{80}, u32(static_cast<uint32_t>(term.size())), out});
}

// The reader points into `bytes` without owning them, so they must outlive it. The inflate budget
// grows with the length of the whole input, not with that of one compressed term.
Reader readerOver(const Bytes& bytes) {
  Reader reader;
  reader.bytes = bytes.data();
  reader.length = bytes.size();
  reader.allocator = &processHeap();
  reader.inflateBudget = bytes.size() * kMaxInflateRatio;
  reader.exact = true;
  return reader;
}

// The tree as Erlang-like text.
class Printer {
 public:
  // Keeps a reference, so the tree must outlive the printer.
  explicit Printer(const plain::Tree& tree) : tree_(tree) {}
  std::string text() {
    std::string out;
    next_ = 0;
    print(out);
    return out;
  }

 private:
  // Terms lie in the tree parent first, each followed by its children's whole subtrees, so one
  // forward cursor is enough to rebuild the nesting. at() throws if a parent claims more children
  // than the tree holds.
  const plain::Term& take() { return *tree_.terms.at(next_++); }

  // `count` is of direct children: each print consumes a whole subtree and leaves the cursor at
  // the next sibling.
  void children(std::string& out, uint32_t count, const char* between = ",") {
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out += between;
      print(out);
    }
  }

  static std::string bytesOf(const plain::Term& t) {
    std::string out;
    for (uint64_t i = 0; i < t.length; ++i) out += (i ? "," : "") + std::to_string(t.bytes[i]);
    return out;
  }

  static std::string fieldsOf(const plain::Term& t) {
    std::string out(reinterpret_cast<const char*>(t.bytes), t.length);
    for (uint8_t i = 0; i < t.fieldCount; ++i) out += "." + std::to_string(t.fields[i]);
    return out;
  }

  void print(std::string& out) {
    const plain::Term& t = take();
    char number[32];
    switch (t.kind) {
      case plain::Kind::Integer: out += std::to_string(t.integer); break;
      case plain::Kind::Float:
        std::snprintf(number, sizeof number, "%g", t.number);
        out += number;
        break;
      case plain::Kind::BigInteger: {
        out += t.sign != 0 ? "-16#" : "16#";
        // The magnitude is stored least significant byte first, so it is printed from the end:
        // bytes 1, 2, ... 9 come out as 090807060504030201. Counting down to 1 and reading at i -
        // 1 keeps the unsigned index from wrapping.
        for (uint64_t i = t.length; i > 0; --i) {
          std::snprintf(number, sizeof number, "%02X", t.bytes[i - 1]);
          out += number;
        }
        break;
      }
      case plain::Kind::Atom: out += std::string(reinterpret_cast<const char*>(t.bytes), t.length); break;
      case plain::Kind::Binary: out += "<<" + bytesOf(t) + ">>"; break;
      case plain::Kind::BitString: out += "<<" + bytesOf(t) + ":" + std::to_string(t.bits) + ">>"; break;
      case plain::Kind::ByteString: out += "\"" + bytesOf(t) + "\""; break;
      case plain::Kind::Pid: out += "<" + fieldsOf(t) + ">"; break;
      case plain::Kind::Port: out += "#Port<" + fieldsOf(t) + ">"; break;
      case plain::Kind::Reference: out += "#Ref<" + fieldsOf(t) + ">"; break;
      case plain::Kind::ExportFun:
        out += "fun ";
        // Module and function are terms of their own, following the fun in the tree; just the
        // arity is a field.
        children(out, 2, ":");
        out += "/" + std::to_string(t.fields[0]);
        break;
      case plain::Kind::LocalFun:
        out += "#Fun<" + std::to_string(t.fields[0]) + "." + std::to_string(t.fields[1]) + ":";
        children(out, t.children);
        out += ">";
        break;
      case plain::Kind::Tuple:
        out += "{";
        children(out, t.children);
        out += "}";
        break;
      case plain::Kind::Nil: out += "[]"; break;
      case plain::Kind::List:
        out += "[";
        // The tail is counted among the children and comes last, so a list of two elements has
        // three children. Even an empty head with a tail has one, which keeps this subtraction
        // from wrapping.
        children(out, t.children - 1);
        out += "|";
        print(out);
        out += "]";
        break;
      case plain::Kind::Map:
        out += "#{";
        // Keys and values are counted separately and alternate, hence the step of two: a map of
        // two pairs has four children.
        for (uint32_t i = 0; i < t.children; i += 2) {
          if (i > 0) out += ",";
          print(out);
          out += "=>";
          print(out);
        }
        out += "}";
        break;
    }
  }

  const plain::Tree& tree_;
  size_t next_ = 0;
};

// The outcome of one input walked twice: the first three members come from the walk that builds a
// tree, the last two from the one that skips.
struct Read {
  Failure failure;
  uint64_t position;
  std::string text;
  uint64_t skippedTo;
  Failure skipFailure;
};

// Walks the same bytes once into a tree and once with none, each time with a fresh reader, so that
// callers can compare where both end. Pass `print` as false for deep terms: Printer recurses once
// per level.
Read readBoth(const Bytes& bytes, const AtomCacheRefs* cache = nullptr, bool print = true) {
  plain::Tree tree(processHeap());
  Reader reader = readerOver(bytes);
  reader.atomCache = cache;
  // Braced initializers are evaluated left to right, so the position is read after the walk has
  // moved it. Parentheses would not promise that order.
  Read out{plain::walk(reader, &tree), reader.position, "", 0, Failure::None};
  if (!failed(out.failure) && print) out.text = Printer(tree).text();
  Reader skipper = readerOver(bytes);
  skipper.atomCache = cache;
  out.skipFailure = plain::walk(skipper, nullptr);
  out.skippedTo = skipper.position;
  return out;
}

TEST(PlainWalk, ReadsEveryKindOfTerm) {
  const Bytes pid = cat({{88}, atom("n@h"), u32(1), u32(2), u32(3)});
  // Each term next to its printed form. In the bit string the byte after the length is the count
  // of bits used in the last byte: 3, 3, 0xa0 is three bits of 160 after a full byte 3, printed as
  // <<3,160:3>>.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{97, 7}, "7"},
      {cat({{98}, u32(0xfffffffe)}), "-2"},
      {{70, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, "1.5"},
      {{110, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "-16#090807060504030201"},
      {cat({atom("ok")}), "ok"},
      {{100, 0, 2, 'h', 'i'}, "hi"},
      {cat({{109}, u32(3), {1, 2, 3}}), "<<1,2,3>>"},
      {cat({{77}, u32(2), {3, 3, 0xa0}}), "<<3,160:3>>"},
      {{107, 0, 2, 104, 105}, "\"104,105\""},
      {pid, "<n@h.1.2.3>"},
      {cat({{120}, atom("n@h"), {0, 0, 0, 0, 0, 0, 0, 9}, u32(4)}), "#Port<n@h.9.4>"},
      {cat({{90, 0, 2}, atom("n@h"), u32(5), u32(6), u32(7)}), "#Ref<n@h.5.6.7>"},
      {cat({{113}, atom("m"), atom("f"), {97, 2}}), "fun m:f/2"},
      {cat({{104, 2}, {106}, atom("a")}), "{[],a}"},
      {cat({{108}, u32(2), {97, 1}, {97, 2}, {106}}), "[1,2|[]]"},
      {cat({{108}, u32(1), {97, 1}, atom("t")}), "[1|t]"},
      {cat({{116}, u32(2), atom("k"), {97, 1}, {109}, u32(0), pid}), "#{k=>1,<<>>=><n@h.1.2.3>}"},
  };
  for (const auto& [bytes, text] : cases) {
    const Read read = readBoth(bytes);
    ASSERT_EQ(read.failure, Failure::None) << text;
    EXPECT_EQ(read.text, text);
    EXPECT_EQ(read.position, bytes.size()) << text;
    EXPECT_EQ(read.skipFailure, Failure::None) << text;
    EXPECT_EQ(read.skippedTo, bytes.size()) << text;
  }
}

// LIST_EXT tails go on with their list, as binary_to_term reads them.
TEST(PlainWalk, ListTailsThatAreListsJoinTheirList) {
  // Three nested heads, of 1, 2 and 0 elements, each the tail of the one before. The empty one
  // adds no element, but its own tail, t, ends the joined list.
  const Bytes bytes = cat({{108}, u32(1), {97, 1}, {108}, u32(2), {97, 2}, {97, 3}, {108}, u32(0), atom("t")});
  EXPECT_EQ(readBoth(bytes).text, "[1,2,3|t]");
}

TEST(PlainWalk, ReadsInsideCompressedTermsAndLocalFuns) {
  const Bytes inner = cat({{104, 2}, atom("x"), {109}, u32(2), {7, 8}});
  const Bytes list = cat({{108}, u32(2), compressed(inner), {97, 4}, {106}});
  const Read read = readBoth(list);
  ASSERT_EQ(read.failure, Failure::None);
  // Printing happens after the walk, so x and 7, 8 must still be readable from the inflated block
  // by then.
  EXPECT_EQ(read.text, "[{x,<<7,8>>},4|[]]");
  EXPECT_EQ(read.skippedTo, list.size());

  const Bytes pid = cat({{88}, atom("n@h"), u32(1), u32(2), u32(3)});
  // In order: arity, the 16 bytes of uniq, index 3, one free variable, module, old index 0, old
  // uniq 9, the pid, and the free variable's value 5. The module and what follows it are the five
  // children printed after the colon.
  const Bytes fields = cat({{1}, Bytes(16, 0xaa), u32(3), u32(1), atom("m"), {97, 0}, {97, 9}, pid, {97, 5}});
  // The fun's size counts its own four bytes but not the tag: 4 + 52 = 56 here.
  const Bytes fun = cat({{112}, u32(static_cast<uint32_t>(4 + fields.size())), fields});
  const Read funRead = readBoth(fun);
  ASSERT_EQ(funRead.failure, Failure::None);
  EXPECT_EQ(funRead.text, "#Fun<1.3:m,0,9,<n@h.1.2.3>,5>");
}

TEST(PlainWalk, AtomCacheReferencesAreTheHeadersAtoms) {
  AtomCacheRefs cache;
  const uint8_t text[] = {'a', 'b'};
  cache.text[0] = text;
  cache.length[0] = 2;
  cache.count = 1;
  EXPECT_EQ(readBoth({104, 2, 82, 0, 82, 0}, &cache).text, "{ab,ab}");
  const Read past = readBoth({104, 2, 82, 0, 82, 1}, &cache);
  EXPECT_EQ(past.failure, Failure::AtomCacheIndex);
  // The cache holds one atom, so index 1 is past it. Byte 5 is that index, not the tag 82 before
  // it.
  EXPECT_EQ(past.position, 5u);
  EXPECT_EQ(readBoth({82, 0}).failure, Failure::AtomCacheRef);
}

// Each failure at the byte the mappings report it at, skipping or not.
TEST(PlainWalk, FailsWhereTheMappingsFail) {
  // A well-formed body of 48 bytes with no free variables. The "fun size" case declares 53 where
  // 52 is right and is reported at byte 1, the size field. "fun field" fails at 33, where an atom
  // stands in place of the old index: 1 + 4 + 25 + 3 bytes come before it.
  const Bytes goodFun = cat({{1}, Bytes(16, 0), u32(0), u32(0), atom("m"), {97, 0}, {97, 0},
                              cat({{88}, atom("n"), u32(0), u32(0), u32(0)})});
  const struct {
    const char* name;
    Bytes bytes;
    Failure failure;
    // Offset from the start of the outer input. In "cut short" the tag and length take bytes 0 to
    // 4, so the missing data is reported at 5, where it should begin.
    uint64_t at;
  } cases[] = {
      {"empty", {}, Failure::BufferSizeMismatch, 0},
      {"unknown tag", {104, 1, 200}, Failure::UnknownTag, 2},
      {"cut short", cat({{109}, u32(5), {1}}), Failure::BufferSizeMismatch, 5},
      {"bad bits", cat({{77}, u32(1), {9, 0}}), Failure::InvalidBitBinary, 5},
      {"bad tail", cat({{108}, u32(0), {200}}), Failure::UnknownTag, 5},
      {"reference words", cat({{90, 0, 6}, atom("n")}), Failure::NewerReferenceLength, 1},
      {"node not an atom", cat({{88, 97, 1}}), Failure::WrongTag, 1},
      {"fun size", cat({{112}, u32(static_cast<uint32_t>(4 + goodFun.size() + 1)), goodFun, {97, 1}}),
       Failure::InvalidFun, 1},
      {"fun field", cat({{112}, u32(30), {1}, Bytes(16, 0), u32(0), u32(0), atom("m"), atom("x")}),
       Failure::WrongTag, 33},
      {"distribution header", {104, 1, 68}, Failure::DistributionHeader, 2},
      {"leftover in compressed", cat({{104, 1}, compressed({97, 1, 97})}), Failure::ItemsLeftover, 2},
      {"bad inside compressed", cat({{104, 1}, compressed({104, 1, 200})}), Failure::UnknownTag, 2},
  };
  for (const auto& c : cases) {
    const Read read = readBoth(c.bytes);
    EXPECT_EQ(read.failure, c.failure) << c.name;
    EXPECT_EQ(read.position, c.at) << c.name;
    EXPECT_EQ(read.skipFailure, c.failure) << c.name;
    EXPECT_EQ(read.skippedTo, c.at) << c.name;
  }
}

TEST(PlainWalk, RefusesCompressedTermsWhenAsked) {
  const Bytes bytes = cat({{104, 1}, compressed({97, 1})});
  Reader reader = readerOver(bytes);
  reader.refuseCompressed = true;
  EXPECT_EQ(plain::walk(reader, nullptr), Failure::CompressedRefused);
  // The tag 80 itself, right after the tuple's two-byte head.
  EXPECT_EQ(reader.position, 2u);
}

// Deep terms take heap, not stack.
TEST(PlainWalk, NestsAsDeepAsTheInputDoes) {
  // A million one-element tuples around a nil, 2,000,001 bytes: a walk that called itself for each
  // level would likely exhaust the stack. The text is not asked for, as printing does recurse.
  const size_t depth = 1'000'000;
  Bytes bytes;
  for (size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {104, 1});
  bytes.push_back(106);
  const Read read = readBoth(bytes, nullptr, false);
  ASSERT_EQ(read.failure, Failure::None);
  EXPECT_EQ(read.position, bytes.size());
  EXPECT_EQ(read.skippedTo, bytes.size());
}

}  // namespace
}  // namespace vantrel
