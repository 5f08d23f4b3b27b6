/*
 * Converts UTF-16 units to UTF-8 in one pass, taking ASCII four units at a time and the rest one
 * character at a time. The room at the output is not checked: the caller provides for the longest
 * form, three bytes per unit. No terminator is written.
 */
#include "writer/utf16.h"

#include <cstring>

namespace vantrel {
namespace {

constexpr uint64_t kAsciiMask4 = 0xFF80FF80FF80FF80ull;  // any unit of 4 above 0x7F

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

uint8_t* put3(uint8_t* out, uint32_t c) {
  out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return out + 3;
}

}  // namespace

size_t utf16ToUtf8(const char16_t* in, size_t units, uint8_t* out) {
  uint8_t* const start = out;
  size_t i = 0;
  while (i < units) {
    // Runs of ASCII go four units at a time.
    while (i + 4 <= units) {
      uint64_t word;
      std::memcpy(&word, in + i, 8);
      // A unit above 0x7F anywhere in the four ends the run; the code below takes one character,
      // then the fast loop is tried again.
      if ((word & kAsciiMask4) != 0) break;
      out[0] = static_cast<uint8_t>(in[i]);
      out[1] = static_cast<uint8_t>(in[i + 1]);
      out[2] = static_cast<uint8_t>(in[i + 2]);
      out[3] = static_cast<uint8_t>(in[i + 3]);
      out += 4;
      i += 4;
    }
    if (i == units) break;
    const char16_t u = in[i++];
    if (u < 0x80) {
      *out++ = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
      out[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      out += 2;
    } else if (isHighSurrogate(u) && i < units && isLowSurrogate(in[i])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, stored as F0 9F 98 80.
      const uint32_t c = 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{in[i++]} - 0xDC00);
      out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
      out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      out += 4;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      // A surrogate without its partner has no UTF-8 form and becomes U+FFFD; the unit after it is
      // read on its own.
      out = put3(out, 0xFFFD);
    } else {
      out = put3(out, u);
    }
  }
  return static_cast<size_t>(out - start);
}

}  // namespace vantrel
