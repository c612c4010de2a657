// Cost of the logging calls components make on every poll: a context-derived logger at
// a disabled level, and enabled entries in both formats to a writer that drops them.
#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

using namespace morvanta;

class Discard : public log::Writer {
 public:
  void Write(std::string_view entry) override { benchmark::DoNotOptimize(entry.data()); }
};

Context PollContext() {
  Context ctx = log::NewGroupContext(Background(), "group-1");
  return log::NewTDMContext(ctx, "table-0001", "device-0001", "dataservice");
}

void Init(const char* format) {
  log::Config c;
  c.Level = log::InfoLevel;
  c.Format = format;
  c.Syslog = {"default-service-driver", "default"};
  log::Options o;
  o.writer = std::make_shared<Discard>();
  log::InitLogger(c, o);
}

void BM_DisabledDebugWithContext(benchmark::State& state) {
  Init("json");
  Context ctx = PollContext();
  for (auto _ : state) {
    log::WithContext(ctx).Debugf("读取表数据: 设备表=%s, 周期=%d", "table-0001", 5);
  }
}
BENCHMARK(BM_DisabledDebugWithContext);

void BM_InfoWithContext(benchmark::State& state, const char* format) {
  Init(format);
  Context ctx = PollContext();
  for (auto _ : state) {
    log::WithContext(ctx).Infof("读取表数据: 设备表=%s, 周期=%d", "table-0001", 5);
  }
}
BENCHMARK_CAPTURE(BM_InfoWithContext, json, "json");
BENCHMARK_CAPTURE(BM_InfoWithContext, text, "text");

void BM_InfoPlain(benchmark::State& state) {
  Init("json");
  for (auto _ : state) log::Infof("启动服务: 版本=%s", "v4.0.22");
}
BENCHMARK(BM_InfoPlain);

}  // namespace

BENCHMARK_MAIN();
