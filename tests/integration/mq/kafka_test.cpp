// The Kafka connector against librdkafka's mock cluster (the real Kafka protocol).
#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mq/inflight.h"
#include "mq/mq.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace morvanta::mq {
namespace {

using testsupport::WaitFor;
using Parts = std::vector<std::string>;

class KafkaTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCluster(); }
  void TearDown() override { StopCluster(); }

  // One broker and the topic "data" of 4 partitions.
  void StartCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    helper_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    ASSERT_NE(helper_, nullptr) << err;
    cluster_ = rd_kafka_mock_cluster_new(helper_, 1);
    ASSERT_NE(cluster_, nullptr);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, "data", 4, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void StopCluster() {
    if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
    if (helper_) rd_kafka_destroy(helper_);
    cluster_ = nullptr;
    helper_ = nullptr;
  }

  Config Cfg(const std::string& balancer = "") {
    Config cfg;
    cfg.Type = "Kafka";
    cfg.Kafka.Brokers = {bootstraps_};
    cfg.Kafka.GroupID = "g1";
    cfg.Kafka.Balancer = balancer;
    return cfg;
  }
  Result<Connection> Connect(const std::string& balancer = "") { return NewMQ(Cfg(balancer)); }

  // Every message of the topic, read from the start of each partition: partition → (key, value).
  std::multimap<int32_t, std::pair<std::string, std::string>> ReadAll(const std::string& topic, size_t want) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", bootstraps_, err);
    conf->set("group.id", "reader", err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    std::vector<RdKafka::TopicPartition*> parts;
    for (int p = 0; p < 4; ++p)
      parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
    c->assign(parts);
    std::multimap<int32_t, std::pair<std::string, std::string>> out;
    auto until = Clock::now() + std::chrono::seconds(20);
    while (out.size() < want && Clock::now() < until) {
      std::unique_ptr<RdKafka::Message> m(c->consume(100));
      if (m->err() == RdKafka::ERR_NO_ERROR) {
        out.emplace(m->partition(), std::make_pair(m->key() ? *m->key() : "",
                                                   std::string(static_cast<const char*>(m->payload()), m->len())));
      }
    }
    c->close();
    RdKafka::TopicPartition::destroy(parts);
    return out;
  }

  rd_kafka_t* helper_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

TEST_F(KafkaTest, FirstPartIsTopicRestIsKey) {
  auto k = Connect();
  ASSERT_TRUE(k.ok()) << k.error().Text();
  ASSERT_FALSE(k->mq->Publish(Background(), {"data", "p1", "t1", "d1"}, "v1"));
  ASSERT_FALSE(k->mq->Publish(Background(), {"data"}, "v2"));
  auto all = ReadAll("data", 2);
  std::map<std::string, std::string> byKey;
  for (auto& [p, kv] : all) byKey[kv.first] = kv.second;
  EXPECT_EQ(byKey["p1/t1/d1"], "v1");
  EXPECT_EQ(byKey["data"], "v2");
  k->clean();
}

TEST_F(KafkaTest, EmptyPartsAndEmptyBrokers) {
  auto k = Connect();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->mq->Publish(Background(), {}, "x").Text(), "topic为空");
  EXPECT_EQ(k->mq->Consume(Background(), {}, -1, nullptr).Text(), "topic为空");
  EXPECT_EQ(k->mq->UnSubscription(Background(), {}).Text(), "topic为空");
  EXPECT_FALSE(k->mq->UnSubscription(Background(), {"data"}));
  k->clean();

  Config cfg;
  cfg.Type = "kafka";
  EXPECT_EQ(NewMQ(cfg).error().Text(), "kafka地址为空");
  cfg.Kafka.Brokers = {bootstraps_};
  cfg.Kafka.Version = "2.x";
  EXPECT_EQ(NewMQ(cfg).error().Text(), "解析kafka的version错误:invalid version `2.x`");
}

TEST_F(KafkaTest, HashBalancerKeepsAKeyOnOnePartitionRoundRobinSpreads) {
  auto hash = Connect("Hash");
  ASSERT_TRUE(hash.ok());
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(hash->mq->Publish(Background(), {"data", "same"}, "h"));
  hash->clean();
  auto rr = Connect("Murmur2Balancer");
  ASSERT_TRUE(rr.ok());
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(rr->mq->Publish(Background(), {"data", "same"}, "r"));
  rr->clean();
  auto all = ReadAll("data", 8);
  std::set<int32_t> hashParts, rrParts;
  for (auto& [p, kv] : all) (kv.second == "h" ? hashParts : rrParts).insert(p);
  EXPECT_EQ(hashParts.size(), 1u);
  EXPECT_EQ(rrParts.size(), 4u);
}

TEST_F(KafkaTest, SubscriptionFiltersByPattern) {
  auto k = Connect();
  ASSERT_TRUE(k.ok());
  std::mutex mu;
  std::vector<std::pair<std::string, Parts>> got;
  ASSERT_FALSE(k->mq->Consume(Background(), {"data", "+", "t1", "#"}, 2,
                              [&](const std::string& t, const Parts& p, const std::string&) {
                                std::lock_guard<std::mutex> lock(mu);
                                got.emplace_back(t, p);
                              }));
  // The group joins asynchronously: keep publishing until the first matching message arrives.
  ASSERT_TRUE(WaitFor(
      [&] {
        EXPECT_FALSE(k->mq->Publish(Background(), {"data", "p1", "t2", "d1"}, "skip"));
        EXPECT_FALSE(k->mq->Publish(Background(), {"data", "p1", "t1", "d1", "x"}, "take"));
        std::lock_guard<std::mutex> lock(mu);
        return !got.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)));
  // Close before looking: the handler takes the same lock, and holding it across the close
  // would stall the consumer on a late message while the close waits for it.
  k->clean();
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [t, p] : got) {
    EXPECT_EQ(t, "data/p1/t1/d1/x");
    EXPECT_EQ(p, (Parts{"data", "p1/t1/d1/x"}));
  }
}

// Partitions of known keys over the 4 partitions of "data", worked out by hand from the
// definitions: FNV-1a 32 read as signed, remainder, sign dropped ("Hash", and any unknown
// name); FNV-1a masked to 31 bits ("ReferenceHash"); CRC-32 IEEE ("CRC32Balancer").
//   key        FNV-1a       Hash  ReferenceHash  CRC32Balancer
//   p1/t1/d2   0xa5440e7b   1     3              1
//   x          0xfd0c5087   1     3              3
//   data       0xd872e2a5   3     1              3
TEST_F(KafkaTest, BalancersPlaceKnownKeysOnTheirPartitions) {
  struct Case {
    std::string balancer;
    Parts parts;
    int32_t partition;
  };
  const std::vector<Case> cases = {
      {"Hash", {"data", "p1", "t1", "d2"}, 1},
      {"Hash", {"data", "x"}, 1},
      {"Hash", {"data"}, 3},
      {"ReferenceHash", {"data", "p1", "t1", "d2"}, 3},
      {"ReferenceHash", {"data", "x"}, 3},
      {"ReferenceHash", {"data"}, 1},
      {"CRC32Balancer", {"data", "p1", "t1", "d2"}, 1},
      {"CRC32Balancer", {"data", "x"}, 3},
      {"CRC32Balancer", {"data"}, 3},
      {"SomethingElse", {"data", "x"}, 1},
  };
  std::map<std::string, int32_t> want;
  for (const auto& c : cases) {
    auto k = Connect(c.balancer);
    ASSERT_TRUE(k.ok()) << k.error().Text();
    const std::string id = c.balancer + " " + Join(c.parts, "/");
    ASSERT_FALSE(k->mq->Publish(Background(), c.parts, id));
    want[id] = c.partition;
    k->clean();
  }
  auto all = ReadAll("data", cases.size());
  ASSERT_EQ(all.size(), cases.size());
  for (auto& [partition, kv] : all) EXPECT_EQ(partition, want[kv.second]) << kv.second;
}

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
  // Outcome texts and how many messages had each ("" for success), and whether any
  // message had more than one outcome.
  std::map<std::string, size_t> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, size_t> out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (given_[i] != 1) ++out["outcomes given: " + std::to_string(given_[i])];
      ++out[errs_[i].Text()];
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Error> errs_;
  std::vector<int> given_;
};

TEST_F(KafkaTest, AsyncPublishesSucceedAndArriveInOrderPerKey) {
  constexpr size_t kMessages = 5000, kDevices = 8;
  auto k = Connect("Hash");
  ASSERT_TRUE(k.ok()) << k.error().Text();
  Outcomes out(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    k->mq->PublishAsync(Background(), {"data", "p1", "d" + std::to_string(i % kDevices)}, std::to_string(i),
                        Clock::time_point::max(), out.Slot(i));
  }
  EXPECT_TRUE(k->mq->Flush(std::chrono::seconds(60)));
  ASSERT_TRUE(out.WaitAll());
  EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{"", kMessages}}));
  k->clean();

  auto all = ReadAll("data", kMessages);
  ASSERT_EQ(all.size(), kMessages);
  std::map<std::string, std::vector<int>> byKey;  // in the order of their partition
  std::map<std::string, std::set<int32_t>> partitions;
  for (auto& [p, kv] : all) {
    byKey[kv.first].push_back(std::stoi(kv.second));
    partitions[kv.first].insert(p);
  }
  ASSERT_EQ(byKey.size(), kDevices);
  for (auto& [key, seq] : byKey) {
    EXPECT_EQ(seq.size(), kMessages / kDevices) << key;
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << key;
    EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end()), seq.end()) << key;
    EXPECT_EQ(partitions[key].size(), 1u) << key;
  }
}

// Messages the cluster cannot take all fail, none hangs and none counts as sent: with the
// broker down each fails at its deadline, whether it was handed to the client or waited for
// room; when the broker refuses them, with its answer.
TEST_F(KafkaTest, UndeliverableMessagesFailByTheirDeadlineOrTheBrokersAnswer) {
  struct Case {
    std::string name;
    bool down;
    std::vector<rd_kafka_resp_err_t> refusals;
    Duration deadline;  // zero: none
    int64_t maxInFlight;
    size_t messages;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"broker down, more messages than room", true, {}, std::chrono::milliseconds(300), 8, 40, "消息发送超时"},
      // The client holds 100,000 messages: the last ones find its queue full and wait.
      {"broker down, client queue full", true, {}, std::chrono::milliseconds(300), 200000, 100040, "消息发送超时"},
      {"produce refused", false, std::vector<rd_kafka_resp_err_t>(64, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED),
       Duration::zero(), 20000, 40, "发送消息错误:Broker: Topic authorization failed"},
  };
  for (const auto& c : cases) {
    const size_t kMessages = c.messages;
    SCOPED_TRACE(c.name);
    // A cluster of its own for each case.
    StopCluster();
    StartCluster();
    Config cfg = Cfg("Hash");
    cfg.MaxInFlight = c.maxInFlight;
    auto k = NewMQ(cfg);
    ASSERT_TRUE(k.ok()) << k.error().Text();
    if (c.down) rd_kafka_mock_broker_set_down(cluster_, 1);
    if (!c.refusals.empty()) {
      rd_kafka_mock_push_request_errors_array(cluster_, /*Produce*/ 0, c.refusals.size(), c.refusals.data());
    }
    Outcomes out(kMessages);
    const auto deadline = c.deadline == Duration::zero() ? Clock::time_point::max() : Clock::now() + c.deadline;
    for (size_t i = 0; i < kMessages; ++i) {
      k->mq->PublishAsync(Background(), {"data", "d" + std::to_string(i % 4)}, "x", deadline, out.Slot(i));
    }
    ASSERT_TRUE(out.WaitAll());
    EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{c.want, kMessages}}));
    k->clean();
  }
}

// The clean-up gives up on messages it cannot deliver after its limit, fails each of them
// and says how many it dropped; publishing afterwards finds no client.
TEST_F(KafkaTest, CleanFailsWhatCannotBeDeliveredWithinItsLimit) {
  constexpr size_t kMessages = 100;
  Config cfg = Cfg();
  cfg.CloseTimeout = std::chrono::milliseconds(300);
  auto k = NewMQ(cfg);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  rd_kafka_mock_broker_set_down(cluster_, 1);
  Outcomes out(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    k->mq->PublishAsync(Background(), {"data", "d1"}, "x", Clock::time_point::max(), out.Slot(i));
  }
  testsupport::JsonLogCapture logs(log::InfoLevel);
  k->clean();
  ASSERT_TRUE(out.WaitAll());
  EXPECT_EQ(out.Texts(), (std::map<std::string, size_t>{{"关闭kafka客户端, 消息未发送", kMessages}}));
  bool reported = false;
  for (const auto& e : logs.Entries()) {
    const json::Value* msg = e.find("msg");
    const json::Value* level = e.find("level");
    if (msg && msg->is_string() && msg->as_string() == "关闭kafka客户端: 未完成消息=100. 等待超时,消息丢弃" && level &&
        level->is_string() && level->as_string() == "ERROR") {
      reported = true;
    }
  }
  EXPECT_TRUE(reported) << logs.Text();

  Outcomes later(1);
  k->mq->PublishAsync(Background(), {"data", "d1"}, "x", Clock::time_point::max(), later.Slot(0));
  ASSERT_TRUE(later.WaitAll());
  EXPECT_EQ(later.Texts(), (std::map<std::string, size_t>{{"客户端为空", 1}}));
}

// Logs which callback ran, in order.
class RecordingCallback : public Callback {
 public:
  Error Connect(MQ&) override { return Add("connect"); }
  Error Lost(MQ&) override { return Add("lost"); }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  Error Add(const char* what) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(what);
    return Error();
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(KafkaTest, RebalanceEndsTheSubscriptionThenLostThenConnect) {
  auto k = Connect();
  ASSERT_TRUE(k.ok());
  auto cb = std::make_shared<RecordingCallback>();
  k->mq->Callback(cb);
  std::atomic<int> got{0};
  ASSERT_FALSE(k->mq->Consume(Background(), {"data", "#"}, -1,
                              [&](const std::string&, const Parts&, const std::string&) { ++got; }));
  // Registering runs nothing; the subscription is live once a message comes through.
  EXPECT_TRUE(cb->Events().empty());
  ASSERT_TRUE(WaitFor(
      [&] {
        EXPECT_FALSE(k->mq->Publish(Background(), {"data", "p1"}, "x"));
        return got > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)));
  EXPECT_TRUE(cb->Events().empty());

  // A second member joins the group: the group rebalances and the session ends.
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps_, err);
  conf->set("group.id", "g1", err);
  std::unique_ptr<RdKafka::KafkaConsumer> other(RdKafka::KafkaConsumer::create(conf.get(), err));
  ASSERT_TRUE(other) << err;
  ASSERT_EQ(other->subscribe({"data"}), RdKafka::ERR_NO_ERROR);
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) delete other->consume(100);
  });
  bool recovered = WaitFor([&] { return cb->Events().size() >= 2; }, std::chrono::seconds(60));
  polling = false;
  poller.join();
  other->close();
  k->clean();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(cb->Events(), (std::vector<std::string>{"lost", "connect"}));
}

// The owner subscribes again from the connect callback after each end of a subscription
// (a rebalance ends one): the ended subscription is let go then, its handler with it, rather
// than at clean-up.
class ResubscribingCallback : public Callback {
 public:
  // A handler holding a token, so that a test sees when the handler is let go.
  Handler NewHandler() {
    auto token = std::make_shared<int>(0);
    std::lock_guard<std::mutex> lock(mu);
    tokens.push_back(token);
    return [token](const std::string&, const Parts&, const std::string&) {};
  }
  Error Connect(MQ& mq) override {
    ++connects;
    return mq.Consume(Background(), {"data", "#"}, -1, NewHandler());
  }
  Error Lost(MQ&) override { return Error(); }
  bool Released(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < tokens.size() && tokens[i].expired();
  }
  std::atomic<int> connects{0};
  std::mutex mu;
  std::vector<std::weak_ptr<int>> tokens;
};

TEST_F(KafkaTest, AnEndedSubscriptionIsLetGoWhenTheOwnerSubscribesAgain) {
  auto k = Connect();
  ASSERT_TRUE(k.ok());
  auto cb = std::make_shared<ResubscribingCallback>();
  k->mq->Callback(cb);
  std::atomic<int> got{0};
  ASSERT_FALSE(
      k->mq->Consume(Background(), {"data", "#"}, -1,
                     [&got, first = cb->NewHandler()](const std::string& t, const Parts& p, const std::string& v) {
                       ++got;
                       first(t, p, v);
                     }));
  ASSERT_TRUE(WaitFor(
      [&] {
        EXPECT_FALSE(k->mq->Publish(Background(), {"data", "p1"}, "x"));
        return got > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)));

  // A second member joins the group: the group rebalances and the session ends.
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps_, err);
  conf->set("group.id", "g1", err);
  std::unique_ptr<RdKafka::KafkaConsumer> other(RdKafka::KafkaConsumer::create(conf.get(), err));
  ASSERT_TRUE(other) << err;
  ASSERT_EQ(other->subscribe({"data"}), RdKafka::ERR_NO_ERROR);
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) delete other->consume(100);
  });
  EXPECT_TRUE(WaitFor([&] { return cb->connects.load() >= 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return cb->Released(0); }, std::chrono::seconds(30)));
  polling = false;
  poller.join();
  other->close();
  k->clean();
}

// Closing the client while tasks publish: every publish returns (sent, or an error once the
// client is gone), none waits forever, nothing is used after it is freed.
TEST_F(KafkaTest, CleanWhilePublishingLeavesNoPublishHanging) {
  auto k = Connect();
  ASSERT_TRUE(k.ok());
  std::atomic<bool> closed{false};
  std::atomic<int> after_close_ok{0}, done{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        bool was_closed = closed.load();
        Error err = k->mq->Publish(Background(), {"data", "p" + std::to_string(t), std::to_string(i)}, "x");
        if (was_closed && !err) ++after_close_ok;
        if (was_closed && err) break;
      }
      ++done;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  k->clean();
  closed = true;
  EXPECT_TRUE(WaitFor([&] { return done.load() == 4; }, std::chrono::seconds(30)));
  for (auto& p : publishers) p.join();
  EXPECT_EQ(after_close_ok.load(), 0);
  EXPECT_EQ(k->mq->Publish(Background(), {"data", "x"}, "x").Text(), "客户端为空");
}

}  // namespace
}  // namespace morvanta::mq
