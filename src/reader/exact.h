// The exact mapping's tag dispatch (reader/exact.cpp).
#pragma once

#include "reader/decode.h"

namespace vantrel {

TagHandler exactHandlerFor(uint8_t tagByte);

}  // namespace vantrel
