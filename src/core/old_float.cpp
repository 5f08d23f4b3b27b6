// FLOAT_EXT text: the grammar is checked here, then the digits (underscores
// dropped, leading zeros dropped) are handed to std::from_chars in a
// canonical "<digits>e<exp>" / "<hexdigits>p<exp>" form. from_chars rounds
// correctly and ignores the locale; the only thing it leaves to us is the
// value on overflow and total underflow.
#include "core/old_float.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace vantrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr uint64_t kQuietNanBits = 0x7FF8000000000000;

// Exponent digits beyond this magnitude cannot change the outcome: with at
// most 31 significant digits the value is already far outside the double
// range, so accumulation simply stops growing.
constexpr int64_t kExponentCap = 100000000;

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  const int lower = c | 0x20;
  return isDecimalDigit(c) || (lower >= 'a' && lower <= 'f');
}

using DigitTest = bool (*)(char);

struct Cursor {
  const char* p;
  const char* end;

  bool atEnd() const { return p == end; }
  // Consumes the next byte when it equals `lower` ignoring ASCII case.
  bool takeLetter(char lower) {
    if (atEnd() || (*p | 0x20) != lower) return false;
    ++p;
    return true;
  }
  bool take(char c) {
    if (atEnd() || *p != c) return false;
    ++p;
    return true;
  }
};

// The significant digits of the number, at most one per text byte.
struct Digits {
  char text[kOldFloatFieldSize];
  size_t count = 0;

  void push(char c) {
    if (count == 0 && c == '0') return;  // leading zeros carry no value
    text[count++] = c;
  }
};

// Reads a run of digits in which every '_' stands between two digits; the
// first byte that does not fit ends the run and is left for the caller, so a
// misplaced underscore surfaces as trailing junk.
template <class OnDigit>
size_t readRun(Cursor& c, DigitTest isDigit, OnDigit onDigit) {
  size_t n = 0;
  while (!c.atEnd()) {
    if (isDigit(*c.p)) {
      onDigit(*c.p++);
      ++n;
    } else if (*c.p == '_' && n > 0 && c.p + 1 != c.end && isDigit(c.p[1])) {
      ++c.p;
    } else {
      break;
    }
  }
  return n;
}

// Optional sign, then one or more decimal digits.
bool readExponent(Cursor& c, int64_t& exponent) {
  const bool negative = c.take('-');
  if (!negative) c.take('+');
  int64_t magnitude = 0;
  const size_t n = readRun(c, isDecimalDigit, [&](char d) {
    if (magnitude < kExponentCap) magnitude = magnitude * 10 + (d - '0');
  });
  exponent = negative ? -magnitude : magnitude;
  return n > 0;
}

// Value = integer(digits) * base^exponent, base 10 or 2.
struct Number {
  Digits digits;
  int64_t exponent = 0;
};

// The body after any sign (and after "0x" for hex) must be consumed whole.
std::optional<Number> readNumber(Cursor c, bool hex) {
  const DigitTest isDigit = hex ? isHexDigit : isDecimalDigit;
  Number number;
  auto keep = [&](char d) { number.digits.push(d); };
  const size_t whole = readRun(c, isDigit, keep);
  const size_t fraction = c.take('.') ? readRun(c, isDigit, keep) : 0;
  if (whole + fraction == 0) return std::nullopt;
  int64_t exponent = 0;
  if (c.takeLetter(hex ? 'p' : 'e') && !readExponent(c, exponent)) return std::nullopt;
  if (!c.atEnd()) return std::nullopt;
  const int64_t bitsPerDigit = hex ? 4 : 1;
  number.exponent = exponent - bitsPerDigit * static_cast<int64_t>(fraction);
  return number;
}

// Rounds a parsed number to the nearest double (positive or zero).
std::optional<double> toDouble(const Number& number, bool hex) {
  const Digits& d = number.digits;
  if (d.count == 0) return 0.0;
  // The value lies in [base^(order-1), base^order) for decimal and in
  // [2^(order-4), 2^order) for hex. Far outside the range the answer is
  // known; close to it from_chars decides, and when it reports out of range
  // the order tells overflow (order > 0, value >= 1/8) from underflow
  // (order <= 0, value < 1).
  const int64_t order = (hex ? 4 : 1) * static_cast<int64_t>(d.count) + number.exponent;
  if (order > (hex ? 1030 : 310)) return kInfinity;
  if (order < (hex ? -1080 : -330)) return 0.0;

  char text[kOldFloatFieldSize + 24];
  std::memcpy(text, d.text, d.count);
  char* p = text + d.count;
  *p++ = hex ? 'p' : 'e';
  const std::to_chars_result written = std::to_chars(p, text + sizeof text, number.exponent);
  if (written.ec != std::errc()) return std::nullopt;

  double value = 0.0;
  const std::chars_format format = hex ? std::chars_format::hex : std::chars_format::general;
  const std::from_chars_result read = std::from_chars(text, written.ptr, value, format);
  if (read.ec == std::errc::result_out_of_range) return order > 0 ? kInfinity : 0.0;
  if (read.ec != std::errc() || read.ptr != written.ptr) return std::nullopt;
  return value;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// A body that is not a number may still name infinity or NaN.
std::optional<double> readNamed(std::string_view body, bool negative) {
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return negative ? -kInfinity : kInfinity;
  }
  // One NaN for every spelling: the sign byte does not reach it.
  if (equalsIgnoringCase(body, "nan")) return std::bit_cast<double>(kQuietNanBits);
  return std::nullopt;
}

}  // namespace

std::optional<double> parseOldFloat(const uint8_t* field) {
  const char* text = reinterpret_cast<const char*>(field);
  const void* nul = std::memchr(text, 0, kOldFloatFieldSize);
  const size_t length =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : kOldFloatFieldSize;
  std::string_view body(text, length);
  if (body.empty()) return std::nullopt;

  const bool negative = body.front() == '-';
  if (negative || body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;

  // "0x" commits to the hex form: no fallback to decimal or to names.
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  if (hex) body.remove_prefix(2);
  const Cursor cursor{body.data(), body.data() + body.size()};
  const std::optional<Number> number = readNumber(cursor, hex);
  if (!number) return hex ? std::nullopt : readNamed(body, negative);

  const std::optional<double> magnitude = toDouble(*number, hex);
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

}  // namespace vantrel
