/*
 * Converts configuration text to numbers and booleans, and doubles back to text. ParseInt and
 * ParseUint share ParseDigits, which tells malformed text from values too large for 64 bits, and
 * then apply their own width limits. ParseFloat leaves the conversion to strtod but first rejects
 * forms that strtod would accept too freely. UnderscoreOK is the common check for digit
 * separators. Failures come back as errors that quote the caller's text.
 */
#include "config/parse.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morvanta::config {

namespace {

Error SyntaxError(const char* fn, std::string_view s) {
  return Error::New(std::string("strconv.") + fn + ": parsing \"" + std::string(s) + "\": invalid syntax");
}

Error RangeError(const char* fn, std::string_view s) {
  return Error::New(std::string("strconv.") + fn + ": parsing \"" + std::string(s) + "\": value out of range");
}

// Underscores must sit between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // In "0x_1F" the prefix sets `saw` to '0', so the underscore is accepted. "1__0" fails at the
  // second underscore, "1_.5" at the point, and "1_" at the final test.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      // Letters a to f count as digits only after 0x. In a decimal text the exponent's e is an
      // "other" character, so "1e_5" is refused.
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Digits of `s` in base `base` (0: by prefix); false on a syntax fault, *overflow on range.
bool ParseDigits(std::string_view s0, int base, uint64_t* out, bool* overflow) {
  std::string_view s = s0;
  *overflow = false;
  if (s.empty()) return false;
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it, so "0x" alone takes the octal branch and
      // fails on the x. A single "0" also goes there; nothing is left after its zero is removed,
      // and the result is 0.
      char c = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
      if (c == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (c == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (c == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    char lc = static_cast<char>(c | 0x20);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lc >= 'a' && lc <= 'z') {
      d = lc - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // After an overflow the scan goes on without adding up, so that a bad character further on is
    // still reported as a syntax fault and not as a range fault.
    if (!*overflow) {
      // Tests before multiplying, because uint64_t would wrap. In base 10, with n =
      // 1844674407370955161, the digit 5 still fits and gives UINT64_MAX, while 6 overflows.
      if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        *overflow = true;
      } else {
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  // Checks the original text, because the prefix that may precede an underscore has been cut from
  // `s`.
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = n;
  return true;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return SyntaxError("ParseUint", s);
  uint64_t n = 0;
  bool overflow = false;
  if (!ParseDigits(s, 0, &n, &overflow)) return SyntaxError("ParseUint", s);
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. For 8 bits the
  // limit is 255.
  uint64_t max = bits >= 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  if (overflow || n > max) return RangeError("ParseUint", s);
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return SyntaxError("ParseInt", s);
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t n = 0;
  bool overflow = false;
  if (!ParseDigits(body, 0, &n, &overflow)) return SyntaxError("ParseInt", s);
  // The magnitude limit is one higher for negative numbers: with 8 bits the cutoff is 128, so 127
  // and -128 pass while 128 and -129 do not. `bits` must lie between 1 and 64.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return RangeError("ParseInt", s);
  // For 64 bits the cutoff itself does not fit int64_t, so the minimum is built as -(cutoff - 1) -
  // 1.
  if (neg) return n == cutoff ? static_cast<int64_t>(-static_cast<int64_t>(cutoff - 1) - 1) : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return SyntaxError("ParseBool", s);
}

Result<double> ParseFloat(std::string_view s) {
  std::string t(s);
  std::string low;
  for (char c : t) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view body = low;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return sign * HUGE_VAL;
  if (body == "nan") return std::nan("");
  // Digits, an optional point and exponent, or a hexadecimal mantissa with a p exponent.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])) || body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    // strtod skips leading blanks and knows further word forms such as nan(...), so the first
    // character after the sign must be a digit or a point.
    return SyntaxError("ParseFloat", s);
  }
  bool underscores = t.find('_') != std::string::npos;
  if (underscores) {
    // strtod would stop at an underscore, so their positions are checked first and then they are
    // removed: "1_0.5" is read as 10.5.
    if (!UnderscoreOK(t)) return SyntaxError("ParseFloat", s);
    std::string clean;
    for (char c : t) {
      if (c != '_') clean += c;
    }
    t = clean;
  }
  // strtod sets errno on a range fault but does not clear it on success, so an old value would
  // mislead the test below.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The whole text must be consumed. This refuses "1.5x", and also ".", where strtod converts
  // nothing.
  if (end != t.c_str() + t.size()) return SyntaxError("ParseFloat", s);
  // Only overflow is an error. A tiny value such as 1e-400 also sets ERANGE but is returned as
  // strtod rounded it.
  if (errno == ERANGE && std::isinf(d)) return RangeError("ParseFloat", s);
  return d;
}

std::string FormatFloatF(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Large enough for any finite double in positional form: the greatest has 309 integer digits,
  // and 5e-324 takes 326 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace morvanta::config
