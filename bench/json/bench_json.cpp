// Parse and encode speed on a document of about 1 MiB shaped like the service's traffic:
// lists of device records with tags, numbers, texts and nested objects.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/record.h"

namespace morvanta::json {
namespace {

// Times the json library on one shared set of synthetic records. Points() builds the typed records
// once and Document() marshals them once into text; reading benchmarks take the text, while the
// encoding ones start from a parsed Value or the records. Both are fetched before the timed loops,
// so building them is not measured. Only the number benchmark uses neither.
struct Field {
  std::string id;
  std::string name;
  std::optional<int32_t> fixed;
  std::optional<double> mod;
  Value value;
  static constexpr const char* kJsonName = "bench.Field";
  // Inside this struct plain Field means the struct itself, so the json:: qualifier is needed to
  // reach the library's helper.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Field::id), json::Field("name", &Field::name), json::Field("fixed", &Field::fixed),
      json::Field("mod", &Field::mod), json::Field("value", &Field::value));
};

struct Point {
  std::string table;
  std::string id;
  int64_t time = 0;
  std::vector<Field> fields;
  std::map<std::string, std::string> fieldTypes;
  static constexpr const char* kJsonName = "bench.Point";
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("table", &Point::table), json::Field("id", &Point::id), json::Field("time", &Point::time),
      json::Field("fields", &Point::fields), json::Field("fieldTypes", &Point::fieldTypes));
};

// Adds records until their separately marshalled sizes reach target_bytes, so the total passes the
// target by less than one record; a target of 0 gives an empty list.
std::vector<Point> MakePoints(size_t target_bytes) {
  std::vector<Point> points;
  size_t size = 0;
  for (int i = 0; size < target_bytes; ++i) {
    Point p;
    p.table = "table-" + std::to_string(i % 7);
    p.id = "device-" + std::to_string(i);
    p.time = 1700000000000 + i * 1000;
    for (int j = 0; j < 8; ++j) {
      Field f;
      f.id = "tag" + std::to_string(j);
      f.name = j % 2 ? "温度 <sensor>" : "pressure & flow";
      // Tags 0, 3 and 6 get fixed, 0 and 4 get mod: tag 0 has both, while 1, 2, 5 and 7 leave both
      // optionals empty.
      if (j % 3 == 0) f.fixed = 2;
      if (j % 4 == 0) f.mod = 0.1;
      // Eight tags over four cases give each record two numbers, two texts, two objects and two
      // nulls.
      switch (j % 4) {
        case 0:
          f.value = 23.5 + i * 0.001;
          break;
        case 1:
          f.value = std::string("text value ") + std::to_string(i);
          break;
        case 2:
          f.value = Map{{"raw", 12345.678}, {"ok", true}, {"list", List{1, 2, 3}}};
          break;
        default:
          f.value = nullptr;
      }
      // Must come before the move below, which gives f.id away. The label follows parity, not the
      // value: tag 2 holds an object but is labelled number.
      p.fieldTypes[f.id] = j % 2 ? "string" : "number";
      p.fields.push_back(std::move(f));
    }
    size += Marshal(p)->size();
    points.push_back(std::move(p));
  }
  return points;
}

const std::vector<Point>& Points() {
  // Never deleted, so the reference stays valid until the process ends.
  static const auto* points = new std::vector<Point>(MakePoints(1 << 20));
  return *points;
}

const std::string& Document() {
  static const auto* doc = new std::string(*Marshal(Points()));
  return *doc;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Valid(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) benchmark::DoNotOptimize(Valid(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Valid)->Unit(benchmark::kMillisecond);

void BM_EncodeValue(benchmark::State& state) {
  const std::string& doc = Document();
  // Parsed once outside the loop, so only encoding is timed.
  const Value v = *Parse(doc);
  for (auto _ : state) {
    std::string out = Encode(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodeValue)->Unit(benchmark::kMillisecond);

void BM_MarshalRecords(benchmark::State& state) {
  const auto& points = Points();
  // The document is these same records marshalled, so its size is the output of one iteration.
  const size_t bytes = Document().size();
  for (auto _ : state) {
    auto out = Marshal(points);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalRecords)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRecords(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // A fresh vector each time makes every iteration allocate and free its records.
    std::vector<Point> points;
    Error err = Unmarshal(doc, &points);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_UnmarshalRecords)->Unit(benchmark::kMillisecond);

void BM_FormatNumber(benchmark::State& state) {
  std::string out;
  double d = 0.1;
  for (auto _ : state) {
    out.clear();
    AppendNumber(&out, d);
    // The value changes each pass (0.1, 1.47, 2.84), so varied digits are formatted.
    d += 1.37;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatNumber);

}  // namespace
}  // namespace morvanta::json

BENCHMARK_MAIN();
