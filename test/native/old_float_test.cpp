// Tests of the FLOAT_EXT text parser. Every case runs on a heap field of
// exactly 31 bytes (so AddressSanitizer sees any read past it) and twice when
// the text is shorter: once padded with NULs and once with a NUL followed by
// '7's, which would change the number if the parser read past the first NUL.
// Results are compared bit for bit, so -0 and the NaN pattern are checked.
// Expected values were worked out independently with Python's float() and
// float.fromhex().

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/old_float.h"

namespace vantrel {
namespace {

using namespace std::string_view_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxFinite = 0x1.fffffffffffffp+1023;
constexpr double kMinSubnormal = 0x1p-1074;
constexpr double kTwo53 = 0x1p53;
// With the sign bit clear, the quiet bit set and the payload zero, this exact pattern is expected
// even for "-nan", so a NaN that carried a sign or payload would fail the comparison.
const double kNan = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
constexpr std::optional<double> kNone = std::nullopt;

struct Case {
  std::string_view text;
  std::optional<double> expected;
};

// Comparing text instead of doubles tells 0.0 from -0.0 and lets a NaN equal itself, neither of
// which == would do. The longest finite form, such as -0x1.fffffffffffffp+1023 with its bits,
// takes 48 characters and so fits the buffer.
std::string describe(std::optional<double> v) {
  if (!v) return "no value";
  char out[64];
  std::snprintf(out, sizeof out, "%a (bits %016" PRIx64 ")", *v, std::bit_cast<uint64_t>(*v));
  return out;
}

// The text must not be longer than the field, since it is copied without a check here; expectCases
// asserts that first. A text that fills the field leaves no NUL at all.
std::optional<double> parseWithFill(std::string_view text, bool garbageAfterNul) {
  std::vector<uint8_t> field(kOldFloatFieldSize, 0);
  std::memcpy(field.data(), text.data(), text.size());
  // One byte after the text stays NUL and the rest become '7': "12" keeps bytes 0 and 1, the NUL
  // sits at byte 2 and 28 sevens follow. The guard also keeps the unsigned subtraction from
  // wrapping when the text fills the field.
  if (garbageAfterNul && text.size() + 1 < kOldFloatFieldSize) {
    std::memset(field.data() + text.size() + 1, '7', kOldFloatFieldSize - text.size() - 1);
  }
  return parseOldFloat(field.data());
}

void expectCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // This stops the helper before an overlong text could be copied past the field. The remaining
    // cases of that list are then skipped, but the calling test carries on.
    ASSERT_LE(c.text.size(), kOldFloatFieldSize);
    EXPECT_EQ(describe(parseWithFill(c.text, false)), describe(c.expected));
    EXPECT_EQ(describe(parseWithFill(c.text, true)), describe(c.expected));
  }
}

// The sv suffix keeps the bytes behind an embedded NUL in the text, and "12\0" is split from "34"
// so the escape does not become \034. In the last case only the final byte of the field lifts
// 2^53+1 off a tie, so stopping one byte early would give 2^53.
TEST(OldFloat, TextEndsAtFirstNulOrFieldEnd) {
  expectCases({
      {""sv, kNone},
      {"1.5\0xyz-+_e9.0x"sv, 1.5},
      {"12\0" "34"sv, 12.0},
      {"1111111111111111111111111111111"sv, 0x1.c0c632395f1e7p+99},
      {"9999999999999999999999999999999"sv, 0x1.f8def8808b024p+102},
      {"0x123456789abcdef123456789abcde"sv, 0x1.23456789abcdfp+112},
      {"9007199254740993.00000000000001"sv, kTwo53 + 2},
  });
}

// After the one sign the number itself must begin, so a lone sign is no value rather than zero,
// and a second sign or a space is refused.
TEST(OldFloat, SignTakesOneByte) {
  expectCases({
      {"+1"sv, 1.0}, {"-1"sv, -1.0}, {"-2.5"sv, -2.5},
      {"+"sv, kNone}, {"-"sv, kNone}, {"+-1"sv, kNone}, {"-+1"sv, kNone},
      {"--1"sv, kNone}, {"++1"sv, kNone}, {"+ 1"sv, kNone}, {"1-"sv, kNone},
      {"1e5-"sv, kNone},
  });
}

// A digit is needed on at least one side of the point, and an exponent needs a digit of its own.
// Leading zeros do not switch to octal, and one leftover character voids the whole text instead of
// ending the number early.
TEST(OldFloat, DecimalGrammar) {
  expectCases({
      {"0.1"sv, 0x1.999999999999ap-4}, {".5"sv, 0.5}, {"5."sv, 5.0},
      {"1E2"sv, 100.0}, {"1e-2"sv, 0.01}, {"1e+2"sv, 100.0}, {"1.e1"sv, 10.0},
      {".5e1"sv, 5.0}, {"12.5e-1"sv, 1.25}, {"007"sv, 7.0}, {"1e23"sv, 1e23},
      {"."sv, kNone}, {".e1"sv, kNone}, {"e1"sv, kNone}, {"1e"sv, kNone},
      {"1e+"sv, kNone}, {"1e-"sv, kNone}, {"1e5x"sv, kNone}, {" 1"sv, kNone},
      {"1 "sv, kNone}, {"1,5"sv, kNone}, {"1.5.2"sv, kNone}, {"1e5.0"sv, kNone},
      {"1e5e5"sv, kNone}, {"1f"sv, kNone}, {"1p3"sv, kNone}, {"\xff"sv, kNone},
      {"00x1"sv, kNone}, {"x1"sv, kNone}, {"0b1"sv, kNone}, {"1a"sv, kNone},
  });
}

TEST(OldFloat, UnderscoresOnlyBetweenDigits) {
  expectCases({
      {"1_0.5"sv, 10.5}, {"1_000_000"sv, 1e6}, {"1.2_5"sv, 1.25},
      {"1e1_0"sv, 1e10}, {"1_2e-0_1"sv, 1.2}, {"0x1_0"sv, 16.0},
      {"0xa_b.c_dp1_0"sv, 0x1.579ap+17}, {"0x1p1_0"sv, 1024.0},
      {"_1"sv, kNone}, {"1_"sv, kNone}, {"1__0"sv, kNone}, {"1_.5"sv, kNone},
      {"1._5"sv, kNone}, {"_.5"sv, kNone}, {"._5"sv, kNone}, {"1.5_"sv, kNone},
      {"1_e5"sv, kNone}, {"1e_5"sv, kNone}, {"1e+_5"sv, kNone}, {"1e5_"sv, kNone},
      {"+_1"sv, kNone}, {"-_1"sv, kNone}, {"_-1"sv, kNone}, {"1_a"sv, kNone},
      {"0x_1"sv, kNone}, {"0_x1"sv, kNone}, {"0x1_p1"sv, kNone},
      {"0x1p_1"sv, kNone}, {"0x1p1_"sv, kNone}, {"0x1p+_1"sv, kNone},
      {"0x1p1_a"sv, kNone}, {"0x1_.8"sv, kNone}, {"0x1._8"sv, kNone},
      {"_inf"sv, kNone}, {"in_f"sv, kNone},
  });
}

// Since e is a hex digit, "0x1e" is 30 and "0x1e+5" is refused; only p starts an exponent, and it
// scales by powers of two. Thus "0x1.8p1" is 1.5 times 2, and 27 hex digits after the point reach
// down to 2^-108.
TEST(OldFloat, HexForm) {
  expectCases({
      {"0x1.8p1"sv, 3.0}, {"0X1P-2"sv, 0.25}, {"0x10"sv, 16.0}, {"0x1e"sv, 30.0},
      {"0x1.8e"sv, 0x1.8ep0}, {"0x.8"sv, 0.5}, {"0x1."sv, 1.0},
      {"0xABCDEF"sv, 11259375.0}, {"0xabcdef"sv, 11259375.0}, {"0x1p+3"sv, 8.0},
      {"0x000000000000000001"sv, 1.0}, {"0x10000000000000000"sv, 0x1p64},
      {"0x.000000000000000000000000001"sv, 0x1p-108},
      {"0x"sv, kNone}, {"0X"sv, kNone}, {"0x."sv, kNone}, {"0x1p"sv, kNone},
      {"0x1p+"sv, kNone}, {"0xg"sv, kNone}, {"0x1e+5"sv, kNone},
      {"0x1p1.5"sv, kNone}, {"0x1pA"sv, kNone}, {"0x1e5p"sv, kNone},
      {"0x1p3e1"sv, kNone}, {"0xinf"sv, kNone}, {"0xnan"sv, kNone},
      {"0x0x1"sv, kNone}, {"0x-1"sv, kNone}, {"-0x-1"sv, kNone},
  });
}

// Letter case is ignored, but a name must be complete and stand alone. The sign carries over to
// infinity and is dropped for NaN.
TEST(OldFloat, InfinityAndNanNames) {
  expectCases({
      {"INF"sv, kInf}, {"Infinity"sv, kInf}, {"inf"sv, kInf}, {"+inf"sv, kInf},
      {"iNfInItY"sv, kInf}, {"-inf"sv, -kInf}, {"-INFINITY"sv, -kInf},
      {"nan"sv, kNan}, {"NaN"sv, kNan}, {"+nan"sv, kNan}, {"-nan"sv, kNan},
      {"NAN"sv, kNan},
      {"infin"sv, kNone}, {"infinit"sv, kNone}, {"infinityy"sv, kNone},
      {"in"sv, kNone}, {"i"sv, kNone}, {"nan(1)"sv, kNone}, {"nanq"sv, kNone},
      {"snan"sv, kNone}, {"-+inf"sv, kNone}, {"inf "sv, kNone}, {"1inf"sv, kNone},
  });
}

// A zero significand must win over the exponent, however large, or "0e999..." would come out as
// infinity or NaN.
TEST(OldFloat, ZerosKeepTheSign) {
  expectCases({
      {"0"sv, 0.0}, {"+0"sv, 0.0}, {"0.0"sv, 0.0}, {"00"sv, 0.0}, {".0"sv, 0.0},
      {"0x0"sv, 0.0}, {"0x0p0"sv, 0.0}, {"0e99999999999999999999999999"sv, 0.0},
      {"0x0p99999999999999999999999999"sv, 0.0},
      {"-0"sv, -0.0}, {"-0.0"sv, -0.0}, {"-0e5"sv, -0.0}, {"-0x0p3"sv, -0.0},
      {"-.0"sv, -0.0}, {"-0x.0"sv, -0.0},
  });
}

// Out-of-range numbers are still values: infinity or a signed zero. The size has to be judged from
// digits and exponent together, because "0.00001e313" is 10^-5 times 10^313, a finite 1e308,
// although its exponent alone looks too large.
TEST(OldFloat, OverflowAndUnderflow) {
  expectCases({
      {"1e400"sv, kInf}, {"-1e400"sv, -kInf}, {"1e309"sv, kInf}, {"0.1e310"sv, kInf},
      {"0x1p1024"sv, kInf}, {"-0x1p1024"sv, -kInf},
      {"1.7976931348623158e308"sv, kMaxFinite}, {"1.7976931348623159e308"sv, kInf},
      {"-1.7976931348623159e308"sv, -kInf},
      {"0x1.fffffffffffff7ffp1023"sv, kMaxFinite},
      {"0x1.fffffffffffff8p1023"sv, kInf},  // halfway: the even neighbour is 2^1024
      {"0.00001e313"sv, 1e308}, {"0.000000000000000000001e329"sv, 1e308},
      {"1e-400"sv, 0.0}, {"-1e-400"sv, -0.0}, {"1e-330"sv, 0.0},
      {"-0x1p-1076"sv, -0.0},
  });
}

// Values here are whole multiples of 2^-1074, so 0x5p-1076 is 1.25 units and rounds to 1, while
// 0x7p-1076 is 1.75 and rounds to 2. 0x1.fffffffffffffp-1023 is 2^52 - 0.5 units, a tie that goes
// up to the even 2^52, the smallest normal.
TEST(OldFloat, SubnormalsRoundToNearestEven) {
  expectCases({
      {"0x1p-1074"sv, kMinSubnormal}, {"4.9e-324"sv, kMinSubnormal},
      {"2.4703282292062328e-324"sv, kMinSubnormal}, {"2.4703282292062327e-324"sv, 0.0},
      {"-2.4703282292062328e-324"sv, -kMinSubnormal},
      {"0x1p-1075"sv, 0.0},  // halfway to the smallest subnormal: even is zero
      {"0x1.0000001p-1075"sv, kMinSubnormal},
      {"0x3p-1075"sv, 2 * kMinSubnormal},  // 1.5 units: up to even 2
      {"0x5p-1075"sv, 2 * kMinSubnormal},  // 2.5 units: down to even 2
      {"0x5p-1076"sv, kMinSubnormal}, {"0x7p-1076"sv, 2 * kMinSubnormal},
      // Crossing between the largest subnormal and the smallest normal.
      {"0x1.fffffffffffffp-1023"sv, 0x1p-1022},
      {"0x1.ffffffffffffefp-1023"sv, 0x0.fffffffffffffp-1022},
      {"2.2250738585072011e-308"sv, 0x0.fffffffffffffp-1022},
      {"2.2250738585072012e-308"sv, 0x1p-1022},
  });
}

// Above 2^53 neighbouring doubles are 2 apart, so an odd integer just above it is a tie. A nonzero
// digit far to the right breaks that tie, so the parser may not forget digits that no longer fit
// its significand.
TEST(OldFloat, LongSignificandsRoundToNearestEven) {
  expectCases({
      {"9007199254740993"sv, kTwo53},      // 2^53+1: tie, down to even
      {"9007199254740995"sv, kTwo53 + 4},  // 2^53+3: tie, up to even
      {"9007199254740993.00000000000000"sv, kTwo53},
      {"9007199254740993.0000000001"sv, kTwo53 + 2},
      {"9007199254740992.99999999999999"sv, kTwo53},
      {"9_007_199_254_740_993.000000_0"sv, kTwo53},
      {"9_007_199_254_740_993.00_00001"sv, kTwo53 + 2},
      {"0x1.000000000000080000p0"sv, 1.0},  // tie, down to even
      {"0x1.000000000000080001p0"sv, 0x1.0000000000001p0},
      {"0x1.000000000000180000p0"sv, 0x1.0000000000002p0},  // tie, up to even
      {"0x1.0000000000000800000000001p0"sv, 0x1.0000000000001p0},
      {"0x20000000000001"sv, kTwo53},  // 2^53+1 in hex
      {"0x20000000000003"sv, kTwo53 + 4},
  });
}

// These exponents have more digits than a 64-bit integer holds, so accumulating them must not wrap
// around. Leading zeros add nothing, and a long fraction can cancel the exponent: 10^-25 times
// 10^25 is exactly 1.
TEST(OldFloat, ExponentsWithManyDigits) {
  expectCases({
      {"1e000000000000000000000000001"sv, 10.0},
      {"1e-99999999999999999999999999"sv, 0.0},
      {"-1e99999999999999999999999999"sv, -kInf},
      {"0.0000000000000000000000001e25"sv, 1.0},
      {"0x1p-99999999999999999999999999"sv, 0.0},
      {"-0x1p9999999999999999999999999"sv, -kInf},
      {"0x1p+0000000000000000000000010"sv, 1024.0},
  });
}

}  // namespace
}  // namespace vantrel
