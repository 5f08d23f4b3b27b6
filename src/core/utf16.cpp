/*
 * Turns UTF-16 into UTF-8 by alternating between two loops: copyAscii takes each ASCII run, then
 * an inner loop encodes units until ASCII returns. Nothing checks the space left in the output, so
 * the caller must provide three bytes per unit.
 */
#include "core/utf16.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {
namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies the run of ASCII units at the start of [in, in + units), eight at
// a time; returns how many were copied.
size_t copyAscii(const char16_t* in, size_t units, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  // A unit is ASCII when its upper nine bits are clear. The byte mask has two bits per unit, so
  // 0xFFFF below means all eight passed.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  while (i + 8 <= units) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), _mm_setzero_si128())) !=
        0xFFFF) {
      break;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(block, block));
    i += 8;
  }
#endif
  while (i < units && in[i] < 0x80) {
    out[i] = static_cast<uint8_t>(in[i]);
    ++i;
  }
  return i;
}

}  // namespace

size_t utf16ToUtf8(const char16_t* in, size_t units, uint8_t* out) {
  uint8_t* const start = out;
  size_t i = 0;
  while (i < units) {
    const size_t ascii = copyAscii(in + i, units - i, out);
    i += ascii;
    out += ascii;
    // Then characters above ASCII until the next ASCII unit.
    while (i < units && in[i] >= 0x80) {
      const char16_t u = in[i++];
      if (u < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        out += 2;
        continue;
      }
      uint32_t c = u;
      // The next unit is consumed only if it completes the pair; otherwise it is read again by
      // itself. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. Four
      // bytes for two units stay within the bound.
      if (isHighSurrogate(u) && i < units && isLowSurrogate(in[i])) {
        c = 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{in[i++]} - 0xDC00);
        out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        out += 4;
        continue;
      }
      // A lone surrogate becomes EF BF BD, the same three bytes as any other unit from 0x800 up.
      if (isHighSurrogate(u) || isLowSurrogate(u)) c = 0xFFFD;
      out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      out += 3;
    }
  }
  return static_cast<size_t>(out - start);
}

}  // namespace vantrel
