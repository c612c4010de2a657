// Round trips of run requests through the run stream to a driver that answers at once, with
// one request in flight and with 64; and the resident memory of the process with the link
// up and idle.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "mocks/link/fake_driver_service.h"
#include "integration/link/link_harness.h"
#include "runtime/client.h"

namespace morvanta::linktest {
namespace {

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// Resident set size in KiB, from /proc/self/status.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The platform side, a client linked to it, and the replies counted as they come back.
struct Link {
  FakeDriverService fake;
  InertApp app;
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  std::shared_ptr<runtime::Client> client;
  std::mutex mu;
  std::condition_variable cv;
  int64_t replies = 0;
  long rssBefore = 0;

  Link() {
    log::Config cfg;
    cfg.Level = log::ErrorLevel;
    log::Options opts;
    opts.writer = std::make_shared<NullWriter>();
    log::InitLogger(cfg, opts);
    driver->run = [](const Context&, const Command& c) -> Result<Any> { return Any(c.SerialNo); };
    int port = fake.Start();
    fake.OnReply([this](const Reply&) {
      std::lock_guard lock(mu);
      ++replies;
      cv.notify_all();
    });
    runtime::ClientSettings settings = ConfigureLink(port, {.wait = std::chrono::seconds(5),
                                                            .retry = 3,
                                                            .requestTime = std::chrono::seconds(10),
                                                            .timeout = std::chrono::seconds(60)});
    rssBefore = RssKiB();
    client = runtime::Client::New(std::move(settings), app, driver);
    client->Start();
    testsupport::WaitFor([&] { return client->StreamCount() == 7 && fake.OpenCount() == 7; });
  }
  ~Link() {
    client->Stop();
    testsupport::WaitFor([&] { return client->HandlersRunning() == 0; });
    fake.Shutdown();
  }
  void WaitReplies(int64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return replies >= n; });
  }
};

Link& TheLink() {
  static Link* link = new Link();  // lives for the whole run
  return *link;
}

void BM_RunRoundTrip(benchmark::State& state) {
  Link& link = TheLink();
  const int64_t window = state.range(0);
  ::driver::RunRequest req;
  req.set_tableid("t1");
  req.set_id("d1");
  req.set_serialno("sn");
  req.set_command(R"({"name":"open"})");
  int64_t sent = 0;
  int64_t base;
  {
    std::lock_guard lock(link.mu);
    base = link.replies;
  }
  for (auto _ : state) {
    // Keep `window` requests in flight.
    if (sent - window >= 0) link.WaitReplies(base + sent - window + 1);
    req.set_request(std::to_string(sent));
    if (!link.fake.SendRun(req)) {
      state.SkipWithError("the run stream is not open");
      break;
    }
    ++sent;
  }
  link.WaitReplies(base + sent);
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_RunRoundTrip)->Arg(1)->Arg(64)->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& state) {
  Link& link = TheLink();
  for (auto _ : state) {
    // A few health passes go by while nothing else happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["rss_KiB"] = static_cast<double>(RssKiB());
  state.counters["rss_before_client_KiB"] = static_cast<double>(link.rssBefore);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace morvanta::linktest

BENCHMARK_MAIN();
