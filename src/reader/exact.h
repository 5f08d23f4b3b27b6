// The exact mapping: its leaf terms (reader/exact.cpp) and the walk that
// opens its containers (reader/exact_walk.cpp).
#pragma once

#include <array>

#include "host/terms.h"
#include "reader/decode.h"
#include "reader/scratch.h"

namespace vantrel {

// The term at the reader's position (its tag not yet read), every container
// inside it opened as a frame on the heap: no recursion on the machine
// stack, however deep it nests.
Value decodeExactTerm(Reader& reader);

// The handlers of the terms that open no container, by tag (tuples, lists,
// maps, local funs and compressed terms are the walk's); a tag of no such
// term is refused.
extern const std::array<TagHandler, 256> kExactLeafHandlers;
inline TagHandler exactLeafHandlerFor(uint8_t tagByte) { return kExactLeafHandlers[tagByte]; }

// Fetches every term maker and the binaries' place array for the rest of
// the call (before a chunk's handle scope opens: handles made inside one
// die with it).
Failure fetchTermMakers(Reader& reader);

// A term value from its maker.
Result<napi_value> makeTerm(Reader& reader, TermMaker which, size_t argc, const napi_value* argv);

// A local fun's fields before its free terms, pushed onto the scratch
// values, its tag read.
constexpr size_t kFunFields = 7;
Result<heads::Fun> readFunHeader(Reader& reader);

// Map keys: a BINARY_EXT key (its tag read) is a string when its bytes are
// UTF-8, else a Buffer; an atom key a pair of its text.
Result<napi_value> binaryKey(Reader& reader);
Result<MapPair> atomKey(Reader& reader, uint8_t tagByte);
// Whether a key value (one read from a compressed term) is an atom.
Result<bool> isAtomValue(Reader& reader, napi_value key);
// The map of the pairs: an object when every key is an atom, else a Map.
Value mapFromPairs(Reader& reader, MapPair* pairs, size_t count, bool atomKeys);

}  // namespace vantrel
