// decodeTerm and the tag handlers, one family per file.
#pragma once

#include "core/heap.h"
#include "host/js.h"
#include "reader/heads.h"
#include "reader/reader.h"

namespace vantrel {

using TagHandler = Value (*)(Reader&);

// Decodes one complete term at the reader's position.
Value decodeTerm(Reader& reader);

// Whether a term may open one level deeper: below the depth limit and above
// the thread's stack floor.
bool canNest(const Reader& reader);

// numbers.cpp
Value decodeSmallInteger(Reader& reader);
Value decodeInteger(Reader& reader);
Value decodeNewFloat(Reader& reader);
Value decodeOldFloat(Reader& reader);

// atoms.cpp
// An atom's value: true, false and null for the reserved words, else its name.
Value makeAtom(Reader& reader, const AtomText& atom);
Value decodeAtomExt(Reader& reader);
Value decodeSmallAtomExt(Reader& reader);
Value decodeAtomUtf8Ext(Reader& reader);
Value decodeSmallAtomUtf8Ext(Reader& reader);
Value decodeBinary(Reader& reader);

// containers.cpp
Value decodeSmallTuple(Reader& reader);
Value decodeLargeTuple(Reader& reader);
Value decodeNil(Reader& reader);
Value decodeString(Reader& reader);
Value decodeList(Reader& reader);
Value decodeMap(Reader& reader);
// A tuple's or list's `count` elements (a count from heads::) as an array.
Value decodeElements(Reader& reader, uint32_t count);

// identifiers.cpp
Value decodePid(Reader& reader);
Value decodeNewPid(Reader& reader);
Value decodePort(Reader& reader);
Value decodeNewPort(Reader& reader);
Value decodeReference(Reader& reader);
Value decodeNewReference(Reader& reader);
Value decodeNewerReference(Reader& reader);
Value decodeExport(Reader& reader);

// big_integers.cpp
Value decodeSmallBig(Reader& reader);
Value decodeLargeBig(Reader& reader);
// The BigInt (or, asked, its text) of a big integer's digits.
Value bigIntegerOf(Reader& reader, const heads::Big& big);

// compressed.cpp
Value decodeCompressedTerm(Reader& reader);
// The size and stream of a compressed term (its tag read) inflated into the
// block returned, which reading moves into; `resume` is where it goes on in
// the enclosing input once the term is read (leaveInflated). Bytes after
// the stream of a term that is the whole input are ignored.
Result<HeapBlock> enterInflated(Reader& reader, bool wholeInput, ResumePoint& resume);
// Back in the enclosing input; ItemsLeftover unless the term took every
// inflated byte. Every failure of a compressed term, in its size, its
// stream or its term, leaves reading at its tag.
Failure leaveInflated(Reader& reader, const ResumePoint& resume);
// Back in the enclosing input, at the compressed term's tag, after a
// failure inside its term.
void abandonInflated(Reader& reader, const ResumePoint& resume);

}  // namespace vantrel
