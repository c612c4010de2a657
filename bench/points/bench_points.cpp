// Point writing into a queue that discards: the cost of conversion, the previous-value cache
// and the record encoding per point, and of the exact decimal of one reading.
//
// BM_WritePoints10Fields        one point, the same readings every time (integers, so the
//                               decimal of the reading is trivial).
// BM_WritePointsTablePoll       a table poll: 20,000 devices of 10 tags in turn, readings with
//                               two decimals that change from poll to poll, tags with and
//                               without rounding (unrounded scaled values are 16-17 digits, and
//                               come back as the previous value).
// BM_DecimalFrom*               the decimal of one reading, by kind of value.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "json/record.h"
#include "numeric/decimal.h"
#include "runtime/app.h"
#include "runtime/config.h"

namespace {

using namespace morvanta;
using namespace morvanta::runtime;

class DiscardMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override { return Error(); }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
  Error Publish(const Context&, const std::vector<std::string>&, std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return Error();
  }
};

std::shared_ptr<RuntimeApp> NewApp() {
  AppSettings settings{.project = "p1", .publishTimeout = std::chrono::seconds(60)};
  return std::make_shared<RuntimeApp>(std::move(settings), std::make_shared<DiscardMQ>(), [] {});
}

const char kScaledRoundedTag[] =
    R"(","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2,"mod":10,)"
    R"("range":{"method":"valid","conditions":[{"mode":"delta","condition":"range","minValue":-5,)"
    R"("maxValue":5,"defaultCondition":true}],"active":"boundary","invalidAction":"save"}})";

void BM_WritePoints10Fields(benchmark::State& state) {
  auto app = NewApp();
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1700000000000;
  for (int i = 0; i < 10; ++i) {
    Field f;
    std::string tag = R"({"id":"tag)" + std::to_string(i) + kScaledRoundedTag;
    if (Error err = json::Unmarshal(tag, &f.Tag)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    f.Value = 2048.0 + i;
    p.Fields.push_back(std::move(f));
  }
  for (auto _ : state) {
    if (Error err = app->WritePoints(Background(), p)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoints10Fields);

// Tags of a polled table: a mix of the configurations seen in the field.
const char* const kPollTags[] = {
    // scaled, rounded, factor, delta rule
    (R"(","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2,"mod":10,)"
     R"("range":{"method":"valid","conditions":[{"mode":"delta","condition":"range","minValue":-50,)"
     R"("maxValue":50,"defaultCondition":true}],"active":"boundary","invalidAction":"save"}})"),
    // scaled without rounding, delta rule: the previous value is a 16-17 digit double
    (R"(","tagValue":{"minValue":-20,"maxValue":80,"minRaw":0,"maxRaw":27648},)"
     R"("range":{"method":"valid","conditions":[{"mode":"delta","condition":"range","minValue":-100,)"
     R"("maxValue":100,"defaultCondition":true}],"active":"latest"}})"),
    // rounded only, min/max rule
    R"(","fixed":1,"range":{"minValue":-1000,"maxValue":1000,"active":"boundary"}})",
    // factor only, invalid rule
    (R"(","mod":0.1,"range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater",)"
     R"("value":100000,"invalidType":"high"}],"active":"discard","invalidAction":"save"}})"),
    // plain reading
    R"("})",
};

void BM_WritePointsTablePoll(benchmark::State& state) {
  constexpr int kDevices = 20000, kTags = 10, kPolls = 16;
  auto app = NewApp();
  std::vector<Tag> tags(kTags);
  for (int t = 0; t < kTags; ++t) {
    std::string text = R"({"id":"tag)" + std::to_string(t) + kPollTags[t % std::size(kPollTags)];
    if (Error err = json::Unmarshal(text, &tags[t])) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  // Readings with two decimals (as a JSON answer gives them), drifting from poll to poll. The
  // point is built anew for each device as a poll would (its memory warm), while the
  // previous-value cache holds every device's tags.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> start(0, 400000), step(-300, 300);
  std::vector<std::string> ids(kDevices);
  std::vector<int> base(kDevices * kTags);
  for (int d = 0; d < kDevices; ++d) {
    ids[d] = "device_" + std::to_string(100000 + d);
    for (int t = 0; t < kTags; ++t) base[d * kTags + t] = start(rng);
  }
  int drift[kPolls][kTags];
  for (auto& poll : drift) {
    for (int& x : poll) x = step(rng);
  }
  Point p;
  p.Table = "table_0001";
  for (int t = 0; t < kTags; ++t) {
    Field f;
    f.Tag = tags[t];
    p.Fields.push_back(std::move(f));
  }
  size_t i = 0;
  for (auto _ : state) {
    const int d = static_cast<int>(i % kDevices), poll = static_cast<int>((i / kDevices) % kPolls);
    ++i;
    p.ID = ids[d];
    p.UnixTime = 1700000000000 + poll * 1000;
    for (int t = 0; t < kTags; ++t) p.Fields[t].Value = (base[d * kTags + t] + drift[poll][t]) / 100.0;
    if (Error err = app->WritePoints(Background(), p)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointsTablePoll);

// Values of one kind, cycled through so that no per-thread memory of recent values helps.
std::vector<double> Values(int kind) {
  std::mt19937_64 rng(7);
  std::vector<double> out(1 << 14);
  for (double& v : out) {
    switch (kind) {
      case 0:  // readings with two decimals
        v = static_cast<double>(rng() % 1000000) / 100.0;
        break;
      case 1:  // results of scaling: 16-17 digits
        v = static_cast<double>(rng() % 27648) / 27648.0 * 100.0 - 20.0;
        break;
      default:  // any bit pattern of a finite double
        do {
          uint64_t bits = rng();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
    }
  }
  return out;
}

void BM_DecimalFromDouble(benchmark::State& state) {
  const std::vector<double> values = Values(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    numeric::Decimal d = numeric::Decimal::FromDouble(values[i++ & (values.size() - 1)]);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecimalFromDouble)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

void BM_DecimalFromFloat(benchmark::State& state) {
  std::mt19937_64 rng(9);
  std::vector<float> values(1 << 14);
  for (float& v : values) v = static_cast<float>(rng() % 100000) / 100.0f;
  size_t i = 0;
  for (auto _ : state) {
    numeric::Decimal d = numeric::Decimal::FromFloat(values[i++ & (values.size() - 1)]);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecimalFromFloat);

}  // namespace

BENCHMARK_MAIN();
