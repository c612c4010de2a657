// The RabbitMQ connector against a real RabbitMQ node.
#include <gtest/gtest.h>

#include <mutex>

#include "mq/mq.h"
#include "support/rabbitmq_server.h"
#include "support/wait_for.h"

namespace morvanta::mq {
namespace {

using testsupport::RabbitMQServer;
using testsupport::WaitFor;
using Parts = std::vector<std::string>;

class RabbitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = RabbitMQServer::Start();
    if (!s.ok()) {
      start_error_ = s.error().Text();
      return;
    }
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ASSERT_TRUE(server_) << start_error_; }

  RabbitMQConfig Cfg() {
    RabbitMQConfig c;
    c.Host = "127.0.0.1";
    c.Port = server_->port();
    c.Username = "guest";
    c.Password = "guest";
    c.VHost = "/";
    return c;
  }

  static std::unique_ptr<RabbitMQServer> server_;
  static std::string start_error_;
};
std::unique_ptr<RabbitMQServer> RabbitTest::server_;
std::string RabbitTest::start_error_;

TEST_F(RabbitTest, ConsumeAndPublishThroughContextExchange) {
  Config cfg;
  cfg.Type = "RABBIT";
  cfg.Rabbit = Cfg();
  auto c = NewMQ(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::mutex mu;
  std::vector<std::tuple<std::string, Parts, std::string>> got;
  Context sub_ctx = WithQueue(WithExchange(Background(), "x1"), "q1");
  ASSERT_FALSE(c->mq->Consume(sub_ctx, {"data", "#"}, 2, [&](const std::string& t, const Parts& p, const std::string& b) {
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(t, p, b);
  }));
  ASSERT_FALSE(c->mq->Publish(WithExchange(Background(), "x1"), {"data", "p1", "t1", "d1"}, "{\"a\":1}"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::get<0>(got[0]), "data.p1.t1.d1");
    EXPECT_EQ(std::get<1>(got[0]), (Parts{"data", "p1.t1.d1"}));
    EXPECT_EQ(std::get<2>(got[0]), "{\"a\":1}");
  }
  auto queues = server_->Ctl({"list_queues", "name", "durable", "auto_delete"});
  ASSERT_TRUE(queues.ok());
  EXPECT_NE(queues->output.find("q1\ttrue\ttrue"), std::string::npos) << queues->output;
  auto exchanges = server_->Ctl({"list_exchanges", "name", "type", "durable"});
  ASSERT_TRUE(exchanges.ok());
  EXPECT_NE(exchanges->output.find("x1\ttopic\ttrue"), std::string::npos) << exchanges->output;

  EXPECT_FALSE(c->mq->UnSubscription(Background(), {"data", "#"}));
  c->clean();
}

TEST_F(RabbitTest, MissingExchangeOrQueue) {
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->mq->Publish(Background(), {"data"}, "x").Text(), "context exchange not found");
  EXPECT_EQ(c->mq->Consume(WithExchange(Background(), "x"), {"data"}, -1, nullptr).Text(), "context queue not found");
  EXPECT_EQ(c->mq->Consume(WithQueue(Background(), "q"), {"data"}, -1, nullptr).Text(), "context exchange not found");
  c->clean();
}

TEST_F(RabbitTest, ConfiguredExchangeServesCallersThatNameNone) {
  RabbitMQConfig rc = Cfg();
  rc.Exchange = "amq.topic";
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = rc, .Kafka = {}});
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->mq->Publish(Background(), {"data", "p1"}, "x"));
  c->clean();
}

TEST_F(RabbitTest, RefusedLoginFailsConstruction) {
  RabbitMQConfig rc = Cfg();
  rc.Password = "wrong";
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = rc, .Kafka = {}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << c.error().Text();
}

}  // namespace
}  // namespace morvanta::mq
