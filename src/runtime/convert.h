// Tag value conversion: a reading becomes an engineering value (Value), and the tag's range
// rule decides what is published (Range). Both are pure: the previous value is the caller's.
// All arithmetic is exact decimal; configuration numbers become decimals (their shortest
// form) when used, and results become the nearest double only at the end.
#pragma once

#include <optional>
#include <string>

#include "numeric/decimal.h"
#include "runtime/tag.h"

namespace morvanta::runtime::convert {

using numeric::Decimal;

// Scaling, rounding and factor of the tag applied to a reading:
// 1. without tagValue the reading itself; otherwise the reading clamped to the raw span
//    bounds that are present, or, when all four bounds are present and maxRaw ≠ minRaw,
//    ((raw − minRaw) ÷ (maxRaw − minRaw)) × (maxValue − minValue) + minValue on the
//    unclamped reading (a reading outside the raw span is extrapolated);
// 2. rounded half away from zero to `fixed` places when fixed is set;
// 3. multiplied by `mod` when mod is set (after the rounding).
Decimal Value(const Tag& tagTemp, const Decimal& raw);

// What the range rule makes of a reading.
struct RangeResult {
  std::optional<double> newValue;  // published under the tag id; absent: nothing published
  std::optional<double> rawValue;  // the rejected reading, kept when invalidAction is "save"
  std::string invalidType;         // the matching condition's type ("invalid" rules only)
  bool isSave = false;             // newValue becomes the tag's previous value

  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// The range rule (nullptr: none) applied to a reading (nullptr: none), given the tag's
// previous value (nullptr: none known). A rule with both minValue and maxValue is a min/max
// rule whatever its method; otherwise "valid" runs `conditions`, "invalid" runs
// `invalidConditions`, and any other method publishes the reading unchanged.
RangeResult Range(const runtime::Range* tagRange, const Decimal* preVal, const Decimal* raw);
inline RangeResult Range(const std::optional<runtime::Range>& tagRange, const std::optional<Decimal>& preVal,
                         const std::optional<Decimal>& raw) {
  return Range(tagRange ? &*tagRange : nullptr, preVal ? &*preVal : nullptr, raw ? &*raw : nullptr);
}

// The "valid" method: the conditions describe acceptable readings; a reading that matches
// none is replaced according to `active` (invalidType stays empty).
RangeResult conditions(const runtime::Range* tagRange, const Decimal* preVal, const Decimal* raw);
// The "invalid" method: the first matching condition rejects the reading and names its
// invalidType; `rawValue` holds the rejected reading when invalidAction is "save".
RangeResult invalidConditions(const runtime::Range* tagRange, const Decimal* preVal, const Decimal* raw);

}  // namespace morvanta::runtime::convert
