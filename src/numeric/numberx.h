// Number coercion: a dynamically typed value to text, double, integer or a 0/1 flag, and
// the dispatcher GetValueByType that picks the conversion by a field type name.
//
// Accepted kinds, each recognised by its exact kind: text, every integer width signed and
// unsigned (native int and uint included), float32, float64, bool. Anything else (list,
// map, byte list, null) is rejected by every conversion; GetValueByType also follows one
// pointer to an accepted value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "numeric/any.h"
#include "numeric/decimal.h"

namespace morvanta::numeric {

// The name of a target kind: "string", "boolean", "integer", "float"; anything else is
// unknown.
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string_view v) : v_(v) {}        // NOLINT: a type name is its text
  FieldType(const char* v) : v_(v) {}             // NOLINT
  FieldType(std::string v) : v_(std::move(v)) {}  // NOLINT

  const std::string& value() const { return v_; }
  // The display name: the name itself for the four known ones, "UNKNOWN" otherwise.
  std::string String() const;

  friend bool operator==(const FieldType& a, const FieldType& b) { return a.v_ == b.v_; }

 private:
  std::string v_;
};

inline const FieldType kFieldTypeString{"string"};
inline const FieldType kFieldTypeBoolean{"boolean"};
inline const FieldType kFieldTypeInteger{"integer"};
inline const FieldType kFieldTypeFloat{"float"};

// Integers as decimal digits, bool as "1"/"0", float32 widened and printed plainly with the
// fewest digits that read back as that double, float64 narrowed to float32 and printed
// plainly with the fewest digits that read back as that float32 (never an exponent).
Result<std::string> GetString(const Any& v);
// Integers to the nearest double (unsigned as unsigned), floats as they are, bool 1/0,
// text parsed as a 64-bit float.
Result<double> GetFloat(const Any& v);
// Signed and small unsigned integers as they are, uint64 and uint as the same bits read as
// signed, floats truncated toward zero, bool 1/0, text parsed as a decimal integer.
Result<int64_t> GetInt(const Any& v);
// 1 or 0: "true"/"false" texts, other texts parsed as a float (0 → 0, anything else → 1),
// numbers non-zero → 1, bool.
Result<int64_t> GetBool(const Any& v);

// By type name: "float" → double, "string" → text, "boolean" → native int 1/0, "integer" →
// int64. Any other name (the empty one included): text unchanged, every number and bool
// as a double.
Result<Any> GetValueByType(const FieldType& valueType, const Any& v);

// A numeric reading as an exact decimal: float32 and float64 by their shortest form at
// their own precision, integers exactly (unsigned ones as unsigned). Nothing for other
// kinds and for not-a-number or infinite floats.
std::optional<Decimal> GetDecimal(const Any& v);

// Text to numbers with the grammar and error texts of the standard number parser:
// ParseFloat takes decimal and hexadecimal (0x…p…) forms, "inf"/"infinity"/"nan" in any
// case, '_' between digits; a value beyond the double range fails ("value out of range").
// ParseInt takes an optional sign and decimal digits within the 64-bit range.
// Errors read e.g. `strconv.ParseFloat: parsing "abc": invalid syntax`.
Result<double> ParseFloat(std::string_view s);
Result<int64_t> ParseInt(std::string_view s);

}  // namespace morvanta::numeric
