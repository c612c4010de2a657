/*
 * Produces JSON text from values and lays out existing JSON text anew. AppendValueImpl is the
 * recursive core: Encode and AppendEncoded call it without a Writer, so a NaN or infinity just
 * becomes null, while Writer::Write passes itself along so that Marshal can return the error.
 * Numbers first try a cheap path for few decimals and then the general shortest form. The Writer
 * methods here share one pattern: Sep before the value, comma_ set after it.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "json/base64.h"
#include "json/detail.h"
#include "json/json.h"
#include "json/scanner.h"
#include "json/writer.h"

namespace morvanta::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; 1: escaped; 2: start of a multi-byte sequence (checked).
constexpr std::array<uint8_t, 256> MakeEscapeTable(bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\')
      t[c] = 1;
    else if (html && (c == '<' || c == '>' || c == '&'))
      t[c] = 1;
    else if (c >= 0x80)
      t[c] = 2;
  }
  return t;
}
// The tables differ only in "<", ">" and "&"; having both ready keeps the test in AppendQuoted to
// one lookup per byte.
constexpr auto kEscapeHtml = MakeEscapeTable(true);
constexpr auto kEscapePlain = MakeEscapeTable(false);

// Lays out shortest digits from to_chars' scientific form ("-1.2345e+02") in the plain
// notation: digits, zeros and a decimal point as needed, never an exponent.
void AppendPlain(std::string* out, const char* s, const char* end) {
  if (*s == '-') {
    out->push_back('-');
    ++s;
  }
  char digits[32];
  int nd = 0;
  const char* p = s;
  // Collects the digits without the point: "-1.2345e+02" leaves 12345 with nd 5.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is read as part of
  // the number.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const int dp = exp + 1;  // position of the decimal point after `dp` digits
  if (dp <= 0) {
    // 1.5e-06 has dp -5: "0.", five zeros, then 15, giving 0.0000015.
    out->append("0.");
    out->append(static_cast<size_t>(-dp), '0');
    out->append(digits, static_cast<size_t>(nd));
  } else if (dp >= nd) {
    // 1e+20 has dp 21 and one digit, so 20 zeros follow. Zero itself, "0e+00", has dp 1 and comes
    // out as 0.
    out->append(digits, static_cast<size_t>(nd));
    out->append(static_cast<size_t>(dp - nd), '0');
  } else {
    // 1.2345e+02 has dp 3, so the point goes after 123, giving 123.45.
    out->append(digits, static_cast<size_t>(dp));
    out->push_back('.');
    out->append(digits + dp, static_cast<size_t>(nd - dp));
  }
}

// Numbers with a few decimals (readings such as 52.35), written without the general
// shortest-digits search. With |d| × 10^k below 10^15, a decimal c × 10^−k that reads back
// as d is within 0.25 of |d| × 10^k, so it is the integer nearest to it and one correctly
// rounded division tells whether it reads back; the first k that does gives the fewest
// digits, the shortest form. False when no k up to 6 does, left to the general search.
bool AppendFewDecimals(std::string* out, double d) {
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  const double a = std::fabs(d);
  // Written as a negated range so that NaN fails too; zero also goes to the general path, which
  // keeps the sign of -0.
  if (!(a >= 1e-6 && a < 1e15)) return false;
  for (int k = 0; k < 7; ++k) {
    const double t = a * kPow10[k];
    // A larger k only makes t larger, so there is no use in going on.
    if (t >= 1e15) return false;
    // Adding 0.5 and cutting off rounds to the nearest integer, which absorbs a product that lands
    // just below the whole number.
    const uint64_t c = static_cast<uint64_t>(t + 0.5);
    // For 52.35, k 0 gives 52 and k 1 gives 524 / 10 = 52.4, both rejected; k 2 gives 5235 / 100,
    // which equals it. Both operands are exact doubles, so the division rounds only once.
    if (c == 0 || static_cast<double>(c) / kPow10[k] != a) continue;
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, c);
    const int nd = static_cast<int>(r.ptr - digits);
    if (d < 0) out->push_back('-');
    if (k == 0) {
      out->append(digits, static_cast<size_t>(nd));
    } else if (nd <= k) {
      // 0.05 is found as c 5 with k 2: one digit, so one zero is put in front of it after the
      // point.
      out->append("0.");
      out->append(static_cast<size_t>(k - nd), '0');
      out->append(digits, static_cast<size_t>(nd));
    } else {
      out->append(digits, static_cast<size_t>(nd - k));
      out->push_back('.');
      out->append(digits + nd - k, static_cast<size_t>(k));
    }
    return true;
  }
  return false;
}

template <class F>
void AppendFloatImpl(std::string* out, F f, F lo, F hi) {
  // Doubles only: a float widened to double, such as 0.1f, is no longer the double nearest to 0.1,
  // so this test would miss its short form.
  if constexpr (std::is_same_v<F, double>) {
    if (AppendFewDecimals(out, f)) return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const F a = std::fabs(f);
  // Zero is below lo but must not take the exponent form, hence the separate test.
  if (a != 0 && (a < lo || a >= hi)) {
    size_t n = static_cast<size_t>(r.ptr - buf);
    // Two-digit negative exponents lose their leading zero: 1e-07 is written 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // Only negative exponents need this: the positive ones that get here start at 21. In a
      // three-digit exponent such as 1e-100 the "e" isn't four places from the end, so it is left
      // alone.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out->append(buf, n);
    return;
  }
  AppendPlain(out, buf, r.ptr);
}

// Expects a NaN or an infinity; a finite number would be named as an infinity.
Error Unsupported(double d) {
  const char* what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return Error::New(std::string("json: unsupported value: ") + what);
}

// Appends v and, by recursion, its children. The Writer w may be null and serves only to report
// non-finite numbers; the html flag applies to keys as well as string values.
void AppendValueImpl(std::string* out, const Value& v, bool html, Writer* w) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out->append("null", 4);
      return;
    case Value::Kind::Bool:
      if (v.as_bool())
        out->append("true", 4);
      else
        out->append("false", 5);
      return;
    case Value::Kind::Number: {
      const double d = v.as_number();
      if (!std::isfinite(d)) {
        if (w) w->Fail(Unsupported(d));
        // Null is written even after a failure, so the text around it keeps its structure.
        out->append("null", 4);
        return;
      }
      AppendNumber(out, d);
      return;
    }
    case Value::Kind::String:
      AppendQuoted(out, v.as_string(), html);
      return;
    case Value::Kind::List: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out->push_back(',');
        first = false;
        AppendValueImpl(out, e, html, w);
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::Map: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out->push_back(',');
        first = false;
        AppendQuoted(out, k, html);
        out->push_back(':');
        AppendValueImpl(out, e, html, w);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendNumber(std::string* out, double d) { AppendFloatImpl<double>(out, d, 1e-6, 1e21); }

void AppendFloat32(std::string* out, float f) { AppendFloatImpl<float>(out, f, 1e-6f, 1e21f); }

std::string FormatNumber(double d) {
  std::string s;
  AppendNumber(&s, d);
  return s;
}

// Copies runs of plain bytes whole and breaks them only where an escape is needed. The view s must
// not point into *out, which may reallocate while s is still being read.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  const auto& table = escape_html ? kEscapeHtml : kEscapePlain;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && table[p[i]] == 0) ++i;
  if (i == n) {  // nothing to escape or check (the common case): one copy
    const size_t at = out->size();
    out->resize(at + n + 2);
    char* d = out->data() + at;
    d[0] = '"';
    if (n > 0) std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    return;
  }
  out->reserve(out->size() + n + 2);
  out->push_back('"');
  size_t start = 0;
  // Copies the pending run from start up to i. It reads both by reference, so it must run before i
  // moves past the escaped byte, and start must then be set after that byte.
  auto flush = [&] { out->append(s.data() + start, i - start); };
  while (i < n) {
    const uint8_t b = p[i];
    const uint8_t cls = table[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush();
      out->push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out->push_back(static_cast<char>(b));
          break;
        case '\n':
          out->push_back('n');
          break;
        case '\r':
          out->push_back('r');
          break;
        case '\t':
          out->push_back('t');
          break;
        default:
          out->append("u00", 3);
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const int len = detail::Utf8SequenceLength(p + i, p + n);
    // Just one byte is used up, so each invalid byte gets its own replacement.
    if (len == 0) {
      flush();
      out->append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    // The length check above has accepted the sequence, and a lead byte of 0xE2 means three bytes,
    // so both reads stay inside the string. Clearing the low bit matches 0xA8 and 0xA9 in one
    // test; this escape doesn't depend on escape_html.
    if (b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & ~1u) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush();
      out->append("\\u202", 5);
      out->push_back(kHex[p[i + 2] & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    // Valid multi-byte text joins the current run and is copied by a later flush.
    i += static_cast<size_t>(len);
  }
  flush();
  out->push_back('"');
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(&out, s, escape_html);
  return out;
}

void AppendEncoded(std::string* out, const Value& v) { AppendValueImpl(out, v, true, nullptr); }

std::string Encode(const Value& v) {
  std::string out;
  AppendValueImpl(&out, v, true, nullptr);
  return out;
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  Writer w(&out);
  w.Write(v);
  // The text already holds null in place of the bad number, so it is dropped and only the error is
  // returned.
  if (w.error()) return w.error();
  return out;
}

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  auto text = Marshal(v);
  if (!text.ok()) return text.error();
  return Indent(*text, prefix, indent);
}

Result<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // An empty string means success; on an error the partly filled output is dropped.
  std::string err = detail::CompactInto(&out, text, false);
  if (!err.empty()) return Error::New(std::move(err));
  return out;
}

// Feeds each byte to the scanner and lets its result decide on the layout. With an indent of two
// blanks, [1,[]] becomes "[", then "  1," and "  []" on their own lines, then "]".
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  using detail::Scanner;
  std::string dst;
  dst.reserve(text.size() + text.size() / 2);
  auto newline = [&](int depth) {
    dst.push_back('\n');
    dst.append(prefix);
    for (int i = 0; i < depth; ++i) dst.append(indent);
  };
  Scanner s;
  bool need_indent = false;
  int depth = 0;
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    const int v = s.Step(c);
    if (v == Scanner::kSkipSpace) continue;
    // The error isn't kept here; the Eof call after the loop has to report it.
    if (v == Scanner::kError) break;
    // The first byte that isn't a closing bracket shows that the container has content, so the
    // delayed newline is written one level deeper.
    if (need_indent && v != Scanner::kEndObject && v != Scanner::kEndArray) {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    // Bytes inside literals are copied unchanged.
    if (v == Scanner::kContinue) {
      dst.push_back(ch);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // The newline waits, so that empty objects and arrays stay {} and [].
        need_indent = true;
        dst.push_back(ch);
        break;
      case ',':
        dst.push_back(ch);
        newline(depth);
        break;
      case ':':
        dst.push_back(ch);
        dst.push_back(' ');
        break;
      case '}':
      case ']':
        // Still waiting means the container was empty: depth was never raised for it, so it must
        // not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline(depth);
        }
        dst.push_back(ch);
        break;
      default:
        dst.push_back(ch);
    }
  }
  if (s.Eof() == Scanner::kError) return Error::New(s.Err());
  return dst;
}

// Works on bytes without parsing. That is enough for valid JSON, where these characters can occur
// only inside strings; the text itself isn't checked.
std::string HTMLEscape(std::string_view text) {
  std::string dst;
  dst.reserve(text.size());
  const size_t n = text.size();
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '<' || c == '>' || c == '&') {
      dst.append(text.substr(start, i - start));
      dst.append("\\u00");
      dst.push_back(kHex[c >> 4]);
      dst.push_back(kHex[c & 0xF]);
      start = i + 1;
    }
    // The bound on i + 2 comes first, so a sequence cut off at the end of the text is copied as it
    // is.
    if (c == 0xE2 && i + 2 < n && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(text[i + 2]) & ~1u) == 0xA8) {
      dst.append(text.substr(start, i - start));
      dst.append("\\u202");
      dst.push_back(kHex[static_cast<uint8_t>(text[i + 2]) & 0xF]);
      // The loop still visits the two skipped bytes, but neither matches a test, so start stays
      // past them.
      start = i + 3;
    }
  }
  if (start < n) dst.append(text.substr(start));
  return dst;
}

// Writer

void Writer::Int(int64_t i) {
  Sep();
  // 24 characters are enough: the longest value, the smallest int64_t, takes 20 with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
  comma_ = true;
}

void Writer::Uint(uint64_t u) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
  comma_ = true;
}

void Writer::Double(double d) {
  Sep();
  if (std::isfinite(d)) {
    AppendNumber(out_, d);
  } else {
    // Records the error and still writes null, so the caller can go on and look at error() once at
    // the end.
    Fail(Unsupported(d));
    out_->append("null", 4);
  }
  comma_ = true;
}

void Writer::Float(float f) {
  Sep();
  if (std::isfinite(f)) {
    // Uses the float form, so 0.1f is written as 0.1 and not with the extra digits of its double
    // value.
    AppendFloat32(out_, f);
  } else {
    Fail(Unsupported(f));
    out_->append("null", 4);
  }
  comma_ = true;
}

void Writer::Bytes(const uint8_t* data, size_t size) {
  Sep();
  // The quotes are added directly, as no character of the Base64 alphabet needs a JSON escape.
  out_->push_back('"');
  AppendBase64(out_, data, size);
  out_->push_back('"');
  comma_ = true;
}

void Writer::Write(const Value& v) {
  Sep();
  // Passing this lets a non-finite number deep inside v reach Fail.
  AppendValueImpl(out_, v, escape_html_, this);
  comma_ = true;
}

void Writer::Raw(const RawMessage& raw) {
  Sep();
  if (raw.empty()) {
    out_->append("null", 4);
  } else {
    // The stored text is checked while it is copied; a non-empty result is the error text.
    std::string err = detail::CompactInto(out_, raw.text, escape_html_);
    if (!err.empty()) {
      Fail(Error::New("json: error calling MarshalJSON for type json.RawMessage: " + err));
      out_->append("null", 4);
    }
  }
  comma_ = true;
}

}  // namespace morvanta::json
