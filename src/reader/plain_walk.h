// Terms read with no host at all: the same heads (reader/heads.h) as the
// mappings, walked with no recursion, making either nothing (where a term
// ends, as Erlang's ei_skip_term finds it) or a plain tree of what each
// term held. The node's distribution decode finds a term's end with it
// before it copies the term; tests and the fuzzer read terms through the
// tree.
//
// It takes what the exact mapping takes, and fails where that mapping
// fails, at the same byte: the limits that mapping's term values add (an
// atom of at most 255 characters, an improper list of one item at least)
// are theirs, not the format's, and the tree keeps such terms.
#pragma once

#include <cstdint>

#include "core/scratch_stack.h"
#include "reader/heads.h"
#include "reader/reader.h"

namespace vantrel::plain {

enum class Kind : uint8_t {
  Integer,     // integer
  BigInteger,  // sign, bytes: the digits, least significant first
  Float,       // number
  Atom,        // bytes: its text (text)
  Binary,      // bytes
  BitString,   // bytes, bits: in its last byte
  ByteString,  // STRING_EXT: bytes, each a small integer of a list
  Pid,         // bytes: node's text; fields: id, serial, creation
  Port,        // bytes: node's text; fields: id, creation
  Reference,   // bytes: node's text; fields: creation, then the words
  ExportFun,   // children: module, function; fields: arity
  LocalFun,    // children: module, OldIndex, OldUniq, Pid, then the free terms;
               // fields: arity, index; bytes: its 16 bytes of Uniq
  Tuple,       // children: the items
  List,        // children: the elements, then the tail ([] for a proper list)
  Nil,         // []
  Map,         // children: key, value, key, value...
};

struct Term {
  Kind kind;
  uint8_t tag;       // the tag it was read from
  uint8_t sign;      // BigInteger: nonzero when negative
  uint8_t bits;      // BitString
  TextKind text;     // Atom
  uint8_t fieldCount;
  uint32_t children;  // the terms right after it in the tree that are its own
  uint64_t offset;    // of its tag in the bytes it was read from
  const uint8_t* bytes;  // into the input or an inflated block
  uint64_t length;
  int64_t integer;
  double number;
  uint64_t fields[2 + heads::kMaxReferenceWords];
};

// A term's tree: its terms in the order they were read, each followed by
// its children's. `inflated` holds the bytes of the compressed terms in it
// (a compressed term leaves no term of its own: its term stands in it).
struct Tree {
  explicit Tree(const HeapAllocator& heap) : terms(heap), inflated(heap) {}
  ScratchStack<Term> terms;
  BlockStack inflated;
};

// The term at the reader's position (its tag not yet read) read into
// `tree`, or skipped when `tree` is null. The reader is left after it, or
// at the byte a failure is reported at. The reader's atom cache and
// refuseCompressed are honoured; its allocator holds the walk's frames.
Failure walk(Reader& reader, Tree* tree);

}  // namespace vantrel::plain
