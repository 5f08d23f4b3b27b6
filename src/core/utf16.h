// UTF-16 text (as the host hands it over) to UTF-8, the way the host itself
// converts: a surrogate without its partner becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Bytes the UTF-8 form of n UTF-16 units can take at the most.
constexpr uint64_t maxUtf8Length(uint64_t units) { return 3 * units; }

// Writes the UTF-8 form of `units` units at `in` to `out` (which has room
// for maxUtf8Length(units) bytes); returns the bytes written.
size_t utf16ToUtf8(const char16_t* in, size_t units, uint8_t* out);

}  // namespace vantrel
