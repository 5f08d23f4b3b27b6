// Strict UTF-8 validation against the code points it must accept and the
// byte sequences it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

namespace vantrel {
namespace {

bool valid(const std::vector<uint8_t>& b) { return isValidUtf8(b.data(), b.size()); }

// The UTF-8 form of a code point, by the definition.
std::vector<uint8_t> encode(uint32_t c) {
  if (c < 0x80) return {static_cast<uint8_t>(c)};
  if (c < 0x800) return {static_cast<uint8_t>(0xC0 | (c >> 6)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
  if (c < 0x10000) {
    return {static_cast<uint8_t>(0xE0 | (c >> 12)), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<uint8_t>(0x80 | (c & 0x3F))};
  }
  return {static_cast<uint8_t>(0xF0 | (c >> 18)), static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
}

TEST(Utf8, EveryScalarValueIsValidAndNoSurrogate) {
  for (uint32_t c = 0; c <= 0x10FFFF; c += (c < 0x20000 ? 1 : 97)) {
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    EXPECT_EQ(valid(encode(c)), !surrogate) << std::hex << c;
  }
  EXPECT_TRUE(valid(encode(0x10FFFF)));
}

TEST(Utf8, MalformedSequences) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x80}, {0xBF}, {0xC0, 0x80}, {0xC1, 0xBF},          // continuation alone; overlong
      {0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF},              // overlong three-byte
      {0xF0, 0x80, 0x80, 0x80}, {0xF0, 0x8F, 0xBF, 0xBF},  // overlong four-byte
      {0xF4, 0x90, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80},  // past U+10FFFF
      {0xED, 0xA0, 0x80},                                  // a surrogate
      {0xC3}, {0xE2, 0x82}, {0xF0, 0x9F, 0x99},            // cut short
      {0xC3, 0x28}, {0xE2, 0x28, 0xA1}, {0xFF}, {0xFE},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(valid(b)) << int{b[0]};
    // The same at the end of a long ASCII run, where the fast path reads.
    std::vector<uint8_t> padded(13, 'a');
    padded.insert(padded.end(), b.begin(), b.end());
    EXPECT_FALSE(valid(padded));
  }
  EXPECT_TRUE(valid({}));
  EXPECT_TRUE(valid({'h', 0xC3, 0xA9, 'l', 'l', 'o', 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x99, 0x82}));
}

}  // namespace
}  // namespace vantrel
