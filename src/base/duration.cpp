/*
 * Converts between duration texts and nanosecond counts. Parsing eats the text from the front, one
 * number and unit at a time, and adds the parts up in an unsigned 64-bit total, with the sign
 * applied last. Formatting fills a buffer from its end, smallest unit first.
 */
#include "base/duration.h"

#include <cstdint>

namespace morvanta {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63, one above the largest int64_t: totals may reach it because the most negative duration has
// this magnitude.
constexpr uint64_t kLimit = uint64_t(1) << 63;

// Quotes a text for an error message: printable ASCII as is (with " and \ escaped),
// anything else byte by byte as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

// Consumes the leading [0-9]*; false on overflow.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Checking before the multiplication keeps the product within uint64_t; the check after it
    // catches a last digit too many: 9223372036854775809 passes the first and fails the second. On
    // failure the text isn't advanced.
    if (*x > kLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(c - '0');
    if (*x > kLimit) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; stops gaining precision on overflow.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (*x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

// 0 is free to mean unknown, since no unit is worth zero nanoseconds.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Traced for "1.5h": v=1 and f=5 with scale=10, so v becomes 3600000000000 and the fraction adds 5
// * (3600000000000 / 10), giving 5400000000000 ns. "0" needs no unit, while an empty text or a
// lone sign is refused.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  if (AllDigits(s)) {
    // A bare number counts nanoseconds.
    if (!LeadingInt(&s, &d) || (!neg && d > kLimit - 1)) return Invalid(orig);
    // Negated as unsigned, because 2^63 has no positive int64_t counterpart.
    return Duration(neg ? static_cast<int64_t>(0 - d) : static_cast<int64_t>(d));
  }
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    size_t pl = s.size();
    if (!LeadingInt(&s, &v)) return Invalid(orig);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      LeadingFraction(&s, &f, &scale);
      post = pl2 != s.size();
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" pass, ".s" doesn't.
    if (!pre && !post) return Invalid(orig);
    size_t i = 0;
    // The unit runs up to the next digit or point, which splits "1h30m" after the h; a space
    // becomes part of the unit, so "1 h" is refused as unknown.
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction v/10^prec into the tail of buf (no trailing zeros, no point when
// the fraction is zero); returns the new start and leaves the integer part in *v.
int FmtFrac(char* buf, int w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    // Turns on at the first nonzero digit from the right: 1500 with prec 3 skips two zeros, writes
    // 5 and the point, and leaves 1 in *v.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  char buf[32];
  int w = sizeof(buf);
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves a slot for the letter before the s; zero uses it for its digit and gives "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The micro sign takes two bytes in UTF-8, so one more slot is needed.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3723500000000 this writes ".5" and leaves 3723 seconds, from which come 3 seconds, 2
    // minutes and 1 hour: "1h2m3.5s". Hours are not split further.
    w = FmtFrac(buf, w, &u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace morvanta
