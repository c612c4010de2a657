// Low-level scanning of JSON text shared by the path engine's parts. Every function takes
// the text as a string_view and never reads past its end; malformed or truncated text makes
// the scan stop at the end of the text.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "jsonpath/jsonpath.h"

namespace morvanta::jsonpath {

// Builds results; the one place that touches Result's representation.
struct Access {
  // A result viewing `raw` (which must outlive it).
  static Result View(Type type, std::string_view raw, bool escaped);
  // A result owning a copy of `raw`.
  static Result Own(Type type, std::string raw, bool escaped);
  // Makes `r` own its text if it points into `base`'s owned buffer (base is going away).
  static void Detach(Result& r, const Result& base);
  static bool Owned(const Result& r) { return r.owned_; }
};

namespace detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t SkipSpace(std::string_view s, size_t i) {
  // Most calls land on a non-space byte: anything above ' ' is one.
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ' && IsSpace(s[i])) ++i;
  return i;
}

// A set of bytes, for the scanners' inner loops.
struct ByteSet {
  bool has[256] = {};
  constexpr ByteSet(std::string_view members) {
    for (char c : members) has[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return has[static_cast<unsigned char>(c)]; }
};

// The bytes that end a scalar: white space, ',', ']' and '}'.
inline constexpr ByteSet kScalarEnd(" \t\n\r,]}");

// s[i] is '"': returns one past the closing quote (or s.size() when unterminated) and tells
// whether the string holds escapes (when `escaped` is given).
inline size_t ScanString(std::string_view s, size_t i, bool* escaped) {
  const char* b = s.data();
  const size_t n = s.size();
  size_t k = i + 1;
#if defined(__SSE2__)
  // 16 bytes at a time until a quote or a backslash shows up.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (n - k >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const unsigned bs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
    if (bs != 0) {
      // The first quote ends the string when no backslash comes before it.
      if (q != 0 && __builtin_ctz(q) < __builtin_ctz(bs)) return k + __builtin_ctz(q) + 1;
      k += __builtin_ctz(bs);
      break;
    }
    if (q != 0) return k + __builtin_ctz(q) + 1;
    k += 16;
  }
#endif
  // A backslash takes the byte after it along, so a quote ends the string unless an odd run of
  // backslashes stands before it.
  while (k < n) {
    const char c = b[k];
    if (c == '"') return k + 1;
    if (c == '\\') {
      if (escaped) *escaped = true;
      k += 2;
      continue;
    }
    ++k;
  }
  return n;
}

// A scalar (number, literal) ends at white space, ',', ']', '}' or the end of the text.
inline size_t ScanScalar(std::string_view s, size_t i) {
  const char* b = s.data();
  const size_t n = s.size();
  while (i < n && !kScalarEnd[b[i]]) ++i;
  return i;
}

// One past the end of the object or array starting at s[i]; depth is counted, not recursed.
// *cut (when given) tells that the text ended inside a string.
size_t ScanComposite(std::string_view s, size_t i, bool* cut = nullptr);

// One past the end of the value starting at s[i] (i < s.size(), s[i] not white space).
// *cut (when given) tells that the text ended inside a string.
inline size_t ScanValue(std::string_view s, size_t i, bool* cut = nullptr) {
  char c = s[i];
  if (c == '"') {
    size_t e = ScanString(s, i, nullptr);
    if (cut && (e - i < 2 || s[e - 1] != '"')) *cut = true;
    return e;
  }
  if (c == '{' || c == '[') return ScanComposite(s, i, cut);
  size_t e = ScanScalar(s, i);
  return e == i ? i + 1 : e;
}

// The kind of value starting with c.
inline Type TypeOf(char c) {
  switch (c) {
    case '"':
      return Type::String;
    case '{':
    case '[':
      return Type::JSON;
    case 't':
      return Type::True;
    case 'f':
      return Type::False;
    case 'n':
      return Type::Null;
    default:
      return Type::Number;
  }
}

// The value at s[i] as a result viewing s; a missing result when nothing is there.
Result ValueAt(std::string_view s, size_t i);

// The value a text stands for: leading white space skipped; an object or array runs to the
// end of the text, a scalar ends where it ends. Missing when the text holds no value.
Result ParseText(std::string_view text);

// The first value of a document (leading white space skipped).
inline Result FirstValue(std::string_view s) { return ValueAt(s, SkipSpace(s, 0)); }

// Resolves the escapes of a JSON string's content (between the quotes). Bad escapes and
// lone surrogates become U+FFFD.
void Unescape(std::string_view content, std::string* out);

// Appends `s` as a JSON string (quotes, escapes) the way the standard encoder writes it.
void AppendQuoted(std::string* out, std::string_view s);

// Go's strconv.ParseFloat(s, 64) value: decimal, hexadecimal, "inf"/"infinity"/"nan", overflow
// to +-Inf. ok is false for text that is not a number (the value is then 0).
double ParseFloat(std::string_view s, bool* ok);

// A plain integer literal (optional '-', then one or more digits): its value, saturated to the
// int64 range. False (and 0) for anything else.
bool ParsePlainInt(std::string_view s, int64_t* out);

// Wildcard match: '*' any run of characters, '?' one character, '\' escapes the next one.
bool Match(std::string_view str, std::string_view pattern);

// Go's strconv.FormatFloat(d, 'f', -1, 64).
std::string FormatPlain(double d);

}  // namespace detail
}  // namespace morvanta::jsonpath
