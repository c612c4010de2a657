// The driver-service link against an in-test DriverService on a loopback port: health
// rules, stream supervision, request handling and the reply envelope, the start request's
// pre-step, and the platform callbacks.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "mocks/link/fake_driver_service.h"
#include "integration/link/link_harness.h"
#include "runtime/app.h"
#include "runtime/callbacks.h"
#include "runtime/client.h"
#include "runtime/config.h"
#include "support/ports.h"

namespace morvanta::linktest {
namespace {

using runtime::Client;
using testsupport::WaitFor;
using ServingStatus = ::driver::HealthCheckResponse;

// Gives a test its own fake service, log capture, scripted driver and table cache. SetUp does not
// start the client: a test first sets the driver's functions and the fake's health mode, then
// calls StartClient, and usually WaitLinked before it sends requests.
class LinkTest : public ::testing::Test {
 protected:
  // The log level belongs to the whole process and two of the tests lower it to info, so it is set
  // here and again in TearDown to keep one test from affecting the next.
  void SetUp() override {
    log::SetLevel(log::DebugLevel);
    port_ = fake_.Start();
    ASSERT_GT(port_, 0);
    // Besides building the settings, ConfigureLink clears the process-wide group id that an
    // earlier test may have left behind.
    settings_ = ConfigureLink(port_);
  }

  // The client goes first, while the service is still up, so that its shutdown is an orderly one.
  // The captured log is printed after that and so includes the lines of the stop.
  void TearDown() override {
    StopClient();
    // MORVANTA_LINK_LOGS=1 prints what the link logged, for looking into a failure.
    if (std::getenv("MORVANTA_LINK_LOGS")) std::fputs(logs_.Text().c_str(), stderr);
    fake_.Shutdown();
    log::SetLevel(log::DebugLevel);
  }

  // Builds the settings afresh, which also clears the group id, and replaces client_. A test that
  // starts several clients in a loop has to call StopClient before it comes back here.
  void StartClient(const LinkSettings& s = {}) {
    settings_ = ConfigureLink(port_, s);
    client_ = Client::New(settings_, app_, driver_, tables_);
    client_->Start();
  }

  // Does nothing when no client was made. The stopped client stays in client_, so a test can still
  // read Dials() afterwards, and TearDown may call this a second time.
  void StopClient() {
    if (!client_) return;
    client_->Stop();
    // Handlers hold the driver and the App: let them finish before the test's objects go.
    ASSERT_TRUE(WaitFor([&] { return client_->HandlersRunning() == 0; }));
  }

  // All seven streams open on both sides.
  bool WaitLinked() {
    // Both ends are asked, since one side may count a stream as open a little before the other
    // does.
    return WaitFor([&] { return client_->StreamCount() == runtime::kStreamTotal && fake_.OpenCount() == 7; });
  }

  // Waits for the reply and decodes it. A missing reply is recorded as a failure and gives an
  // envelope with code 0, so the caller's checks fail too instead of dereferencing nothing.
  Envelope Reply(const std::string& stream, const std::string& id) {
    auto r = fake_.WaitReply(stream, id);
    EXPECT_TRUE(r.has_value()) << stream << " " << id;
    return r ? ParseEnvelope(r->message) : Envelope{};
  }

  // The serial number is derived from the request id: RunReq("r2") carries "sn-r2". A driver that
  // returns the serial number thus shows which request it was handed. SendWriteTag takes the same
  // message type.
  static ::driver::RunRequest RunReq(const std::string& id, const std::string& table = "t1",
                                     const std::string& device = "d1", const std::string& command = "{}") {
    ::driver::RunRequest req;
    req.set_request(id);
    req.set_tableid(table);
    req.set_id(device);
    req.set_serialno("sn-" + id);
    req.set_command(command);
    return req;
  }

  // The configuration is passed on as raw text, so that tests can also send text that is not valid
  // JSON.
  static ::driver::StartRequest StartReq(const std::string& id, const std::string& config) {
    ::driver::StartRequest req;
    req.set_request(id);
    req.set_config(config);
    return req;
  }

  LogCapture logs_;  // first: the logger is in place before anything logs
  FakeDriverService fake_;
  InertApp app_;
  runtime::ClientSettings settings_;
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  std::shared_ptr<runtime::DeviceTableCache> tables_ = std::make_shared<runtime::DeviceTableCache>();
  // Declared after the driver, the cache, the App and the fake, so it is destroyed before them.
  std::shared_ptr<Client> client_;
  int port_ = 0;
};

// ---- connection and health check ----

TEST_F(LinkTest, OpensSevenStreamsWithHexMetadataAndChecksHealth) {
  StartClient();
  ASSERT_TRUE(WaitLinked());
  // The health request and the streams run independently, so open streams do not prove that a
  // health request has arrived yet.
  ASSERT_TRUE(WaitFor([&] { return fake_.healthCalls() >= 1; }));
  auto health = fake_.lastHealthRequest();
  EXPECT_EQ(health.service(), "svc-1");
  EXPECT_EQ(health.projectid(), "p1");
  EXPECT_EQ(health.driverid(), "drv-1");
  for (const auto& stream : AllStreams()) {
    auto md = fake_.Metadata(stream);
    // Returns a marker for an absent key, so a failed comparison shows that the key was missing
    // rather than empty.
    auto one = [&](const std::string& key) {
      auto it = md.find(key);
      return it == md.end() ? std::string("<missing>") : it->second;
    };
    // Values travel as the hexadecimal digits of their bytes: "svc-1" is 73 76 63 2d 31. Plain
    // gRPC metadata must be ASCII, which the driver name below is not.
    EXPECT_EQ(one("serviceid"), "7376632d31") << stream;
    EXPECT_EQ(one("projectid"), "7031") << stream;
    EXPECT_EQ(one("driverid"), "6472762d31") << stream;
    // 数据接口: four characters, six hexadecimal digits each.
    EXPECT_EQ(one("drivername"), "e695b0e68daee68ea5e58fa3") << stream;
  }
  EXPECT_TRUE(logs_.WaitFor("健康检查: 正常"));
  EXPECT_EQ(logs_.Count("健康检查: 启动"), 1u);
  // Looks the line up by its prefix, because the rest holds the port, which is known only at run
  // time. A single match agrees with the one dial checked at the end.
  auto dial = logs_.Messages("连接driver: 配置=");
  ASSERT_EQ(dial.size(), 1u);
  EXPECT_EQ(dial[0], "连接driver: 配置={Host:127.0.0.1 Port:" + std::to_string(port_) +
                         " Health:{RequestTime:500ms Retry:3} WaitTime:50ms Timeout:10s Limit:4}");
  // These are the log prefixes of the seven streams. One success line for each means that none of
  // them had to be opened twice.
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_EQ(logs_.Count(std::string(prefix) + ": stream连接成功"), 1u) << prefix;
  }
  auto opened = logs_.With("执行指令: stream连接成功");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(FieldOf(opened[0], "module"), "执行指令");
  EXPECT_EQ(client_->Dials(), 1);
}

// With retry = 2 a cycle allows three attempts, the first one and two repeats, before the
// connection is given up. That must hold both when the service stays silent until the 100ms
// request time runs out and when it answers with an error.
TEST_F(LinkTest, HealthRequestsFailingRetryPlusOneTimesRebuildTheConnection) {
  for (auto mode : {FakeDriverService::HealthMode::Silent, FakeDriverService::HealthMode::Fail}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fake_.SetHealth(mode);
    StartClient({.wait = 20ms, .retry = 2, .requestTime = 100ms});
    // A second dial is the proof that the first connection was given up and built again.
    ASSERT_TRUE(WaitFor([&] { return client_->Dials() >= 2; }));
    StopClient();
    // In the first cycle: attempts 1, 2 and 3, then the cycle ends without "停止".
    auto msgs = logs_.Messages("健康检查: ");
    std::vector<std::string> firstCycle;
    int starts = 0;
    for (const auto& m : msgs) {
      // Collecting ends at the second start line, which belongs to the next cycle. The start line
      // itself is not kept, so the list holds just the error lines and a possible stop line.
      if (m == "健康检查: 启动" && ++starts == 2) break;
      if (m.find("次错误") != std::string::npos || m == "健康检查: 停止") firstCycle.push_back(m);
    }
    EXPECT_EQ(firstCycle, (std::vector<std::string>{"健康检查: 健康检查第 1 次错误", "健康检查: 健康检查第 2 次错误",
                                                    "健康检查: 健康检查第 3 次错误"}));
    auto failures = logs_.With("健康检查: 健康检查第 1 次错误");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(FieldOf(failures[0], "level"), "ERROR");
    EXPECT_EQ(FieldOf(failures[0], "module"), "健康检查");
    std::string detail = FieldOf(failures[0], "detail");
    // rfind with position 0 matches only at the beginning, so this is a test for the prefix.
    EXPECT_EQ(detail.rfind("rpc error: code = ", 0), 0u) << detail;
    // In silent mode the client's own deadline produces the error, so its full text is known. For
    // the failing mode the prefix is all that is compared.
    if (mode == FakeDriverService::HealthMode::Silent) {
      EXPECT_EQ(detail, "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    }
    client_.reset();
  }
}

// With retry = 3 a failing request would be tried four times. This answer is not a failed request,
// so it ends the cycle at once and leads to a new dial.
TEST_F(LinkTest, ServiceUnknownEndsTheCycle) {
  fake_.SetHealth(FakeDriverService::HealthMode::Answer, ServingStatus::SERVICE_UNKNOWN);
  StartClient({.wait = 30ms, .retry = 3});
  ASSERT_TRUE(WaitFor([&] { return client_->Dials() >= 2; }));
  // At least one, not exactly one: the client is still running, and each further cycle gets the
  // same answer and logs the line again.
  EXPECT_GE(logs_.Count("健康检查: 服务端未找到本驱动服务"), 1u);
  auto lines = logs_.With("健康检查: 服务端未找到本驱动服务");
  // The checks for absent lines below are made before the client is stopped, because an orderly
  // stop writes the stop line as well.
  EXPECT_EQ(FieldOf(lines[0], "level"), "ERROR");
  // A broken pass returns without the "停止" line.
  EXPECT_EQ(logs_.Count("健康检查: 停止"), 0u);
  // One answer is enough: no retries.
  EXPECT_EQ(logs_.Count("健康检查: 健康检查第 1 次错误"), 0u);
}

// An answer of either status counts as a successful request: it uses up no retries and does not
// end the cycle, but it is not logged as healthy either.
TEST_F(LinkTest, NotServingAndUnknownNeverReconnect) {
  for (auto status : {ServingStatus::NOT_SERVING, ServingStatus::UNKNOWN}) {
    SCOPED_TRACE(status);
    fake_.SetHealth(FakeDriverService::HealthMode::Answer, status);
    // The fake is shared by both rounds of the loop and its counter goes on, so the second round
    // has to measure from where the first one ended.
    int before = fake_.healthCalls();
    StartClient({.wait = 10ms, .retry = 1});
    ASSERT_TRUE(WaitLinked());
    // Many passes, stream checks among them.
    ASSERT_TRUE(WaitFor([&] { return fake_.healthCalls() >= before + 15; }));
    StopClient();
    // Still one dial after at least 15 more health requests; the stopped client can be asked
    // because StopClient keeps it.
    EXPECT_EQ(client_->Dials(), 1);
    EXPECT_EQ(logs_.Count("健康检查: 服务端未找到本驱动服务"), 0u);
    EXPECT_EQ(logs_.Count("健康检查: 正常"), 0u);
    client_.reset();
  }
}

// Errors listed in a serving answer are only reported, one line for each, and the connection is
// kept.
TEST_F(LinkTest, ServingWithErrorsLogsEachAndStaysUp) {
  // The percent sign in the second text would be mangled if the message were used as a format
  // string.
  fake_.SetHealthErrors({{::driver::Error::Start, "配置无效"}, {::driver::Error::Health, "x%dy"}});
  StartClient({.wait = 10ms, .retry = 3});
  // Waiting for the second occurrence shows that the errors are logged again in a later pass, not
  // just when they first appear.
  ASSERT_TRUE(logs_.WaitFor("健康检查: code=Start,错误=配置无效", 2));
  EXPECT_TRUE(logs_.WaitFor("健康检查: code=Health,错误=x%dy", 2));
  EXPECT_EQ(FieldOf(logs_.With("健康检查: code=Start,错误=配置无效")[0], "level"), "ERROR");
  EXPECT_EQ(client_->Dials(), 1);
}

// The stream count is due after the wait multiplied by the retry count. With a retry count of 0
// that is no time at all, so the comparison belongs to every answered pass.
TEST_F(LinkTest, RetryZeroComparesTheStreamCountAtEveryPass) {
  StartClient({.wait = 20ms, .retry = 0});
  ASSERT_TRUE(WaitFor([&] { return fake_.healthCalls() >= 10; }));
  StopClient();
  // One attempt per pass, and every pass that got an answer compared the stream count
  // (the last pass may have been cut by Stop).
  size_t passes = logs_.Count("健康检查: 开始");
  // The prefix ends in the equals sign and so leaves out the mismatch lines, which continue
  // differently after the same words.
  size_t checks = logs_.Messages("健康检查: 找到流数量=").size();
  size_t answered = logs_.Count("健康检查: 正常");
  EXPECT_GE(passes, 10u);
  EXPECT_EQ(checks, answered);
  // Allows for one pass without a comparison. With 12 passes begun and the last one cut short,
  // there are 11 answers and 11 comparisons, and 11 + 1 still reaches 12.
  EXPECT_GE(checks + 1, passes);
}

// The other six streams are healthy, yet one missing stream makes the count differ and the whole
// connection is replaced. The refusal is set before the client starts, so the seventh stream
// cannot slip in first.
TEST_F(LinkTest, AStreamThatCannotOpenRebuildsTheWholeConnection) {
  fake_.Refuse(kDebugStream);
  StartClient({.wait = 50ms, .retry = 1});
  ASSERT_TRUE(logs_.WaitFor("健康检查: 找到流数量不匹配,应为=7,实际为=6"));
  EXPECT_TRUE(logs_.WaitFor("调试: stream创建错误"));
  // The mismatch line alone does not show that anything was done about it; the second dial does.
  ASSERT_TRUE(WaitFor([&] { return client_->Dials() >= 2; }));
  auto mismatch = logs_.With("健康检查: 找到流数量不匹配,应为=7,实际为=6");
  EXPECT_EQ(FieldOf(mismatch[0], "level"), "ERROR");
  // Once the stream is accepted again the link settles.
  fake_.Refuse(kDebugStream, false);
  // Passes only when the client counts seven streams again and the fake sees seven open, so a
  // stream left over from a given-up connection would not be enough.
  ASSERT_TRUE(WaitLinked());
}

// The stream has to come back by itself on the existing connection. The stream count is due after
// 100ms times 10000, which is 1000 seconds, so a rebuild by the health check cannot be what
// reopens it.
TEST_F(LinkTest, AStreamClosedByThePeerIsReopenedAfterTheWait) {
  // No stream check falls in the gap: the retry count pushes it far away.
  StartClient({.wait = 100ms, .retry = 10000});
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.Close(kDebugStream));
  ASSERT_TRUE(logs_.WaitFor("调试: stream创建错误"));
  // Opened counts openings over the whole test: the first one and the one after the close.
  ASSERT_TRUE(WaitFor([&] { return fake_.Opened(kDebugStream) == 2; }));
  ASSERT_TRUE(WaitLinked());
  EXPECT_EQ(logs_.Count("调试: 启动stream"), 2u);
  EXPECT_EQ(logs_.Count("调试: stream连接成功"), 2u);
  // The unchanged dial count separates reopening one stream from rebuilding the connection, which
  // would have opened all the streams again.
  EXPECT_EQ(client_->Dials(), 1);
  auto ended = logs_.With("调试: stream创建错误");
  EXPECT_FALSE(FieldOf(ended[0], "detail").empty());
  EXPECT_EQ(FieldOf(ended[0], "module"), "调试");
}

// A retry count whose product with the wait is beyond the clock: the stream count is never
// due, and the link stays up on its first connection.
TEST_F(LinkTest, RetryCountBeyondTheClockKeepsTheLinkUp) {
  // The product does not fit in 64 bits. Wrapped around, the largest count times 20ms would come
  // out as minus 20ms, a time already past, and the stream count would be compared while the
  // streams are still opening.
  StartClient({.wait = 20ms, .retry = std::numeric_limits<int64_t>::max()});
  ASSERT_TRUE(WaitLinked());
  const int before = fake_.healthCalls();
  // Five more health requests after linking show that the passes go on as usual while the
  // comparison stays away.
  ASSERT_TRUE(WaitFor([&] { return fake_.healthCalls() >= before + 5; }));
  EXPECT_EQ(client_->Dials(), 1);
  EXPECT_TRUE(logs_.Messages("健康检查: 找到流数量不匹配").empty());
  EXPECT_EQ(client_->StreamCount(), 7);
}

// The wait of 2 seconds makes room for Stop to fall between two passes. Stop has to interrupt that
// sleep and must not be taken for a lost connection, which would be dialled again.
TEST_F(LinkTest, StopDuringTheHealthSleepClosesAtOnceAndDoesNotDialAgain) {
  StartClient({.wait = 2s, .retry = 3});
  ASSERT_TRUE(WaitLinked());
  // This line ends a successful pass, so from here on the health check is about to sleep or
  // sleeping.
  ASSERT_TRUE(logs_.WaitFor("健康检查: 正常"));
  client_->Stop();
  EXPECT_EQ(client_->Dials(), 1);
  // The service learns of the closing over the network, so its count is polled, while the client's
  // own count is read once.
  EXPECT_TRUE(WaitFor([&] { return fake_.OpenCount() == 0; }));
  EXPECT_EQ(client_->StreamCount(), 0);
  EXPECT_EQ(logs_.Count("停止驱动管理连接"), 1u);
  // An orderly stop writes this line once, whereas a cycle that ends because of a failure leaves
  // it out.
  EXPECT_EQ(logs_.Count("健康检查: 停止"), 1u);
  // Each stream must end through the cancelled context and say so once, rather than reporting an
  // error and trying to open again.
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_EQ(logs_.Count(std::string(prefix) + ": 通过上下文关闭stream检查"), 1u) << prefix;
  }
  // Stop again is harmless.
  client_->Stop();
}

// A request still being handled when the client stops sees its context cancelled, and Stop
// returns only once the handler has finished.
TEST_F(LinkTest, StopCancelsTheHandlersStillRunningAndWaitsForThem) {
  // Atomics, because the handler sets them while the test body reads them.
  std::atomic<bool> entered{false}, cancelled{false}, finished{false};
  driver_->run = [&](const Context& ctx, const Command&) -> Result<Any> {
    entered = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    cancelled = true;
    std::this_thread::sleep_for(50ms);  // some clean-up after the cancellation
    finished = true;
    return ctx.Err();
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.SendRun(RunReq("held")));
  // Without this wait Stop could come before the request is handled at all, and the test would
  // show nothing.
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  client_->Stop();
  // Read directly and without polling: the values must be there when Stop returns. The 50ms of
  // clean-up in the handler would expose a Stop that only cancels and does not wait.
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(client_->HandlersRunning(), 0);
}

// The fake is shut down before the client starts, so the first connection attempts meet a closed
// port.
TEST_F(LinkTest, UnreachableServiceIsRetriedUntilItComesUp) {
  fake_.Shutdown();
  StartClient({.wait = 20ms, .retry = 1, .requestTime = 200ms});
  // With retry = 1 the second failed attempt is the last one of a cycle; the new dial checked
  // below follows from it.
  ASSERT_TRUE(logs_.WaitFor("健康检查: 健康检查第 2 次错误"));
  ASSERT_TRUE(logs_.WaitFor("执行指令: stream创建错误"));
  ASSERT_TRUE(WaitFor([&] { return client_->Dials() >= 2; }));
  EXPECT_EQ(logs_.Count("执行指令: stream连接成功"), 0u);
  // The client's settings are fixed, so the service has to come back on the very same port to be
  // found.
  ASSERT_EQ(fake_.Start(port_), port_);
  ASSERT_TRUE(WaitLinked());
}

// Unlike the test above, the link is already up when the service disappears, so the client first
// has to notice the loss and then give up the old connection.
TEST_F(LinkTest, PeerRestartIsFollowedByAFreshConnection) {
  StartClient({.wait = 20ms, .retry = 1, .requestTime = 200ms});
  ASSERT_TRUE(WaitLinked());
  fake_.Shutdown();
  // The client must notice by itself that its streams are gone; nothing on the test's side tells
  // it.
  ASSERT_TRUE(WaitFor([&] { return client_->StreamCount() == 0; }));
  // The peer is back only once the client has given up the old connection and dialled
  // again; otherwise its streams could come back on the old one.
  ASSERT_TRUE(WaitFor([&] { return client_->Dials() >= 2; }));
  ASSERT_EQ(fake_.Start(port_), port_);
  ASSERT_TRUE(WaitLinked());
  // Requests flow again on the new streams.
  ASSERT_TRUE(fake_.SendRun(RunReq("after-restart")));
  // The driver has no run function here and so answers with an empty result, which is enough to
  // show that requests and replies pass on the new streams.
  EXPECT_EQ(Reply(kRunStream, "after-restart").code, 200);
}

// ---- requests and replies ----

TEST_F(LinkTest, RepliesArePairedByRequestIdWhateverOrderTheyFinishIn) {
  // Holds back the handler of the first request, so that the second one is certain to finish
  // before it.
  std::atomic<bool> release{false};
  driver_->run = [&](const Context& ctx, const Command& c) -> Result<Any> {
    // The table, the device and the module are put into the context before the driver is called,
    // so that log lines written by the driver can carry them.
    EXPECT_EQ(log::FromTableContext(ctx), c.Table);
    EXPECT_EQ(log::FromTableDataContext(ctx), c.Id);
    EXPECT_EQ(log::FromModuleContext(ctx), "执行指令");
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (c.Id == "slow") WaitFor([&] { return release.load(); });
    // Joins device and serial number, so the result names its request: r2 for device "fast" gives
    // "fast:sn-r2".
    return Any(c.Id + ":" + c.SerialNo);
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.SendRun(RunReq("r1", "t1", "slow")));
  ASSERT_TRUE(fake_.SendRun(RunReq("r2", "t1", "fast")));
  auto fast = Reply(kRunStream, "r2");
  EXPECT_EQ(fast.code, 200);
  EXPECT_EQ(fast.result, json::Value("fast:sn-r2"));
  // A timeout of zero looks just once: the reply to r1 must not exist while its handler is held
  // back.
  EXPECT_FALSE(fake_.WaitReply(kRunStream, "r1", 0ms).has_value());
  release = true;
  auto slow = Reply(kRunStream, "r1");
  EXPECT_EQ(slow.code, 200);
  EXPECT_EQ(slow.result, json::Value("slow:sn-r1"));
  auto replies = fake_.Replies();
  ASSERT_EQ(replies.size(), 2u);
  // The replies are listed as they arrived, so the second request comes first. The sender has to
  // pair them by id and cannot rely on order.
  EXPECT_EQ(replies[0].request, "r2");
  EXPECT_EQ(replies[1].request, "r1");
}

TEST_F(LinkTest, EveryStreamCallsItsOperationAndAnswersWithTheEnvelope) {
  Command gotRun, gotWrite;
  BatchCommand gotBatch;
  std::string gotDebug, gotType, gotBody;
  Headers gotHeaders;
  // The handlers write the captured values from other threads, so both they and the checks at the
  // end take this mutex.
  std::mutex mu;
  driver_->run = [&](const Context&, const Command& c) -> Result<Any> {
    std::lock_guard l(mu);
    gotRun = c;
    return Any(numeric::Map{{"ok", Any(true)}});
  };
  driver_->writeTag = [&](const Context& ctx, const Command& c) -> Result<Any> {
    EXPECT_EQ(log::FromModuleContext(ctx), "写数据点");
    std::lock_guard l(mu);
    gotWrite = c;
    // A returned error becomes code 400 with its text in the envelope and a null result, as the
    // tag write below shows.
    return Error::New("写入失败");
  };
  driver_->batchRun = [&](const Context& ctx, const BatchCommand& c) -> Result<Any> {
    EXPECT_EQ(log::FromModuleContext(ctx), "批量执行指令");
    // The batch context is checked for the table alone, since the request names several devices.
    EXPECT_EQ(log::FromTableContext(ctx), c.Table);
    std::lock_guard l(mu);
    gotBatch = c;
    return Any(int64_t{3});
  };
  driver_->debug = [&](const Context& ctx, const Bytes& data) -> Result<Any> {
    EXPECT_EQ(log::FromModuleContext(ctx), "调试");
    std::lock_guard l(mu);
    gotDebug = data;
    return Any("dbg");
  };
  driver_->httpProxy = [&](const Context& ctx, const std::string& type, const Headers& h,
                           const Bytes& body) -> Result<Any> {
    // The module name in the context is not the prefix of the stream's own log lines, which is
    // httpProxy. Schema and start requests differ in the same way.
    EXPECT_EQ(log::FromModuleContext(ctx), "Http代理");
    std::lock_guard l(mu);
    gotType = type;
    gotHeaders = h;
    gotBody = body;
    return Any("proxied");
  };
  driver_->schema = [&](const Context& ctx) -> Result<std::string> {
    EXPECT_EQ(log::FromModuleContext(ctx), "Schema");
    return std::string(R"({"driver":"morvanta","a":"<b>"})");
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());

  ::driver::SchemaRequest schema;
  schema.set_request("s1");
  ASSERT_TRUE(fake_.SendSchema(schema));
  auto s = Reply(kSchemaStream, "s1");
  EXPECT_EQ(s.code, 200);
  // The schema travels as a JSON string, not as the document itself.
  EXPECT_EQ(s.result, json::Value(R"({"driver":"morvanta","a":"<b>"})"));
  // Reply has already read this answer; the fake keeps its replies, so the raw text can be
  // compared as well.
  EXPECT_EQ(fake_.WaitReply(kSchemaStream, "s1")->message,
            R"({"code":200,"error":"","result":"{\"driver\":\"morvanta\",\"a\":\"\u003cb\u003e\"}"})");

  ASSERT_TRUE(fake_.SendRun(RunReq("run-1", "t9", "d9", R"({"name":"open"})")));
  EXPECT_EQ(fake_.WaitReply(kRunStream, "run-1")->message, R"({"code":200,"error":"","result":{"ok":true}})");

  ASSERT_TRUE(fake_.SendWriteTag(RunReq("w-1", "t2", "d2", R"({"tag":1})")));
  EXPECT_EQ(fake_.WaitReply(kWriteTagStream, "w-1")->message, R"({"code":400,"error":"写入失败","result":null})");

  ::driver::BatchRunRequest batch;
  batch.set_request("b-1");
  batch.set_tableid("t3");
  batch.add_id("a");
  batch.add_id("b");
  batch.set_serialno("sn-b");
  batch.set_command(R"({"x":1})");
  ASSERT_TRUE(fake_.SendBatchRun(batch));
  EXPECT_EQ(fake_.WaitReply(kBatchRunStream, "b-1")->message, R"({"code":200,"error":"","result":3})");

  ::driver::Debug debug;
  debug.set_request("dbg-1");
  // The control byte shows that debug data reaches the driver byte for byte.
  debug.set_data("raw \x01 bytes");
  ASSERT_TRUE(fake_.SendDebug(debug));
  EXPECT_EQ(Reply(kDebugStream, "dbg-1").result, json::Value("dbg"));

  ::driver::HttpProxyRequest proxy;
  proxy.set_request("h-1");
  proxy.set_type("POST");
  // The headers come as JSON text in which each name has a list of values, so X-A arrives with two
  // entries in their order.
  proxy.set_headers(R"({"Content-Type":["application/json"],"X-A":["1","2"]})");
  proxy.set_data("body");
  ASSERT_TRUE(fake_.SendHttpProxy(proxy));
  EXPECT_EQ(Reply(kHttpProxyStream, "h-1").result, json::Value("proxied"));

  // All the replies have arrived by now, so the handlers have filled in the captured values.
  std::lock_guard l(mu);
  EXPECT_EQ(gotRun.Table, "t9");
  EXPECT_EQ(gotRun.Id, "d9");
  EXPECT_EQ(gotRun.SerialNo, "sn-run-1");
  EXPECT_EQ(gotRun.BodyText(), R"({"name":"open"})");
  EXPECT_EQ(gotWrite.Table, "t2");
  EXPECT_EQ(gotWrite.BodyText(), R"({"tag":1})");
  EXPECT_EQ(gotBatch.Table, "t3");
  EXPECT_EQ(gotBatch.Ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gotBatch.SerialNo, "sn-b");
  EXPECT_EQ(gotDebug, "raw \x01 bytes");
  EXPECT_EQ(gotType, "POST");
  EXPECT_EQ(gotBody, "body");
  EXPECT_EQ(gotHeaders, (Headers{{"Content-Type", {"application/json"}}, {"X-A", {"1", "2"}}}));
}

// An empty id is not treated as a missing request: the driver runs and the reply carries the same
// empty id back. The result is null but its key is still present.
TEST_F(LinkTest, EmptyRequestIdIsAnsweredWithAnEmptyId) {
  StartClient();
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.SendRun(RunReq("")));
  auto r = Reply(kRunStream, "");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.hasAllKeys);
}

// The link does not look into the command. Here it is the driver that tries to parse it, and the
// parse error it returns becomes the error of the reply.
TEST_F(LinkTest, CommandBytesThatAreNotJsonReachTheDriverUntouched) {
  driver_->run = [&](const Context&, const Command& c) -> Result<Any> {
    auto v = json::Parse(c.BodyText());
    if (!v) return v.error();
    return Any();
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.SendRun(RunReq("bad", "t1", "d1", "not json")));
  auto r = Reply(kRunStream, "bad");
  EXPECT_EQ(r.code, 400);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.result, json::Value());
}

// The three cases are a value that is a string instead of a list, an array instead of an object,
// and text that breaks off. All are answered before the driver is reached.
TEST_F(LinkTest, HttpProxyHeadersOfTheWrongShapeAreRefused) {
  struct Case {
    std::string headers;
    std::string error;
  } cases[] = {
      {R"({"A":"1"})", "httpProxy流错误:json: cannot unmarshal string into Go value of type []string"},
      {R"(["A"])", "httpProxy流错误:json: cannot unmarshal array into Go value of type map[string][]string"},
      {R"({"A":)", "httpProxy流错误:unexpected end of JSON input"},
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  int i = 0;
  for (const auto& c : cases) {
    ::driver::HttpProxyRequest proxy;
    std::string id = "h" + std::to_string(i++);
    proxy.set_request(id);
    proxy.set_headers(c.headers);
    ASSERT_TRUE(fake_.SendHttpProxy(proxy));
    auto r = Reply(kHttpProxyStream, id);
    EXPECT_EQ(r.code, 400) << c.headers;
    EXPECT_EQ(r.error, c.error) << c.headers;
  }
  // None of the refused requests may have reached the driver. The request without headers below
  // then brings the count to exactly one.
  EXPECT_EQ(driver_->httpProxyCalls.load(), 0);
  // Without headers the driver gets an empty map.
  ::driver::HttpProxyRequest plain;
  plain.set_request("plain");
  ASSERT_TRUE(fake_.SendHttpProxy(plain));
  EXPECT_EQ(Reply(kHttpProxyStream, "plain").code, 200);
  EXPECT_EQ(driver_->httpProxyCalls.load(), 1);
}

// The driver succeeds, and the failure arises only when its result is encoded. The requester must
// still get a complete envelope, as otherwise it would wait for an answer that does not come.
TEST_F(LinkTest, AResultJsonCannotHoldIsAnsweredWithAFailure) {
  driver_->run = [](const Context&, const Command&) -> Result<Any> { return Any(std::nan("")); };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.SendRun(RunReq("nan")));
  auto r = Reply(kRunStream, "nan");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error, "编码结果错误: json: unsupported value: NaN");
  EXPECT_TRUE(r.hasAllKeys);
}

// An exception thrown by the driver must not end the stream or the process. The cases cover a
// standard exception, a thrown Error, a string literal and a type with no text, which gets a fixed
// message.
TEST_F(LinkTest, FaultGuardAnswersCode400AndTheStreamCarriesOn) {
  struct Case {
    std::string device;
    std::string error;
  } cases[] = {{"std", "boom"}, {"err", "错误值"}, {"text", "plain text"}, {"other", "unknown exception"}};
  driver_->run = [](const Context&, const Command& c) -> Result<Any> {
    if (c.Id == "std") throw std::runtime_error("boom");
    if (c.Id == "err") throw Error::New("错误值");
    if (c.Id == "text") throw "plain text";
    if (c.Id == "other") throw 42;
    return Any("fine");
  };
  // Set before the client starts, like the run function, to show that the guard is not limited to
  // the run stream.
  driver_->schema = [](const Context&) -> Result<std::string> { throw std::logic_error("schema fault"); };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_.SendRun(RunReq("f-" + c.device, "t1", c.device)));
    auto r = Reply(kRunStream, "f-" + c.device);
    EXPECT_EQ(r.code, 400) << c.device;
    EXPECT_EQ(r.error, c.error) << c.device;
    EXPECT_EQ(r.result, json::Value()) << c.device;
  }
  // An error fault is logged with the stack after its text.
  bool logged = false;
  // The newline right after the text is what shows that something follows it; a plain "boom"
  // message would not count.
  for (const auto& m : logs_.Messages("boom")) logged = logged || m.rfind("boom\n", 0) == 0;
  EXPECT_TRUE(logged);
  // The schema stream is guarded too.
  ::driver::SchemaRequest schema;
  schema.set_request("s");
  ASSERT_TRUE(fake_.SendSchema(schema));
  EXPECT_EQ(Reply(kSchemaStream, "s").error, "schema fault");
  // The stream and the process carry on.
  ASSERT_TRUE(fake_.SendRun(RunReq("after", "t1", "ok")));
  EXPECT_EQ(Reply(kRunStream, "after").result, json::Value("fine"));
  // Still seven streams after five faults, so none was lost to an exception.
  EXPECT_EQ(client_->StreamCount(), 7);
}

// Handled one after another, 100 requests of 20ms each would take at least two seconds. The peak
// counter shows that handlers overlap, and the ids show that nothing is lost or answered twice.
TEST_F(LinkTest, RequestsFasterThanTheDriverAnswersAreAllAnswered) {
  std::atomic<int> running{0}, peak{0};
  driver_->run = [&](const Context&, const Command& c) -> Result<Any> {
    int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless it is already that high. When the exchange fails, seen is reloaded
    // with the current value: with now = 3 and peak raised to 4 by another handler, the loop ends
    // without writing.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // A slow device: the next requests arrive long before this one is done.
    std::this_thread::sleep_for(20ms);
    --running;
    return Any(c.SerialNo);
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  const int n = 100;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(fake_.SendRun(RunReq("q" + std::to_string(i))));
  ASSERT_TRUE(WaitFor([&] { return fake_.ReplyCount() == static_cast<size_t>(n); }));
  // A set drops repeated ids, so 100 replies with one request answered twice would leave 99
  // entries.
  std::set<std::string> ids;
  for (const auto& r : fake_.Replies()) {
    ids.insert(r.request);
    // Ties the content to the id as well: the reply to q7 must hold "sn-q7".
    EXPECT_EQ(ParseEnvelope(r.message).result, json::Value("sn-" + r.request));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
  EXPECT_GT(peak.load(), 1);
}

// ---- the start request's pre-step ----

TEST_F(LinkTest, StartBuildsTheDeviceTableCacheAndReplacesItAsAWhole) {
  std::vector<std::string> configs;
  std::mutex mu;
  // The function runs after the link has prepared the context, so the module name and a deadline
  // are expected to be there already.
  driver_->start = [&](const Context& ctx, const Bytes& config) {
    EXPECT_EQ(log::FromModuleContext(ctx), "启动驱动");
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::lock_guard l(mu);
    configs.push_back(config);
    return Error();
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  // Device d1 is listed in both tables and d2 in one. The extra member has no part in the table
  // cache and shows below that the driver still receives it.
  const std::string first =
      R"({"id":"i1","tables":[{"id":"A","devices":[{"id":"d1"},{"id":"d2"}]},{"id":"B","devices":[{"id":"d1"}]}],"extra":{"kept":true}})";
  ASSERT_TRUE(fake_.SendStart(StartReq("st-1", first)));
  auto r = Reply(kStartStream, "st-1");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(fake_.WaitReply(kStartStream, "st-1")->message, R"({"code":200,"error":"","result":null})");
  // Listed under A then B: B wins, and the device is ambiguous.
  auto d1 = tables_->Lookup("d1");
  EXPECT_TRUE(d1.found);
  EXPECT_EQ(d1.tableId, "B");
  EXPECT_EQ(d1.tableCount, 2u);
  // The set keeps both tables although Lookup names just the last one, so a caller can tell that
  // d1 is ambiguous.
  EXPECT_EQ(tables_->TableSets().at("d1"), (std::set<std::string>{"A", "B"}));
  auto d2 = tables_->Lookup("d2");
  EXPECT_EQ(d2.tableId, "A");
  EXPECT_EQ(d2.tableCount, 1u);

  // A smaller configuration: devices missing from it are gone.
  ASSERT_TRUE(fake_.SendStart(StartReq("st-2", R"({"tables":[{"id":"A","devices":[{"id":"d2"}]}]})")));
  EXPECT_EQ(Reply(kStartStream, "st-2").code, 200);
  // Had the new tables been merged into the old ones, d1 would still be found under B.
  EXPECT_FALSE(tables_->Lookup("d1").found);
  EXPECT_EQ(tables_->Lookup("d2").tableId, "A");
  std::lock_guard l(mu);
  ASSERT_EQ(configs.size(), 2u);
  // The driver gets the configuration exactly as received.
  EXPECT_EQ(configs[0], first);
}

TEST_F(LinkTest, StartRequestsAreAppliedOneAtATimeInTheOrderReceived) {
  // The first Start is slow: the others arrive while it runs, and must wait for it.
  const int n = 12;
  std::mutex mu;
  std::vector<std::string> applied;
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  // Records the configurations in the order in which they are applied and the largest number of
  // Starts running together. The first one is held until release is set.
  driver_->start = [&](const Context&, const Bytes& config) {
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Searches for the id together with its quotes, which picks out the first configuration alone.
    if (config.find(R"("id":"c0")") != std::string::npos) WaitFor([&] { return release.load(); });
    {
      std::lock_guard l(mu);
      applied.push_back(config);
    }
    --running;
    return Error();
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  std::vector<std::string> sent;
  // Each configuration puts the same device d into a table of its own: number 3 has the id c3 and
  // the table T3. The table found for d therefore tells which request was received last, even
  // before its Start has run.
  for (int i = 0; i < n; ++i) {
    std::string id = "c" + std::to_string(i);
    sent.push_back(R"({"id":")" + id + R"(","tables":[{"id":"T)" + std::to_string(i) +
                   R"(","devices":[{"id":"d"}]}]})");
    ASSERT_TRUE(fake_.SendStart(StartReq("order-" + std::to_string(i), sent.back())));
  }
  // Every request has been received (the device table follows the last one) while the
  // first Start still runs; the later ones had the chance to overtake it.
  ASSERT_TRUE(WaitFor([&] { return tables_->Lookup("d").tableId == "T" + std::to_string(n - 1); }));
  // Gives a second Start 300ms to begin wrongly. The result is not checked, because the wait is
  // expected to run out; an overtaking Start shows up in the order and the peak below.
  WaitFor([&] { return driver_->startCalls.load() > 1; }, 300ms);
  release = true;
  for (int i = 0; i < n; ++i) EXPECT_EQ(Reply(kStartStream, "order-" + std::to_string(i)).code, 200);
  std::lock_guard l(mu);
  // Compares the whole sequence, so a skipped, repeated or reordered configuration fails.
  EXPECT_EQ(applied, sent);
  EXPECT_EQ(peak.load(), 1);
}

// An empty group id in a later configuration does not erase the one already set. The id is kept
// for the whole process and is put into the context of later requests.
TEST_F(LinkTest, GroupIdIsKeptWhenTheNextStartHasNone) {
  std::vector<std::string> groups;
  std::mutex mu;
  driver_->start = [&](const Context& ctx, const Bytes&) {
    std::lock_guard l(mu);
    groups.push_back(log::FromGroupContext(ctx));
    return Error();
  };
  driver_->run = [&](const Context& ctx, const Command&) -> Result<Any> { return Any(log::FromGroupContext(ctx)); };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  ASSERT_TRUE(fake_.SendStart(StartReq("g-1", R"({"groupId":"g1"})")));
  EXPECT_EQ(Reply(kStartStream, "g-1").code, 200);
  EXPECT_EQ(runtime::GroupID(), "g1");
  ASSERT_TRUE(fake_.SendStart(StartReq("g-2", R"({"groupId":""})")));
  EXPECT_EQ(Reply(kStartStream, "g-2").code, 200);
  EXPECT_EQ(runtime::GroupID(), "g1");
  // Later requests carry the group in their log fields.
  ASSERT_TRUE(fake_.SendRun(RunReq("after-group")));
  EXPECT_EQ(Reply(kRunStream, "after-group").result, json::Value("g1"));
  std::lock_guard l(mu);
  // The first entry shows that the group is set before the driver's Start is called, and the
  // second that the empty one left it alone.
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g1"}));
}

// The driver notes the level from inside Start, which shows that the switch has been applied by
// then and not afterwards.
TEST_F(LinkTest, DebugSwitchSetsTheLevelBeforeStartRuns) {
  std::vector<bool> debugOn;
  std::mutex mu;
  driver_->start = [&](const Context&, const Bytes&) {
    std::lock_guard l(mu);
    debugOn.push_back(log::IsLevelEnabled(log::DebugLevel));
    return Error();
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  // Lowered after the link is up, so that the first request has something to change.
  log::SetLevel(log::InfoLevel);
  ASSERT_TRUE(fake_.SendStart(StartReq("dbg-on", R"({"debug":true})")));
  EXPECT_EQ(Reply(kStartStream, "dbg-on").code, 200);
  // Absent: the level is left alone.
  ASSERT_TRUE(fake_.SendStart(StartReq("dbg-absent", R"({})")));
  EXPECT_EQ(Reply(kStartStream, "dbg-absent").code, 200);
  ASSERT_TRUE(fake_.SendStart(StartReq("dbg-off", R"({"debug":false})")));
  EXPECT_EQ(Reply(kStartStream, "dbg-off").code, 200);
  EXPECT_FALSE(log::IsLevelEnabled(log::DebugLevel));
  EXPECT_TRUE(log::IsLevelEnabled(log::InfoLevel));
  std::lock_guard l(mu);
  // True after the switch is turned on, still true when the member is absent, and false once it is
  // turned off.
  EXPECT_EQ(debugOn, (std::vector<bool>{true, true, false}));
}

// A configuration is decoded completely before any of it takes effect. A failure is answered with
// code 400, and the table cache, the group, the log level and the driver stay as they were.
TEST_F(LinkTest, AStartConfigurationThatDoesNotDecodeChangesNothing) {
  struct Case {
    std::string config;
    std::string error;
  } cases[] = {
      {"{bad", "invalid character 'b' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
      {"[1,2]", "json: cannot unmarshal array into Go value of type entity.Instance"},
      {R"({"tables":5})", "json: cannot unmarshal number into Go struct field Instance.tables of type []entity.Table"},
  };
  StartClient();
  ASSERT_TRUE(WaitLinked());
  // Sets up the state that the bad configurations must not disturb: group g0, and d1 in table A.
  ASSERT_TRUE(fake_.SendStart(StartReq("ok", R"({"groupId":"g0","tables":[{"id":"A","devices":[{"id":"d1"}]}]})")));
  ASSERT_EQ(Reply(kStartStream, "ok").code, 200);
  // With the level at info, a debug switch applied by mistake would show in the check at the end.
  log::SetLevel(log::InfoLevel);
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "bad-" + std::to_string(i++);
    std::string config = c.config;
    // Would switch debug and the group on if it were applied.
    ASSERT_TRUE(fake_.SendStart(StartReq(id, config)));
    auto r = Reply(kStartStream, id);
    EXPECT_EQ(r.code, 400) << config;
    EXPECT_EQ(r.error, c.error) << config;
    EXPECT_TRUE(r.hasAllKeys);
    EXPECT_EQ(r.result, json::Value());
  }
  // The debug and group members are valid here and stand before the broken one. Applying members
  // while they are being decoded would leave debug on and the group at g9.
  ASSERT_TRUE(fake_.SendStart(StartReq("typed", R"({"debug":true,"groupId":"g9","tables":"x"})")));
  EXPECT_EQ(Reply(kStartStream, "typed").code, 400);
  // The one call is that of the valid configuration.
  EXPECT_EQ(driver_->startCalls.load(), 1);
  EXPECT_EQ(tables_->Lookup("d1").tableId, "A");
  EXPECT_EQ(runtime::GroupID(), "g0");
  EXPECT_FALSE(log::IsLevelEnabled(log::DebugLevel));
  EXPECT_EQ(client_->StreamCount(), 7);
}

// ---- platform callbacks ----

TEST_F(LinkTest, CallbacksBeforeTheFirstConnectionFailClearly) {
  // The client is made but not started, so it has no connection yet.
  client_ = Client::New(settings_, app_, driver_, tables_);
  runtime::Event ev{"t", "d", "e", 1, Any()};
  // A null client must give the same error as one that has not connected, so a caller needs no
  // check of its own.
  for (Client* c : {client_.get(), static_cast<Client*>(nullptr)}) {
    EXPECT_EQ(runtime::WriteEvent(c, Background(), ev).Text(), "驱动管理连接未建立");
    EXPECT_EQ(runtime::RunLog(c, Background(), runtime::Log{"sn", "ok", 1, ""}).Text(), "驱动管理连接未建立");
    EXPECT_EQ(runtime::UpdateTableData(c, Background(), "t", "d", {}).Text(), "驱动管理连接未建立");
    EXPECT_EQ(runtime::FindDevice(c, Background(), "t", "d", nullptr).Text(), "驱动管理连接未建立");
  }
  EXPECT_TRUE(fake_.Requests("Event").empty());
  client_.reset();
}

// Covers the two callbacks that only report something: missing ids are refused locally, the JSON
// that is sent is compared as text, and a refusal by the service comes back as an error.
TEST_F(LinkTest, WriteEventAndRunLog) {
  StartClient();
  ASSERT_TRUE(WaitLinked());
  Client* c = client_.get();
  // Identifying fields are required; nothing is sent without them.
  for (auto ev : {runtime::Event{"", "d", "e", 1, Any()}, runtime::Event{"t", "", "e", 1, Any()},
                  runtime::Event{"t", "d", "", 1, Any()}}) {
    EXPECT_EQ(runtime::WriteEvent(c, Background(), ev).Text(), "表、设备或事件ID为空");
  }
  EXPECT_EQ(runtime::RunLog(c, Background(), runtime::Log{"", "ok", 1, "x"}).Text(), "流水号为空");
  EXPECT_TRUE(fake_.Requests("Event").empty());
  EXPECT_TRUE(fake_.Requests("CommandLog").empty());

  // The data holds characters that the encoder escapes, and the map is written in key order, so
  // "<" comes before "a" in the expected text.
  runtime::Event ev{"t1", "d1", "e1", 1700000000123, Any(numeric::Map{{"a", Any(int64_t{1})}, {"<", Any("&")}})};
  EXPECT_FALSE(runtime::WriteEvent(c, Background(), ev));
  auto events = fake_.Requests("Event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].project(), "p1");
  EXPECT_EQ(events[0].data(),
            R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000123,"data":{"\u003c":"\u0026","a":1}})");

  EXPECT_FALSE(runtime::RunLog(c, Background(), runtime::Log{"sn-1", "success", 42, "完成"}));
  auto logs = fake_.Requests("CommandLog");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].data(), R"({"serialNo":"sn-1","status":"success","time":42,"desc":"完成"})");

  // status false: the info text, taken literally.
  ::driver::Response refused;
  // The response sets no other fields, so the info text has to become the error as it stands. The
  // percent sign shows that it is not used as a format.
  refused.set_status(false);
  refused.set_info("x%dy");
  fake_.SetResponse("Event", refused);
  fake_.SetResponse("CommandLog", refused);
  EXPECT_EQ(runtime::WriteEvent(c, Background(), ev).Text(), "x%dy");
  EXPECT_EQ(runtime::RunLog(c, Background(), runtime::Log{"sn-2", "", 0, ""}).Text(), "x%dy");

  // An event whose data JSON cannot hold is not sent.
  runtime::Event bad{"t1", "d1", "e1", 1, Any(std::nan(""))};
  EXPECT_EQ(runtime::WriteEvent(c, Background(), bad).Text(), "json: unsupported value: NaN");
  // The two are the accepted event and the refused one. The event with NaN failed while it was
  // being encoded and did not reach the service.
  EXPECT_EQ(fake_.Requests("Event").size(), 2u);
}

// Both ids are required here. The service's result must decode as an object, or be null, for the
// call to succeed.
TEST_F(LinkTest, UpdateTableData) {
  StartClient();
  ASSERT_TRUE(WaitLinked());
  Client* c = client_.get();
  EXPECT_EQ(runtime::UpdateTableData(c, Background(), "", "d", {}).Text(), "表或记录id为空");
  EXPECT_EQ(runtime::UpdateTableData(c, Background(), "t", "", {}).Text(), "表或记录id为空");
  EXPECT_TRUE(fake_.Requests("UpdateTableData").empty());

  struct Case {
    std::string result;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"id":"d1","name":"x"})", ""},
      {"null", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const auto& k : cases) {
    ::driver::Response resp;
    resp.set_status(true);
    resp.set_result(k.result);
    fake_.SetResponse("UpdateTableData", resp);
    // The fields are given as name, n but are sent in key order, so n comes first in the text
    // compared below.
    Error err = runtime::UpdateTableData(c, Background(), "t1", "d1", {{"name", Any("新名")}, {"n", Any(2.5)}});
    EXPECT_EQ(err.Text(), k.error) << k.result;
  }
  auto sent = fake_.Requests("UpdateTableData");
  // All four calls were sent, the two that return an error included: that error arises from
  // reading the result, after the update has gone out.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].project(), "p1");
  EXPECT_EQ(sent[0].data(), R"({"table":"t1","id":"d1","data":{"n":2.5,"name":"新名"}})");
}

TEST_F(LinkTest, FindDevice) {
  StartClient();
  ASSERT_TRUE(WaitLinked());
  Client* c = client_.get();
  // The decoder may be null here, because the empty device id ends the call before there is any
  // result to decode.
  EXPECT_EQ(runtime::FindDevice(c, Background(), "t", "", nullptr).Text(), "设备ID为空");
  EXPECT_TRUE(fake_.FindRequests().empty());

  ::driver::Response resp;
  resp.set_status(true);
  resp.set_result(R"({"id":"d1","name":"泵"})");
  fake_.SetResponse("FindTableData", resp);
  std::map<std::string, std::string> device;
  // The caller chooses the type of the device: FindDevice hands the result text to this function,
  // which decodes it into the map.
  runtime::DecodeInto into = [&](std::string_view text) { return json::Unmarshal(text, &device); };
  // An empty table id is sent as it is.
  EXPECT_FALSE(runtime::FindDevice(c, Background(), "", "d1", into));
  EXPECT_EQ(device["name"], "泵");
  auto reqs = fake_.FindRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The project, the service and the driver id are not arguments of the call; they come from the
  // identity in the client's settings.
  EXPECT_EQ(reqs[0].projectid(), "p1");
  EXPECT_EQ(reqs[0].service(), "svc-1");
  EXPECT_EQ(reqs[0].driverid(), "drv-1");
  EXPECT_EQ(reqs[0].tableid(), "");
  EXPECT_EQ(reqs[0].tabledataid(), "d1");

  // An error from the decoder is returned with a prefix that says which step failed.
  resp.set_result("{oops");
  fake_.SetResponse("FindTableData", resp);
  EXPECT_EQ(runtime::FindDevice(c, Background(), "t", "d1", into).Text(),
            "解析请求结果错误: invalid character 'o' looking for beginning of object key string");

  // The response still carries the broken result from before. Getting the info text back shows
  // that the status is looked at first and that the result is not decoded after a refusal.
  resp.set_status(false);
  resp.set_info("设备不存在 100%");
  fake_.SetResponse("FindTableData", resp);
  EXPECT_EQ(runtime::FindDevice(c, Background(), "t", "d1", into).Text(), "设备不存在 100%");
}

// Errors of the call itself keep their gRPC text without any prefix, whether they come from the
// caller's deadline or from a lost connection.
TEST_F(LinkTest, CallbacksReturnTransportErrorsUnchanged) {
  StartClient({.wait = 2s, .retry = 3});
  ASSERT_TRUE(WaitLinked());
  Client* c = client_.get();
  // The caller's deadline bounds the call.
  auto [ctx, cancel] = WithTimeout(Background(), -1ms);
  // The deadline was already past when the context was made, so the call must fail although the
  // service is up.
  EXPECT_EQ(runtime::RunLog(c, ctx, runtime::Log{"sn", "", 0, ""}).Text(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  cancel();
  fake_.Shutdown();
  Error err = runtime::WriteEvent(c, Background(), runtime::Event{"t", "d", "e", 1, Any()});
  ASSERT_TRUE(err);
  // Only the prefix is compared, since the code and the text depend on how the broken connection
  // is noticed.
  EXPECT_EQ(err.Text().rfind("rpc error: code = ", 0), 0u) << err.Text();
}

// ---- the App ----

TEST_F(LinkTest, AppStartRunsTheLinkAndStopsInOrder) {
  std::vector<std::string> events;
  std::mutex mu;
  // Collects the steps of the shutdown in one list, under a mutex as they may come from different
  // threads.
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    events.push_back(std::move(what));
  };
  class StopRecorder : public ScriptedDriver {
   public:
    std::function<void()> onStop;
    // Returns an error on purpose: the rest of the shutdown has to go on after a driver that fails
    // to stop, and the error has to be logged.
    Error Stop(const Context&, App&) override {
      onStop();
      return Error::New("驱动停止失败");
    }
  };
  auto driver = std::make_shared<StopRecorder>();
  driver->onStop = [&] { note("driver.Stop"); };
  // The App makes its own client from these settings. The fixture's client_ stays empty, so
  // TearDown has no client to stop.
  runtime::AppSettings settings{.project = kProject, .link = ConfigureLink(port_, {.wait = 50ms, .retry = 3})};
  // The clean-up function looks for the log line of the client's stop, and so records on which
  // side of that stop it was called.
  runtime::RuntimeApp app(settings, nullptr, [&] {
    note(logs_.Count("停止驱动管理连接") == 1 ? "clean after client stop" : "clean before client stop");
  });
  // The function passed to Serve stands in for waiting for a signal. The link is already running
  // while it executes, and returning SIGTERM begins the shutdown.
  app.Serve(driver, [&] {
    EXPECT_TRUE(WaitFor([&] { return fake_.OpenCount() == 7; }));
    // Start requests fill the App's device-table cache.
    EXPECT_TRUE(fake_.SendStart(StartReq("app-st", R"({"tables":[{"id":"T","devices":[{"id":"x"}]}]})")));
    EXPECT_EQ(Reply(kStartStream, "app-st").code, 200);
    EXPECT_EQ(app.DeviceTables().Lookup("x").tableId, "T");
    note("signal");
    return SIGTERM;
  });
  // The driver is stopped before the client, and the clean-up comes last, once the connection has
  // been closed.
  EXPECT_EQ(events, (std::vector<std::string>{"signal", "driver.Stop", "clean after client stop"}));
  EXPECT_EQ(logs_.Count("驱动停止: 驱动停止失败"), 1u);
  EXPECT_TRUE(WaitFor([&] { return fake_.OpenCount() == 0; }));
  // After the stop the callbacks fail on the closed connection instead of crashing.
  EXPECT_TRUE(app.WriteEvent(Background(), runtime::Event{"t", "d", "e", 1, Any()}));
}

}  // namespace
}  // namespace morvanta::linktest
