// Strict UTF-8: what decodes to text and back to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing past U+10FFFF, nothing cut short.
bool isValidUtf8(const uint8_t* bytes, size_t length);

// The characters of well-formed UTF-8 text: its bytes less the
// continuation bytes.
size_t utf8Characters(const uint8_t* bytes, size_t length);

}  // namespace vantrel
