// DataInterfaceProxy against an in-process data service on loopback: calls per second and
// per-call latency (median, p99) for 1 and 16 calling threads, 1 KiB and 1 MiB answers.
// Run: build/bin/bench_proxy
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "apiclient/client.h"
#include "config/store.h"
#include "mocks/apiclient/platform_server.h"
#include "log/log.h"
#include "mocks/apiclient/fake_kv.h"

namespace morvanta::apiclient {
namespace {

// Times DataInterfaceProxy calls through a real client against in-process fake servers. The
// fixture records both servers in the fake key-value store, then builds the client from it. Every
// benchmark thread shares that one client, while each keeps its own latency list and sorts it
// after the loop.
struct Fixture {
  fakes::FakeKv kv;
  std::unique_ptr<fakes::PlatformServer> ds;
  std::unique_ptr<fakes::PlatformServer> token;
  config::Store store;
  std::shared_ptr<Client> client;
  CloseFn close;
  std::string answer1k = std::string(1024, 'x');
  std::string answer1m = std::string(1024 * 1024, 'y');

  Fixture() {
    log::SetLevel(log::ErrorLevel);
    ds = std::make_unique<fakes::PlatformServer>("D");
    token = std::make_unique<fakes::PlatformServer>("T");
    kv.Put("/microservices/data-service/D", ds->Record("data-service"));
    kv.Put("/microservices/spm/T", token->Record("spm"));
    Config cfg;
    cfg.Type = "tenant";
    NewClientOptions opts;
    opts.store = &store;
    opts.environ = std::vector<std::string>{};
    // The empty deleter keeps the shared_ptr from freeing kv, which is a member of the fixture.
    auto r = NewClient(std::shared_ptr<KvStore>(&kv, [](KvStore*) {}), cfg, opts);
    if (!r.ok()) std::abort();
    client = r->first;
    close = r->second;
  }
  ~Fixture() { close(); }

  void SetAnswer(const std::string* body) {
    std::lock_guard lock(ds->mu);
    // Captures only the pointer, so the body must outlive the handler; the fixture's answer
    // strings do.
    ds->proxy = [body](grpc::ServerContext*, const dataService::Request&, dataService::ProxyResponse* resp) {
      resp->set_status(true);
      resp->set_http_code(200);
      resp->set_result(*body);
      return grpc::Status::OK;
    };
  }
};

Fixture& F() {
  // Initialization of a local static is thread-safe, so 16 threads arriving together get one
  // fixture. It is never deleted, so ~Fixture does not run at exit.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Proxy(benchmark::State& state) {
  Fixture& f = F();
  // One thread sets the answer for all; the others wait at the loop's start barrier until it is in
  // place.
  if (state.thread_index() == 0) f.SetAnswer(state.range(0) == 1024 ? &f.answer1k : &f.answer1m);
  json::Map data{{"device", "d1"}, {"n", 1}};
  std::vector<double> lat;
  lat.reserve(4096);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.client->DataInterfaceProxy(Background(), "p", "k", data);
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Body.data());
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    // Percentiles are taken per thread and then averaged over threads, not computed from pooled
    // samples. With 200 samples, p50 reads index 100 and p99 index 198.
    state.counters["p50_us"] = benchmark::Counter(lat[lat.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_Proxy)->ArgName("answer_bytes")->Arg(1024)->Arg(1024 * 1024)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace morvanta::apiclient

BENCHMARK_MAIN();
