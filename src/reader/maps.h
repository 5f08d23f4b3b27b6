// Objects made from map pairs, shared by both mappings.
#pragma once

#include "reader/decode.h"
#include "reader/scratch.h"
#include "reader/text.h"

namespace vantrel {

// A pair's key from text: the call's cached entry for it, or, for a text
// too long to cache (or a full cache), its string at once.
Result<MapPair> textKey(Reader& reader, const uint8_t* text, uint64_t length, TextKind kind);

// An object with one own data property per pair, in order: built by the
// pairs' shape builder when their keys have one, else defined at once.
Value objectFromPairs(Reader& reader, const MapPair* pairs, size_t count);

}  // namespace vantrel
