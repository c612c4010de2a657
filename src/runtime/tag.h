// Tag (data point) definitions: linear scaling, rounding, factor and the valid-range rule.
// What these do to a reading is in runtime/convert.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace morvanta::runtime {

// Linear scaling from the raw span [MinRaw, MaxRaw] to the value span [MinValue, MaxValue].
struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"

  friend bool operator==(const TagValue&, const TagValue&) = default;

  static constexpr const char* kJsonName = "entity.TagValue";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("minValue", &TagValue::MinValue), json::Field("maxValue", &TagValue::MaxValue),
                      json::Field("minRaw", &TagValue::MinRaw), json::Field("maxRaw", &TagValue::MaxRaw));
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

  static constexpr const char* kJsonName = "entity.RangeCondition";
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("mode", &RangeCondition::Mode), json::Field("condition", &RangeCondition::Condition),
      json::Field("minValue", &RangeCondition::MinValue), json::Field("maxValue", &RangeCondition::MaxValue),
      json::Field("value", &RangeCondition::Value), json::Field("defaultCondition", &RangeCondition::DefaultCondition),
      json::Field("invalidType", &RangeCondition::InvalidType));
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

  static constexpr const char* kJsonName = "entity.Range";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("method", &Range::Method), json::Field("minValue", &Range::MinValue),
                      json::Field("maxValue", &Range::MaxValue), json::Field("conditions", &Range::Conditions),
                      json::Field("active", &Range::Active), json::Field("fixedValue", &Range::FixedValue),
                      json::Field("invalidAction", &Range::InvalidAction));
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

  static constexpr const char* kJsonName = "entity.Tag";
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Tag::ID), json::Field("name", &Tag::Name), json::Field("tagValue", &Tag::TagValue),
      json::Field("fixed", &Tag::Fixed), json::Field("mod", &Tag::Mod), json::Field("range", &Tag::Range));
};

}  // namespace morvanta::runtime
