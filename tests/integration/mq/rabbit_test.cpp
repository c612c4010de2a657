// The RabbitMQ connector against a real RabbitMQ node.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "mq/mq.h"
#include "support/rabbitmq_server.h"
#include "support/wait_for.h"

namespace morvanta::mq {
namespace {

using testsupport::RabbitMQServer;
using testsupport::WaitFor;
using Parts = std::vector<std::string>;

// The node's guest login on loopback.
RabbitMQConfig GuestConfig(int port) {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = "guest";
  c.Password = "guest";
  c.VHost = "/";
  return c;
}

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

  RabbitMQConfig Cfg() { return GuestConfig(server_->port()); }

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

  // Unsubscribing cancels the consumer that Consume started.
  auto consumers = [&] {
    auto out = server_->Ctl({"list_consumers", "queue_name", "consumer_tag"});
    return out.ok() ? out->output : std::string();
  };
  EXPECT_NE(consumers().find("q1\tdata.#"), std::string::npos) << consumers();
  EXPECT_FALSE(c->mq->UnSubscription(Background(), {"data", "#"}));
  EXPECT_TRUE(WaitFor([&] { return consumers().find("q1\tdata.#") == std::string::npos; })) << consumers();
  c->clean();
}

// An idle connection stays open: heartbeats keep it alive past twice the 10-second interval,
// and the next publish goes out on the same connection.
TEST_F(RabbitTest, IdleConnectionIsKeptAliveByHeartbeats) {
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto ports = [&] {
    auto out = server_->Ctl({"list_connections", "peer_port", "timeout"});
    return out.ok() ? out->output : std::string();
  };
  const std::string before = ports();
  EXPECT_NE(before.find("\t10"), std::string::npos) << before;  // the heartbeat agreed on
  std::this_thread::sleep_for(std::chrono::seconds(25));
  EXPECT_EQ(ports(), before);
  EXPECT_FALSE(c->mq->Publish(WithExchange(Background(), "amq.topic"), {"data", "p1"}, "x"));
  EXPECT_EQ(ports(), before);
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

// What a plain AMQP client sees of a published message: a queue of its own bound to
// amq.topic, read with basic.get.
TEST_F(RabbitTest, PublishedMessageIsTransientTextWithDottedRoutingKey) {
  amqp_connection_state_t raw = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(raw);
  ASSERT_EQ(amqp_socket_open(socket, "127.0.0.1", server_->port()), AMQP_STATUS_OK);
  ASSERT_EQ(amqp_login(raw, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
            AMQP_RESPONSE_NORMAL);
  amqp_channel_open(raw, 1);
  ASSERT_EQ(amqp_get_rpc_reply(raw).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_queue_declare(raw, 1, amqp_cstring_bytes("props"), 0, 0, 1, 1, amqp_empty_table);
  ASSERT_EQ(amqp_get_rpc_reply(raw).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_queue_bind(raw, 1, amqp_cstring_bytes("props"), amqp_cstring_bytes("amq.topic"), amqp_cstring_bytes("data.#"),
                  amqp_empty_table);
  ASSERT_EQ(amqp_get_rpc_reply(raw).reply_type, AMQP_RESPONSE_NORMAL);

  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE(c->mq->Publish(WithExchange(Background(), "amq.topic"), {"data", "p1", "t1", "d1"}, "{\"v\":1}"));

  amqp_message_t msg{};
  std::string key;
  ASSERT_TRUE(WaitFor([&] {
    amqp_rpc_reply_t r = amqp_basic_get(raw, 1, amqp_cstring_bytes("props"), /*no_ack=*/1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return false;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    key.assign(static_cast<const char*>(ok->routing_key.bytes), ok->routing_key.len);
    return amqp_read_message(raw, 1, &msg, 0).reply_type == AMQP_RESPONSE_NORMAL;
  }));
  EXPECT_EQ(key, "data.p1.t1.d1");
  EXPECT_EQ(std::string(static_cast<const char*>(msg.body.bytes), msg.body.len), "{\"v\":1}");
  ASSERT_TRUE(msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(std::string(static_cast<const char*>(msg.properties.content_type.bytes), msg.properties.content_type.len),
            "text/plain");
  ASSERT_TRUE(msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG);
  EXPECT_EQ(msg.properties.delivery_mode, 1);
  // No other property is set.
  EXPECT_EQ(msg.properties._flags & ~(AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG), 0u);
  amqp_destroy_message(&msg);
  amqp_connection_close(raw, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(raw);
  c->clean();
}

TEST_F(RabbitTest, BrokerRefusalsComeBackAsErrors) {
  // An unknown virtual host fails construction.
  RabbitMQConfig rc = Cfg();
  rc.VHost = "nowhere";
  auto bad = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = rc, .Kafka = {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << bad.error().Text();

  // An exchange that exists with another kind: the broker's refusal of the declaration is
  // returned, and the connector goes on working.
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Error err = c->mq->Consume(WithQueue(WithExchange(Background(), "amq.direct"), "q-direct"), {"data", "#"}, -1,
                             [](const std::string&, const Parts&, const std::string&) {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("406"), std::string::npos) << err.Text();
  EXPECT_FALSE(c->mq->Publish(WithExchange(Background(), "amq.topic"), {"data", "p1"}, "still here"));
  c->clean();
}

// A broker that goes away while messages are published: publishes fail with an error (none
// hangs, nothing crashes), and clean-up returns.
TEST(RabbitOutage, PublishesFailOnceTheBrokerIsGone) {
  auto s = RabbitMQServer::Start();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::unique_ptr<RabbitMQServer> server = std::move(*s);
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = GuestConfig(server->port()), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Context ctx = WithExchange(Background(), "amq.topic");
  ASSERT_FALSE(c->mq->Publish(ctx, {"data", "p1"}, "before"));
  server.reset();
  EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(c->mq->Publish(ctx, {"data", "p1"}, "after")); }));
  EXPECT_TRUE(c->mq->Publish(ctx, {"data", "p1"}, "after"));
  c->clean();
}

}  // namespace
}  // namespace morvanta::mq
