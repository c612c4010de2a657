/*
 * Turns strings, numbers, times and nested json::Value trees into log text, in a JSON style and in
 * a plain style that follows Go's default formatting. The writers append to the caller's string
 * and leave what is already there alone. Both string styles walk their input with DecodeRune, so
 * malformed UTF-8 is recognised the same way in each. Floats go through ShortestDigits and then to
 * a fixed or exponent layout, with different switch-over points per style. Times go through
 * ToCivil, which needs the UTC offset from the caller; LocalOffset can supply it.
 */
#include "log/encode.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace morvanta::log::encode {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that JSON strings carry unescaped ('<', '>' and '&' included).
constexpr bool SafeByte(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\' && b < 0x80; }

}  // namespace

// Decodes the first code point of s and its byte length. s must not be empty, since p[0] is read
// unchecked. Malformed or cut-off input gives {0xFFFD, 1}, while a correctly encoded U+FFFD gives
// size 3, so callers must test the size to tell them apart. Example: E2 82 AC starts with r = 2,
// then becomes 0x82, then 0x20AC, size 3.
std::pair<char32_t, int> DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr std::pair<char32_t, int> kBad{0xFFFD, 1};
  int size;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, and values above
    // U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must come before p[1] and later bytes are read, or a sequence cut off at the end of s would be
  // read past its end.
  if (n < static_cast<size_t>(size)) return kBad;
  if (p[1] < lo || p[1] > hi) return kBad;
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i < size; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return kBad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, size};
}

// Writes the body of a JSON string without the surrounding quotes. Bytes from start up to i are
// known to need no escape but are not yet copied; each escape first flushes that run, then moves
// start past the escaped input.
void AppendJSONString(std::string& out, std::string_view s) {
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeByte(b)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // The size test lets a genuine U+FFFD in the input pass through as its own three bytes.
    if (r == 0xFFFD && size == 1) {
      out.append(s, start, i - start);
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON but were line terminators in older JavaScript string
    // literals. They differ only in the last hex digit.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out.append("\\u202");
      out.push_back(kHex[r & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
}

void AppendQuotedJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJSONString(out, s);
  out.push_back('"');
}

// Decides whether a text value can stand bare. Empty input needs quotes, as it would otherwise
// leave nothing visible. A backslash alone does not force quoting, but AppendQuoted does double it
// once something else has.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Anything a JSON string would escape, except the backslash, plus blank and '='.
      if (b != '\\' && (b == ' ' || b == '=' || !SafeByte(b))) return true;
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // U+FFFD itself counts as an error rune; the Unicode blanks are not printable.
    if (r == 0xFFFD || !IsPrint(r)) return true;
    i += size;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    // A byte that is not valid UTF-8 is kept readable as its own value, such as \xff, rather than
    // replaced as in the JSON form.
    if (width == 1 && r == 0xFFFD) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s, i, width);
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[(r >> 4) & 0xF]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            // Emits four hex digits, highest first; the branch below emits eight for code points
            // above U+FFFF.
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          } else {
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

namespace {

// Shortest decimal digits that read back as `f` (f finite, > 0), with the decimal
// point position: value = 0.DIGITS * 10^dp.
struct Digits {
  // Not null-terminated, so nd must always be used as the length. A double needs at most 17 digits
  // here.
  char d[32];
  int nd = 0;
  int dp = 0;
};

Digits ShortestDigits(double f) {
  Digits out;
  char buf[64];
  // Without a precision argument, to_chars yields the shortest text that round-trips. For 1500
  // that is 1.5e+03, giving digits 15, exp 3 and dp 4.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  // Layout: d[.ddd]e[+-]xx
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') out.d[out.nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus has to be stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  out.dp = exp + 1;
  return out;
}

void AppendExp(std::string& out, const Digits& d) {
  out.push_back(d.d[0]);
  if (d.nd > 1) {
    out.push_back('.');
    out.append(d.d + 1, d.nd - 1);
  }
  out.push_back('e');
  // One digit stands before the point here, whereas dp counts from a point before all digits,
  // hence the minus one. Exponents get at least two digits: digits 15 with dp 8 give 1.5e+07.
  int exp = d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

void AppendFixed(std::string& out, const Digits& d) {
  // The three layouts by example: digits 12 with dp -3 give 0.00012, digits 15 with dp 4 give
  // 1500, and digits 125 with dp 2 give 12.5.
  if (d.dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.dp), '0');
    out.append(d.d, d.nd);
    return;
  }
  if (d.dp >= d.nd) {
    out.append(d.d, d.nd);
    out.append(static_cast<size_t>(d.dp - d.nd), '0');
    return;
  }
  out.append(d.d, d.dp);
  out.push_back('.');
  out.append(d.d + d.dp, d.nd - d.dp);
}

}  // namespace

void AppendFloatG(std::string& out, double f) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  // signbit also catches negative zero, which prints as -0. Zero then returns early because
  // ShortestDigits expects a positive value.
  if (std::signbit(f)) out.push_back('-');
  f = std::fabs(f);
  if (f == 0) {
    out.push_back('0');
    return;
  }
  Digits d = ShortestDigits(f);
  int exp = d.dp - 1;
  // 123456 has exponent 5 and stays fixed, 1000000 has exponent 6 and becomes 1e+06; 0.0001 is
  // still fixed.
  if (exp < -4 || exp >= 6) {
    AppendExp(out, d);
  } else {
    AppendFixed(out, d);
  }
}

// Returns false and appends nothing for NaN and infinities, which JSON cannot express.
bool AppendJSONFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  if (std::signbit(f)) out.push_back('-');
  f = std::fabs(f);
  if (f == 0) {
    out.push_back('0');
    return true;
  }
  Digits d = ShortestDigits(f);
  if (f < 1e-6 || f >= 1e21) {
    size_t mark = out.size();
    AppendExp(out, d);
    // e-07 becomes e-7
    size_t n = out.size();
    // Only a padded one-digit negative exponent matches; 1e-10 has a 1 in the tested place and
    // stays as it is.
    if (n - mark >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  } else {
    AppendFixed(out, d);
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Recurses through lists and maps and stops at the first number JSON cannot hold, storing it in
// *bad when bad is given. On false, out keeps the partial text, including unclosed brackets, so a
// caller that wants clean output must cut it back to the earlier length.
bool AppendJSONValue(std::string& out, const json::Value& v, double* bad) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      out.append("null");
      return true;
    case json::Value::Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return true;
    case json::Value::Kind::Number:
      if (AppendJSONFloat(out, v.as_number())) return true;
      if (bad) *bad = v.as_number();
      return false;
    case json::Value::Kind::String:
      AppendQuotedJSONString(out, v.as_string());
      return true;
    case json::Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendJSONValue(out, e, bad)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuotedJSONString(out, k);
        out.push_back(':');
        if (!AppendJSONValue(out, e, bad)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

// Cannot fail, since AppendFloatG has text for NaN and infinities. Strings and keys go in raw, so
// a map with key a holding the list 1, 2 prints as map[a:[1 2]].
void AppendGoValue(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      out.append("<nil>");
      return;
    case json::Value::Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case json::Value::Kind::Number:
      AppendFloatG(out, v.as_number());
      return;
    case json::Value::Kind::String:
      out.append(v.as_string());
      return;
    case json::Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::Value::Kind::Map: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        AppendGoValue(out, e);
      }
      out.push_back(']');
      return;
    }
  }
}

namespace {

struct Civil {
  int64_t year;
  int month, day, hour, min, sec;
  int64_t nanos;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves day zero to 0000-03-01, so that the leap day falls at the end of a counted year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which is January 1 and, after the
  // final year step, 1970.
  z += 719468;
  // An era is 400 years or 146097 days; the adjustment makes the division round down for negative
  // z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began in the previous calendar year.
  if (m <= 2) ++y;
}

Civil ToCivil(TimePoint t, int offset) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep frac and rem
  // non-negative. One nanosecond before the epoch gives secs -1 and frac 999999999, hence 23:59:59
  // on 1969-12-31.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  secs += offset;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem / 60 % 60);
  c.sec = static_cast<int>(rem % 60);
  c.nanos = frac;
  return c;
}

// width is a minimum for the digits only: longer values are not cut, and a minus sign goes before
// the zeros, so -5 at width 4 gives -0005.
void Pad(std::string& out, int64_t v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int n = static_cast<int>(res.ptr - buf); n < width; ++n) out.push_back('0');
  out.append(buf, res.ptr);
}

void AppendDate(std::string& out, const Civil& c, char dateSep) {
  Pad(out, c.year, 4);
  out.push_back(dateSep);
  Pad(out, c.month, 2);
  out.push_back(dateSep);
  Pad(out, c.day, 2);
}

void AppendClock(std::string& out, const Civil& c) {
  Pad(out, c.hour, 2);
  out.push_back(':');
  Pad(out, c.min, 2);
  out.push_back(':');
  Pad(out, c.sec, 2);
}

void AppendZone(std::string& out, int offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Leftover seconds are dropped. The sign is taken off before splitting, so -5400 gives 90
  // minutes and prints -01:30.
  int minutes = offset / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  Pad(out, minutes / 60, 2);
  out.push_back(':');
  Pad(out, minutes % 60, 2);
}

}  // namespace

void AppendRFC3339Nano(std::string& out, TimePoint t, int utcOffsetSeconds) {
  Civil c = ToCivil(t, utcOffsetSeconds);
  AppendDate(out, c, '-');
  out.push_back('T');
  AppendClock(out, c);
  if (c.nanos != 0) {
    char buf[10];
    int64_t n = c.nanos;
    // Fills nine digits from the right so leading zeros survive, then trims trailing ones:
    // 120000000 prints as .12. The nonzero check above guarantees that the trimming stops.
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, len);
  }
  AppendZone(out, utcOffsetSeconds);
}

void AppendRFC3339Millis(std::string& out, TimePoint t, int utcOffsetSeconds) {
  Civil c = ToCivil(t, utcOffsetSeconds);
  AppendDate(out, c, '-');
  out.push_back('T');
  AppendClock(out, c);
  out.push_back('.');
  // Always three digits, cut rather than rounded, so 999999999 nanoseconds print as .999 and never
  // carry into the seconds.
  Pad(out, c.nanos / 1000000, 3);
  AppendZone(out, utcOffsetSeconds);
}

void AppendDateTime(std::string& out, TimePoint t, int utcOffsetSeconds) {
  Civil c = ToCivil(t, utcOffsetSeconds);
  AppendDate(out, c, '/');
  out.push_back(' ');
  AppendClock(out, c);
}

// Gives the local zone's offset in seconds east of UTC at time t, daylight saving included, in the
// form the time writers take as utcOffsetSeconds.
int LocalOffset(TimePoint t) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The offset changes rarely; keep the last answer for the same second.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local int cachedOffset = 0;
  // The cached pair is per thread, so it needs no lock.
  if (secs == cachedSec) return cachedOffset;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  // A failed conversion falls back to UTC and leaves the cache untouched, so the next call tries
  // again.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  cachedSec = secs;
  cachedOffset = static_cast<int>(tm.tm_gmtoff);
  return cachedOffset;
}

}  // namespace morvanta::log::encode
