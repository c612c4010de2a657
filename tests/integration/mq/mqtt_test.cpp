// The MQTT connector against a real mosquitto on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "mq/mq.h"
#include "support/bus_config.h"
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

  Result<Connection> Connect(int64_t offline_buffer = 10000) {
    Config cfg;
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

}  // namespace
}  // namespace morvanta::mq
