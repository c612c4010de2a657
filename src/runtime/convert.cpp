/*
 * Scales a raw reading by its tag's settings, and decides what stands in for a reading that its
 * range rules reject. Value does the scaling and Range the judging; neither calls the other. Range
 * applies a plain minimum and maximum when both are set, and otherwise hands over to conditions,
 * where one match accepts the reading, or to invalidConditions, where one match rejects it. Both
 * test through the same helpers, which measure the reading itself, its change or its percentage
 * change against the previous value. Nothing is remembered between calls, so the caller supplies
 * that previous value.
 */
#include "runtime/convert.h"

#include <string_view>

namespace morvanta::runtime::convert {

// Rule words compare as views: a length test, then a few bytes in place.
using namespace std::string_view_literals;

namespace {

// Bounds and factors are kept as doubles; they pass through here so that comparisons and
// arithmetic are done decimal against decimal.
Decimal D(double v) { return Decimal::FromDouble(v); }

const Decimal& Hundred() {
  static const Decimal kHundred = Decimal::FromInt(100);
  return kHundred;
}

const Decimal& One() {
  static const Decimal kOne = Decimal::FromInt(1);
  return kOne;
}

// The quantity a condition tests, or nothing when the condition is skipped.
std::optional<Decimal> Measured(const RangeCondition& c, const Decimal* preVal, const Decimal& raw) {
  // With a previous value of 50 and a reading of 60, "number" tests 60, "delta" tests 10 and
  // "rate" tests 20, a percentage.
  if (c.Mode == "number"sv) return raw;
  if (c.Mode == "delta"sv) {
    if (!preVal) return std::nullopt;
    return raw - *preVal;
  }
  if (c.Mode == "rate"sv) {
    // A zero previous value would be the divisor below, so the condition is skipped just as when
    // there is none.
    if (!preVal || preVal->IsZero()) return std::nullopt;
    return (raw - *preVal).Div(*preVal) * Hundred();
  }
  return std::nullopt;
}

// "less" and "greater" are strict, while "range" includes both ends. A condition without the bound
// it needs, or with an unknown word, never matches.
bool Matches(const RangeCondition& c, const Decimal& q) {
  if (c.Condition == "less"sv) return c.Value && q < D(*c.Value);
  if (c.Condition == "greater"sv) return c.Value && q > D(*c.Value);
  if (c.Condition == "range"sv) return c.MinValue && c.MaxValue && D(*c.MinValue) <= q && q <= D(*c.MaxValue);
  return false;
}

// A skipped condition counts as not matched, which cuts both ways: it cannot accept a reading in
// conditions, and cannot reject one in invalidConditions.
bool Test(const RangeCondition& c, const Decimal* preVal, const Decimal& raw) {
  std::optional<Decimal> q = Measured(c, preVal, raw);
  return q && Matches(c, *q);
}

// prev × (1 + percent ÷ 100)
double Grown(const Decimal& prev, double percent) { return (prev * (One() + D(percent).Div(Hundred()))).Float64(); }

// The replacement of a rejected reading by the bound of the default condition.
std::optional<double> Boundary(const RangeCondition& c, const Decimal* preVal, const Decimal& raw, double value) {
  // Expects a reading that has already failed condition c. An empty result means that no bound
  // could be derived, because one is absent or the mode or condition word is unknown.
  const bool lessOrGreater = c.Condition == "less"sv || c.Condition == "greater"sv;
  if (c.Mode == "number"sv) {
    if (lessOrGreater) return c.Value;
    if (c.Condition == "range"sv && c.MinValue && c.MaxValue) {
      if (raw < D(*c.MinValue)) return *c.MinValue;
      if (raw > D(*c.MaxValue)) return *c.MaxValue;
    }
    return std::nullopt;
  }
  if (c.Mode == "delta"sv) {
    // Without a previous value there is nothing to add the bound to, so the reading itself is
    // kept.
    if (!preVal) return value;
    if (lessOrGreater) {
      if (!c.Value) return std::nullopt;
      return (*preVal + D(*c.Value)).Float64();
    }
    if (c.Condition == "range"sv && c.MinValue && c.MaxValue) {
      // The nearer limit of the change is added to the previous value: from 50 with limits -5 and
      // 5, a reading of 60 changes by 10 and is replaced by 55.
      Decimal delta = raw - *preVal;
      if (delta < D(*c.MinValue)) return (*preVal + D(*c.MinValue)).Float64();
      if (delta > D(*c.MaxValue)) return (*preVal + D(*c.MaxValue)).Float64();
    }
    return std::nullopt;
  }
  if (c.Mode == "rate"sv) {
    if (!preVal || preVal->IsZero()) return value;
    if (lessOrGreater) {
      if (!c.Value) return std::nullopt;
      return Grown(*preVal, *c.Value);
    }
    if (c.Condition == "range"sv && c.MinValue && c.MaxValue) {
      // Same idea in percent: from 50 with an upper limit of 20, a reading of 70 is a rise of 40,
      // and Grown gives 60.
      Decimal rate = (raw - *preVal).Div(*preVal) * Hundred();
      if (rate < D(*c.MinValue)) return Grown(*preVal, *c.MinValue);
      if (rate > D(*c.MaxValue)) return Grown(*preVal, *c.MaxValue);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Decimal Value(const Tag& tagTemp, const Decimal& raw) {
  Decimal result = raw;
  if (tagTemp.TagValue) {
    const TagValue& tv = *tagTemp.TagValue;
    std::optional<Decimal> minRaw, maxRaw, rawSpan;
    if (tv.MinRaw) minRaw = D(*tv.MinRaw);
    if (tv.MaxRaw) maxRaw = D(*tv.MaxRaw);
    if (minRaw && maxRaw && tv.MinValue && tv.MaxValue) rawSpan = *maxRaw - *minRaw;
    // Linear scaling needs all four bounds and a non-zero raw span, which is the divisor. Raw 4 to
    // 20 onto 0 to 100 turns 12 into 50, and 24 into 125. Otherwise the reading is only held
    // within whichever raw bounds exist.
    if (rawSpan && !rawSpan->IsZero()) {
      const Decimal minValue = D(*tv.MinValue);
      // The reading as received, not a clamped one: outside the raw span it extrapolates.
      result = (raw - *minRaw).Div(*rawSpan) * (D(*tv.MaxValue) - minValue) + minValue;
    } else {
      if (minRaw && result < *minRaw) result = *minRaw;
      if (maxRaw && result > *maxRaw) result = *maxRaw;
    }
  }
  // Rounding comes before the multiplier, so the order matters: 12.34 with Fixed 1 and Mod 10
  // becomes 12.3, then 123.
  if (tagTemp.Fixed) result = result.Round(*tagTemp.Fixed);
  if (tagTemp.Mod) result = result * D(*tagTemp.Mod);
  return result;
}

// The parameter type is written runtime::Range because the plain name means this function inside
// the namespace.
RangeResult Range(const runtime::Range* tagRange, const Decimal* preVal, const Decimal* raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!tagRange) return {value, std::nullopt, "", false};
  // When both bounds are set they win, and Method and Conditions are not looked at. With 0 to 100
  // and a reading of 120, "boundary" gives 100 and "latest" gives the previous value.
  if (tagRange->MinValue && tagRange->MaxValue) {
    const Decimal min = D(*tagRange->MinValue), max = D(*tagRange->MaxValue);
    if (min <= *raw && *raw <= max) return {value, std::nullopt, "", false};
    const std::string& active = tagRange->Active;
    RangeResult r;
    if (active == "fixed"sv) {
      r.newValue = tagRange->FixedValue ? *tagRange->FixedValue : value;
    } else if (active == "latest"sv) {
      // With no previous value newValue stays unassigned here, unlike "latest" in the two
      // condition functions, which falls back to the reading.
      if (preVal) r.newValue = preVal->Float64();
    } else if (active == "discard"sv) {
      // nothing published
    } else if (active == "boundary"sv) {
      if (*raw < min) {
        r.newValue = *tagRange->MinValue;
      } else if (*raw > max) {
        r.newValue = *tagRange->MaxValue;
      }
    } else {
      r.newValue = value;
    }
    return r;
  }
  if (tagRange->Method == "valid"sv) return conditions(tagRange, preVal, raw);
  if (tagRange->Method == "invalid"sv) return invalidConditions(tagRange, preVal, raw);
  return {value, std::nullopt, "", false};
}

RangeResult conditions(const runtime::Range* tagRange, const Decimal* preVal, const Decimal* raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!tagRange || tagRange->Conditions.empty()) return {value, std::nullopt, "", true};

  const RangeCondition* defaultCondition = nullptr;
  for (const RangeCondition& c : tagRange->Conditions) {
    // If several conditions carry the flag, the last one supplies the bound. The pointer refers
    // into the caller's Conditions, which must stay unchanged during the call.
    if (c.DefaultCondition) defaultCondition = &c;
    if (Test(c, preVal, *raw)) return {value, std::nullopt, "", true};
  }

  // Rejected.
  RangeResult r;
  r.isSave = true;
  // Keeps the rejected reading beside whatever replaces it.
  if (tagRange->InvalidAction == "save"sv) r.rawValue = value;
  const std::string& active = tagRange->Active;
  if (active == "fixed"sv) {
    r.newValue = tagRange->FixedValue;
  } else if (active == "latest"sv) {
    r.newValue = preVal ? preVal->Float64() : value;
  } else if (active == "boundary"sv) {
    if (defaultCondition) r.newValue = Boundary(*defaultCondition, preVal, *raw, value);
  }
  return r;
}

RangeResult invalidConditions(const runtime::Range* tagRange, const Decimal* preVal, const Decimal* raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!tagRange || tagRange->Conditions.empty()) return {value, std::nullopt, "", true};

  const RangeCondition* matched = nullptr;
  // The first match ends the search, so the order of Conditions decides which InvalidType is
  // reported when several would match.
  for (const RangeCondition& c : tagRange->Conditions) {
    if (Test(c, preVal, *raw)) {
      matched = &c;
      break;
    }
  }
  if (!matched) return {value, std::nullopt, "", true};

  RangeResult r;
  r.isSave = true;
  r.invalidType = matched->InvalidType;
  if (tagRange->InvalidAction == "save"sv) r.rawValue = value;
  // "boundary" has no branch here: like any word other than these two, it leaves newValue
  // unassigned.
  const std::string& active = tagRange->Active;
  if (active == "fixed"sv) {
    r.newValue = tagRange->FixedValue;
  } else if (active == "latest"sv) {
    r.newValue = preVal ? preVal->Float64() : value;
  }
  return r;
}

}  // namespace morvanta::runtime::convert
