// UTF-8 to UTF-16 as the WHATWG decoder (and the host) does it, ill-formed
// parts becoming U+FFFD: ASCII sixteen bytes at a time, well-formed
// sequences by a short path, the rest byte by byte.
#include "core/utf16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {
namespace {

// Widens the run of ASCII bytes at the start of [in, in + length), sixteen
// at a time; returns how many were widened. (A block with a byte above
// ASCII is widened whole, then its ASCII prefix counted: the units past it
// are overwritten by what follows.)
size_t widenAscii(const uint8_t* in, size_t length, char16_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= length) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(block, zero));
    const int high = _mm_movemask_epi8(block);
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i < length && in[i] < 0x80) {
    out[i] = in[i];
    ++i;
  }
  return i;
}

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// A byte's payload bits, unsigned, so the shifts that join them stay so.
uint32_t bitsOf(uint8_t b, uint8_t mask) { return static_cast<uint32_t>(b & mask); }

// A well-formed sequence of two to four bytes at in[0], `left` bytes
// available: writes its units and returns its length; 0 when it is not one
// (decodeSequence then takes it apart).
size_t decodeWellFormed(const uint8_t* in, size_t left, char16_t*& out) {
  const uint8_t lead = in[0];
  if (lead < 0xE0) {
    if (lead < 0xC2 || left < 2 || !isContinuation(in[1])) return 0;
    *out++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (in[1] & 0x3F));
    return 2;
  }
  if (lead < 0xF0) {
    if (left < 3 || !isContinuation(in[1]) || !isContinuation(in[2])) return 0;
    const uint32_t c = (bitsOf(lead, 0x0F) << 12) | (bitsOf(in[1], 0x3F) << 6) | bitsOf(in[2], 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out++ = static_cast<char16_t>(c);
    return 3;
  }
  if (left < 4 || !isContinuation(in[1]) || !isContinuation(in[2]) || !isContinuation(in[3])) {
    return 0;
  }
  uint32_t c = (bitsOf(lead, 0x07) << 18) | (bitsOf(in[1], 0x3F) << 12) | (bitsOf(in[2], 0x3F) << 6) |
               bitsOf(in[3], 0x3F);
  if (lead > 0xF4 || c < 0x10000 || c > 0x10FFFF) return 0;
  c -= 0x10000;
  *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
  *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 4;
}

constexpr char16_t kReplacement = 0xFFFD;

// One sequence that starts with a byte at or above 0x80, at in[0] with
// `left` bytes available: writes its units (or one U+FFFD for its maximal
// subpart) and returns the bytes it took, at least one.
size_t decodeSequence(const uint8_t* in, size_t left, char16_t*& out) {
  const uint8_t lead = in[0];
  size_t need;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  uint32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    *out++ = kReplacement;
    return 1;
  }
  size_t taken = 1;
  for (; taken <= need; ++taken) {
    if (taken == left) break;
    const uint8_t b = in[taken];
    if (b < low || b > high) break;
    c = (c << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  if (taken <= need) {
    // Cut short: the bytes so far are one maximal subpart, and the byte
    // that broke it is read again.
    *out++ = kReplacement;
    return taken;
  }
  if (c >= 0x10000) {
    c -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    *out++ = static_cast<char16_t>(c);
  }
  return taken;
}

}  // namespace

size_t utf8ToUtf16(const uint8_t* in, size_t length, char16_t* out) {
  char16_t* const start = out;
  size_t i = 0;
  while (i < length) {
    const size_t ascii = widenAscii(in + i, length - i, out);
    i += ascii;
    out += ascii;
    while (i < length && in[i] >= 0x80) {
      const size_t taken = decodeWellFormed(in + i, length - i, out);
      i += taken != 0 ? taken : decodeSequence(in + i, length - i, out);
    }
  }
  return static_cast<size_t>(out - start);
}

}  // namespace vantrel
