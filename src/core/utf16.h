// UTF-16 text (as the host hands it over) to UTF-8 and back, the way the
// host itself converts: a surrogate without its partner becomes U+FFFD, and
// so does each maximal ill-formed part of UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Bytes the UTF-8 form of n UTF-16 units can take at the most.
constexpr uint64_t maxUtf8Length(uint64_t units) { return 3 * units; }

// Writes the UTF-8 form of `units` units at `in` to `out` (which has room
// for maxUtf8Length(units) bytes); returns the bytes written.
size_t utf16ToUtf8(const char16_t* in, size_t units, uint8_t* out);
// The same a unit at a time, with no vector path: what the tests hold the
// vector path to.
size_t utf16ToUtf8Scalar(const char16_t* in, size_t units, uint8_t* out);

// Writes the UTF-16 form of `length` bytes at `in` to `out`, which has room
// for `length` units (no byte makes more than one); returns the units
// written. Ill-formed input becomes U+FFFD as the WHATWG decoder (and the
// host) makes it: one for each maximal subpart of a sequence, and one for
// each byte that starts none.
size_t utf8ToUtf16(const uint8_t* in, size_t length, char16_t* out);

}  // namespace vantrel
