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

// One character (or surrogate pair) above ASCII at in[i]: its UTF-8 at out.
// Advances i past it and returns the bytes written.
size_t encodeOne(const char16_t* in, size_t units, size_t& i, uint8_t* out) {
  const char16_t u = in[i++];
  if (u < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    return 2;
  }
  uint32_t c = u;
  if (isHighSurrogate(u) && i < units && isLowSurrogate(in[i])) {
    c = 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{in[i++]} - 0xDC00);
    out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 4;
  }
  if (isHighSurrogate(u) || isLowSurrogate(u)) c = 0xFFFD;
  out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 3;
}

#if defined(__SSE2__)
// Eight units of no surrogate, of one to three bytes each in any mix: each
// lane's bytes are made at once as a 32-bit word with its length, then the
// words are stored one after the other, each at the end of the one before.
// Mixed text costs no branch per character this way. Each store writes four
// bytes, past its character's: the caller leaves at least one unit after
// the block, whose room (three bytes) the last store may use.
struct Lanes {
  __m128i words;
  __m128i lengths;
};

Lanes encodeLanes(__m128i u) {
  const __m128i mask6 = _mm_set1_epi32(0x3F);
  const __m128i cont = _mm_set1_epi32(0x80);
  const __m128i two = _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7F));    // -1 from two bytes on
  const __m128i three = _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7FF));  // -1 for three bytes
  const __m128i low = _mm_or_si128(cont, _mm_and_si128(u, mask6));
  const __m128i middle = _mm_or_si128(cont, _mm_and_si128(_mm_srli_epi32(u, 6), mask6));
  // Two bytes: 110xxxxx 10xxxxxx; three: 1110xxxx 10xxxxxx 10xxxxxx.
  const __m128i twoBytes = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(u, 6), _mm_set1_epi32(0xC0)),
                                        _mm_slli_epi32(low, 8));
  const __m128i threeBytes =
      _mm_or_si128(_mm_or_si128(_mm_srli_epi32(u, 12), _mm_set1_epi32(0xE0)),
                   _mm_or_si128(_mm_slli_epi32(middle, 8), _mm_slli_epi32(low, 16)));
  const __m128i words = _mm_or_si128(
      _mm_andnot_si128(two, u),
      _mm_or_si128(_mm_and_si128(_mm_andnot_si128(three, two), twoBytes), _mm_and_si128(three, threeBytes)));
  const __m128i lengths = _mm_sub_epi32(_mm_sub_epi32(_mm_set1_epi32(1), two), three);
  return Lanes{words, lengths};
}

uint8_t* storeLanes(const Lanes& lanes, uint8_t* out) {
  alignas(16) uint32_t words[4];
  alignas(16) uint32_t lengths[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(words), lanes.words);
  _mm_store_si128(reinterpret_cast<__m128i*>(lengths), lanes.lengths);
  for (int k = 0; k < 4; ++k) {
    std::memcpy(out, &words[k], 4);  // little-endian: the first byte first
    out += lengths[k];
  }
  return out;
}

// Blocks of eight units from in[0], while a block has no surrogate and is
// not all ASCII, and one unit at least follows it; returns the units taken
// and moves out past their bytes.
size_t encodeBlocks(const char16_t* in, size_t units, uint8_t*& out) {
  const __m128i surrogateBits = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  size_t i = 0;
  while (i + 8 < units) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i isSurrogate = _mm_cmpeq_epi16(_mm_and_si128(block, surrogateBits), surrogate);
    const __m128i isAscii = _mm_cmpeq_epi16(_mm_and_si128(block, high), _mm_setzero_si128());
    if (_mm_movemask_epi8(isSurrogate) != 0 || _mm_movemask_epi8(isAscii) == 0xFFFF) break;
    out = storeLanes(encodeLanes(_mm_unpacklo_epi16(block, _mm_setzero_si128())), out);
    out = storeLanes(encodeLanes(_mm_unpackhi_epi16(block, _mm_setzero_si128())), out);
    i += 8;
  }
  return i;
}
#endif

}  // namespace

size_t utf16ToUtf8Scalar(const char16_t* in, size_t units, uint8_t* out) {
  uint8_t* const start = out;
  size_t i = 0;
  while (i < units) {
    if (in[i] < 0x80) {
      out[0] = static_cast<uint8_t>(in[i++]);
      ++out;
      continue;
    }
    out += encodeOne(in, units, i, out);
  }
  return static_cast<size_t>(out - start);
}

size_t utf16ToUtf8(const char16_t* in, size_t units, uint8_t* out) {
  uint8_t* const start = out;
  size_t i = 0;
  while (i < units) {
    if (in[i] < 0x80) {
      const size_t ascii = copyAscii(in + i, units - i, out);
      i += ascii;
      out += ascii;
      continue;
    }
#if defined(__SSE2__)
    const size_t taken = encodeBlocks(in + i, units - i, out);
    if (taken != 0) {
      i += taken;
      continue;
    }
#endif
    out += encodeOne(in, units, i, out);
  }
  return static_cast<size_t>(out - start);
}

}  // namespace vantrel
