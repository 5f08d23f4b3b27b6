// The exact mapping's tag dispatch (reader/exact.cpp).
#pragma once

#include "reader/decode.h"

namespace vantrel {

TagHandler exactHandlerFor(uint8_t tagByte);

// Fetches every term maker for the rest of the call (before a chunk's
// handle scope opens: handles made inside one die with it).
Failure fetchTermMakers(Reader& reader);

}  // namespace vantrel
