/*
 * Exercises the process shell of the runtime: the shutdown sequence, the identity checks, signal
 * names, and the two local HTTP servers for profiling and metrics. The shutdown tests pass Serve a
 * function that returns a signal number at once, so the whole sequence runs on the test's own
 * thread and can be compared afterwards. The server tests bind real loopback sockets, mostly on
 * port 0 so that the system picks a free one, and read the port back from the server before
 * connecting. The profiler starts in the background and must be waited for, while the metrics
 * server reports its bind result from Start itself.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/app.h"
#include "runtime/config.h"
#include "runtime/metrics_server.h"
#include "runtime/profiler.h"
#include "support/wait_for.h"

namespace morvanta::runtime {
namespace {

using testsupport::WaitFor;

// Appends to a vector owned by the test, so the vector must outlive the driver. Stop also checks
// what it is handed: a context without a deadline and the app's project id. The other methods
// return empty successes.
class RecordingDriver : public Driver {
 public:
  explicit RecordingDriver(std::vector<std::string>* events, Error stopErr = Error())
      : events_(events), stopErr_(std::move(stopErr)) {}
  Result<std::string> Schema(const Context&, App&) override { return std::string("{}"); }
  Error Start(const Context&, App&, const Bytes&) override { return Error(); }
  Result<Any> Run(const Context&, App&, const Command&) override { return Any(); }
  Result<Any> WriteTag(const Context&, App&, const Command&) override { return Any(); }
  Result<Any> BatchRun(const Context&, App&, const BatchCommand&) override { return Any(); }
  Result<Any> Debug(const Context&, App&, const Bytes&) override { return Any(); }
  Result<Any> HttpProxy(const Context&, App&, const std::string&, const Headers&, const Bytes&) override {
    return Any();
  }
  Error Stop(const Context& ctx, App& app) override {
    events_->push_back("driver.Stop");
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_EQ(app.GetProjectId(), "p1");
    return stopErr_;
  }

 private:
  std::vector<std::string>* events_;
  Error stopErr_;
};

TEST(RuntimeApp, StopSequenceRunsDriverStopThenQueueCleanUp) {
  // One round with a driver whose Stop succeeds and one where it fails; both must give the same
  // three events.
  for (bool failing : {false, true}) {
    std::vector<std::string> events;
    RuntimeApp app(AppSettings{.project = "p1"}, nullptr, [&] { events.push_back("clean"); });
    auto driver = std::make_shared<RecordingDriver>(&events, failing ? Error::New("x") : Error());
    app.Serve(driver, [&] {
      events.push_back("signal");
      return SIGTERM;
    });
    // A failing Stop of the driver does not cut the sequence short.
    EXPECT_EQ(events, (std::vector<std::string>{"signal", "driver.Stop", "clean"}));
  }
}

TEST(RuntimeApp, WithoutDriverOnlyCleansUp) {
  int cleaned = 0;
  RuntimeApp app(AppSettings{}, nullptr, [&] { ++cleaned; });
  // A null driver is allowed: there is nothing to stop, but the clean-up still runs exactly once.
  app.Serve(nullptr, [] { return SIGINT; });
  EXPECT_EQ(cleaned, 1);
}

TEST(NewApp, IdentityIsRequired) {
  // The service id is tested on its own. A missing driver id and a missing driver name share one
  // error text, hence the repeated message.
  struct Case {
    std::string service, id, name, text;
  } cases[] = {
      {"", "d", "n", "服务id不能为空"}, {"s", "", "n", "驱动id或name不能为空"}, {"s", "d", "", "驱动id或name不能为空"}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServiceID = c.service;
    cfg.Driver.ID = c.id;
    cfg.Driver.Name = c.name;
    auto app = NewApp(cfg);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Text(), c.text);
  }
}

TEST(SignalName, NamesTheTerminationSignals) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
}

TEST(Profiler, ServesTheIndexAndStops) {
  Profiler p;
  // Start returns before the socket is necessarily open, so Port may be used only once Listening
  // reports true.
  p.Start("127.0.0.1:0");
  ASSERT_TRUE(WaitFor([&] { return p.Listening(); }, std::chrono::seconds(10)));
  httplib::Client cli("127.0.0.1", p.Port());
  auto res = cli.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("profile"), std::string::npos);
  EXPECT_NE(res->body.find("heap"), std::string::npos);
  auto cmd = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  // The command line is recognised by the test binary's name, so renaming that target breaks this
  // check.
  EXPECT_NE(cmd->body.find("runtime_app_test"), std::string::npos);
  p.Stop();
  EXPECT_FALSE(p.Listening());
}

TEST(Profiler, CpuProfileIsCutShortByStop) {
  if (!Profiler::HaveCpuProfile()) GTEST_SKIP() << "built without gperftools";
  Profiler p;
  p.Start("127.0.0.1:0");
  ASSERT_TRUE(WaitFor([&] { return p.Listening(); }, std::chrono::seconds(10)));
  std::atomic<int> status{0};
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", p.Port());
    // Longer than the 60 s profile asked for, so the client does not give up first and hide what
    // Stop does.
    cli.set_read_timeout(120, 0);
    auto res = cli.Get("/debug/pprof/profile?seconds=60");
    // -1 marks a request that got no response at all, as distinct from the initial 0.
    status = res ? res->status : -1;
  });
  // Once the profile runs, Stop cuts it short instead of waiting the full minute.
  ASSERT_TRUE(WaitFor([&] { return p.CpuProfileRunning(); }, std::chrono::seconds(30)));
  p.Stop();
  // Joining first makes sure the client has stored its status before it is compared.
  client.join();
  // The shortened profile still reaches the client as a complete, successful response.
  EXPECT_EQ(status, 200);
}

TEST(Profiler, BadAddressesEndOnlyTheTask) {
  // Keeps its port bound through the loop, so the second address parses correctly but cannot be
  // bound.
  httplib::Server blocker;
  int taken = blocker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  for (std::string addr : {std::string("127.0.0.1:notaport"), "127.0.0.1:" + std::to_string(taken)}) {
    Profiler p;
    p.Start(addr);
    p.Stop();  // returns: the task ended on its own failure
    EXPECT_FALSE(p.Listening());
  }
}

TEST(MetricsServer, ServesMetricsHealthAndReadiness) {
  MetricsServer m;
  // An Error converts to true when it holds a failure, so false means started. The port is usable
  // right away, without waiting.
  ASSERT_FALSE(m.Start("127.0.0.1", "0"));
  httplib::Client cli("127.0.0.1", m.Port());
  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("# TYPE morvanta_points_written_total counter"), std::string::npos);
  EXPECT_NE(metrics->body.find("process_resident_memory_bytes "), std::string::npos);
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Neither the driver-service link nor a bus here.
  auto ready = cli.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "{\"ready\":false,\"reason\":\"driver service link down, bus not connected\"}\n");
  m.Stop();
  // After Stop the request gets no response at all, not merely an error status.
  EXPECT_FALSE(cli.Get("/healthz"));
}

TEST(MetricsServer, BadAddressesAreTheStartError) {
  httplib::Server blocker;
  int taken = blocker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  // Each want is a fragment to be found in the error text. 70000 fails as a port because it
  // exceeds 65535, and names under .invalid are reserved and do not resolve.
  const struct {
    std::string host, port, want;
  } cases[] = {
      {"127.0.0.1", "notaport",
       "metrics启动: 地址=127.0.0.1:notaport. listen tcp: address 127.0.0.1:notaport: invalid port"},
      {"127.0.0.1", "70000", "invalid port"},
      {"127.0.0.1", std::to_string(taken), "bind: Address already in use"},
      {"no.such.host.invalid", "0",
       "metrics启动: 地址=no.such.host.invalid:0. listen tcp no.such.host.invalid:0: bind:"},
  };
  for (const auto& c : cases) {
    MetricsServer m;
    Error err = m.Start(c.host, c.port);
    ASSERT_TRUE(err) << c.host << ":" << c.port;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // Stop must also return after a Start that failed.
    m.Stop();
  }
}

}  // namespace
}  // namespace morvanta::runtime
