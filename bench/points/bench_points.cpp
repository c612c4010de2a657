// WritePoints of one point with 10 numeric fields, each with scaling and a range rule,
// into a queue that discards: the cost of conversion, the previous-value cache and the
// record encoding per point.
#include <benchmark/benchmark.h>

#include "json/record.h"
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

void BM_WritePoints10Fields(benchmark::State& state) {
  Cfg.Project = "p1";
  Cfg.MQ.Timeout = std::chrono::seconds(60);
  auto app = std::make_shared<RuntimeApp>(std::make_shared<DiscardMQ>(), [] {});
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1700000000000;
  for (int i = 0; i < 10; ++i) {
    Field f;
    std::string tag = R"({"id":"tag)" + std::to_string(i) +
                      R"(","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2,"mod":10,)"
                      R"("range":{"method":"valid","conditions":[{"mode":"delta","condition":"range","minValue":-5,)"
                      R"("maxValue":5,"defaultCondition":true}],"active":"boundary","invalidAction":"save"}})";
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

}  // namespace

BENCHMARK_MAIN();
