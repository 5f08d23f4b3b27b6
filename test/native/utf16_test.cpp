// UTF-16 to UTF-8 as the host converts: pairs become four bytes, a
// surrogate without its partner becomes U+FFFD (EF BF BD).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf16.h"

namespace vantrel {
namespace {

// The conversion may use all of its room, maxUtf8Length(units) bytes, but
// nothing past it.
std::vector<uint8_t> convertWith(size_t (*convert)(const char16_t*, size_t, uint8_t*),
                                 const std::u16string& text) {
  const size_t room = maxUtf8Length(text.size());
  std::vector<uint8_t> out(room + 4, 0xAA);
  const size_t n = convert(text.data(), text.size(), out.data());
  EXPECT_LE(n, room);
  for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << "wrote past its room";
  out.resize(n);
  return out;
}

std::vector<uint8_t> convert(const std::u16string& text) {
  const std::vector<uint8_t> out = convertWith(utf16ToUtf8, text);
  EXPECT_EQ(out, convertWith(utf16ToUtf8Scalar, text)) << "the vector path and the scalar one differ";
  return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Utf16ToUtf8, EncodesEachWidth) {
  struct Case {
    std::u16string text;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a", bytes({'a'})},
      {u"\u007F\u0080", bytes({0x7F, 0xC2, 0x80})},
      {u"\u07FF\u0800", bytes({0xDF, 0xBF, 0xE0, 0xA0, 0x80})},
      {u"\uFFFF", bytes({0xEF, 0xBF, 0xBF})},
      {u"\U0001F600", bytes({0xF0, 0x9F, 0x98, 0x80})},
      {u"\U0010FFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF})},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.text), c.expected);
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
  const std::vector<uint8_t> fffd = bytes({0xEF, 0xBF, 0xBD});
  EXPECT_EQ(convert(std::u16string(1, u'\xD800')), fffd);          // high at the end
  EXPECT_EQ(convert(std::u16string(1, u'\xDC00')), fffd);          // low alone
  std::u16string highThenA = {u'\xD83D', u'a'};
  std::vector<uint8_t> expected = fffd;
  expected.push_back('a');
  EXPECT_EQ(convert(highThenA), expected);
  std::u16string lowThenHigh = {u'\xDE00', u'\xD83D'};               // reversed pair
  expected = fffd;
  expected.insert(expected.end(), fffd.begin(), fffd.end());
  EXPECT_EQ(convert(lowThenHigh), expected);
}

// ASCII runs are copied eight units at a time: a non-ASCII unit at every
// position of a block, and runs of every length around it, must come out
// the same as unit by unit.
TEST(Utf16ToUtf8, AsciiBlocksMeetOtherCharactersAnywhere) {
  for (size_t length = 0; length < 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      std::u16string text(length, u'x');
      std::vector<uint8_t> expected(length, 'x');
      if (at < length) {
        text[at] = u'\u00E9';
        expected[at] = 0xC3;
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at) + 1, 0xA9);
      }
      EXPECT_EQ(convert(text), expected) << "length " << length << " at " << at;
    }
  }
}

// Blocks of eight units mix one-, two- and three-byte characters with
// surrogates, paired and not, at every place and length: the vector path
// must give what the scalar one gives.
TEST(Utf16ToUtf8, MixedTextIsTheScalarPathsAtEveryPlace) {
  const char16_t kinds[] = {u'a', u' ', u'\u00E9', u'\u0416', u'\u07FF', u'\u0800', u'\u4E16',
                            u'\uFFFF', u'\xD83D', u'\xDE00', u'\uE000'};
  uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int round = 0; round < 4000; ++round) {
    std::u16string text(next() % 70, u'x');
    for (char16_t& unit : text) unit = kinds[next() % (sizeof kinds / sizeof kinds[0])];
    convert(text);
  }
  // Long runs of one width, then of another, and a pair split by a block's edge.
  for (const char16_t unit : {u'\u00E9', u'\u4E16'}) {
    for (size_t length = 8; length < 40; ++length) {
      std::u16string text(length, unit);
      text[length / 2] = u'\xD83D';
      if (length / 2 + 1 < length) text[length / 2 + 1] = u'\xDE00';
      convert(text);
    }
  }
}

}  // namespace
}  // namespace vantrel
