// The MQTT connector against a real mosquitto on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mq/mq.h"
#include "support/bus_config.h"
#include "support/log_capture.h"
#include "support/mosquitto_server.h"
#include "support/tcp_proxy.h"
#include "support/wait_for.h"

namespace morvanta::mq {
namespace {

using testsupport::MosquittoServer;
using testsupport::WaitFor;
using Parts = std::vector<std::string>;

struct Received {
  std::mutex mu;
  std::vector<std::tuple<std::string, Parts, std::string>> messages;

  Handler handler() {
    return [this](const std::string& topic, const Parts& parts, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mu);
      messages.emplace_back(topic, parts, payload);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return messages.size();
  }
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(std::get<2>(m));
    return out;
  }
};

class CountingCallback : public Callback {
 public:
  Error Connect(MQ&) override {
    ++connects;
    return Error();
  }
  Error Lost(MQ&) override {
    ++losts;
    return Error();
  }
  std::atomic<int> connects{0};
  std::atomic<int> losts{0};
};

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoServer::Start();
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(*b);
  }

  Result<Connection> Connect(int64_t offline_buffer = 10000, Duration close_timeout = std::chrono::seconds(5)) {
    Config cfg;
    cfg.CloseTimeout = close_timeout;
    cfg.Type = "Mqtt";
    cfg.MQTT.Host = "127.0.0.1";
    cfg.MQTT.Port = broker_->port();
    cfg.MQTT.Username = "admin";
    cfg.MQTT.Password = "secret";
    cfg.MQTT.OfflineBuffer = offline_buffer;
    return NewMQ(cfg);
  }

  std::unique_ptr<MosquittoServer> broker_;
};

TEST_F(MqttTest, PublishesPartsJoinedWithSlashAndDeliversSplitParts) {
  auto sub = Connect();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto pub = Connect();
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  Received got;
  ASSERT_FALSE(sub->mq->Consume(Background(), {"data", "+", "+", "#"}, 2, got.handler()));
  const std::string payload = "{\"id\":\"d1\",\"v\":\"\\u003c\"}";
  ASSERT_FALSE(pub->mq->Publish(Background(), {"data", "p1", "t1", "d1"}, payload));
  ASSERT_FALSE(pub->mq->Publish(Background(), {"other", "p1"}, "x"));
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 1; }));
  std::lock_guard<std::mutex> lock(got.mu);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(std::get<0>(got.messages[0]), "data/p1/t1/d1");
  EXPECT_EQ(std::get<1>(got.messages[0]), (Parts{"data", "p1/t1/d1"}));
  EXPECT_EQ(std::get<2>(got.messages[0]), payload);
  sub->clean();
  pub->clean();
}

TEST_F(MqttTest, PublishIgnoresAnExpiredDeadline) {
  auto pub = Connect();
  ASSERT_TRUE(pub.ok());
  auto [ctx, cancel] = WithTimeout(Background(), Duration::zero());
  EXPECT_FALSE(pub->mq->Publish(ctx, {"data", "p"}, "x"));
  cancel();
  pub->clean();
}

TEST_F(MqttTest, AbsentBrokerFailsAtStart) {
  broker_->Kill();
  auto r = Connect();
  EXPECT_FALSE(r.ok());
}

TEST_F(MqttTest, UnsubscribeStopsDelivery) {
  auto c = Connect();
  ASSERT_TRUE(c.ok());
  Received got;
  ASSERT_FALSE(c->mq->Consume(Background(), {"a", "b"}, -1, got.handler()));
  ASSERT_FALSE(c->mq->Publish(Background(), {"a", "b"}, "1"));
  ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));
  ASSERT_FALSE(c->mq->UnSubscription(Background(), {"a", "b"}));
  ASSERT_FALSE(c->mq->Publish(Background(), {"a", "b"}, "2"));
  ASSERT_FALSE(c->mq->Publish(Background(), {"a", "c"}, "3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing may arrive; give it the chance
  EXPECT_EQ(got.payloads(), (std::vector<std::string>{"1"}));
  c->clean();
}

// The publisher's link to the broker goes away for a while (cut in a relay, so that the
// subscriber stays connected): callbacks report it, and every message published meanwhile
// reaches the broker once the link is back, in order.
TEST_F(MqttTest, OutageHoldsMessagesAndReportsTheLink) {
  auto relay = testsupport::TcpProxy::Start(broker_->port());
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  auto sub = Connect();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  Received got;
  ASSERT_FALSE(sub->mq->Consume(Background(), {"data", "#"}, -1, got.handler()));

  auto pub = NewMQ(testsupport::LocalMqtt((*relay)->port()));
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  auto cb = std::make_shared<CountingCallback>();
  pub->mq->Callback(cb);

  (*relay)->Cut();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(pub->mq->Publish(Background(), {"data", "p", "t", "d"}, std::to_string(i))) << i;
  }
  (*relay)->Restore();
  ASSERT_TRUE(WaitFor([&] { return cb->connects.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_FALSE(pub->mq->Publish(Background(), {"data", "p", "t", "d"}, "after"));
  ASSERT_TRUE(WaitFor([&] { return got.size() == 101; }));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) want.push_back(std::to_string(i));
  want.push_back("after");
  EXPECT_EQ(got.payloads(), want);
  pub->clean();
  sub->clean();
}

TEST_F(MqttTest, FullOfflineBufferIsAnErrorNotALoss) {
  auto pub = Connect(/*offline_buffer=*/3);
  ASSERT_TRUE(pub.ok());
  auto cb = std::make_shared<CountingCallback>();
  pub->mq->Callback(cb);
  broker_->Kill();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pub->mq->Publish(Background(), {"t"}, "x"));
  Error err = pub->mq->Publish(Background(), {"t"}, "overflow");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("离线缓冲已满"), std::string::npos) << err.Text();
  pub->clean();
}

TEST_F(MqttTest, WithoutBufferAPublishWhileReconnectingIsDroppedAsSuccess) {
  auto pub = Connect(/*offline_buffer=*/0);
  ASSERT_TRUE(pub.ok());
  auto cb = std::make_shared<CountingCallback>();
  pub->mq->Callback(cb);
  broker_->Kill();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
  EXPECT_FALSE(pub->mq->Publish(Background(), {"t"}, "lost"));
  pub->clean();
}

// A message handler that publishes and waits for the outcome gets it: the client's answer
// is not held up by the handler that waits for it.
TEST_F(MqttTest, BlockingPublishFromAMessageHandlerReturns) {
  auto c = Connect();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto watcher = Connect();
  ASSERT_TRUE(watcher.ok()) << watcher.error().Text();
  Received replies;
  ASSERT_FALSE(watcher->mq->Consume(Background(), {"reply"}, -1, replies.handler()));
  MQ* mq = c->mq.get();
  std::atomic<bool> returned{false};
  Error publish_err;
  ASSERT_FALSE(mq->Consume(Background(), {"ask", "#"}, -1, [&](const std::string&, const Parts&, const std::string&) {
    publish_err = mq->Publish(Background(), {"reply"}, "answer");
    returned = true;
  }));
  ASSERT_FALSE(mq->Publish(Background(), {"ask", "x"}, "question"));
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_FALSE(publish_err) << publish_err.Text();
  EXPECT_TRUE(WaitFor([&] { return replies.size() == 1; }));
  c->clean();
  watcher->clean();
}

// The connect callback renews subscriptions: subscribing, unsubscribing and publishing from
// it return, and the renewed subscription delivers.
class RenewingCallback : public Callback {
 public:
  Error Connect(MQ& mq) override {
    Error consume = mq.Consume(Background(), {"renewed"}, -1, got.handler());
    Error unsubscribe = mq.UnSubscription(Background(), {"gone"});
    Error publish = mq.Publish(Background(), {"hello"}, "again");
    std::lock_guard<std::mutex> lock(mu);
    errors = {consume.Text(), unsubscribe.Text(), publish.Text()};
    ++connects;
    return Error();
  }
  Error Lost(MQ&) override {
    ++losts;
    return Error();
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors;
  }
  Received got;
  std::atomic<int> connects{0}, losts{0};
  std::mutex mu;
  std::vector<std::string> errors;
};

TEST_F(MqttTest, ConnectCallbackMaySubscribeAndPublish) {
  auto c = Connect();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto cb = std::make_shared<RenewingCallback>();
  c->mq->Callback(cb);
  broker_->Kill();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
  ASSERT_FALSE(broker_->Restart());
  ASSERT_TRUE(WaitFor([&] { return cb->connects.load() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(cb->Errors(), (std::vector<std::string>{"", "", ""}));
  ASSERT_TRUE(WaitFor([&] { return !c->mq->Publish(Background(), {"renewed"}, "1") && cb->got.size() > 0; }));
  EXPECT_EQ(cb->got.payloads().front(), "1");
  c->clean();
}

// Subscribing again to a filter replaces its handler: each message is delivered once, to
// the latest handler.
TEST_F(MqttTest, SubscribingAgainReplacesTheHandler) {
  auto c = Connect();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Received first, second;
  ASSERT_FALSE(c->mq->Consume(Background(), {"a", "+"}, -1, first.handler()));
  ASSERT_FALSE(c->mq->Consume(Background(), {"a", "+"}, -1, second.handler()));
  ASSERT_FALSE(c->mq->Publish(Background(), {"a", "b"}, "1"));
  ASSERT_TRUE(WaitFor([&] { return second.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a duplicate would arrive by now; give it the chance
  EXPECT_EQ(second.payloads(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(first.size(), 0u);
  c->clean();
}

// Outcomes of asynchronous publishes, counted by kind.
struct Outcomes {
  std::mutex mu;
  std::vector<std::string> errors;  // one entry per outcome, "" for success
  Completion Done() {
    return [this](const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back(err ? err.Text() : "");
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return errors.size();
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<size_t>(std::count(errors.begin(), errors.end(), text));
  }
};

Clock::time_point In(Duration d) { return Clock::now() + d; }

// Many messages handed over without waiting reach the broker, each device's in the order
// given, and each gets one successful outcome.
TEST_F(MqttTest, AsyncPublishesArriveInOrderPerDevice) {
  auto sub = Connect();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto pub = Connect();
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  std::mutex mu;
  std::map<std::string, std::vector<int>> got;
  std::atomic<int> arrived{0};
  ASSERT_FALSE(sub->mq->Consume(Background(), {"data", "#"}, -1,
                                [&](const std::string& topic, const Parts&, const std::string& payload) {
                                  std::lock_guard<std::mutex> lock(mu);
                                  got[topic].push_back(std::stoi(payload));
                                  ++arrived;
                                }));
  constexpr int kMessages = 20000, kDevices = 7;
  Outcomes outcomes;
  for (int i = 0; i < kMessages; ++i) {
    pub->mq->PublishAsync(Background(), {"data", "p", "t", "d" + std::to_string(i % kDevices)}, std::to_string(i),
                          In(std::chrono::seconds(60)), outcomes.Done());
  }
  ASSERT_TRUE(pub->mq->Flush(std::chrono::seconds(60)));
  EXPECT_EQ(outcomes.count(""), static_cast<size_t>(kMessages));
  ASSERT_TRUE(WaitFor([&] { return arrived.load() == kMessages; }, std::chrono::seconds(60))) << arrived.load();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kDevices));
  for (const auto& [topic, seq] : got) {
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << topic;
    const int device = std::stoi(topic.substr(topic.rfind('d') + 1));
    EXPECT_EQ(seq.size(), static_cast<size_t>(kMessages / kDevices + (device < kMessages % kDevices ? 1 : 0))) << topic;
  }
  pub->clean();
  sub->clean();
}

// Messages of every size the packet's length field can take (one to three bytes of it),
// and topics of several lengths, arrive byte for byte, also when many share one write.
TEST_F(MqttTest, MessagesOfEverySizeArriveWhole) {
  auto sub = Connect();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto pub = Connect();
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  Received got;
  ASSERT_FALSE(sub->mq->Consume(Background(), {"data", "#"}, -1, got.handler()));
  const std::vector<size_t> sizes{0, 1, 120, 121, 122, 127, 128, 16376, 16383, 16384, 70000, 300000};
  std::vector<std::string> want;
  Outcomes outcomes;
  for (int round = 0; round < 2; ++round) {
    for (size_t n : sizes) {
      std::string payload(n, 'x');
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + (i * 31 + n + round) % 26);
      want.push_back(payload);
      pub->mq->PublishAsync(Background(), {"data", "p", std::string(1 + n % 200, 't'), "d"}, payload,
                            In(std::chrono::seconds(60)), outcomes.Done());
    }
  }
  ASSERT_TRUE(pub->mq->Flush(std::chrono::seconds(60)));
  EXPECT_EQ(outcomes.count(""), want.size());
  ASSERT_TRUE(WaitFor([&] { return got.size() == want.size(); })) << got.size();
  EXPECT_EQ(got.payloads(), want);
  pub->clean();
  sub->clean();
}
// A broker that stops reading keeps the link open: the messages it does not take fail by
// their deadline, every one gets its outcome, and the connector works again once the broker
// is back.
TEST_F(MqttTest, StalledBrokerFailsPendingMessagesByTheirDeadline) {
  auto pub = Connect();
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  broker_->Pause();
  const std::string payload(8192, 'x');
  Outcomes outcomes;
  constexpr int kMessages = 4000;  // far more than the socket buffers hold
  for (int i = 0; i < kMessages; ++i) {
    pub->mq->PublishAsync(Background(), {"data", "p", "t", "d"}, payload, In(std::chrono::milliseconds(1500)),
                          outcomes.Done());
  }
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == kMessages; }, std::chrono::seconds(30))) << outcomes.size();
  EXPECT_GT(outcomes.count("消息发送超时"), 0u);
  EXPECT_EQ(outcomes.count("消息发送超时") + outcomes.count(""), static_cast<size_t>(kMessages));
  broker_->Resume();
  EXPECT_FALSE(pub->mq->Publish(Background(), {"data", "p", "t", "d"}, "after"));
  pub->clean();
}

// With the broker gone, held messages fail by their deadline, and those beyond the offline
// buffer fail at once; none is reported sent.
// While the link is down, what the offline buffer takes counts as taken at once (as for
// the waiting publish) and keeps no deadline; the rest is refused at once.
TEST_F(MqttTest, BrokerGoneHoldsWhatTheBufferTakesAndRefusesTheRest) {
  auto pub = Connect(/*offline_buffer=*/3);
  ASSERT_TRUE(pub.ok());
  auto cb = std::make_shared<CountingCallback>();
  pub->mq->Callback(cb);
  broker_->Kill();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
  Outcomes outcomes;
  for (int i = 0; i < 5; ++i) {
    pub->mq->PublishAsync(Background(), {"t"}, "x", In(std::chrono::milliseconds(300)), outcomes.Done());
  }
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes.count(""), 3u);
  EXPECT_EQ(outcomes.count("MQTT 发布: 主题=t. 离线缓冲已满(3条), 消息未发送"), 2u);
  // Held past their deadline: nothing times out while the buffer holds them.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(outcomes.count("消息发送超时"), 0u);
  pub->clean();
}

// Messages held while the link is down are not dropped at clean-up while the close limit
// lasts: sent when the link comes back in time, failed and counted in the log otherwise,
// whether they were published waiting or not.
TEST_F(MqttTest, CleanUpDrainsTheOfflineBuffer) {
  struct Case {
    std::string name;
    bool restore;
    Duration close_timeout;
    Duration deadline;  // zero: blocking publishes
    size_t arrive;
    std::string log;
  };
  constexpr int kMessages = 20;
  const std::vector<Case> cases = {
      {"link back during the clean-up", true, std::chrono::seconds(30), Duration::zero(), kMessages, ""},
      {"link still down", false, std::chrono::milliseconds(300), Duration::zero(), 0,
       "MQTT 关闭: 未完成消息=20. 等待超时,消息丢弃"},
      {"handed over without waiting, link still down", false, std::chrono::milliseconds(300),
       std::chrono::milliseconds(200), 0, "MQTT 关闭: 未完成消息=20. 等待超时,消息丢弃"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto relay = testsupport::TcpProxy::Start(broker_->port());
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    auto sub = Connect();
    ASSERT_TRUE(sub.ok()) << sub.error().Text();
    Received got;
    ASSERT_FALSE(sub->mq->Consume(Background(), {"held", "#"}, -1, got.handler()));
    Config cfg = testsupport::LocalMqtt((*relay)->port());
    cfg.CloseTimeout = k.close_timeout;
    auto pub = NewMQ(cfg);
    ASSERT_TRUE(pub.ok()) << pub.error().Text();
    auto cb = std::make_shared<CountingCallback>();
    pub->mq->Callback(cb);
    (*relay)->Cut();
    ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
    Outcomes outcomes;
    for (int i = 0; i < kMessages; ++i) {
      if (k.deadline == Duration::zero()) {
        ASSERT_FALSE(pub->mq->Publish(Background(), {"held", k.name}, std::to_string(i))) << i;
      } else {
        pub->mq->PublishAsync(Background(), {"held", k.name}, std::to_string(i), In(k.deadline), outcomes.Done());
      }
    }
    if (k.deadline != Duration::zero()) {
      // Taken at once by the offline buffer, and kept past their deadline.
      EXPECT_EQ(outcomes.count(""), static_cast<size_t>(kMessages));
      std::this_thread::sleep_for(2 * k.deadline);
    }
    testsupport::JsonLogCapture logs;
    if (k.restore) (*relay)->Restore();
    pub->clean();
    EXPECT_TRUE(WaitFor([&] { return got.size() == k.arrive; })) << got.size();
    if (k.log.empty()) {
      EXPECT_EQ(logs.Text().find("未完成消息"), std::string::npos) << logs.Text();
    } else {
      EXPECT_NE(logs.Text().find(k.log), std::string::npos) << logs.Text();
    }
    sub->clean();
  }
}

// While the link is down, log lines give way to points: from half of the offline buffer on
// they are dropped, a full buffer makes room for a point by dropping the oldest log line
// still waiting, and the drops are counted in a few log lines rather than one each. Every
// point arrives, in order.
TEST_F(MqttTest, LogLinesGiveWayToPointsInTheOfflineBuffer) {
  constexpr int kBuffer = 200;
  auto relay = testsupport::TcpProxy::Start(broker_->port());
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  auto sub = Connect();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  Received points, lines;
  ASSERT_FALSE(sub->mq->Consume(Background(), {"data", "#"}, -1, points.handler()));
  ASSERT_FALSE(sub->mq->Consume(Background(), {"logs", "#"}, -1, lines.handler()));
  Config cfg = testsupport::LocalMqtt((*relay)->port());
  cfg.MQTT.OfflineBuffer = kBuffer;
  auto pub = NewMQ(cfg);
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  auto cb = std::make_shared<CountingCallback>();
  pub->mq->Callback(cb);
  testsupport::JsonLogCapture logs;
  (*relay)->Cut();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));

  Outcomes point_outcomes, line_outcomes;
  std::vector<std::string> want_points, want_lines;
  int p = 0, l = 0;
  auto point = [&] {
    want_points.push_back("p" + std::to_string(p++));
    pub->mq->PublishAsync(Background(), {"data", "p", "t", "d"}, want_points.back(), Clock::time_point::max(),
                          point_outcomes.Done());
  };
  auto line = [&] {
    pub->mq->PublishLowPriority(Background(), {"logs", "p", "debug", "t", "d"}, "l" + std::to_string(l++),
                                Clock::time_point::max(), line_outcomes.Done());
  };
  for (int i = 0; i < 64; ++i) point();   // as many as the client itself takes at once
  for (int i = 0; i < 36; ++i) line();    // half full now
  for (int i = 0; i < 10; ++i) line();    // dropped
  for (int i = 0; i < 100; ++i) point();  // full now
  for (int i = 0; i < 20; ++i) point();   // each in place of the oldest waiting log line
  // Everything the buffer took counts as taken at once; the ten lines beyond half of it
  // were refused at once.
  EXPECT_EQ(point_outcomes.count(""), want_points.size());
  EXPECT_EQ(line_outcomes.count(""), 36u);
  EXPECT_EQ(line_outcomes.size(), 46u);
  for (int i = 20; i < 36; ++i) want_lines.push_back("l" + std::to_string(i));

  (*relay)->Restore();
  ASSERT_TRUE(WaitFor([&] { return points.size() == want_points.size(); }, std::chrono::seconds(60))) << points.size();
  EXPECT_TRUE(WaitFor([&] { return lines.size() == want_lines.size(); })) << lines.size();
  EXPECT_EQ(points.payloads(), want_points);
  EXPECT_EQ(lines.payloads(), want_lines);
  EXPECT_EQ(point_outcomes.count(""), want_points.size());
  size_t reported = 0, report_lines = 0;
  for (const auto& e : logs.Entries()) {
    const json::Value* msg = e.find("msg");
    if (!msg || !msg->is_string()) continue;
    const std::string& text = msg->as_string();
    const std::string prefix = "MQTT 离线缓冲: 丢弃低优先级消息=";
    if (text.rfind(prefix, 0) != 0) continue;
    ++report_lines;
    reported += std::stoul(text.substr(prefix.size()));
  }
  EXPECT_EQ(reported, 30u) << logs.Text();
  EXPECT_LE(report_lines, 3u) << logs.Text();
  pub->clean();
  sub->clean();
}

// Clean-up waits for the messages in flight up to its limit, then drops the rest and says
// how many.
TEST_F(MqttTest, CleanUpReportsTheMessagesItDrops) {
  testsupport::JsonLogCapture logs;
  auto pub = Connect(/*offline_buffer=*/100, /*close_timeout=*/std::chrono::milliseconds(300));
  ASSERT_TRUE(pub.ok());
  auto cb = std::make_shared<CountingCallback>();
  pub->mq->Callback(cb);
  broker_->Kill();
  ASSERT_TRUE(WaitFor([&] { return cb->losts.load() == 1; }));
  Outcomes outcomes;
  for (int i = 0; i < 4; ++i) {
    pub->mq->PublishAsync(Background(), {"t"}, "x", Clock::time_point::max(), outcomes.Done());
  }
  auto start = Clock::now();
  pub->clean();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Held by the offline buffer, they counted as taken; the clean-up says it dropped them.
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes.count(""), 4u);
  EXPECT_NE(logs.Text().find("MQTT 关闭: 未完成消息=4. 等待超时,消息丢弃"), std::string::npos) << logs.Text();
  Outcomes after;
  pub->mq->PublishAsync(Background(), {"t"}, "x", Clock::time_point::max(), after.Done());
  EXPECT_EQ(after.count("not Connected"), 1u);
}

}  // namespace
}  // namespace morvanta::mq
