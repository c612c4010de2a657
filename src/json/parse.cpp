// The fast path: one pass over the text, no recursion, building natural values. Syntax
// errors are detected here; their text comes from the byte scanner (scanner.h), which is
// only run when the text is invalid.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json/detail.h"
#include "json/json.h"
#include "json/scanner.h"

namespace morvanta::json {
namespace detail {
namespace {

// 0: plain ASCII inside a string; 1: quote, backslash or control character; 2: non-ASCII.
constexpr auto kStringClass = [] {
  std::array<uint8_t, 256> t{};
  // SkipStringBody stops at class 1 and runs over class 2, while DecodeStringBody stops at both
  // because it has to check non-ASCII bytes.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : (c >= 0x80 ? 2 : 0);
  return t;
}();

// These four are the whitespace JSON allows; std::isspace would also let vertical tab and form
// feed through.
inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads four hex digits of either case: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233. The result
// is 0 to 0xFFFF, so -1 is free to mean too few bytes or a byte that is not a hex digit.
int Hex4(const uint8_t* p, const uint8_t* end) {
  if (end - p < 4) return -1;
  int r = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    r = r * 16 + d;
  }
  return r;
}

// Appends r as UTF-8 without checking it, so the caller must have dealt with surrogates and values
// above 0x10FFFF. For 0x20AC the three-byte branch gives E2 82 AC.
void AppendRune(std::string* out, uint32_t r) {
  char buf[4];
  size_t n;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

// Checks a string body without decoding it; `p` as for DecodeStringBody.
bool SkipStringBody(const char*& p, const char* end) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(p);
  const uint8_t* e = reinterpret_cast<const uint8_t*>(end);
  // Malformed UTF-8 passes here because DecodeStringBody replaces such bytes rather than failing.
  // Both functions must accept the same strings, or a text could pass the check and then fail to
  // decode.
  for (;;) {
    while (s < e && kStringClass[*s] != 1) ++s;
    if (s >= e) return false;
    const uint8_t c = *s;
    if (c == '"') {
      p = reinterpret_cast<const char*>(s + 1);
      return true;
    }
    if (c < 0x20) return false;
    // Backslash.
    if (s + 1 >= e) return false;
    switch (s[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        s += 2;
        break;
      case 'u':
        // Surrogate values are not looked at: a lone one is replaced in decoding and is no syntax
        // error.
        if (Hex4(s + 2, e) < 0) return false;
        s += 6;
        break;
      default:
        return false;
    }
  }
}

// Decimal exponent of the leading significant digit of a number literal (only used to tell
// overflow from underflow, so it need not be exact).
long LeadingExponent(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long int_digits = 0;
  bool seen_nonzero = false;
  long frac_zeros = 0;
  for (; i < lit.size() && IsDigit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && IsDigit(lit[i]); ++i) {
      if (!seen_nonzero) {
        if (lit[i] == '0')
          ++frac_zeros;
        else
          seen_nonzero = true;
      }
    }
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && IsDigit(lit[i]); ++i) {
      // Past the cap further digits are consumed but not added, so exp stays at or below 999999999
      // and fits a 32-bit long.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (!seen_nonzero) return 0;
  // "123.4e-2" has three integer digits, so 2 - 2 = 0. "0.0012e5" has none and two leading
  // fraction zeros, so -3 + 5 = 2, matching its value of 120.
  return (int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1)) + exp;
}

// Succeeds when the whole literal is one number that F can hold, rounding underflow to zero. On a
// false return *out is left as it was.
template <class F>
bool ParseFloatLit(std::string_view lit, F* out) {
  F v{};
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
    if (std::isinf(v)) return false;
    *out = v;
    return true;
  }
  // from_chars gives this same code for too large and too small and leaves v unset, so the
  // exponent decides: "1e400" yields 400 and fails, "-1e-400" yields -400 and becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (LeadingExponent(lit) >= 0) return false;            // overflow
    *out = (!lit.empty() && lit[0] == '-') ? -F(0) : F(0);  // underflow rounds to zero
    return true;
  }
  return false;
}

// The parser, driving a handler: one loop, an explicit stack of open containers.
template <class H>
bool Sax(std::string_view text, H& h) {
  // The labels are the parser's states: `value` expects a value, `key` a member name, and `after`
  // uses the top of the stack to decide what may follow. Handlers are called before the rest of
  // the text has been checked, so what they gathered counts only if the result is true.
  const char* p = text.data();
  const char* const end = p + text.size();
  std::vector<uint8_t> stack;  // 0 array, 1 object
  stack.reserve(32);

value:
  while (p < end && IsSpace(*p)) ++p;
  if (p == end) return false;
  switch (*p) {
    case '{':
      // Checked before the push, so at most kMaxDepth containers are open at once.
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) return false;
      stack.push_back(1);
      h.StartObject();
      ++p;
      while (p < end && IsSpace(*p)) ++p;
      // The empty object is accepted here and nowhere else. After a comma control goes to `key`,
      // which demands a quote, so {"a":1,} fails.
      if (p < end && *p == '}') {
        ++p;
        stack.pop_back();
        h.EndObject();
        goto after;
      }
      goto key;
    case '[':
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) return false;
      stack.push_back(0);
      h.StartArray();
      ++p;
      while (p < end && IsSpace(*p)) ++p;
      // As with objects, ']' directly after '[' is handled here. In "[1,]" the comma leads to
      // `value`, where ']' falls into the number case and is rejected.
      if (p < end && *p == ']') {
        ++p;
        stack.pop_back();
        h.EndArray();
        goto after;
      }
      goto value;
    case '"':
      ++p;
      // The handler gets p just after the opening quote and must move it past the closing one,
      // even if it has no use for the text.
      if (!h.String(p, end)) return false;
      goto after;
    case 't':
      // Whatever follows the word is judged at `after`, so "truex" fails there.
      if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
        p += 4;
        h.Bool(true);
        goto after;
      }
      return false;
    case 'f':
      if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
        p += 5;
        h.Bool(false);
        goto after;
      }
      return false;
    case 'n':
      if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
        p += 4;
        h.Null();
        goto after;
      }
      return false;
    default: {
      const char* start = p;
      if (*p == '-') ++p;
      if (p == end) return false;
      // A leading zero ends the integer part: in "01" the 1 is left over and fails at `after`.
      if (*p == '0') {
        ++p;
      } else if (*p >= '1' && *p <= '9') {
        ++p;
        while (p < end && IsDigit(*p)) ++p;
      } else {
        return false;
      }
      if (p < end && *p == '.') {
        ++p;
        if (p == end || !IsDigit(*p)) return false;
        while (p < end && IsDigit(*p)) ++p;
      }
      if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !IsDigit(*p)) return false;
        while (p < end && IsDigit(*p)) ++p;
      }
      // The view points into the input and holds the exact literal, sign included.
      h.Number(std::string_view(start, static_cast<size_t>(p - start)));
      goto after;
    }
  }

key:
  if (p == end || *p != '"') return false;
  ++p;
  if (!h.Key(p, end)) return false;
  while (p < end && IsSpace(*p)) ++p;
  if (p == end || *p != ':') return false;
  ++p;
  goto value;

after:
  while (p < end && IsSpace(*p)) ++p;
  // With nothing open the document is complete, and only whitespace may have followed it.
  if (stack.empty()) return p == end;
  if (p == end) return false;
  if (stack.back() == 0) {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p == ']') {
      ++p;
      stack.pop_back();
      h.EndArray();
      goto after;
    }
    return false;
  }
  if (*p == ',') {
    // `value` skips whitespace itself but `key` does not, so it has to be done before the jump.
    ++p;
    while (p < end && IsSpace(*p)) ++p;
    goto key;
  }
  if (*p == '}') {
    ++p;
    stack.pop_back();
    h.EndObject();
    goto after;
  }
  return false;
}

// Checks syntax only.
struct Checker {
  void StartObject() {}
  void EndObject() {}
  void StartArray() {}
  void EndArray() {}
  void Null() {}
  void Bool(bool) {}
  void Number(std::string_view) {}
  bool String(const char*& p, const char* end) { return SkipStringBody(p, end); }
  bool Key(const char*& p, const char* end) { return SkipStringBody(p, end); }
};

// Checks syntax, the depth of every value and that every number reads as a finite double.
struct FiniteChecker {
  int open = 0;
  int limit = 0;
  bool ok = true;
  // Runs before the container itself is counted, so a value's depth is the number of containers
  // around it. With limit 1, "[1]" passes, while in "[[1]]" the number sits at depth 2 and clears
  // ok for good.
  void Enter() { ok &= open <= limit; }
  void StartObject() {
    Enter();
    ++open;
  }
  void EndObject() { --open; }
  void StartArray() {
    Enter();
    ++open;
  }
  void EndArray() { --open; }
  void Null() { Enter(); }
  void Bool(bool) { Enter(); }
  void Number(std::string_view lit) {
    Enter();
    // Without an exponent only more than 300 digits can leave the double range.
    if (lit.size() <= 300) {
      bool exponent = false;
      // Setting bit 0x20 turns 'E' into 'e', so one comparison covers both.
      for (const char c : lit) exponent |= (c | 0x20) == 'e';
      if (!exponent) return;
    }
    double d;
    // Underflow reads as zero and passes, so "1e-400" is accepted and "1e400" is not.
    ok &= ParseFloat64(lit, &d) && std::isfinite(d);
  }
  bool String(const char*& p, const char* end) {
    Enter();
    return SkipStringBody(p, end);
  }
  bool Key(const char*& p, const char* end) { return SkipStringBody(p, end); }
};

// Builds natural values.
class Builder {
 public:
  void StartObject() { Push(true); }
  void StartArray() { Push(false); }
  void EndObject() {
    // The depth drops first, so Put stores the finished container in its parent, or in root_ when
    // it was the outermost. The frame itself stays in frames_, which keeps f valid during the
    // call.
    Frame& f = frames_[--depth_];
    Put(Value(std::move(f.map)));
  }
  void EndArray() {
    Frame& f = frames_[--depth_];
    Put(Value(std::move(f.list)));
  }
  void Null() { Put(Value()); }
  void Bool(bool b) { Put(Value(b)); }
  void Number(std::string_view lit) {
    double d;
    if (ParseFloatLit(lit, &d)) {
      Put(Value(d));
    } else {
      // A number out of range is not a syntax error: the first such literal is kept for the caller
      // and null takes its place, so parsing can go on to the end.
      if (range_error_.empty()) range_error_.assign(lit);
      Put(Value());
    }
  }
  bool String(const char*& p, const char* end) {
    std::string s;
    if (!DecodeStringBody(p, end, &s)) return false;
    Put(Value(std::move(s)));
    return true;
  }
  bool Key(const char*& p, const char* end) {
    // The key waits in its own frame while its value is built, even if that value opens deeper
    // frames.
    std::string& k = frames_[depth_ - 1].key;
    k.clear();
    return DecodeStringBody(p, end, &k);
  }

  Value& Root() { return root_; }
  const std::string& RangeError() const { return range_error_; }

 private:
  struct Frame {
    bool is_map = false;
    List list;
    Map map;
    std::string key;
  };

  void Push(bool is_map) {
    // Frames are kept after use and taken again by later containers at the same depth. Growing the
    // vector can move them, so the reference is taken afterwards, and the clear below is needed
    // because the old contents were moved out.
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.is_map = is_map;
    if (is_map)
      f.map.clear();
    else
      f.list.clear();
  }
  void Put(Value&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_[depth_ - 1];
    // A repeated key overwrites the earlier entry: {"a":1,"a":2} gives a = 2.
    if (f.is_map) {
      // Documents written by an encoder have their keys in order already: hint at the end.
      f.map.insert_or_assign(f.map.end(), std::move(f.key), std::move(v));
    } else {
      f.list.push_back(std::move(v));
    }
  }

  std::vector<Frame> frames_;
  // Number of frames in use, which can be less than frames_.size(); the innermost open container
  // is frames_[depth_ - 1].
  size_t depth_ = 0;
  Value root_;
  std::string range_error_;
};

Error SyntaxError(std::string_view text) {
  Error err = SyntaxErrorOf(text);
  if (!err) err = Error::New("invalid JSON");  // not reached: both checkers agree
  return err;
}

}  // namespace

// Returns the length of the well-formed sequence at p, or 0 if there is none. It reads p[0] at
// once, so p must be before end.
int Utf8SequenceLength(const uint8_t* p, const uint8_t* end) {
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  const auto avail = end - p;
  // Bytes 80 to BF only continue a sequence, and C0 and C1 could only start overlong forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // The second byte's range is narrowed after E0 to shut out overlong forms, and after ED to
    // shut out the surrogates D800 to DFFF.
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // After F0 the lower bound shuts out overlong forms; after F4 the upper bound keeps the code
    // point at or below 0x10FFFF.
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

bool ValidUtf8(std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* e = p + s.size();
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (p < e) {
    // Runs of ASCII, sixteen bytes at a time.
    while (e - p >= 16) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      // A high bit in either word means a non-ASCII byte among the sixteen, which the code below
      // then reaches byte by byte.
      if (((a | b) & kHigh) != 0) break;
      p += 16;
    }
    // The block loop can stop exactly at the end, where *p must not be read.
    if (p >= e) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int n = Utf8SequenceLength(p, e);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string CoerceUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* e = p + s.size();
  while (p < e) {
    const int n = Utf8SequenceLength(p, e);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte gives each bad byte its own replacement: a cut-off E2 82 becomes two
      // U+FFFD.
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      p += n;
    }
  }
  return out;
}

// Appends to *out without clearing it. On success p is just past the closing quote; on failure p
// is unchanged, but *out may already hold part of the text.
bool DecodeStringBody(const char*& p, const char* end, std::string* out) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(p);
  const uint8_t* const e = reinterpret_cast<const uint8_t*>(end);
  // Start of the bytes not yet copied. Plain text and good UTF-8 sequences pile up from here and
  // are copied in one append. flush does not move chunk, so code that goes on after a flush must
  // reset it.
  const uint8_t* chunk = s;
  auto flush = [&] { out->append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(s - chunk)); };
  for (;;) {
    while (s < e && kStringClass[*s] == 0) ++s;
    if (s >= e) return false;
    const uint8_t c = *s;
    if (c == '"') {
      flush();
      p = reinterpret_cast<const char*>(s + 1);
      return true;
    }
    if (c >= 0x80) {
      const int n = Utf8SequenceLength(s, e);
      if (n != 0) {
        s += n;
        continue;
      }
      flush();
      out->append("\xEF\xBF\xBD");
      chunk = ++s;
      continue;
    }
    if (c < 0x20) return false;
    // Backslash escape.
    flush();
    if (s + 1 >= e) return false;
    switch (s[1]) {
      case '"':
      case '\\':
      case '/':
        out->push_back(static_cast<char>(s[1]));
        s += 2;
        break;
      case 'b':
        out->push_back('\b');
        s += 2;
        break;
      case 'f':
        out->push_back('\f');
        s += 2;
        break;
      case 'n':
        out->push_back('\n');
        s += 2;
        break;
      case 'r':
        out->push_back('\r');
        s += 2;
        break;
      case 't':
        out->push_back('\t');
        s += 2;
        break;
      case 'u': {
        int r = Hex4(s + 2, e);
        if (r < 0) return false;
        // Steps over the first escape before looking at the next, so a second one that does not
        // complete a pair is still unread.
        s += 6;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is a pair; anything else is
          // replaced and the next escape is read on its own.
          if (r < 0xDC00 && e - s >= 6 && s[0] == '\\' && s[1] == 'u') {
            const int r2 = Hex4(s + 2, e);
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(out,
                         0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00));
              s += 6;
              break;
            }
          }
          r = 0xFFFD;
        }
        AppendRune(out, static_cast<uint32_t>(r));
        break;
      }
      default:
        return false;
    }
    chunk = s;
  }
}

bool ParseFloat64(std::string_view lit, double* out) { return ParseFloatLit(lit, out); }
bool ParseFloat32(std::string_view lit, float* out) { return ParseFloatLit(lit, out); }

// The whole literal must be an integer, so "1.5" and "1e3" fail. Use *out only on true: for "1.5"
// it has already been set to 1.
bool ParseInt64(std::string_view lit, int64_t* out) {
  if (lit.empty()) return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

bool ParseUint64(std::string_view lit, uint64_t* out) {
  // Refuses "-0" as well, in line with ConvertInt for doubles, which tests the sign bit.
  if (lit.empty() || lit[0] == '-' || lit[0] == '+') return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

// For text already known to be valid, since the parser's result is ignored. An out-of-range number
// becomes null, and its literal goes to *range_error unless that is null or already holds an
// earlier one.
Value ParseValid(std::string_view text, std::string* range_error) {
  Builder b;
  Sax(text, b);
  if (range_error && range_error->empty()) *range_error = b.RangeError();
  return std::move(b.Root());
}

// Takes the run of characters that can occur in a number without checking their order, which
// relies on text checked beforehand. The result is empty if the next character is something else,
// and Skip tests for that.
std::string_view TextSource::Number() {
  SkipSpace();
  const char* start = p_;
  while (p_ < end_) {
    const char c = *p_;
    if (IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')
      ++p_;
    else
      break;
  }
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

void TextSource::SkipString() {
  ++p_;  // opening quote
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '"') return;
    // Without this step the quote in \" would end the string too early.
    if (c == '\\') ++p_;  // the escaped byte (a \u escape's digits are plain bytes)
  }
}

void TextSource::Skip() {
  SkipSpace();
  // Counts open brackets, so one call passes exactly one value. A scalar ends the loop after one
  // round at depth 0; {"a":[1]} goes 1, 2, 1, 0. The comma after the value is left unread.
  size_t depth = 0;
  do {
    SkipSpace();
    switch (*p_) {
      case '"':
        SkipString();
        break;
      case '{':
      case '[':
        ++depth;
        ++p_;
        break;
      case '}':
      case ']':
        --depth;
        ++p_;
        break;
      case ',':
      case ':':
        ++p_;
        break;
      case 't':
      case 'n':
        p_ += 4;
        break;
      case 'f':
        p_ += 5;
        break;
      default:
        if (Number().empty()) ++p_;  // not reached on valid text
    }
  } while (depth > 0 && p_ < end_);
}

// Expects p_ at the opening quote. A key of plain ASCII without escapes is returned as a view into
// the text; any other is decoded into *scratch, and that view lasts only until scratch changes.
std::string_view TextSource::Key(std::string* scratch) {
  const char* start = p_ + 1;
  const char* q = start;
  while (q < end_ && kStringClass[static_cast<uint8_t>(*q)] == 0) ++q;
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    return std::string_view(start, static_cast<size_t>(q - start));
  }
  scratch->clear();
  p_ = start;
  DecodeStringBody(p_, end_, scratch);
  return *scratch;
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  detail::Builder b;
  if (!detail::Sax(text, b)) return detail::SyntaxError(text);
  // Looked at only once the whole text has parsed, so "[1e400" reports the syntax error, not the
  // number.
  if (!b.RangeError().empty()) {
    return detail::TypeError("number " + b.RangeError(), "float64", nullptr, {});
  }
  return std::move(b.Root());
}

// Ranges are not checked: "1e400" is valid here although Parse returns a type error for it.
bool Valid(std::string_view text) {
  detail::Checker c;
  return detail::Sax(text, c);
}

namespace detail {

bool ValidFinite(std::string_view text, int maxDepth) {
  FiniteChecker c;
  c.limit = maxDepth;
  // The handler never stops the parser, so its verdict has to be combined with the syntax result.
  return Sax(text, c) && c.ok;
}

}  // namespace detail

// An empty Error means valid. Unmarshal calls this first because TextSource walks the text without
// checking its syntax.
Error CheckValid(std::string_view text) {
  detail::Checker c;
  if (detail::Sax(text, c)) return Error();
  return detail::SyntaxError(text);
}

}  // namespace morvanta::json
