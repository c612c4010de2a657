// The RabbitMQ connector against a real RabbitMQ node.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "mq/inflight.h"
#include "mq/mq.h"
#include "support/log_capture.h"
#include "support/rabbitmq_server.h"
#include "support/tcp_proxy.h"
#include "support/wait_for.h"

namespace morvanta::mq {
namespace {

using testsupport::RabbitMQServer;
using testsupport::TcpProxy;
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

// A plain AMQP client on the node itself: a queue of its own bound to amq.topic, read back
// with basic.get.
class Reader {
 public:
  Reader(int port, const std::string& queue, const std::string& binding) : queue_(queue) {
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    ok_ = amqp_socket_open(socket, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL;
    if (!ok_) return;
    amqp_channel_open(conn_, 1);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    if (!ok_) return;
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 1, 1, amqp_empty_table);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    if (!ok_) return;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("amq.topic"),
                    amqp_cstring_bytes(binding.c_str()), amqp_empty_table);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Reader() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // Every message in the queue now, in order: (routing key, body).
  std::vector<std::pair<std::string, std::string>> TakeAll() {
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue_.c_str()), /*no_ack=*/1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
      auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
      std::string key(static_cast<const char*>(ok->routing_key.bytes), ok->routing_key.len);
      amqp_message_t msg{};
      if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      out.emplace_back(key, std::string(static_cast<const char*>(msg.body.bytes), msg.body.len));
      amqp_destroy_message(&msg);
      amqp_maybe_release_buffers(conn_);
    }
    return out;
  }

 private:
  std::string queue_;
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

// The outcomes of numbered asynchronous publishes.
class Outcomes {
 public:
  explicit Outcomes(size_t n) : errs_(n), given_(n, 0) {}
  Completion Slot(size_t i) {
    return [this, i](const Error& err) {
      std::lock_guard<std::mutex> lock(mu_);
      errs_[i] = err;
      ++given_[i];
    };
  }
  // True once every message has its outcome.
  bool WaitAll() {
    return WaitFor(
        [this] {
          std::lock_guard<std::mutex> lock(mu_);
          return std::count(given_.begin(), given_.end(), 0) == 0;
        },
        std::chrono::seconds(60));
  }
  // Outcome texts and how many messages had each ("" for success); a message with more than
  // one outcome is counted under "outcomes given: n".
  std::map<std::string, size_t> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, size_t> out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (given_[i] != 1) ++out["outcomes given: " + std::to_string(given_[i])];
      ++out[errs_[i].Text()];
    }
    return out;
  }
  size_t Given() {
    std::lock_guard<std::mutex> lock(mu_);
    return given_.size() - static_cast<size_t>(std::count(given_.begin(), given_.end(), 0));
  }
  bool Succeeded(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return given_[i] == 1 && !errs_[i];
  }

 private:
  std::mutex mu_;
  std::vector<Error> errs_;
  std::vector<int> given_;
};

// True when an error line with exactly this message was logged.
bool LoggedError(const testsupport::JsonLogCapture& logs, const std::string& text) {
  for (const auto& e : logs.Entries()) {
    const json::Value* msg = e.find("msg");
    const json::Value* level = e.find("level");
    if (msg && msg->is_string() && msg->as_string() == text && level && level->is_string() &&
        level->as_string() == "ERROR") {
      return true;
    }
  }
  return false;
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
  ASSERT_FALSE(
      c->mq->Consume(sub_ctx, {"data", "#"}, 2, [&](const std::string& t, const Parts& p, const std::string& b) {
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

// The connector proposes its heartbeat setting at login, ten seconds unless set, and the
// broker agrees on it.
TEST_F(RabbitTest, HeartbeatIsTheSetting) {
  struct Case {
    std::optional<int> heartbeat;
    std::string agreed;
  };
  for (const Case& k : {Case{std::nullopt, "10"}, Case{3, "3"}}) {
    RabbitMQConfig rc = Cfg();
    if (k.heartbeat) rc.Heartbeat = *k.heartbeat;
    auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = rc, .Kafka = {}});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto out = server_->Ctl({"list_connections", "peer_port", "timeout"});
    ASSERT_TRUE(out.ok());
    EXPECT_NE(out->output.find("\t" + k.agreed), std::string::npos) << out->output;
    c->clean();
  }
}

// An idle connection stays open: heartbeats keep it alive past twice their interval (after
// which the broker gives up on a silent peer), and the next publish goes out on the same
// connection.
TEST_F(RabbitTest, IdleConnectionIsKeptAliveByHeartbeats) {
  RabbitMQConfig rc = Cfg();
  rc.Heartbeat = 2;
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = rc, .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto ports = [&] {
    auto out = server_->Ctl({"list_connections", "peer_port", "timeout"});
    return out.ok() ? out->output : std::string();
  };
  // Octets the broker has received from the connector; an idle connection sends only
  // heartbeat frames, of 8 octets each.
  auto received = [&]() -> int64_t {
    auto out = server_->Ctl({"list_connections", "recv_oct"});
    if (!out.ok()) return -1;
    int64_t sum = 0;
    std::istringstream lines(out->output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) sum += std::stoll(line);
    }
    return sum;
  };
  const std::string before = ports();
  EXPECT_NE(before.find("\t2"), std::string::npos) << before;  // the heartbeat agreed on
  const int64_t start = received();
  ASSERT_GT(start, 0);
  // Four heartbeats from the idle connector span more than two intervals.
  EXPECT_TRUE(WaitFor([&] { return received() >= start + 4 * 8; }, std::chrono::seconds(60)));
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

  // A publish to an exchange that does not exist: the broker closes the publishing channel,
  // the message fails with its reason, and the next publish goes out on a new channel.
  err = c->mq->Publish(WithExchange(Background(), "no-such-exchange"), {"data", "p1"}, "lost");
  EXPECT_EQ(err.Text(), "Exception (404) Reason: \"NOT_FOUND - no exchange 'no-such-exchange' in vhost '/'\"");
  EXPECT_FALSE(c->mq->Publish(WithExchange(Background(), "amq.topic"), {"data", "p1"}, "still here"));
  c->clean();
}

TEST_F(RabbitTest, AsyncPublishesAreConfirmedAndArriveInOrderPerRoutingKey) {
  constexpr size_t kMessages = 5000, kDevices = 8;
  Reader reader(server_->port(), "ordered", "ordered.#");
  ASSERT_TRUE(reader.ok());
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Context ctx = WithExchange(Background(), "amq.topic");
  Outcomes out(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    c->mq->PublishAsync(ctx, {"ordered", "p1", "d" + std::to_string(i % kDevices)}, std::to_string(i),
                        Clock::time_point::max(), out.Slot(i));
  }
  EXPECT_TRUE(c->mq->Flush(std::chrono::seconds(60)));
  ASSERT_TRUE(out.WaitAll());
  EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{"", kMessages}}));
  c->clean();

  // Confirmed messages are in the queue already.
  std::map<std::string, std::vector<int>> byKey;
  for (auto& [key, body] : reader.TakeAll()) byKey[key].push_back(std::stoi(body));
  ASSERT_EQ(byKey.size(), kDevices);
  for (auto& [key, seq] : byKey) {
    EXPECT_EQ(seq.size(), kMessages / kDevices) << key;
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << key;
    EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end()), seq.end()) << key;
  }
}

// The network between connector and node fails while messages are in flight (the first
// confirm has come back): every message gets one outcome, none counted as sent is missing
// from the queue, the ones handed over after the cut fail, and once the network is back the
// link is opened again.
TEST_F(RabbitTest, CutLinkFailsWhatWasNotConfirmed) {
  constexpr size_t kMessages = 20000, kCutAt = 10000;
  Reader reader(server_->port(), "cut", "cut.#");
  ASSERT_TRUE(reader.ok());
  auto proxy = TcpProxy::Start(server_->port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  auto c =
      NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = GuestConfig((*proxy)->port()), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Context ctx = WithExchange(Background(), "amq.topic");
  Outcomes out(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    if (i == kCutAt) {
      ASSERT_TRUE(WaitFor([&] { return out.Given() > 0; }));
      (*proxy)->Cut();
    }
    c->mq->PublishAsync(ctx, {"cut", "d" + std::to_string(i % 4)}, std::to_string(i), Clock::time_point::max(),
                        out.Slot(i));
  }
  ASSERT_TRUE(out.WaitAll());
  std::set<size_t> arrived;
  for (auto& [key, body] : reader.TakeAll()) arrived.insert(std::stoul(body));
  size_t sent = 0;
  for (size_t i = 0; i < kMessages; ++i) {
    if (!out.Succeeded(i)) continue;
    ++sent;
    EXPECT_TRUE(arrived.count(i)) << "message " << i << " counted as sent but missing";
    EXPECT_LT(i, kCutAt) << "message " << i << " counted as sent after the cut";
  }
  EXPECT_GT(sent, 0u);
  for (auto& [text, n] : out.Texts()) EXPECT_EQ(text.find("outcomes given"), std::string::npos) << text;

  (*proxy)->Restore();
  EXPECT_TRUE(WaitFor([&] { return !c->mq->Publish(ctx, {"cut", "again"}, "again"); }));
  c->clean();
}

// Raises the node's memory alarm while it lives: the node stops reading from connections
// that publish, and says so to the clients that understand the announcement.
class MemoryAlarm {
 public:
  explicit MemoryAlarm(RabbitMQServer& s) : s_(s) {
    auto r = s_.Ctl({"set_vm_memory_high_watermark", "0"});
    raised_ = r.ok() && r->exit_code == 0 && WaitFor([&] {
                auto a = s_.Ctl({"eval", "rabbit_alarm:get_alarms()."});
                return a.ok() && a->output.find("memory") != std::string::npos;
              });
  }
  ~MemoryAlarm() { Clear(); }
  bool raised() const { return raised_; }
  // Back to the default limit: the node reads again.
  void Clear() {
    if (cleared_) return;
    cleared_ = true;
    auto r = s_.Ctl({"set_vm_memory_high_watermark", "0.4"});
    (void)r;
  }

 private:
  RabbitMQServer& s_;
  bool raised_ = false;
  bool cleared_ = false;
};

// Stops the node's virtual machine while it lives (SIGSTOP): it reads and answers nothing,
// like a host that stopped responding, and announces nothing either.
class FrozenNode {
 public:
  explicit FrozenNode(RabbitMQServer& s) {
    auto r = s.Ctl({"eval", "os:getpid()."});
    if (r.ok() && r->exit_code == 0) {
      std::string digits;
      for (char ch : r->output) {
        if (ch >= '0' && ch <= '9') digits += ch;
      }
      if (!digits.empty()) pid_ = static_cast<pid_t>(std::stol(digits));
    }
    frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
  }
  ~FrozenNode() { Thaw(); }
  bool frozen() const { return frozen_; }
  void Thaw() {
    if (frozen_) kill(pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool frozen_ = false;
};

// Messages the node does not take fail at their deadline, whether they were written or
// waited for room.
TEST_F(RabbitTest, DeadlineBoundsAPublishTheBrokerDoesNotTake) {
  constexpr size_t kMessages = 40;
  Config cfg{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}};
  cfg.MaxInFlight = 8;
  cfg.CloseTimeout = std::chrono::milliseconds(300);
  auto c = NewMQ(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  FrozenNode node(*server_);
  ASSERT_TRUE(node.frozen());
  Context ctx = WithExchange(Background(), "amq.topic");
  Outcomes out(kMessages);
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  for (size_t i = 0; i < kMessages; ++i) c->mq->PublishAsync(ctx, {"late", "d1"}, "x", deadline, out.Slot(i));
  ASSERT_TRUE(out.WaitAll());
  EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{"消息发送超时", kMessages}}));
  c->clean();
}

// Messages still queued in the connector when their deadline passes (the publisher is held
// in a write the node does not read) are not sent once the node reads again; the link goes
// on working.
TEST_F(RabbitTest, MessagesTimedOutBeforeTheirWriteAreNotSentLate) {
  constexpr size_t kMessages = 64;
  Reader reader(server_->port(), "late", "late.#");
  ASSERT_TRUE(reader.ok());
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  FrozenNode node(*server_);
  ASSERT_TRUE(node.frozen());
  Context ctx = WithExchange(Background(), "amq.topic");
  // 64 MiB in all: far more than the socket buffers between connector and node hold.
  const std::string big(1 << 20, 'b');
  Outcomes out(kMessages);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  for (size_t i = 0; i < kMessages; ++i) c->mq->PublishAsync(ctx, {"late", "d1"}, big, deadline, out.Slot(i));
  ASSERT_TRUE(out.WaitAll());
  EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{"消息发送超时", kMessages}}));

  node.Thaw();
  EXPECT_FALSE(c->mq->Publish(ctx, {"late", "d1"}, "after"));
  auto got = reader.TakeAll();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().second, "after");
  EXPECT_LT(got.size() - 1, kMessages);
  c->clean();
}

// The clean-up gives up on messages the node does not take after its limit, fails each of
// them and says how many it dropped; publishing afterwards fails at once.
TEST_F(RabbitTest, CleanFailsWhatCannotBeDeliveredWithinItsLimit) {
  constexpr size_t kMessages = 100;
  Config cfg{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}};
  cfg.CloseTimeout = std::chrono::milliseconds(300);
  auto c = NewMQ(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  FrozenNode node(*server_);
  ASSERT_TRUE(node.frozen());
  Context ctx = WithExchange(Background(), "amq.topic");
  Outcomes out(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    c->mq->PublishAsync(ctx, {"held", "d1"}, "x", Clock::time_point::max(), out.Slot(i));
  }
  testsupport::JsonLogCapture logs(log::InfoLevel);
  c->clean();
  ASSERT_TRUE(out.WaitAll());
  EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{"关闭rabbitmq客户端, 消息未发送", kMessages}}));
  EXPECT_TRUE(LoggedError(logs, "关闭rabbitmq客户端: 未完成消息=100. 等待超时,消息丢弃")) << logs.Text();

  Outcomes later(1);
  c->mq->PublishAsync(ctx, {"held", "d1"}, "x", Clock::time_point::max(), later.Slot(0));
  ASSERT_TRUE(later.WaitAll());
  EXPECT_EQ(later.Texts(), (std::map<std::string, size_t>{{"rabbitmq client closed", 1}}));
}

// Subscriptions of one routing key into two queues both receive every message; a second
// subscription into the same queue takes the place of the first one's handler.
TEST_F(RabbitTest, EverySubscriptionOfARoutingKeyReceives) {
  constexpr int kMessages = 5;
  auto c = NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> got;  // by handler
  auto handler = [&](const std::string& name) -> Handler {
    return [&mu, &got, name](const std::string&, const Parts&, const std::string& body) {
      std::lock_guard<std::mutex> lock(mu);
      got[name].push_back(body);
    };
  };
  const Context ex = WithExchange(Background(), "x-both");
  ASSERT_FALSE(c->mq->Consume(WithQueue(ex, "both-a"), {"data", "#"}, -1, handler("a, replaced")));
  ASSERT_FALSE(c->mq->Consume(WithQueue(ex, "both-b"), {"data", "#"}, -1, handler("b")));
  ASSERT_FALSE(c->mq->Consume(WithQueue(ex, "both-a"), {"data", "#"}, -1, handler("a")));
  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_FALSE(c->mq->Publish(ex, {"data", "p1", "d1"}, sent.back()));
  }
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got["a"].size() >= kMessages && got["b"].size() >= kMessages;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a duplicate would arrive by now; give it the chance
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got["a"], sent);
    EXPECT_EQ(got["b"], sent);
    EXPECT_TRUE(got["a, replaced"].empty());
  }
  // Unsubscribing ends both.
  EXPECT_FALSE(c->mq->UnSubscription(Background(), {"data", "#"}));
  auto consumers = [&] {
    auto out = server_->Ctl({"list_consumers", "queue_name", "consumer_tag"});
    return out.ok() ? out->output : std::string();
  };
  EXPECT_TRUE(WaitFor([&] { return consumers().find("data.#") == std::string::npos; })) << consumers();
  c->clean();
}

// A publish whose outcome comes later: the test scope may end first.
struct Later {
  std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
  Completion Done() const {
    return [out = out](const Error& err) { out->Set(err); };
  }
  // The outcome's text when there is one now.
  std::optional<std::string> Now() const {
    Error err;
    if (!out->Done(&err)) return std::nullopt;
    return err.Text();
  }
};

// A node under a memory alarm announces that it blocks the publishing connection: publishes
// fail at once saying so instead of waiting for their deadline, and go out again once the
// alarm is over.
TEST_F(RabbitTest, BlockedConnectionFailsPublishesAtOnceUntilUnblocked) {
  Reader reader(server_->port(), "unblocked", "unblocked.#");
  ASSERT_TRUE(reader.ok());
  Config cfg{.Type = "rabbit", .Timeout = std::chrono::seconds(60), .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}};
  cfg.CloseTimeout = std::chrono::milliseconds(300);
  auto c = NewMQ(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  testsupport::JsonLogCapture logs(log::InfoLevel);
  MemoryAlarm alarm(*server_);
  ASSERT_TRUE(alarm.raised());
  Context ctx = WithExchange(Background(), "amq.topic");
  std::vector<Later> publishes;
  // The node blocks the connection once it publishes: the first messages are written, the
  // ones after the announcement fail.
  std::string text;
  EXPECT_TRUE(WaitFor(
      [&] {
        Later p;
        c->mq->PublishAsync(ctx, {"blocked", "d1"}, "x", Clock::now() + std::chrono::seconds(60), p.Done());
        publishes.push_back(p);
        auto now = p.Now();
        if (now) text = *now;
        return now.has_value();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)));
  EXPECT_EQ(text, "rabbitmq broker blocked the connection: low on memory");
  EXPECT_NE(logs.Text().find("rabbitmq broker blocked the connection: low on memory"), std::string::npos)
      << logs.Text();
  // Subscriptions read on links of their own, which the node does not block.
  EXPECT_FALSE(c->mq->Consume(WithQueue(ctx, "blocked-sub"), {"blocked", "#"}, -1,
                              [](const std::string&, const Parts&, const std::string&) {}));
  EXPECT_FALSE(c->mq->UnSubscription(Background(), {"blocked", "#"}));

  alarm.Clear();
  EXPECT_TRUE(WaitFor([&] { return !c->mq->Publish(ctx, {"unblocked", "d1"}, "after"); }));
  auto got = reader.TakeAll();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().second, "after");
  c->clean();
}

// The publisher is held in a write the node does not read: a blocking publish returns by the
// publish time limit, and unsubscribing is not held up by it.
TEST_F(RabbitTest, APublisherHeldInAWriteHoldsNoCaller) {
  constexpr size_t kMessages = 64;
  Config cfg{.Type = "rabbit", .Timeout = std::chrono::seconds(1), .MQTT = {}, .Rabbit = Cfg(), .Kafka = {}};
  cfg.CloseTimeout = std::chrono::milliseconds(300);
  auto c = NewMQ(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  FrozenNode node(*server_);
  ASSERT_TRUE(node.frozen());
  Context ctx = WithExchange(Background(), "amq.topic");
  // 64 MiB in all: far more than the socket buffers between connector and node hold.
  const std::string big(1 << 20, 'b');
  std::vector<Later> held(kMessages);
  for (auto& p : held) c->mq->PublishAsync(ctx, {"held", "d1"}, big, Clock::time_point::max(), p.Done());

  std::atomic<bool> published{false}, unsubscribed{false};
  Error publish_err, unsubscribe_err;
  std::thread publisher([&] {
    publish_err = c->mq->Publish(ctx, {"held", "d1"}, "small");
    published = true;
  });
  std::thread unsubscriber([&] {
    unsubscribe_err = c->mq->UnSubscription(Background(), {"held", "#"});
    unsubscribed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return published.load() && unsubscribed.load(); }));
  node.Thaw();
  publisher.join();
  unsubscriber.join();
  EXPECT_EQ(publish_err.Text(), "消息发送超时");
  EXPECT_FALSE(unsubscribe_err) << unsubscribe_err.Text();
  c->clean();
}

// Accepts connections on a loopback port and resets each at once, counting them: a broker
// host that is reachable but does not serve.
class Refuser {
 public:
  explicit Refuser(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~Refuser() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The link breaks and the broker's address refuses service: publishes fail at once with the
// failed attempt's error, attempts to open the link again are spaced out rather than made
// for each publish, and once the broker serves again publishing recovers.
TEST_F(RabbitTest, ReconnectionBacksOff) {
  constexpr int kPublishes = 50;
  auto proxy = TcpProxy::Start(server_->port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  auto c =
      NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = GuestConfig((*proxy)->port()), .Kafka = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Context ctx = WithExchange(Background(), "amq.topic");
  ASSERT_FALSE(c->mq->Publish(ctx, {"data", "p1"}, "before"));
  (*proxy)->Cut();
  int attempts = 0;
  {
    Refuser refuser((*proxy)->port());
    ASSERT_TRUE(refuser.ok());
    // The first publish after the cut finds the link broken.
    EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(c->mq->Publish(ctx, {"data", "p1"}, "x")); }));
    for (int i = 0; i < kPublishes; ++i) EXPECT_TRUE(c->mq->Publish(ctx, {"data", "p1"}, "x")) << i;
    attempts = refuser.accepted();
  }
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 5);
  (*proxy)->Restore();
  EXPECT_TRUE(WaitFor([&] { return !c->mq->Publish(ctx, {"data", "p1"}, "again"); }));
  c->clean();
}

// A broker that goes away while messages are published: publishes fail with an error (none
// hangs, nothing crashes), and clean-up returns.
TEST(RabbitOutage, PublishesFailOnceTheBrokerIsGone) {
  auto s = RabbitMQServer::Start();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::unique_ptr<RabbitMQServer> server = std::move(*s);
  auto c =
      NewMQ(Config{.Type = "rabbit", .Timeout = {}, .MQTT = {}, .Rabbit = GuestConfig(server->port()), .Kafka = {}});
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
