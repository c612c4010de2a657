// Byte-level pieces of the entry formats: JSON string escaping, the text format's
// quoting, number and time layouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace morvanta::log::encode {

using TimePoint = std::chrono::system_clock::time_point;

// Printable as a character of its own (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrint(char32_t r);

// The code point at the start of `s` and its length in bytes; an invalid or
// truncated sequence gives U+FFFD with length 1. `s` must not be empty.
std::pair<char32_t, int> DecodeRune(std::string_view s);

// `s` escaped for the inside of a JSON string: '"', '\\', \n \r \t, other control
// bytes as \u00XX, invalid UTF-8 as \ufffd, U+2028/U+2029 escaped; '<' '>' '&' kept.
void AppendJSONString(std::string& out, std::string_view s);
// With the surrounding quotes.
void AppendQuotedJSONString(std::string& out, std::string_view s);

// Whether a text-format key or value must be quoted: empty, or holding a blank,
// '=', '"', a control byte, invalid UTF-8 or a character that is not printable.
bool NeedsQuoting(std::string_view s);
// Double-quoted with backslash escapes (\a \b \f \n \r \t \v \xNN \uNNNN \UNNNNNNNN).
void AppendQuoted(std::string& out, std::string_view s);
// Quoted only when NeedsQuoting.
void AppendTextString(std::string& out, std::string_view s);

// Shortest form in %g style: 1e+06, 123456, 1.5e-05, NaN, +Inf, -Inf.
void AppendFloatG(std::string& out, double f);
// JSON number form (fixed from 1e-6 to below 1e21, exponent outside); false for
// NaN and infinities, which JSON cannot hold.
bool AppendJSONFloat(std::string& out, double f);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// A JSON value as JSON text ('<' '>' '&' kept as they are); false when it holds a
// number JSON cannot represent (stored in *bad; the output is then unspecified).
bool AppendJSONValue(std::string& out, const json::Value& v, double* bad = nullptr);
// A JSON value in Go's "%+v" form: map[a:1 b:x], [1 2], <nil>.
void AppendGoValue(std::string& out, const json::Value& v);

// 2006-01-02T15:04:05.999999999Z07:00 (trailing zeros of the fraction dropped).
void AppendRFC3339Nano(std::string& out, TimePoint t, int utcOffsetSeconds);
// 2006-01-02T15:04:05.000Z07:00
void AppendRFC3339Millis(std::string& out, TimePoint t, int utcOffsetSeconds);
// 2006/01/02 15:04:05
void AppendDateTime(std::string& out, TimePoint t, int utcOffsetSeconds);

// Offset of the local zone from UTC at `t`, in seconds.
int LocalOffset(TimePoint t);

}  // namespace morvanta::log::encode
