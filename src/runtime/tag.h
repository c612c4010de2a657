// Tag (data point) definitions: linear scaling, rounding, factor and the valid-range rule.
// What these do to a reading is in runtime/convert.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvanta::runtime {

// Linear scaling from the raw span [MinRaw, MaxRaw] to the value span [MinValue, MaxValue].
struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"

  friend bool operator==(const TagValue&, const TagValue&) = default;
};

// One condition of a range rule.
struct RangeCondition {
  std::string Mode;                // "mode": "number", "delta" or "rate"
  std::string Condition;           // "condition": "less", "greater" or "range"
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> Value;     // "value"
  bool DefaultCondition = false;   // "defaultCondition"
  std::string InvalidType;         // "invalidType"

  friend bool operator==(const RangeCondition&, const RangeCondition&) = default;
};

// The valid-range rule of a tag.
struct Range {
  std::string Method;                      // "method": "valid" or "invalid"
  std::optional<double> MinValue;          // "minValue"
  std::optional<double> MaxValue;          // "maxValue"
  std::vector<RangeCondition> Conditions;  // "conditions"
  std::string Active;                      // "active": "fixed", "latest", "discard" or "boundary"
  std::optional<double> FixedValue;        // "fixedValue"
  std::string InvalidAction;               // "invalidAction": "save" keeps the rejected reading

  friend bool operator==(const Range&, const Range&) = default;
};

// A tag (data point) definition.
struct Tag {
  std::string ID;                             // "id"
  std::string Name;                           // "name"
  std::optional<runtime::TagValue> TagValue;  // "tagValue"
  std::optional<int32_t> Fixed;               // "fixed": decimal places kept when rounding
  std::optional<double> Mod;                  // "mod": factor applied after rounding
  std::optional<runtime::Range> Range;        // "range"

  friend bool operator==(const Tag&, const Tag&) = default;
};

}  // namespace morvanta::runtime
