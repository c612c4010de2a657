/*
 * Formats text from a printf-like format string and an array of typed arguments, following the
 * conventions of Go's fmt package. DoPrintf copies the literal text, parses each directive into
 * flag, width and precision fields of the Printer, and hands the argument to PrintArg, which picks
 * a formatter by the argument's kind. The formatters append to the one output string and read
 * those shared fields, so code that needs other settings for a moment changes a field and puts it
 * back afterwards. Mistakes in a format do not fail the call; they show up in the output as
 * %!-marked text. Format returns the text, while FormatError also makes the first error passed for
 * %w the wrapped error.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/duration.h"

namespace morvanta::format_detail {

namespace {

// Index 16 holds the letter of the 0x or 0X prefix, so digits[16] matches the case of the digits.
constexpr const char* kLowerHex = "0123456789abcdefx";
constexpr const char* kUpperHex = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// ---- UTF-8, with Go's rules (an invalid byte decodes as U+FFFD of width 1) ----

char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // Width 0 is returned for empty input alone. Every other path returns at least 1, which is what
  // lets loops that advance by the width come to an end.
  if (n == 0) {
    *width = 0;
    return kRuneError;
  }
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  // Checks the bound before the byte, so a sequence cut off at the end of the input is rejected
  // without reading past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) {
      *width = 2;
      return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      // Rejects overlong forms and surrogates. For example E0 80 80 has valid continuation bytes
      // but decodes to 0, which is below 0x800.
      if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) {
        *width = 3;
        return r;
      }
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r =
          (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      // The lead byte F4 still allows values past the last code point: F4 90 80 80 would give
      // 0x110000.
      if (r >= 0x10000 && r <= kMaxRune) {
        *width = 4;
        return r;
      }
    }
  }
  *width = 1;
  // Width 1 makes the caller try again at the next byte. It also tells a bad byte from a real
  // U+FFFD in the text, which has width 3; Quote and CanBackquote depend on that difference.
  return kRuneError;
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past the maximum have no UTF-8 form, so the replacement character is
  // written and the output stays valid UTF-8.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Counts code points for padding. An invalid byte counts as one, in line with DecodeRune, and
// ASCII bytes skip the decoder.
int RuneCount(std::string_view s) {
  int n = 0;
  size_t w = 0;
  for (size_t i = 0; i < s.size(); i += w) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      w = 1;
    } else {
      DecodeRune(s.substr(i), &w);
    }
    ++n;
  }
  return n;
}

// Printable in Go's sense (letters, marks, numbers, punctuation, symbols and U+0020).
// Outside ASCII this covers the separators, format characters, controls and private
// use areas; unassigned code points count as printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Covers the control characters from 0x80 on, the no-break space (0xA0) and the soft hyphen
  // (0xAD).
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Noncharacters. The mask ignores the lowest bit, so it matches both code points that end a
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  // Must come before the printable test: the quote and the backslash are printable and would
  // otherwise be written bare, ending or corrupting the quoted text.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out->push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  // The control characters without a short escape fit in two hex digits: 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    out->push_back(kLowerHex[(r >> 4) & 0xF]);
    out->push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    out->append("\\u");
    for (int s = 12; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    // Code points above 0xFFFF take eight digits: U+1F600 becomes \U0001f600.
    out->append("\\U");
    for (int s = 28; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t w = 0;
  for (size_t i = 0; i < s.size(); i += w) {
    char32_t r = static_cast<unsigned char>(s[i]);
    w = 1;
    if (r >= 0x80) r = DecodeRune(s.substr(i), &w);
    // Only an undecodable byte has this pair of values. It is written as its own hex value (0xFF
    // gives \xff) so that the original byte can still be read from the result, while a real U+FFFD
    // is treated as a normal character.
    if (w == 1 && r == kRuneError) {
      out.append("\\x");
      out.push_back(kLowerHex[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(kLowerHex[static_cast<unsigned char>(s[i]) & 0xF]);
      continue;
    }
    AppendEscapedRune(&out, r, '"', ascii_only);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(&out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Tells whether the text can stand between backquotes unchanged. No escapes exist there, so a
// backquote, a control character other than tab, an invalid byte or a byte order mark rules it
// out. Empty text qualifies.
bool CanBackquote(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size(); i += w) {
    char32_t r = DecodeRune(s.substr(i), &w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // Multi-byte characters have been handled above, so this value can only mean an invalid byte
    // here.
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// ---- floating point, as Go's strconv.FormatFloat ----

// A decimal: digits without trailing zeros (none for zero) and the position of the
// decimal point (value = 0.digits * 10^dp).
struct Decimal {
  // For example 12.5 is held as d = "125" with dp = 2, and 0.05 as d = "5" with dp = -1.
  std::string d;
  int dp = 0;
};

void Normalize(Decimal* dec) {
  size_t lead = 0;
  while (lead < dec->d.size() && dec->d[lead] == '0') ++lead;
  dec->d.erase(0, lead);
  // Each leading zero dropped moves the point one place: 0.05 arrives as "005" with dp 1 and
  // becomes "5" with dp -1. Trailing zeros lie after the last digit and leave dp alone.
  dec->dp -= static_cast<int>(lead);
  while (!dec->d.empty() && dec->d.back() == '0') dec->d.pop_back();
  if (dec->d.empty()) dec->dp = 0;
}

// Parses to_chars output ("1.2345e+06" or "123.45"), sign already removed.
Decimal ParseChars(std::string_view s) {
  Decimal dec;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // The copy gives atoi a terminated string, and atoi accepts the plus sign that to_chars writes
  // in the exponent.
  if (e != std::string_view::npos) exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  dec.d.assign(ip);
  dec.d.append(fp);
  // The digits were joined without the point, so its place is the length of the integer part plus
  // the exponent: "1.2345e+06" gives "12345" with dp 1 + 6 = 7.
  dec.dp = static_cast<int>(ip.size()) + exp;
  Normalize(&dec);
  return dec;
}

Decimal ToDecimal(double v, int bits, std::chars_format fmt, int prec) {
  // The largest double has 309 digits before the point, so 400 characters plus the requested
  // decimals hold any result and the conversion cannot run out of room.
  std::string buf(400 + (prec > 0 ? prec : 0), '\0');
  // The sign is dropped here; AppendFloat passes it on separately.
  v = std::fabs(v);
  std::to_chars_result r;
  if (prec < 0) {
    // The shortest form depends on the type: 0.1 stored as a float needs only the digit 1 to be
    // read back as that float, but many more digits as a double. With an explicit precision the
    // distinction is not needed, since widening a float to double is exact.
    r = bits == 32 ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v), fmt)
                   : std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt);
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, prec);
  }
  return ParseChars(std::string_view(buf.data(), r.ptr - buf.data()));
}

void AppendE(std::string* dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst->push_back('-');
  int nd = static_cast<int>(d.d.size());
  dst->push_back(nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst->push_back('.');
    int i = 1;
    // Takes the digits that exist, up to the precision; the loop below fills the rest with zeros,
    // because Decimal holds no trailing zeros.
    int m = std::min(nd, prec + 1);
    if (i < m) {
      dst->append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) dst->push_back('0');
  }
  dst->push_back(fmt);
  // The value is 0.d times a power of ten, but this form shows one digit before the point, hence
  // one less: dp 7 prints as e+06. Zero has no digits and prints e+00.
  int exp = d.dp - 1;
  if (nd == 0) exp = 0;
  if (exp < 0) {
    dst->push_back('-');
    exp = -exp;
  } else {
    dst->push_back('+');
  }
  // The exponent has at least two digits. Three are enough for the range of a double.
  if (exp < 10) {
    dst->push_back('0');
    dst->push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst->push_back(static_cast<char>('0' + exp / 10));
    dst->push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst->push_back(static_cast<char>('0' + exp / 100));
    dst->push_back(static_cast<char>('0' + exp / 10 % 10));
    dst->push_back(static_cast<char>('0' + exp % 10));
  }
}

void AppendF(std::string* dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst->push_back('-');
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst->append(d.d, 0, m);
    // Fills up integer places beyond the stored digits: "5" with dp 3 prints as 500.
    for (; m < d.dp; ++m) dst->push_back('0');
  } else {
    dst->push_back('0');
  }
  if (prec > 0) {
    dst->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit for decimal place i. It is negative for zeros right after the point:
      // with "5" and dp -1, place 1 gives -1 and prints 0, place 2 gives 0 and prints 5, making
      // 0.05.
      int j = d.dp + i - 1;
      dst->push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

// strconv.AppendFloat for the formats e, E, f, F, g, G.
void AppendFloat(std::string* dst, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    dst->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    // Infinity has its sign even when positive; FmtFloatCore handles text with and without a
    // leading sign.
    dst->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (fmt == 'F') fmt = 'f';
  // signbit rather than a comparison with zero, so that negative zero keeps its minus.
  bool neg = std::signbit(v);
  bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    d = ToDecimal(v, bits, std::chars_format::scientific, -1);
    int nd = static_cast<int>(d.d.size());
    // The shortest digits are already known, so the precision is derived from them and nothing
    // gets cut or padded: 12.5 has three digits and dp 2, which gives one decimal for f and two
    // for e.
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        d = ToDecimal(v, bits, std::chars_format::scientific, prec);
        break;
      case 'f':
        d = ToDecimal(v, bits, std::chars_format::fixed, prec);
        break;
      default:
        // For g the precision counts significant digits, so at least one is needed. The scientific
        // conversion counts the digits after the first, hence prec - 1 below.
        if (prec == 0) prec = 1;
        d = ToDecimal(v, bits, std::chars_format::scientific, prec - 1);
        break;
    }
  }
  int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(dst, neg, d, prec, fmt);
      return;
    case 'f':
      AppendF(dst, neg, d, prec);
      return;
    default:
      break;
  }
  // g, G
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  // The shortest form switches to an exponent at 1e+06 whatever its number of digits: 123456 has
  // exponent 5 and prints plainly, 1234567 has exponent 6 and prints as 1.234567e+06.
  if (shortest) eprec = 6;
  int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    // The g forms drop trailing zeros: 1e10 with precision 5 has one stored digit and prints as
    // 1e+10.
    if (prec > nd) prec = nd;
    AppendE(dst, neg, d, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  // Same here: 12.5 with precision 5 falls back to its three digits and, with dp 2, prints one
  // decimal.
  if (prec > d.dp) prec = nd;
  AppendF(dst, neg, d, std::max(prec - d.dp, 0));
}

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// parsenum: a decimal number at s[start:end].
int ParseNum(std::string_view s, size_t start, size_t end, bool* isnum, size_t* newi) {
  int num = 0;
  *isnum = false;
  // An empty range is no number, and the position moves to its end.
  if (start >= end) {
    *newi = end;
    return 0;
  }
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so the result stays at or below 10000009 and cannot overflow an
    // int. A longer number moves the position to the end of the range; for a width in a format
    // this consumes the rest, and DoPrintf then writes NOVERB.
    if (TooLarge(num)) {
      *isnum = false;
      *newi = end;
      return 0;
    }
    num = num * 10 + (s[i] - '0');
    *isnum = true;
  }
  *newi = i;
  return num;
}

std::string TrimTrailingNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The stack to show for "%+v": the error's own, else the first found along its causes.
const std::string* StackOf(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (!e.Stack().empty()) return &e.Stack();
  }
  // Without a stack FmtError falls back to the plain text of the error.
  return nullptr;
}

}  // namespace

std::string DemangledName(const std::type_info& info) {
  int status = 0;
  // The returned buffer is allocated with malloc and must be freed here, after the copy. On
  // failure the mangled name is used, and freeing a null pointer does nothing.
  char* dem = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && dem) ? dem : info.name();
  std::free(dem);
  return out;
}

// ---- Printer ----

void Printer::ClearFlags() {
  // Resets what belongs to a single directive. The state of the whole call, such as wrap_errs_ and
  // reordered_, stays as it is.
  wid_ = prec_ = 0;
  wid_present_ = prec_present_ = false;
  minus_ = plus_ = sharp_ = space_ = zero_ = false;
  plus_v_ = sharp_v_ = false;
}

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // Padding consists of zeros while zero_ is set, so methods whose text must not get leading zeros
  // clear that flag around their call to Pad.
  out_->append(static_cast<size_t>(n), zero_ ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!wid_present_ || wid_ == 0) {
    out_->append(s);
    return;
  }
  // The width counts code points, not bytes, so an accented letter of two bytes takes one column.
  int width = wid_ - RuneCount(s);
  if (!minus_) {
    WritePadding(width);
    out_->append(s);
  } else {
    out_->append(s);
    WritePadding(width);
  }
}

void Printer::FmtBoolean(bool v) { PadString(v ? "true" : "false"); }

std::string_view Printer::Truncate(std::string_view s) const {
  if (prec_present_) {
    int n = prec_;
    size_t w = 0;
    for (size_t i = 0; i < s.size(); i += w) {
      --n;
      // The cut falls on a character boundary: "héllo" with precision 2 gives "hé", which is three
      // bytes. The result is a view into the argument, not a copy.
      if (n < 0) return s.substr(0, i);
      DecodeRune(s.substr(i), &w);
    }
  }
  return s;
}

void Printer::FmtS(std::string_view s) { PadString(Truncate(s)); }

void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int length = static_cast<int>(s.size());
  // The precision limits the input bytes, not the hex digits written.
  if (prec_present_ && prec_ < length) length = prec_;
  // The output goes out directly rather than through Pad, so its length is computed first. Three
  // bytes with both the space and # flags take 2 * 3 = 6, doubled to 12 for a prefix on each byte,
  // plus 2 spaces = 14 characters, as in "0x61 0x62 0x63".
  int width = 2 * length;
  if (width > 0) {
    if (space_) {
      if (sharp_) width *= 2;
      width += length - 1;
    } else if (sharp_) {
      width += 2;
    }
  } else {
    // Nothing to print, so no prefix either, only the padding.
    if (wid_present_) WritePadding(wid_);
    return;
  }
  if (wid_present_ && wid_ > width && !minus_) WritePadding(wid_ - width);
  if (sharp_) {
    out_->push_back('0');
    out_->push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (space_ && i > 0) {
      out_->push_back(' ');
      if (sharp_) {
        out_->push_back('0');
        out_->push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    out_->push_back(digits[c >> 4]);
    out_->push_back(digits[c & 0xF]);
  }
  if (wid_present_ && wid_ > width && minus_) WritePadding(wid_ - width);
}

void Printer::FmtQ(std::string_view s) {
  // Truncating before quoting makes the precision count characters of the source, not of the
  // escapes, and keeps the closing quote.
  s = Truncate(s);
  if (sharp_ && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    PadString(q);
    return;
  }
  Pad(Quote(s, plus_));
}

void Printer::FmtC(uint64_t c) {
  // The range is tested on the full 64 bits. Narrowing first could turn a large value into some
  // unrelated valid character. Negative integers arrive as huge values and also become U+FFFD.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string buf;
  AppendRune(&buf, r);
  Pad(buf);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(QuoteRune(r, plus_));
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  // A precision can only raise the minimum of four digits.
  if (prec_present_ && prec_ > 4) prec = prec_;
  std::string hex;
  uint64_t x = u;
  do {
    hex.insert(hex.begin(), kUpperHex[x & 0xF]);
    x >>= 4;
    --prec;
  } while (x != 0);
  // prec now holds the number of digits still lacking: 0x41 used two of four, so two zeros give
  // U+0041.
  if (prec > 0) hex.insert(0, static_cast<size_t>(prec), '0');
  std::string buf = "U+" + hex;
  if (sharp_ && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    buf += " '";
    AppendRune(&buf, static_cast<char32_t>(u));
    buf += "'";
  }
  bool old_zero = zero_;
  // Zeros in front of "U+" would garble the text, so the padding uses spaces.
  zero_ = false;
  Pad(buf);
  zero_ = old_zero;
}

void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned is well defined for the smallest int64 too, whose magnitude does not fit
  // the signed type.
  if (negative) u = 0 - u;
  int prec = 0;
  if (prec_present_) {
    prec = prec_;
    // Zero with an explicit precision of 0 prints no digits, just the width in spaces.
    if (prec == 0 && u == 0) {
      bool old_zero = zero_;
      zero_ = false;
      WritePadding(wid_);
      zero_ = old_zero;
      return;
    }
  } else if (zero_ && wid_present_) {
    // Zero padding is done as a minimum number of digits, so that the zeros land after the sign:
    // -42 with %05d gets 5 - 1 = 4 digits and prints -0042.
    prec = wid_;
    if (negative || plus_ || space_) --prec;
  }
  char buf[96];
  std::string big;
  char* end;
  char* begin;
  // Binary needs up to 64 digits plus a sign and a two-character prefix. Width and precision are
  // added because zero fill may use that much; only large requests take the heap buffer.
  int need = 3 + wid_ + prec_ + 70;
  if (need > static_cast<int>(sizeof(buf))) {
    big.resize(static_cast<size_t>(need));
    begin = big.data();
    end = begin + big.size();
  } else {
    begin = buf;
    end = buf + sizeof(buf);
  }
  // The number is built from the right: the digits first, then zeros, prefix and sign. The loops
  // stop with one digit left, which is written after the switch, so the value 0 still yields a
  // digit.
  char* i = end;
  switch (base) {
    case 10:
      while (u >= 10) {
        *--i = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        *--i = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        *--i = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        *--i = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  *--i = digits[u];
  while (i > begin && prec > end - i) *--i = '0';
  if (sharp_) {
    switch (base) {
      case 2:
        *--i = 'b';
        *--i = '0';
        break;
      case 8:
        // Adds the octal zero only if the digits do not already begin with one, for example
        // through the precision.
        if (*i != '0') *--i = '0';
        break;
      case 16:
        *--i = digits[16];
        *--i = '0';
        break;
    }
  }
  if (verb == 'O') {
    *--i = 'o';
    *--i = '0';
  }
  // Written last because the buffer fills backwards, which puts the sign in front of any prefix.
  if (negative) {
    *--i = '-';
  } else if (plus_) {
    *--i = '+';
  } else if (space_) {
    *--i = ' ';
  }
  bool old_zero = zero_;
  // Any wanted zeros are already among the digits, so the remaining width is filled with spaces: 7
  // with %08.3d becomes 007 after five spaces.
  zero_ = false;
  Pad(std::string_view(i, end - i));
  zero_ = old_zero;
}

void Printer::FmtFloatCore(double v, int bits, char verb, int prec) {
  // The argument is only the verb's default; -1 stands for the shortest form.
  if (prec_present_) prec = prec_;
  // A plus is put in front so that, after the next step, num[0] is a sign in all cases: "+-1.5"
  // becomes "-1.5", and "+1.5" stays.
  std::string num = "+";
  AppendFloat(&num, v, verb, prec, bits);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  // Infinity and NaN are not numbers to fill with zeros. NaN loses its sign unless one was
  // requested, while positive infinity keeps its plus.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = zero_;
    zero_ = false;
    if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
    Pad(num);
    zero_ = old_zero;
    return;
  }
  // The # flag keeps the point, and for the g forms also the trailing zeros. There digits counts
  // the significant digits still owed: 12.5 uses three of six, so three zeros follow and give
  // 12.5000. For e and f it starts at 0 and only the point can be added.
  if (sharp_ && verb != 'b') {
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec;
        if (digits == -1) digits = 6;
        break;
      default:
        break;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside and put back at the end, so that point and zeros go before it:
        // 1e+06 becomes 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        // Zeros before the first nonzero digit are not significant and do not count.
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // For the value zero the single 0 does count as a digit, giving 0.00000 rather than one zero
      // more.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num += tail;
  }
  if (plus_ || num[0] != '+') {
    // Zero fill must go between the sign and the digits: 3.14 with %+08.2f writes the plus, three
    // zeros and then 3.14.
    if (zero_ && wid_present_ && wid_ > static_cast<int>(num.size())) {
      out_->push_back(num[0]);
      WritePadding(wid_ - static_cast<int>(num.size()));
      out_->append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::BadVerb(const Arg& a, char32_t verb) {
  // While this is set, errors and durations skip their special text forms and %w checks, so the
  // value inside the message is printed in plain form. The layout is the verb, the type and the
  // value, such as %!t(T=5) for the integer 5 of type T.
  erroring_ = true;
  out_->append("%!");
  AppendRune(out_, verb);
  out_->push_back('(');
  if (a.kind == Arg::kNil) {
    out_->append("<nil>");
  } else {
    out_->append(a.type);
    out_->push_back('=');
    PrintArg(a, 'v', 0);
  }
  out_->push_back(')');
  erroring_ = false;
}

void Printer::BadVerbCustom(const Arg& a, char32_t verb) { BadVerb(a, verb); }

void Printer::PrintText(const std::string& s, char32_t verb) {
  Arg a = StringArg(s);
  FmtString(s, a, verb);
}

void Printer::FmtBool(bool v, const Arg& a, char32_t verb) {
  switch (verb) {
    case 't':
    case 'v':
      FmtBoolean(v);
      break;
    default:
      BadVerb(a, verb);
  }
}

void Printer::FmtInteger(uint64_t v, bool is_signed, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v_ && !is_signed) {
        // DoPrintf has moved # into sharp_v_, so sharp_ is set for this one call to get the 0x
        // prefix: unsigned 10 prints as 0xa.
        bool old = sharp_;
        sharp_ = true;
        FmtIntegerBase(v, 16, false, 'v', false);
        sharp_ = old;
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, false);
      }
      break;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, false);
      break;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, false);
      break;
    case 'o':
    case 'O':
      // Both verbs share the base; FmtIntegerBase looks at the verb to add 0o for the capital
      // letter.
      FmtIntegerBase(v, 8, is_signed, verb, false);
      break;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, false);
      break;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, true);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(a, verb);
  }
}

void Printer::FmtFloat(double v, int bits, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      // Precision -1 selects the shortest digits that read back as the same value, whereas the e
      // and f forms default to six decimals.
      FmtFloatCore(v, bits, 'g', -1);
      break;
    case 'g':
    case 'G':
      FmtFloatCore(v, bits, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloatCore(v, bits, static_cast<char>(verb), 6);
      break;
    default:
      BadVerb(a, verb);
  }
}

void Printer::FmtString(std::string_view v, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v_) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's':
      FmtS(v);
      break;
    case 'x':
      FmtSbx(v, false);
      break;
    case 'X':
      FmtSbx(v, true);
      break;
    case 'q':
      FmtQ(v);
      break;
    default:
      BadVerb(a, verb);
  }
}

void Printer::FmtBytes(std::string_view v, const Arg& a, char32_t verb, int depth) {
  (void)a;
  (void)depth;
  switch (verb) {
    case 's':
      FmtS(v);
      return;
    case 'x':
      FmtSbx(v, false);
      return;
    case 'X':
      FmtSbx(v, true);
      return;
    case 'q':
      FmtQ(v);
      return;
    default:
      break;
  }
  if (sharp_v_) {
    out_->append("[]byte{");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_->append(", ");
      bool old = sharp_;
      sharp_ = true;
      FmtIntegerBase(static_cast<unsigned char>(v[i]), 16, false, 'v', false);
      sharp_ = old;
    }
    out_->push_back('}');
    return;
  }
  out_->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out_->push_back(' ');
    // Other verbs apply to each byte separately, so width and flags act per element, and an
    // unsupported verb is reported once per byte.
    Arg e = UintArg(static_cast<unsigned char>(v[i]), "uint8");
    FmtInteger(e.u, false, e, verb == 'v' ? 'd' : verb);
  }
  out_->push_back(']');
}

void Printer::FmtError(const Arg& a, char32_t verb, int depth) {
  (void)depth;
  const Error& err = *a.err;
  // Inside a bad-verb message the error is printed by the fallback at the end, which keeps BadVerb
  // from being entered again for the same argument.
  if (!erroring_) {
    if (verb == 'w') {
      // %w is accepted only for calls that build an error; through Format it is reported as a bad
      // verb.
      if (!wrap_errs_) {
        BadVerb(a, verb);
        return;
      }
      verb = 'v';
    }
    switch (verb) {
      case 'v':
        if (plus_v_) {
          // With a stack, the text and the stack are appended directly, so width and precision
          // have no effect on them.
          if (const std::string* stack = StackOf(err)) {
            out_->append(err.Text());
            out_->push_back('\n');
            out_->append(TrimTrailingNewline(*stack));
            return;
          }
        }
        [[fallthrough]];
      case 's':
      case 'x':
      case 'X':
      case 'q':
        FmtString(err.Text(), StringArg(err.Text()), verb);
        return;
      default:
        break;
    }
  }
  // The error's structure, as Go prints an *errors.errorString.
  out_->append("&{");
  // Verbs that do not suit text end up here, and FmtString places the bad-verb message inside the
  // braces.
  FmtString(err.Text(), StringArg(err.Text()), verb);
  out_->push_back('}');
}

void Printer::Print(const Arg& a, char32_t verb, int depth) {
  // A nested nil is written bare for whatever verb, without padding or a bad-verb message.
  if (a.kind == Arg::kNil && depth > 0) {
    out_->append("<nil>");
    return;
  }
  PrintArg(a, verb, depth);
}

void Printer::PrintArg(const Arg& a, char32_t verb, int depth) {
  if (a.kind == Arg::kNil) {
    if (verb == 'T' || verb == 'v') {
      PadString("<nil>");
    } else {
      BadVerb(a, verb);
    }
    return;
  }
  // Handled before the dispatch by kind, so %T works for all arguments except nil, which is dealt
  // with above.
  if (verb == 'T') {
    FmtS(a.type);
    return;
  }
  switch (a.kind) {
    case Arg::kBool:
      FmtBool(a.b, a, verb);
      return;
    case Arg::kInt:
      FmtInteger(static_cast<uint64_t>(a.i), true, a, verb);
      return;
    case Arg::kUint:
      FmtInteger(a.u, false, a, verb);
      return;
    case Arg::kFloat:
      FmtFloat(a.f, a.bits, a, verb);
      return;
    case Arg::kString:
      FmtString(std::string_view(a.s.p, a.s.n), a, verb);
      return;
    case Arg::kBytes:
      FmtBytes(std::string_view(a.s.p, a.s.n), a, verb, depth);
      return;
    case Arg::kError:
      FmtError(a, verb, depth);
      return;
    case Arg::kDuration:
      if (!erroring_) {
        if (verb == 'w') {
          BadVerb(a, verb);
          return;
        }
        // Text verbs show the readable duration. The others, such as %d, fall through to the raw
        // integer count, as does a duration inside a bad-verb message.
        if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
          std::string text = FormatDuration(Duration(a.i));
          FmtString(text, StringArg(text), verb);
          return;
        }
      }
      FmtInteger(static_cast<uint64_t>(a.i), true, a, verb);
      return;
    case Arg::kCustom:
      if (verb == 'w' && !erroring_) {
        BadVerb(a, verb);
        return;
      }
      // Passes this printer along, so a custom type writes to the same output under the current
      // flags.
      a.c.print(a.c.obj, *this, verb, depth);
      return;
    case Arg::kNil:
      return;
  }
}

void Printer::DoPrintf(std::string_view format, const Arg* args, size_t n, bool wrap_errs, int* wrapped) {
  wrap_errs_ = wrap_errs;
  const size_t end = format.size();
  size_t arg_num = 0;
  // True while an explicit index has been read but not yet used by a star or a verb.
  bool after_index = false;
  reordered_ = false;
  const int num_args = static_cast<int>(n);

  // argNumber: an explicit argument index like [3] at format[i].
  auto arg_number = [&](size_t argn, size_t i, size_t* newargn, size_t* newi) -> bool {
    *newargn = argn;
    *newi = i;
    if (format.size() <= i || format[i] != '[') return false;
    // Set even when the index proves invalid, and kept for the whole call: once arguments are
    // picked by number, unused ones are no longer reported as extra.
    reordered_ = true;
    // parseArgNumber
    std::string_view f = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    if (f.size() >= 3) {
      for (size_t j = 1; j < f.size(); ++j) {
        if (f[j] == ']') {
          bool isnum = false;
          size_t ni = 0;
          int width = ParseNum(f, 1, j, &isnum, &ni);
          if (!isnum || ni != j) {
            wid = j + 1;
            ok = false;
          } else {
            // Indexes in the format count from 1: "[3]" gives argument 2 and a length of 3
            // characters to skip.
            index = width - 1;
            wid = j + 1;
            ok = true;
          }
          break;
        }
      }
    }
    // Also turns down [0], which became -1. The directive is then printed as BADINDEX, and the
    // current argument position is kept.
    if (ok && index >= 0 && index < num_args) {
      *newargn = static_cast<size_t>(index);
      *newi = i + wid;
      return true;
    }
    good_arg_num_ = false;
    *newi = i + wid;
    return ok;
  };

  auto int_from_arg = [&](size_t argn, int* num, size_t* newargn) -> bool {
    *newargn = argn;
    *num = 0;
    bool is_int = false;
    if (argn < n) {
      const Arg& a = args[argn];
      if (a.kind == Arg::kInt) {
        if (a.i >= INT32_MIN && a.i <= INT32_MAX) {
          *num = static_cast<int>(a.i);
          is_int = true;
        }
      } else if (a.kind == Arg::kUint) {
        if (a.u <= INT32_MAX) {
          *num = static_cast<int>(a.u);
          is_int = true;
        }
      }
      *newargn = argn + 1;
      // Bounds widths and precisions taken from arguments to a million, which also limits the
      // padding they can cause. The argument counts as consumed even when it is unusable.
      if (TooLarge(*num)) {
        *num = 0;
        is_int = false;
      }
    }
    return is_int;
  };

  auto note_wrapped = [&](size_t idx) {
    // Records only the first matching argument: the index starts at -1 and is left alone once set.
    if (wrapped && *wrapped < 0 && idx < n && args[idx].kind == Arg::kError) *wrapped = static_cast<int>(idx);
  };

  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_->append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    ClearFlags();
    bool simple_done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        sharp_ = true;
      } else if (c == '0') {
        // A minus overrides a zero in either order, since zeros added on the right would change
        // the number.
        zero_ = !minus_;
      } else if (c == '+') {
        plus_ = true;
      } else if (c == '-') {
        minus_ = true;
        zero_ = false;
      } else if (c == ' ') {
        space_ = true;
      } else {
        // Short path for a lowercase verb directly after the flags. Other verbs, widths, indexes
        // and a missing argument are left to the general path below.
        if (c >= 'a' && c <= 'z' && arg_num < n) {
          if (c == 'w') note_wrapped(arg_num);
          if (c == 'v' || c == 'w') {
            // For v the flags # and + ask for another representation. Moving them keeps the
            // formatters from also applying their plain meaning, such as a plus sign on numbers.
            sharp_v_ = sharp_;
            sharp_ = false;
            plus_v_ = plus_;
            plus_ = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c), 0);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    size_t na, ni;
    after_index = arg_number(arg_num, i, &na, &ni);
    arg_num = na;
    i = ni;

    if (i < end && format[i] == '*') {
      ++i;
      wid_present_ = int_from_arg(arg_num, &wid_, &na);
      arg_num = na;
      if (!wid_present_) out_->append("%!(BADWIDTH)");
      // A negative width from an argument means left alignment: -5 acts like %-5d.
      if (wid_ < 0) {
        wid_ = -wid_;
        minus_ = true;
        zero_ = false;
      }
      after_index = false;
    } else {
      bool isnum = false;
      wid_ = ParseNum(format, i, end, &isnum, &ni);
      wid_present_ = isnum;
      i = ni;
      // An index must stand directly before a star or the verb, so %[3]5d is an index error.
      if (after_index && wid_present_) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      after_index = arg_number(arg_num, i, &na, &ni);
      arg_num = na;
      i = ni;
      if (i < end && format[i] == '*') {
        ++i;
        prec_present_ = int_from_arg(arg_num, &prec_, &na);
        arg_num = na;
        // A negative precision argument is treated as absent and reported.
        if (prec_ < 0) {
          prec_ = 0;
          prec_present_ = false;
        }
        if (!prec_present_) out_->append("%!(BADPREC)");
        after_index = false;
      } else {
        bool isnum = false;
        prec_ = ParseNum(format, i, end, &isnum, &ni);
        prec_present_ = isnum;
        i = ni;
        // A point without digits means precision 0, so %.f prints 3.7 as 4.
        if (!prec_present_) {
          prec_ = 0;
          prec_present_ = true;
        }
      }
    }

    // Finds an index placed after the width or precision, as in %5[2]d.
    if (!after_index) {
      after_index = arg_number(arg_num, i, &na, &ni);
      arg_num = na;
      i = ni;
    }

    if (i >= end) {
      out_->append("%!(NOVERB)");
      break;
    }

    size_t size = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), &size);
    i += size;

    // Tested first because a percent sign takes no argument, so neither an index error nor a
    // missing argument matters to it.
    if (verb == '%') {
      out_->push_back('%');
    } else if (!good_arg_num_) {
      out_->append("%!");
      AppendRune(out_, verb);
      out_->append("(BADINDEX)");
    } else if (arg_num >= n) {
      out_->append("%!");
      AppendRune(out_, verb);
      out_->append("(MISSING)");
    } else {
      if (verb == 'w') note_wrapped(arg_num);
      if (verb == 'v' || verb == 'w') {
        sharp_v_ = sharp_;
        sharp_ = false;
        plus_v_ = plus_;
        plus_ = false;
      }
      PrintArg(args[arg_num], verb, 0);
      ++arg_num;
    }
  }

  if (!reordered_ && arg_num < n) {
    // Keeps the width and flags of the last directive from affecting this list.
    ClearFlags();
    out_->append("%!(EXTRA ");
    for (size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) out_->append(", ");
      if (args[k].kind == Arg::kNil) {
        out_->append("<nil>");
      } else {
        out_->append(args[k].type);
        out_->push_back('=');
        PrintArg(args[k], 'v', 0);
      }
    }
    out_->push_back(')');
  }
}

std::string Format(std::string_view format, const Arg* args, size_t n) {
  // The shortcut needs both conditions: unused arguments must be reported, and a percent sign must
  // be processed even without arguments.
  if (n == 0 && format.find('%') == std::string_view::npos) return std::string(format);
  std::string out;
  out.reserve(format.size() + 16 * n);
  Printer p(&out);
  p.DoPrintf(format, args, n, false, nullptr);
  return out;
}

Error FormatError(std::string_view format, const Arg* args, size_t n) {
  std::string out;
  int wrapped = -1;
  if (n == 0 && format.find('%') == std::string_view::npos) {
    out.assign(format);
  } else {
    out.reserve(format.size() + 16 * n);
    Printer p(&out);
    p.DoPrintf(format, args, n, true, &wrapped);
  }
  // A recorded index is known to refer to an error argument, because DoPrintf checked its kind, so
  // err may be used here.
  if (wrapped >= 0) return Error::Wrap(std::move(out), *args[wrapped].err);
  return Error::New(std::move(out));
}

}  // namespace morvanta::format_detail
