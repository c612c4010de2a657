// Decoding and encoding of JSON text with the exact behaviour of a standard Go-style
// encoder/decoder: numbers are doubles, map keys are written in byte order, numbers in
// their shortest round-trip form, "<" ">" "&" U+2028 U+2029 escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace morvanta::json {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxDepth = 10000;

// Raw JSON text kept byte for byte when decoded into (the exact text of the value,
// surrounding blanks removed). Empty text is written as null; otherwise the text is
// checked, compacted and HTML-escaped when written.
struct RawMessage {
  std::string text;

  RawMessage() = default;
  explicit RawMessage(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawMessage& a, const RawMessage& b) { return a.text == b.text; }
};

// Payload of syntax errors (found with As<json::SyntaxError>(err)): how many bytes were
// read when the error was found.
struct SyntaxError {
  int64_t offset = 0;
};

// Payload of decoding errors caused by a value of the wrong kind or out of range.
struct UnmarshalTypeError {
  std::string value;   // "string", "number", "number 1.5", "bool", "array", "object"
  std::string type;    // the target type, e.g. "int32", "[]string", "entity.Tag"
  std::string record;  // the record holding the member ("Tag"), empty at top level
  std::string field;   // the member's path of keys ("tags.fixed"), empty at top level
};

// Parses one JSON document into its natural value (objects as sorted maps, arrays as lists,
// every number as a double). Syntax errors say where and why, e.g.
// "invalid character 'x' looking for beginning of value" or "unexpected end of JSON input";
// a number outside the double range fails with
// "json: cannot unmarshal number 1e400 into Go value of type float64". Invalid UTF-8 inside
// strings becomes U+FFFD. Nesting deeper than kMaxDepth is rejected.
Result<Value> Parse(std::string_view text);

// The compact encoding of a value. A NaN or infinite number (only possible in hand-built
// values) is written as null here; Marshal reports it instead.
std::string Encode(const Value& v);
// Appends the compact encoding of `v` to `out`.
void AppendEncoded(std::string* out, const Value& v);

// Like Encode, but fails on NaN and infinite numbers: "json: unsupported value: NaN".
Result<std::string> Marshal(const Value& v);
// Marshal followed by Indent(prefix, indent).
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);

// Reports whether `text` is one valid JSON document.
bool Valid(std::string_view text);
// The syntax error of `text`, or a null error when it is one valid JSON document.
Error CheckValid(std::string_view text);
// `text` with insignificant blanks removed (nothing else is changed); fails on invalid text.
Result<std::string> Compact(std::string_view text);
// `text` indented: each element of an object or array on a new line beginning with
// `prefix` followed by one `indent` per nesting level; empty objects and arrays stay "{}"
// and "[]"; the first line gets no prefix. Fails on invalid text.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);
// `text` with "<", ">", "&", U+2028 and U+2029 inside strings replaced by their \u escapes.
std::string HTMLEscape(std::string_view text);

// A number as the encoder writes it: shortest form that reads back as the same double,
// plain from 1e-6 to below 1e21, exponent form ("1e+21", "1e-7") outside. The value must
// be finite.
std::string FormatNumber(double d);
void AppendNumber(std::string* out, double d);
// The same for a 32-bit float (shortest form that reads back as the same float).
void AppendFloat32(std::string* out, float f);
// A quoted JSON string with the encoder's escapes; invalid UTF-8 becomes \ufffd.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html = true);
std::string Quote(std::string_view s, bool escape_html = true);

}  // namespace morvanta::json
