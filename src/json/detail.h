// Internals shared by the decoder of natural values and the record decoder (record.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace morvanta::json::detail {

// Decodes the body of a string literal: `p` points just after the opening quote; on success
// it points just after the closing quote and the decoded text is appended to *out (escapes
// resolved, lone surrogates and invalid UTF-8 bytes become U+FFFD). Returns false on a
// syntax error (control character, bad escape, end of input).
bool DecodeStringBody(const char*& p, const char* end, std::string* out);

// The length of the valid UTF-8 sequence starting at p (1 to 4), or 0 when invalid.
int Utf8SequenceLength(const uint8_t* p, const uint8_t* end);
bool ValidUtf8(std::string_view s);
// `s` with each byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string CoerceUtf8(std::string_view s);

// Case-insensitive comparison under Unicode simple case folding (ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic, and the Kelvin and long-s signs).
bool EqualFold(std::string_view a, std::string_view b);

// Number conversions with strconv's rules: integers accept only plain decimal digits
// (no fraction or exponent; unsigned no sign) within range; floats must not overflow.
bool ParseInt64(std::string_view lit, int64_t* out);
bool ParseUint64(std::string_view lit, uint64_t* out);
bool ParseFloat64(std::string_view lit, double* out);
bool ParseFloat32(std::string_view lit, float* out);

// Whether `text` is valid JSON whose numbers all read as finite doubles (an underflow to
// zero counts) and whose values each lie inside at most `maxDepth` containers.
bool ValidFinite(std::string_view text, int maxDepth);

// Parses a natural value from text known to be valid. A number outside the double range
// becomes null and *range_error gets its literal (the first one only).
Value ParseValid(std::string_view text, std::string* range_error);

// Go's error text for decoding a value of JSON kind `what` ("string", "number 1.5", ...)
// into a value of Go type `type`, inside `struct_name`.`fields` when the context is set.
Error TypeError(std::string_view what, std::string_view type, const char* struct_name,
                const std::vector<std::string_view>& fields);

// Tokens seen by the record decoder.
enum class Tok { Null, True, False, Number, String, Array, Object };

// A cursor over text already known to be one valid JSON document.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Tok Peek() {
    SkipSpace();
    switch (*p_) {
      case 'n':
        return Tok::Null;
      case 't':
        return Tok::True;
      case 'f':
        return Tok::False;
      case '"':
        return Tok::String;
      case '[':
        return Tok::Array;
      case '{':
        return Tok::Object;
      default:
        return Tok::Number;
    }
  }
  // Consumes one value.
  void Skip();
  // Consumes one value and returns its exact text.
  std::string_view Raw() {
    SkipSpace();
    const char* start = p_;
    Skip();
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }
  void Literal() {  // null, true or false
    SkipSpace();
    p_ += (*p_ == 'f') ? 5 : 4;
  }
  std::string_view Number();
  void String(std::string* out) {
    SkipSpace();
    out->clear();
    ++p_;
    DecodeStringBody(p_, end_, out);
  }

  // Calls fn(TextSource&) for each element; fn consumes exactly one value.
  template <class Fn>
  void Elements(Fn&& fn) {
    SkipSpace();
    ++p_;  // [
    SkipSpace();
    if (*p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      fn(*this);
      SkipSpace();
      if (*p_++ == ']') return;  // else ','
    }
  }
  // Calls fn(std::string_view key, TextSource&) for each member.
  template <class Fn>
  void Members(Fn&& fn) {
    SkipSpace();
    ++p_;  // {
    SkipSpace();
    if (*p_ == '}') {
      ++p_;
      return;
    }
    std::string scratch;
    for (;;) {
      SkipSpace();
      std::string_view key = Key(&scratch);
      SkipSpace();
      ++p_;  // :
      fn(key, *this);
      SkipSpace();
      if (*p_++ == '}') return;  // else ','
    }
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  std::string_view Key(std::string* scratch);
  void SkipString();

  const char* p_;
  const char* end_;
};

}  // namespace morvanta::json::detail
