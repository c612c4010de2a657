// The data-interface driver's hot paths:
//  - BM_TablePoll/nested:0|1/elements:N/data_path:1|0: one table poll run mapping an answer of
//    N elements (1,000: the device cache and the answer stay in the processor's caches;
//    100,000: they do not) with 10 tags per element into points handed to a counting App
//    (items = points); the readings are members of the element itself (0) or of its "values"
//    object (1); the elements are found by the data path "data" (1: read in place) or are the
//    answer itself (0: the last of equal names counts, so each element is encoded first).
//  - BM_Start: taking in a configuration of 10,000 devices in 100 tables; the counter
//    cache_bytes is the memory the device cache keeps afterwards.
#include <benchmark/benchmark.h>
#if defined(BENCH_HAVE_TCMALLOC)
#include <gperftools/malloc_extension_c.h>
#else
#include <malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "dataservice/service.h"
#include "json/json.h"
#include "runtime/driver.h"
#include "mocks/runtime/null_app.h"
#include "timer/clock.h"

namespace {

// Heap bytes in use, from the allocator.
int64_t HeapInUse() {
#if defined(BENCH_HAVE_TCMALLOC)
  size_t bytes = 0;
  MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<int64_t>(bytes);
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

}  // namespace

namespace morvanta::dataservice {
namespace {

class CountingApp : public runtime::fakes::NullApp {
 public:
  Error WritePoints(const Context&, const runtime::Point& p) override {
    points.fetch_add(1, std::memory_order_relaxed);
    fields.fetch_add(static_cast<int64_t>(p.Fields.size()), std::memory_order_relaxed);
    return Error();
  }

  std::atomic<int64_t> points{0};
  std::atomic<int64_t> fields{0};
};

class FixedCaller : public DataInterfaceCaller {
 public:
  explicit FixedCaller(std::string body) : body_(std::move(body)) {}
  Result<apiclient::ProxyResult> DataInterfaceProxy(const Context&, const std::string&, const std::string&,
                                                    const std::optional<json::Map>&) override {
    apiclient::ProxyResult r;
    r.Code = 200;
    r.Body = body_;
    return r;
  }

 private:
  std::string body_;
};

constexpr int kTags = 10;

std::string TagList(bool nested) {
  std::string tags = "[";
  for (int t = 0; t < kTags; ++t) {
    if (t) tags += ",";
    const char* type = t % 3 == 0 ? "number" : t % 3 == 1 ? "string" : "";
    tags += R"({"id":"tag)" + std::to_string(t) + R"(","name":"Tag )" + std::to_string(t) + R"(","path":")" +
            (nested ? "values." : "") + "v" + std::to_string(t) + R"(","dataType":")" + type + R"(","fixed":2})";
  }
  return tags + "]";
}

// A table "t" with `devices` devices that inherit the table's tags.
std::string Configuration(int tables, int devicesPerTable, const std::string& key, bool nested = true,
                          bool dataPath = true) {
  std::string cfg = R"({"id":"bench","device":{"settings":{"interval":1}},"tables":[)";
  const std::string tags = TagList(nested);
  for (int t = 0; t < tables; ++t) {
    if (t) cfg += ",";
    const std::string tid = tables == 1 ? "t" : "t" + std::to_string(t);
    cfg += R"({"id":")" + tid + R"(","name":"table","device":{"settings":{"key":")" + key + R"(","prop":{"id":"sn",)" +
           (dataPath ? R"("data":"data",)" : "") + R"("time":"ts"}},"tags":)" + tags + R"(},"devices":[)";
    for (int d = 0; d < devicesPerTable; ++d) {
      if (d) cfg += ",";
      cfg += R"({"id":"dev)" + std::to_string(d) + R"(","name":"device )" + std::to_string(d) +
             R"(","custom":{"site":"a"}})";
    }
    cfg += "]}";
  }
  return cfg + "]}";
}

std::string Answer(int elements, bool nested, bool dataPath) {
  std::string body = dataPath ? R"({"code":0,"data":[)" : "[";
  for (int e = 0; e < elements; ++e) {
    if (e) body += ",";
    body += R"({"sn":"dev)" + std::to_string(e) + R"(","ts":1700000000)" + std::to_string(100 + e % 900) +
            (nested ? R"(,"values":{)" : ",");
    for (int t = 0; t < kTags; ++t) {
      if (t) body += ",";
      // Readings as a JSON writer gives them: shortest form.
      body += R"("v)" + std::to_string(t) + "\":" + json::FormatNumber(e * 0.5 + t * 1.25 + 0.01);
    }
    body += nested ? R"(},"extra":"<x>"})" : R"(,"extra":"<x>"})";
  }
  return body + (dataPath ? "]}" : "]");
}

void BM_TablePoll(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(1));
  timer::FakeClock clock;
  Executor executor;
  CountingApp app;
  int64_t points = 0;
  double cpuSeconds = 0;
  {
    DriverDataService::Options o;
    const bool nested = state.range(0) != 0, dataPath = state.range(2) != 0;
    o.api = std::make_shared<FixedCaller>(Answer(elements, nested, dataPath));
    o.clock = &clock;
    o.executor = &executor;
    DriverDataService service(std::move(o));
    if (Error e = service.Start(Background(), app, Configuration(1, elements, "k", nested, dataPath))) {
      state.SkipWithError(e.Text().c_str());
      return;
    }
    const std::clock_t cpu0 = std::clock();
    for (auto _ : state) {
      clock.Advance(std::chrono::seconds(1));  // one run, finished on return
    }
    cpuSeconds = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    points = app.points.load();
    clock.ReleaseAll();
  }
  if (points != static_cast<int64_t>(state.iterations()) * elements) {
    state.SkipWithError("not every element became a point");
    return;
  }
  state.SetItemsProcessed(points);
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  // The process's CPU time, all threads: what one core does when the machine is busy.
  state.counters["points_per_cpu_s"] = static_cast<double>(points) / cpuSeconds;
  state.counters["fields"] = static_cast<double>(app.fields.load()) / static_cast<double>(points);
}
BENCHMARK(BM_TablePoll)
    ->ArgNames({"nested", "elements", "data_path"})
    ->ArgsProduct({{0, 1}, {1000, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Start(benchmark::State& state) {
  const int tables = 100, perTable = 100;
  const std::string cfg = Configuration(tables, perTable, "k");
  CountingApp app;
  timer::FakeClock clock;
  Executor executor;
  int64_t cacheBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      DriverDataService::Options o;
      o.api = std::make_shared<FixedCaller>("[]");
      o.clock = &clock;
      o.executor = &executor;
      DriverDataService service(std::move(o));
      const int64_t before = HeapInUse();
      state.ResumeTiming();
      Error e = service.Start(Background(), app, cfg);
      state.PauseTiming();
      // What stays once the call's own configuration is gone: the cache and the schedule.
      cacheBytes = HeapInUse() - before;
      if (e) state.SkipWithError(e.Text().c_str());
      if (service.CachedDevices() != static_cast<size_t>(tables * perTable)) state.SkipWithError("cache incomplete");
    }
    state.ResumeTiming();
  }
  state.counters["devices"] = tables * perTable;
  state.counters["config_bytes"] = static_cast<double>(cfg.size());
  state.counters["cache_bytes"] = static_cast<double>(cacheBytes);
  state.counters["bytes_per_device"] = static_cast<double>(cacheBytes) / (tables * perTable);
}
BENCHMARK(BM_Start)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace morvanta::dataservice

BENCHMARK_MAIN();
