// Tag value conversion and number coercion on the hot path of point writing: each numeric
// field goes through Value and Range, others through GetValueByType.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "numeric/any.h"
#include "numeric/decimal.h"
#include "numeric/numberx.h"
#include "runtime/convert.h"
#include "runtime/tag.h"

namespace {

using morvanta::numeric::Any;
using morvanta::numeric::Decimal;
namespace convert = morvanta::runtime::convert;
namespace runtime = morvanta::runtime;

// Raw span 0..4095 to 0..100, two places, factor 10: 2048 → 500.1.
void BM_ValueScaling(benchmark::State& state) {
  runtime::Tag tag;
  tag.ID = "t1";
  tag.TagValue = runtime::TagValue{0, 100, 0, 4095};
  tag.Fixed = 2;
  tag.Mod = 10;
  double reading = 2048;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reading);
    Decimal raw = Decimal::FromDouble(reading);
    Decimal v = convert::Value(tag, raw);
    convert::RangeResult r = convert::Range(tag.Range, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValueScaling);

// "valid" rule with one default condition {delta, range, -5..5}, active "boundary",
// invalidAction "save": previous 100, reading 120 → 105, rawValue 120.
void BM_ValueDeltaRule(benchmark::State& state) {
  runtime::Tag tag;
  tag.ID = "t1";
  runtime::RangeCondition c;
  c.Mode = "delta";
  c.Condition = "range";
  c.MinValue = -5;
  c.MaxValue = 5;
  c.DefaultCondition = true;
  runtime::Range rule;
  rule.Method = "valid";
  rule.Conditions.push_back(c);
  rule.Active = "boundary";
  rule.InvalidAction = "save";
  tag.Range = rule;
  double previous = 100, reading = 120;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reading);
    benchmark::DoNotOptimize(previous);
    Decimal raw = Decimal::FromDouble(reading);
    Decimal prev = Decimal::FromDouble(previous);
    Decimal v = convert::Value(tag, raw);
    convert::RangeResult r = convert::Range(&*tag.Range, &prev, &v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValueDeltaRule);

// Fractional readings (a different one each time, as sensors deliver them) with a
// fractional factor: the shortest-form digit walk of each reading dominates.
void BM_ValueFractionalReading(benchmark::State& state) {
  runtime::Tag tag;
  tag.ID = "t1";
  tag.Fixed = 1;
  tag.Mod = 0.1;
  std::vector<double> readings;
  for (int i = 0; i < 4096; ++i) readings.push_back(20.0 + i * 0.013);
  size_t i = 0;
  for (auto _ : state) {
    Decimal raw = Decimal::FromDouble(readings[i++ & 4095]);
    Decimal v = convert::Value(tag, raw);
    convert::RangeResult r = convert::Range(tag.Range, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValueFractionalReading);

// A double to text by the "string" field type (single-precision shortest digits).
void BM_GetValueByTypeString(benchmark::State& state) {
  const morvanta::numeric::FieldType type("string");
  const Any v(23.5);
  for (auto _ : state) {
    auto r = morvanta::numeric::GetValueByType(type, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetValueByTypeString);

// A decimal text to a 64-bit integer by the "integer" field type.
void BM_GetValueByTypeInt(benchmark::State& state) {
  const morvanta::numeric::FieldType type("integer");
  const Any v("12345");
  for (auto _ : state) {
    auto r = morvanta::numeric::GetValueByType(type, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetValueByTypeInt);

}  // namespace
