/*
 * Checks the two steps a reading goes through: Value turns a raw number into a scaled, rounded and
 * multiplied one, and Range then accepts, replaces or drops it by a rule. The helpers build tags,
 * conditions and rules in one line each, so a case is a row of a table, and Check runs the rows
 * for Range. Numbers travel as Decimal, which is why results are compared exactly. An absent
 * bound, value or previous reading is nullopt and means something else than 0. The last test runs
 * both steps together and counts allocations.
 */
#include "runtime/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "unit/numeric/alloc_counter.h"

namespace morvanta::runtime::convert {
namespace {

using std::nullopt;
using Opt = std::optional<double>;

// The order is both raw bounds, then both value bounds. nullopt marks a bound as not given, which
// decides between scaling and mere clamping.
TagValue Span(Opt minRaw, Opt maxRaw, Opt minValue, Opt maxValue) {
  TagValue tv;
  tv.MinRaw = minRaw;
  tv.MaxRaw = maxRaw;
  tv.MinValue = minValue;
  tv.MaxValue = maxValue;
  return tv;
}

// fixed is the number of decimals to round to and mod the factor applied afterwards; nullopt skips
// that step.
Tag MakeTag(std::optional<TagValue> tv, std::optional<int32_t> fixed, Opt mod) {
  Tag t;
  t.ID = "t1";
  t.TagValue = tv;
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}

// Scaling needs all four bounds and a raw span that is not zero. If that fails, the reading is
// only clamped to the raw bounds present, and value bounds alone change nothing.
TEST(ValueTest, ScalingRoundingFactor) {
  // With this span 2048 becomes 2048 / 4095 * 100 = 50.0122..., and readings outside the span are
  // extrapolated, not clamped: 5000 gives 122.1... and -4095 gives -100.
  const TagValue full = Span(0, 4095, 0, 100);
  // Clamping applies the minimum first and the maximum second, so with bounds 10 and 0 a reading
  // of 5 rises to 10 and then falls to 0. Rounding goes half away from zero (-2.5 to -3), and
  // negative decimals round to tens (545 to 550). The factor can add decimals again: 1.23456
  // rounds to 1.235, and times 1.1 that is 1.3585.
  struct {
    const char* name;
    Tag tag;
    Decimal raw;
    double want;
  } cases[] = {
      {"untouched", MakeTag(nullopt, nullopt, nullopt), Decimal::FromDouble(0.1), 0.1},
      {"float reading keeps its short form", MakeTag(nullopt, nullopt, nullopt), Decimal::FromFloat(0.1f), 0.1},
      {"scaled, rounded, factor", MakeTag(full, 2, 10), Decimal::FromDouble(2048), 500.1},
      {"scaled only", MakeTag(full, nullopt, nullopt), Decimal::FromDouble(2048), 50.01221001221001},
      {"extrapolated above the span", MakeTag(full, nullopt, nullopt), Decimal::FromDouble(5000), 122.1001221001221},
      {"extrapolated below the span", MakeTag(full, nullopt, nullopt), Decimal::FromDouble(-4095), -100},
      {"raw bounds only: clamped high", MakeTag(Span(0, 4095, nullopt, nullopt), nullopt, nullopt),
       Decimal::FromDouble(5000), 4095},
      {"raw bounds only: clamped low", MakeTag(Span(0, 4095, nullopt, nullopt), nullopt, nullopt),
       Decimal::FromDouble(-3), 0},
      {"min raw only", MakeTag(Span(10, nullopt, 0, 100), nullopt, nullopt), Decimal::FromDouble(3), 10},
      {"max value missing: clamp only", MakeTag(Span(0, 4095, 0, nullopt), nullopt, nullopt), Decimal::FromDouble(5000),
       4095},
      {"zero raw span: clamp, no division", MakeTag(Span(10, 10, 0, 100), nullopt, nullopt), Decimal::FromDouble(12),
       10},
      {"value bounds only: untouched", MakeTag(Span(nullopt, nullopt, 0, 100), nullopt, nullopt),
       Decimal::FromDouble(7.25), 7.25},
      {"4 to 20", MakeTag(Span(4, 20, 0, 100), nullopt, nullopt), Decimal::FromDouble(12), 50},
      {"reversed raw span", MakeTag(Span(4095, 0, 0, 100), nullopt, nullopt), Decimal::FromDouble(1000),
       75.57997557997558},
      {"reversed raw bounds only: the minimum, then the maximum",
       MakeTag(Span(10, 0, nullopt, nullopt), nullopt, nullopt), Decimal::FromDouble(5), 0},
      {"zero raw span below it: clamped up", MakeTag(Span(10, 10, 0, 100), nullopt, nullopt), Decimal::FromDouble(3),
       10},
      {"reversed value span", MakeTag(Span(0, 4095, 100, 0), nullopt, nullopt), Decimal::FromDouble(1000),
       75.57997557997558},
      {"negative value span", MakeTag(Span(0, 27648, -20, 80), nullopt, nullopt), Decimal::FromDouble(13824.5),
       30.00180844907407},
      {"round half away then factor", MakeTag(nullopt, 1, 3), Decimal::FromDouble(0.25), 0.9},
      {"fixed 0 on -2.5", MakeTag(nullopt, 0, nullopt), Decimal::FromDouble(-2.5), -3},
      {"fixed -1", MakeTag(nullopt, -1, nullopt), Decimal::FromDouble(545), 550},
      {"factor after rounding carries more decimals", MakeTag(nullopt, 3, 1.1), Decimal::FromDouble(1.23456), 1.3585},
      {"exact decimal factor", MakeTag(nullopt, nullopt, 0.1), Decimal::FromDouble(3), 0.3},
      {"huge fixed leaves the value", MakeTag(nullopt, std::numeric_limits<int32_t>::max(), nullopt),
       Decimal::FromDouble(1.5), 1.5},
      {"hugely negative fixed gives zero", MakeTag(nullopt, std::numeric_limits<int32_t>::min(), nullopt),
       Decimal::FromDouble(1.5), 0},
  };
  for (const auto& c : cases) {
    // Exact comparison is meant: 3 times 0.1 must give 0.3, where plain double arithmetic gives
    // 0.30000000000000004.
    EXPECT_EQ(Value(c.tag, c.raw).Float64(), c.want) << c.name;
  }
}

TEST(ValueTest, RoundsBeforeTheFactor) {
  // 2048 → 50.01221001221001 → 50.01 → 500.1 (not 500.12).
  Tag t = MakeTag(Span(0, 4095, 0, 100), 2, 10);
  // Comparing the text checks the decimal digits themselves, with no conversion to double in
  // between.
  EXPECT_EQ(Value(t, Decimal::FromDouble(2048)).String(), "500.1");
}

// "less" and "greater" compare with value, "range" uses min and max. def marks the condition whose
// limit the "boundary" action uses, and invalidType is the name reported when an "invalid" rule
// matches.
RangeCondition Cond(std::string mode, std::string cond, Opt min, Opt max, Opt value, bool def = false,
                    std::string invalidType = "") {
  RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(cond);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  c.DefaultCondition = def;
  c.InvalidType = std::move(invalidType);
  return c;
}

// The arguments most rules leave out come last. Giving both min and max makes Range ignore the
// method and the conditions.
runtime::Range Rule(std::string method, std::vector<RangeCondition> conds, std::string active,
                    std::string invalidAction = "", Opt fixedValue = nullopt, Opt min = nullopt, Opt max = nullopt) {
  runtime::Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalidAction);
  r.FixedValue = fixedValue;
  r.MinValue = min;
  r.MaxValue = max;
  return r;
}

// "save" is passed on purpose: the expected results show that a min/max rule neither keeps the raw
// reading nor sets isSave.
runtime::Range MinMax(double min, double max, std::string active, Opt fixedValue = nullopt) {
  return Rule("", {}, std::move(active), "save", fixedValue, min, max);
}

// prev is the reading before this one and raw the new one. The expected result lists, in order,
// the value to publish, the raw value kept, the invalid type and isSave.
struct RangeCase {
  const char* name;
  std::optional<runtime::Range> rule;
  std::optional<double> prev;
  std::optional<double> raw;
  RangeResult want;
};

// Used for failure messages only. std::to_string prints six decimals, so two values that differ
// further down look the same here although the comparison fails.
std::string Show(const RangeResult& r) {
  auto o = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("absent"); };
  return "{" + o(r.newValue) + ", " + o(r.rawValue) + ", \"" + r.invalidType + "\", " + (r.isSave ? "true" : "false") +
         "}";
}

void Check(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    // These stay empty when the row has no number, so Range can tell a missing previous reading
    // from a previous reading of 0.
    std::optional<Decimal> prev, raw;
    if (c.prev) prev = Decimal::FromDouble(*c.prev);
    if (c.raw) raw = Decimal::FromDouble(*c.raw);
    RangeResult got = Range(c.rule, prev, raw);
    // The row's name is printed on a mismatch, and the loop goes on so that one run shows all
    // wrong rows.
    EXPECT_EQ(got, c.want) << c.name << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

// Both bounds belong to the allowed span, so 0 and 100 pass. Outside it the active text decides:
// with "boundary" 100.5 becomes 100 and -0.5 becomes 0. Action names are case-sensitive, and an
// unknown one such as "Boundary" leaves the reading as it is.
TEST(RangeTest, NoRuleAndMinMaxRule) {
  // Two fallbacks differ from those of the condition rules: "fixed" without a value keeps the
  // reading, and "latest" without a previous one publishes nothing. With only one bound given the
  // rule falls back to its conditions, so 20 fails "less than 10" and is discarded with isSave
  // true.
  Check({
      {"no reading", MinMax(0, 100, "fixed"), 1.0, nullopt, {nullopt, nullopt, "", false}},
      {"no rule", nullopt, nullopt, 12.5, {12.5, nullopt, "", false}},
      {"inside", MinMax(0, 100, "discard"), nullopt, 50, {50, nullopt, "", false}},
      {"upper bound inclusive", MinMax(0, 100, "discard"), nullopt, 100, {100, nullopt, "", false}},
      {"lower bound inclusive", MinMax(0, 100, "discard"), nullopt, 0, {0, nullopt, "", false}},
      {"fixed", MinMax(0, 100, "fixed", 7), nullopt, 101, {7, nullopt, "", false}},
      {"fixed without value keeps the reading", MinMax(0, 100, "fixed"), nullopt, 101, {101, nullopt, "", false}},
      {"latest", MinMax(0, 100, "latest"), 42, 101, {42, nullopt, "", false}},
      {"latest without previous", MinMax(0, 100, "latest"), nullopt, 101, {nullopt, nullopt, "", false}},
      {"discard", MinMax(0, 100, "discard"), 42, -1, {nullopt, nullopt, "", false}},
      {"boundary high", MinMax(0, 100, "boundary"), nullopt, 100.5, {100, nullopt, "", false}},
      {"boundary low", MinMax(0, 100, "boundary"), nullopt, -0.5, {0, nullopt, "", false}},
      {"other active keeps the reading", MinMax(0, 100, "Boundary"), nullopt, 200, {200, nullopt, "", false}},
      {"min/max wins over conditions",
       Rule("valid", {Cond("number", "greater", nullopt, nullopt, 1000)}, "discard", "save", nullopt, 0, 100),
       nullopt,
       50,
       {50, nullopt, "", false}},
      {"min/max wins over the invalid method",
       Rule("invalid", {Cond("number", "less", nullopt, nullopt, 1000, false, "x")}, "boundary", "save", nullopt, 0,
            100),
       nullopt,
       150,
       {100, nullopt, "", false}},
      {"unknown method keeps the reading",
       Rule("Valid", {Cond("number", "greater", nullopt, nullopt, 0)}, "discard"),
       nullopt,
       -5,
       {-5, nullopt, "", false}},
      {"only minValue: conditions apply",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 10)}, "discard", "", nullopt, 0, nullopt),
       nullopt,
       20,
       {nullopt, nullopt, "", true}},
  });
}

// A "valid" rule accepts the reading as soon as one condition matches, or when it has none;
// otherwise the active text decides what is published. "less" and "greater" exclude the limit
// itself, "range" includes it. A delta condition is skipped without a previous reading, a rate
// condition also when that reading is 0, since it would be the divisor.
TEST(RangeTest, ValidMethod) {
  // Allows a change of at most 5 either way. From 100, a reading of 104 passes, 120 is pulled back
  // to 100 + 5 = 105, and 90 is lifted to 100 - 5 = 95.
  const RangeCondition deltaRange = Cond("delta", "range", -5, 5, nullopt, true);
  // Rate is the change in percent of the previous reading: 50 to 52 is 4, not greater than 10, so
  // boundary publishes 50 * 1.10 = 55. From 0.7 with a low limit of -33.3 it gives 0.7 * 0.667 =
  // 0.4669. If several conditions carry the default flag the later one counts, so limits 0 and 10
  // turn 5 into 10, even when that later condition was skipped. A rejected reading is kept as the
  // raw value only if the invalid action is exactly "save".
  Check({
      {"no conditions accepts", Rule("valid", {}, "discard"), nullopt, 3, {3, nullopt, "", true}},
      {"matched",
       Rule("valid", {Cond("number", "range", 0, 10, nullopt)}, "discard"),
       nullopt,
       10,
       {10, nullopt, "", true}},
      {"less is strict",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 10)}, "discard"),
       nullopt,
       10,
       {nullopt, nullopt, "", true}},
      {"greater is strict",
       Rule("valid", {Cond("number", "greater", nullopt, nullopt, 10)}, "discard"),
       nullopt,
       10,
       {nullopt, nullopt, "", true}},
      {"second condition matches",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0), Cond("number", "greater", nullopt, nullopt, 5)},
            "discard"),
       nullopt,
       6,
       {6, nullopt, "", true}},
      {"delta boundary", Rule("valid", {deltaRange}, "boundary"), 100, 120, {105, nullopt, "", true}},
      {"delta boundary saved", Rule("valid", {deltaRange}, "boundary", "save"), 100, 120, {105, 120, "", true}},
      {"delta boundary low", Rule("valid", {deltaRange}, "boundary"), 100, 90, {95, nullopt, "", true}},
      {"delta accepted", Rule("valid", {deltaRange}, "boundary"), 100, 104, {104, nullopt, "", true}},
      {"delta is exact",
       Rule("valid", {Cond("delta", "range", 0.2, 1, nullopt)}, "discard"),
       0.1,
       0.3,
       {0.3, nullopt, "", true}},
      {"delta without previous is skipped, boundary gives the reading",
       Rule("valid", {deltaRange}, "boundary"),
       nullopt,
       120,
       {120, nullopt, "", true}},
      {"rate with previous 0 is skipped",
       Rule("valid", {Cond("rate", "range", 0, 10, nullopt)}, "discard"),
       0,
       5,
       {nullopt, nullopt, "", true}},
      {"rate with previous 0, boundary gives the reading",
       Rule("valid", {Cond("rate", "range", 0, 10, nullopt, true)}, "boundary"),
       0,
       5,
       {5, nullopt, "", true}},
      {"rate greater boundary",
       Rule("valid", {Cond("rate", "greater", nullopt, nullopt, 10, true)}, "boundary"),
       50,
       52,
       {55, nullopt, "", true}},
      {"rate is divided to 16 places",
       Rule("valid", {Cond("rate", "range", 33.33333333333333, 40, nullopt)}, "discard"),
       3,
       4,
       {4, nullopt, "", true}},
      {"rate range boundary high",
       Rule("valid", {Cond("rate", "range", -10, 20, nullopt, true)}, "boundary"),
       3,
       6,
       {3.6, nullopt, "", true}},
      {"rate range boundary low",
       Rule("valid", {Cond("rate", "range", -33.3, 20, nullopt, true)}, "boundary"),
       0.7,
       0.1,
       {0.4669, nullopt, "", true}},
      {"fixed",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "fixed", "save", 9),
       nullopt,
       5,
       {9, 5, "", true}},
      {"fixed without value",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "fixed"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"latest", Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "latest"), 3, 5, {3, nullopt, "", true}},
      {"latest without previous gives the reading",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "latest"),
       nullopt,
       5,
       {5, nullopt, "", true}},
      {"discard",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "discard", "save"),
       nullopt,
       5,
       {nullopt, 5, "", true}},
      {"other active",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "none"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"save is case-sensitive",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "discard", "Save"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"boundary without a default condition",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "boundary"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"the later default condition drives boundary",
       Rule("valid",
            {Cond("number", "less", nullopt, nullopt, 0, true), Cond("number", "greater", nullopt, nullopt, 10, true)},
            "boundary"),
       nullopt,
       5,
       {10, nullopt, "", true}},
      {"a flagged condition counts even when skipped",
       Rule("valid",
            {Cond("number", "less", nullopt, nullopt, 0, true), Cond("delta", "less", nullopt, nullopt, 1, true)},
            "boundary"),
       nullopt,
       5,
       {5, nullopt, "", true}},
      {"missing bound never matches",
       Rule("valid", {Cond("number", "range", 0, nullopt, nullopt)}, "discard"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"missing value never matches",
       Rule("valid", {Cond("number", "less", nullopt, nullopt, nullopt)}, "discard"),
       nullopt,
       -5,
       {nullopt, nullopt, "", true}},
      {"unknown mode is skipped",
       Rule("valid", {Cond("Number", "less", nullopt, nullopt, 10)}, "discard"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"unknown condition never matches",
       Rule("valid", {Cond("number", "equal", nullopt, nullopt, 5)}, "discard"),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
  });
}

// Goes through what "boundary" publishes for each mode and condition. None of the rows has a
// condition that matches, so they all reach that action.
TEST(RangeTest, BoundaryTable) {
  // The condition is taken by value, so the flag is set on the lambda's own copy.
  auto rule = [](RangeCondition c) {
    c.DefaultCondition = true;
    // A condition list that never matches, with the default condition last.
    return Rule("valid", {Cond("number", "equal", nullopt, nullopt, 0), c}, "boundary");
  };
  // A number limit is published as it is, a delta limit is added to the previous reading (100 - 2
  // = 98), and a rate limit is a percentage of it (50 less 10 percent is 45). A missing limit
  // publishes nothing. For delta and rate the previous reading is looked at before the condition
  // name: "between" gives the reading 120 without a previous one, but nothing with one. Inverted
  // bounds 10 and 0 turn 5 into 10, because the minimum is tested first.
  Check({
      {"number less", rule(Cond("number", "less", nullopt, nullopt, 3)), nullopt, 5, {3, nullopt, "", true}},
      {"number greater", rule(Cond("number", "greater", nullopt, nullopt, 8)), nullopt, 5, {8, nullopt, "", true}},
      {"number less without value",
       rule(Cond("number", "less", nullopt, nullopt, nullopt)),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"number range low", rule(Cond("number", "range", 10, 20, nullopt)), nullopt, 5, {10, nullopt, "", true}},
      {"number range high", rule(Cond("number", "range", 0, 4, nullopt)), nullopt, 5, {4, nullopt, "", true}},
      {"number range missing bound",
       rule(Cond("number", "range", 10, nullopt, nullopt)),
       nullopt,
       5,
       {nullopt, nullopt, "", true}},
      {"number range inverted bounds: below the minimum first",
       rule(Cond("number", "range", 10, 0, nullopt)),
       nullopt,
       5,
       {10, nullopt, "", true}},
      {"delta less", rule(Cond("delta", "less", nullopt, nullopt, -2)), 100, 120, {98, nullopt, "", true}},
      {"delta greater", rule(Cond("delta", "greater", nullopt, nullopt, 30)), 100, 120, {130, nullopt, "", true}},
      {"delta greater without value",
       rule(Cond("delta", "greater", nullopt, nullopt, nullopt)),
       100,
       120,
       {nullopt, nullopt, "", true}},
      {"delta exact sum", rule(Cond("delta", "range", -0.1, 0.2, nullopt)), 0.1, 5, {0.3, nullopt, "", true}},
      {"delta without previous", rule(Cond("delta", "range", -5, 5, nullopt)), nullopt, 120, {120, nullopt, "", true}},
      {"delta other condition", rule(Cond("delta", "between", -5, 5, nullopt)), 100, 120, {nullopt, nullopt, "", true}},
      {"delta other condition without previous",
       rule(Cond("delta", "between", -5, 5, nullopt)),
       nullopt,
       120,
       {120, nullopt, "", true}},
      {"rate less", rule(Cond("rate", "less", nullopt, nullopt, -10)), 50, 52, {45, nullopt, "", true}},
      {"rate range high", rule(Cond("rate", "range", -10, 2, nullopt)), 50, 52, {51, nullopt, "", true}},
      {"rate range low", rule(Cond("rate", "range", 10, 20, nullopt)), 50, 52, {55, nullopt, "", true}},
      {"rate with previous 0", rule(Cond("rate", "less", nullopt, nullopt, 10)), 0, 52, {52, nullopt, "", true}},
      {"rate without previous", rule(Cond("rate", "less", nullopt, nullopt, 10)), nullopt, 52, {52, nullopt, "", true}},
      {"other mode", rule(Cond("ratio", "less", nullopt, nullopt, 10)), 50, 52, {nullopt, nullopt, "", true}},
  });
}

// An "invalid" rule turns the meaning round: a match rejects the reading, and no match accepts it,
// also when the conditions had to be skipped.
TEST(RangeTest, InvalidMethod) {
  // Readings above 1000 are rejected under the name "overflow"; 999 passes with an empty type.
  const RangeCondition overflow = Cond("number", "greater", nullopt, nullopt, 1000, false, "overflow");
  // "boundary" publishes nothing here, unlike in a "valid" rule. The first matching condition
  // gives the type: 1200 is above both 0 and 1000, so the earlier "a" is reported and not
  // "overflow". Without a previous reading "latest" falls back to the rejected reading itself, and
  // the type is still reported.
  Check({
      {"no conditions: valid", Rule("invalid", {}, "discard"), nullopt, 3, {3, nullopt, "", true}},
      {"not matched: valid", Rule("invalid", {overflow}, "discard"), nullopt, 999, {999, nullopt, "", true}},
      {"boundary publishes nothing",
       Rule("invalid", {overflow}, "boundary"),
       nullopt,
       1200,
       {nullopt, nullopt, "overflow", true}},
      {"saved", Rule("invalid", {overflow}, "discard", "save"), nullopt, 1200, {nullopt, 1200, "overflow", true}},
      {"fixed", Rule("invalid", {overflow}, "fixed", "", 5), nullopt, 1200, {5, nullopt, "overflow", true}},
      {"fixed without value",
       Rule("invalid", {overflow}, "fixed"),
       nullopt,
       1200,
       {nullopt, nullopt, "overflow", true}},
      {"latest", Rule("invalid", {overflow}, "latest"), 900, 1200, {900, nullopt, "overflow", true}},
      {"latest without previous",
       Rule("invalid", {overflow}, "latest"),
       nullopt,
       1200,
       {1200, nullopt, "overflow", true}},
      {"first match names the type",
       Rule("invalid", {Cond("number", "greater", nullopt, nullopt, 0, true, "a"), overflow}, "discard"),
       nullopt,
       1200,
       {nullopt, nullopt, "a", true}},
      {"delta",
       Rule("invalid", {Cond("delta", "greater", nullopt, nullopt, 10, false, "jump")}, "latest"),
       100,
       120,
       {100, nullopt, "jump", true}},
      {"delta without previous is skipped",
       Rule("invalid", {Cond("delta", "greater", nullopt, nullopt, 10, false, "jump")}, "latest"),
       nullopt,
       120,
       {120, nullopt, "", true}},
  });
}

// Both functions take pointers and must cope with null for each of them. A missing rule accepts
// the reading, and a missing reading gives a default result.
TEST(RangeTest, ConditionsCalledAlone) {
  Decimal raw = Decimal::FromDouble(5);
  EXPECT_EQ(conditions(nullptr, nullptr, &raw), (RangeResult{5, nullopt, "", true}));
  EXPECT_EQ(conditions(nullptr, nullptr, nullptr), (RangeResult{}));
  EXPECT_EQ(invalidConditions(nullptr, nullptr, &raw), (RangeResult{5, nullopt, "", true}));
  EXPECT_EQ(invalidConditions(nullptr, nullptr, nullptr), (RangeResult{}));
}

// Sends one reading through scaling without a rule and another through a rule without scaling, and
// requires that neither touches the heap.
TEST(ConvertAllocTest, ScalingAndRulesDoNotAllocate) {
  // Tags, rules and readings are built before counting starts, because their strings and condition
  // lists may allocate.
  Tag scaling = MakeTag(Span(0, 4095, 0, 100), 2, 10);
  runtime::Range delta = Rule("valid", {Cond("delta", "range", -5, 5, nullopt, true)}, "boundary", "save");
  Tag plain;
  Decimal reading = Decimal::FromDouble(2048), prev = Decimal::FromDouble(100), jump = Decimal::FromDouble(120);
  // Only the calls under test may stand between the two counts; any other work there could add
  // allocations of its own.
  long before = morvanta::testing::AllocationCount();
  Decimal v = Value(scaling, reading);
  // The pointer form of Range is called here, with null for "no rule" and "no previous reading".
  RangeResult a = Range(nullptr, nullptr, &v);
  // An empty tag has no scaling, rounding or factor, so 120 reaches the rule unchanged. The change
  // of 20 from 100 is above 5, which gives 105 and keeps 120 as the raw value.
  Decimal w = Value(plain, jump);
  RangeResult b = Range(&delta, &prev, &w);
  long after = morvanta::testing::AllocationCount();
  EXPECT_EQ(after - before, 0);
  // The results are checked as well, so that a call which did nothing could not pass by not
  // allocating.
  EXPECT_EQ(a.newValue, 500.1);
  EXPECT_EQ(b.newValue, 105);
  EXPECT_EQ(b.rawValue, 120);
}

}  // namespace
}  // namespace morvanta::runtime::convert
