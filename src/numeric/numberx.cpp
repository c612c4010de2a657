/*
 * Converts a dynamically typed value to text, a double, a 64-bit integer, a 0/1 flag or a decimal,
 * and parses numbers out of text. Each conversion visits the value with a set of overloads: the
 * exact ones win, and a generic one takes the fixed-width integers and turns the rest away. Text
 * bound for a number or a flag goes through ParseFloat or ParseInt, whose error text is wrapped
 * together with the target type's name. GetValueByType looks through one pointer, picks a
 * conversion by type name and boxes its result again. Failures travel as Error values, except that
 * GetDecimal answers with an empty optional.
 */
#include "numeric/numberx.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "numeric/float_format.h"

namespace morvanta::numeric {

namespace {

// These four report a value of a kind the conversion doesn't take; text that fails to parse gets
// the longer message with its cause instead.
constexpr const char* kNotString = "不能转字符串,数据类型未知或错误";
constexpr const char* kNotFloat = "不能转浮点数,数据类型未知或错误";
constexpr const char* kNotInt = "不能转整型,数据类型未知或错误";
constexpr const char* kNotBool = "不能转布尔类型,数据类型未知或错误";
constexpr const char* kUnsupported =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// Folds ASCII letters only and ignores the locale, so bytes of multi-byte UTF-8 sequences pass
// through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
int DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  // Bytes are read as unsigned, because with a signed char a lead byte such as 0xC3 would be
  // negative and miss the range tests below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t rest = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // Leads 0xC0 and 0xC1 could only encode ASCII in over-long form, so the range starts at 0xC2.
  // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && rest >= 2 && cont(i + 1)) {
    *r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && rest >= 3 && cont(i + 1) && cont(i + 2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // A value below 0x800 fits in two bytes and is over-long here; D800 to DFFF are surrogates,
    // which UTF-8 must not encode.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *r = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && rest >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    // The lead F0 still allows over-long values below 0x10000, and F4 allows values past the last
    // Unicode code point, so both ends are tested after decoding.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

// Decides whether QuoteInput copies a character or escapes it. The ranges are exclusions, so a
// character that none of them names counts as printable.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// The input quoted the way the number parser's errors show it.
std::string QuoteInput(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    int n = DecodeRune(s, i, &r);
    // An invalid byte is escaped alone and the scan moves on by one, so decoding resumes at the
    // very next byte: FF followed by the letter a is shown as \xffa.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, static_cast<size_t>(n)));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          }
          out += buf;
      }
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

// The callers pass the whole input, sign and underscores included, so the message shows what was
// given and not the part being read when the parse failed.
Error SyntaxError(const char* fn, std::string_view s) {
  return Error::New(std::string("strconv.") + fn + ": parsing " + QuoteInput(s) + ": invalid syntax");
}

Error RangeError(const char* fn, std::string_view s) {
  return Error::New(std::string("strconv.") + fn + ": parsing " + QuoteInput(s) + ": value out of range");
}

// Only s is folded, so prefix must already be in lower case. The result counts matching
// characters: "INFx" against "infinity" gives 3.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (Lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

// Infinity and not-a-number: the value and the length consumed.
bool Special(std::string_view s, double* f, size_t* n) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  char c = s[0];
  if (c == '+' || c == '-') {
    if (c == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
    // After a sign only infinity is allowed, so c is forced to 'i' to enter that branch, and the
    // comparison there does the real test. "+nan" matches 0 letters and ends up as false.
    c = 'i';
  }
  if (c == 'i' || c == 'I') {
    size_t k = CommonPrefixLenIgnoreCase(s, "infinity");
    // A partly spelled long form counts as "inf": "infin" matches 5 letters, k drops to 3, and
    // ParseFloat then rejects the text because 3 is not its full length.
    if (3 < k && k < 8) k = 3;
    if (k == 3 || k == 8) {
      *f = sign * std::numeric_limits<double>::infinity();
      *n = nsign + k;
      return true;
    }
  } else if (c == 'n' || c == 'N') {
    if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      *f = std::numeric_limits<double>::quiet_NaN();
      *n = 3;
      return true;
    }
  }
  return false;
}

// '_' only between digits (or after a base prefix), never at the ends.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it, so
  // "1__0" fails at the second one.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The base prefix counts as a digit, which lets "0x_1p0" pass.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // The character after an underscore must be a digit; "1_.5" stops here at the point.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the float grammar; returns the length of the well-formed prefix (0 when none).
size_t ReadFloat(std::string_view s, bool* hex) {
  size_t i = 0;
  bool underscores = false;
  *hex = false;
  if (i >= s.size()) return 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  int base = 10;
  char expChar = 'e';
  // At least one character must follow the prefix. For a bare "0x" the scan stays decimal, reads
  // the 0 and returns 1, which ParseFloat rejects since the text is 2 long.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
    expChar = 'p';
    *hex = true;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Underscores are skipped wherever they stand; UnderscoreOK judges their places once the end
      // of the number is known.
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the number instead of failing: "1.2.3" returns 3, and it is the
      // caller's length check that refuses it.
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      sawdigits = true;
      continue;
    }
    if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return 0;
  if (i < s.size() && Lower(s[i]) == expChar) {
    ++i;
    // An exponent letter without digits spoils the whole number, so "1e" returns 0 and not the
    // length of "1".
    if (i >= s.size()) return 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (base == 16) {
    return 0;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return 0;
  return i;
}

// Drops the fraction, so -2.9 gives -2. The cases the cast leaves undefined in C++ are taken out
// first. The upper test is >= because 2^63 does not fit, while -2^63 does and is converted
// normally.
int64_t TruncateToInt64(double d) {
  // Not-a-number and values beyond the 64-bit range give the "integer indefinite" value,
  // as the processor's truncating conversion does.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// Joins several lambdas into one visitor for std::visit by inheriting from each and pulling their
// call operators into a single overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, whose types have no names a call site
// could write.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Exact types only: bool, Int and Uint do not match either list. The visitors name Int and Uint
// themselves, and bool wherever they accept it.
template <class T>
constexpr bool kIsSignedKind =
    std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
template <class T>
constexpr bool kIsUnsignedKind = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                                 std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// Puts the raw input and the target's display name in front and keeps the parser's own message at
// the end, so the reason for the failure is not lost.
Error ConvertError(const std::string& input, const FieldType& type, const Error& cause) {
  return Error::New("转换值 " + input + " 到 " + type.String() + " 错误," + cause.Text());
}

}  // namespace

std::string FieldType::String() const {
  // The comparison is exact, so "Float" with a capital is shown as UNKNOWN.
  if (v_ == "string" || v_ == "boolean" || v_ == "integer" || v_ == "float") return v_;
  return "UNKNOWN";
}

// Settles the grammar before any library parser runs: Special handles the spelled-out values, then
// ReadFloat must cover the entire text. Only after that are underscores dropped and the digits
// converted, so the library parsers never decide what counts as valid syntax.
Result<double> ParseFloat(std::string_view s) {
  double f = 0;
  size_t n = 0;
  if (Special(s, &f, &n)) {
    if (n != s.size()) return SyntaxError("ParseFloat", s);
    // A spelled-out infinity leaves here, ahead of the final test that turns an infinite result
    // into a range error.
    return f;
  }
  bool hex = false;
  n = ReadFloat(s, &hex);
  if (n == 0 || n != s.size()) return SyntaxError("ParseFloat", s);
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '_') text += c;
  }
  if (hex) {
    // strtod understands the 0x prefix, which std::from_chars does not accept.
    f = std::strtod(text.c_str(), nullptr);
  } else {
    const char* b = text.data();
    const char* e = b + text.size();
    bool neg = false;
    // std::from_chars takes no leading plus, so either sign is cut off here and a minus is applied
    // afterwards. Reading *b is fine because ReadFloat has found at least one digit.
    if (*b == '+' || *b == '-') {
      neg = *b == '-';
      ++b;
    }
    auto r = std::from_chars(b, e, f);
    if (r.ec != std::errc() || r.ptr != e) {
      // text still carries its sign, so strtod applies it and neg must not be used again. "1e400"
      // becomes infinite and fails below; "1e-400" does not and is returned as a value.
      f = std::strtod(text.c_str(), nullptr);  // beyond the range: ±Inf, or an underflow
    } else if (neg) {
      f = -f;
    }
  }
  if (std::isinf(f)) return RangeError("ParseFloat", s);
  return f;
}

// Gathers the magnitude as unsigned and applies the sign last, so that the lowest int64 can be
// read. Underscores, points and exponents are syntax errors here, unlike in ParseFloat.
Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return SyntaxError("ParseInt", s);
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return SyntaxError("ParseInt", s);
  uint64_t n = 0;
  bool range = false;
  for (char c : digits) {
    // Checked digit by digit, so the first problem decides the error: twenty nines followed by x
    // overflow before the x is seen and give a range error.
    if (c < '0' || c > '9') return SyntaxError("ParseInt", s);
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
      range = true;  // stops reading at the first overflow
      break;
    }
  }
  // 2^63 is one more than the largest int64 and exactly the magnitude of the lowest, hence >= for
  // positive and > for negative input: 9223372036854775808 fails, -9223372036854775808 passes.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (range || (!neg && n >= kCutoff) || (neg && n > kCutoff)) return RangeError("ParseInt", s);
  // Subtracting as unsigned avoids a signed overflow at n = 2^63, where 0 - n wraps to the bit
  // pattern of the lowest int64.
  return neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
}

// The float widths are crossed: the float 0.1f is printed at 64 bits as 0.10000000149011612, and
// the double 16777217 is printed at 32 bits as 16777216. Text comes back unchanged.
Result<std::string> GetString(const Any& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> Result<std::string> { return s; },
                        [](bool b) -> Result<std::string> { return std::string(b ? "1" : "0"); },
                        [](Int i) -> Result<std::string> { return std::to_string(i.value); },
                        [](Uint u) -> Result<std::string> { return std::to_string(u.value); },
                        [](float f) -> Result<std::string> { return FormatFloat(static_cast<double>(f), 'f', 64); },
                        [](double d) -> Result<std::string> { return FormatFloat(d, 'f', 32); },
                        [](const auto& x) -> Result<std::string> {
                          using T = std::decay_t<decltype(x)>;
                          if constexpr (kIsSignedKind<T> || kIsUnsignedKind<T>) {
                            // std::to_string takes the 8-bit kinds as integers, so they print as
                            // numbers and not as characters.
                            return std::to_string(x);
                          } else {
                            return Error::New(kNotString);
                          }
                        },
                    },
                    v.variant());
}

// Integers above 2^53 in size may be rounded: 9007199254740993 becomes 9007199254740992. Text can
// fail on syntax or range, and an infinite or not-a-number float passes through as it is.
Result<double> GetFloat(const Any& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> Result<double> {
                          auto f = ParseFloat(s);
                          if (!f.ok()) return ConvertError(s, kFieldTypeFloat, f.error());
                          return *f;
                        },
                        [](bool b) -> Result<double> { return b ? 1.0 : 0.0; },
                        [](Int i) -> Result<double> { return static_cast<double>(i.value); },
                        [](Uint u) -> Result<double> { return static_cast<double>(u.value); },
                        [](float f) -> Result<double> { return static_cast<double>(f); },
                        [](double d) -> Result<double> { return d; },
                        [](const auto& x) -> Result<double> {
                          using T = std::decay_t<decltype(x)>;
                          if constexpr (kIsSignedKind<T> || kIsUnsignedKind<T>) {
                            return static_cast<double>(x);
                          } else {
                            return Error::New(kNotFloat);
                          }
                        },
                    },
                    v.variant());
}

// Text must be a plain integer, so "1.5" fails although the double 1.5 gives 1. A Uint of 2^64 - 1
// turns into -1.
Result<int64_t> GetInt(const Any& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> Result<int64_t> {
                          auto i = ParseInt(s);
                          if (!i.ok()) return ConvertError(s, kFieldTypeInteger, i.error());
                          return *i;
                        },
                        [](bool b) -> Result<int64_t> { return b ? 1 : 0; },
                        [](Int i) -> Result<int64_t> { return i.value; },
                        [](Uint u) -> Result<int64_t> { return static_cast<int64_t>(u.value); },
                        [](float f) -> Result<int64_t> { return TruncateToInt64(static_cast<double>(f)); },
                        [](double d) -> Result<int64_t> { return TruncateToInt64(d); },
                        [](const auto& x) -> Result<int64_t> {
                          using T = std::decay_t<decltype(x)>;
                          if constexpr (kIsSignedKind<T> || kIsUnsignedKind<T>) {
                            return static_cast<int64_t>(x);  // uint64: the same bits read as signed
                          } else {
                            return Error::New(kNotInt);
                          }
                        },
                    },
                    v.variant());
}

Result<int64_t> GetBool(const Any& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> Result<int64_t> {
                          // The two words match in lower case only; "True" goes on to ParseFloat
                          // and fails there, as does empty text.
                          if (s == "true") return 1;
                          if (s == "false") return 0;
                          auto f = ParseFloat(s);
                          if (!f.ok()) {
                            return Error::New("转换值 " + s + " 解析浮点到 " + kFieldTypeBoolean.String() + " 错误," +
                                              f.error().Text());
                          }
                          // Not-a-number compares unequal to 0, so "nan" gives 1, while "-0" gives
                          // 0.
                          return *f == 0 ? 0 : 1;
                        },
                        [](bool b) -> Result<int64_t> { return b ? 1 : 0; },
                        [](Int i) -> Result<int64_t> { return i.value != 0 ? 1 : 0; },
                        [](Uint u) -> Result<int64_t> { return u.value != 0 ? 1 : 0; },
                        [](float f) -> Result<int64_t> { return f == 0 ? 0 : 1; },
                        [](double d) -> Result<int64_t> { return d == 0 ? 0 : 1; },
                        [](const auto& x) -> Result<int64_t> {
                          using T = std::decay_t<decltype(x)>;
                          if constexpr (kIsSignedKind<T> || kIsUnsignedKind<T>) {
                            return x != 0 ? 1 : 0;
                          } else {
                            return Error::New(kNotBool);
                          }
                        },
                    },
                    v.variant());
}

// Text and bool fall to the generic branch and give nothing, though the other conversions accept
// them; a caller holding "1.5" has to parse it first.
std::optional<Decimal> GetDecimal(const Any& v) {
  return std::visit(Overloaded{
                        [](float f) -> std::optional<Decimal> {
                          // Infinity and not-a-number have no decimal digits, so they are turned
                          // away before the conversion.
                          if (!std::isfinite(f)) return std::nullopt;
                          return Decimal::FromFloat(f);
                        },
                        [](double d) -> std::optional<Decimal> {
                          if (!std::isfinite(d)) return std::nullopt;
                          return Decimal::FromDouble(d);
                        },
                        [](Int i) -> std::optional<Decimal> { return Decimal::FromInt(i.value); },
                        [](Uint u) -> std::optional<Decimal> { return Decimal::FromUint(u.value); },
                        [](const auto& x) -> std::optional<Decimal> {
                          using T = std::decay_t<decltype(x)>;
                          if constexpr (kIsSignedKind<T>) {
                            return Decimal::FromInt(x);
                          } else if constexpr (kIsUnsignedKind<T>) {
                            // Signed and unsigned kinds are kept apart so that a uint64 above 2^63
                            // - 1 does not turn negative.
                            return Decimal::FromUint(x);
                          } else {
                            return std::nullopt;
                          }
                        },
                    },
                    v.variant());
}

Result<Any> GetValueByType(const FieldType& valueType, const Any& v) {
  const Any* x = &v;
  if (const Pointer* p = v.get_if<Pointer>()) {
    if (!p->target) return Error::New(kUnsupported);  // a pointer to nothing
    // x only borrows the target, which v holds during the call. One level is followed; a pointer
    // found behind it is rejected like any other kind that is not accepted.
    x = p->target.get();
  }
  const std::string& type = valueType.value();
  if (type == "float") {
    auto f = GetFloat(*x);
    if (!f.ok()) return f.error();
    return Any(*f);
  }
  if (type == "string") {
    auto s = GetString(*x);
    if (!s.ok()) return s.error();
    return Any(std::move(*s));
  }
  if (type == "boolean") {
    auto b = GetBool(*x);
    if (!b.ok()) return b.error();
    // The flag is boxed as Int, whereas "integer" below boxes a plain int64_t, so code that tests
    // the exact kind sees two different ones.
    return Any(Int{*b});
  }
  if (type == "integer") {
    auto i = GetInt(*x);
    if (!i.ok()) return i.error();
    return Any(*i);
  }
  // Reached for every name but the four above, the empty one included. Text is not parsed here,
  // while an integer becomes a double and may be rounded as in GetFloat.
  if (x->is<std::string>()) return *x;
  if (x->is_integer() || x->is_float() || x->is<bool>()) {
    auto f = GetFloat(*x);
    if (!f.ok()) return f.error();
    return Any(*f);
  }
  return Error::New(kUnsupported);
}

}  // namespace morvanta::numeric
