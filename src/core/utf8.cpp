/*
 * Checks UTF-8 and counts its characters. Validation skips ASCII by words, then uses the lead byte
 * to choose a sequence length and the second byte's range; utf8Characters does no checking of its
 * own.
 */
#include "core/utf8.h"

#include <cstring>

namespace vantrel {

bool isValidUtf8(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= length) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) low = 0xA0;       // no overlong forms
      if (b == 0xED) high = 0x9F;      // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) low = 0x90;       // no overlong forms
      if (b == 0xF4) high = 0x8F;      // nothing past U+10FFFF
    } else {
      // Stray continuation bytes, C0 and C1, and F5 upwards cannot start a sequence.
      return false;
    }
    // The length test must come first, as it keeps the later reads inside the buffer.
    if (length - i < n || bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (size_t k = 2; k < n; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

size_t utf8Characters(const uint8_t* bytes, size_t length) {
  size_t characters = 0;
  // C3 A9 counts as one, since only C3 is not a continuation byte.
  for (size_t i = 0; i < length; ++i) characters += (bytes[i] & 0xC0) != 0x80;
  return characters;
}

}  // namespace vantrel
