/*
 * Covers the parts of the message queue layer that need no broker: splitting and mapping topics,
 * matching filters, building connection strings and refusing unknown types. The last test puts
 * InFlight under load, with several publisher threads taking tickets and the test thread playing
 * the broker that answers them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mq/inflight.h"
#include "mq/mq.h"

namespace morvanta::mq {
namespace {

using Parts = std::vector<std::string>;

// n limits the number of parts, and the last part keeps the unsplit rest. A negative n means no
// limit and 0 gives no parts. Empty parts are kept, so an empty string gives one part, not none.
TEST(SplitN, Cases) {
  struct Case {
    std::string s;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"data/p1/t1/d1", 2, {"data", "p1/t1/d1"}},
      {"data/p1/t1/d1", -1, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", 0, {}},
      {"data/p1/t1/d1", 1, {"data/p1/t1/d1"}},
      {"data/p1/t1/d1", 9, {"data", "p1", "t1", "d1"}},
      {"", -1, {""}},
      {"a//b/", -1, {"a", "", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitN(c.s, '/', c.n), c.want) << c.s << " " << c.n;
}

// Kafka takes the first part as topic and joins the rest with "/" as key. With a single part there
// is no rest, so that part serves as both.
TEST(TopicMapping, PointPartsPerConnector) {
  Parts parts{"data", "p1", "t1", "d1"};
  EXPECT_EQ(MQTTTopic(parts), "data/p1/t1/d1");
  EXPECT_EQ(RabbitRoutingKey(parts), "data.p1.t1.d1");
  KafkaAddress k = KafkaTopic(parts);
  EXPECT_EQ(k.topic, "data");
  EXPECT_EQ(k.key, "p1/t1/d1");
  KafkaAddress single = KafkaTopic(Parts{"logs"});
  EXPECT_EQ(single.topic, "logs");
  EXPECT_EQ(single.key, "logs");
}

// "+" stands for exactly one level and "#" for all that follows. The filter is matched as a
// regular expression, which explains the rows with special characters: "a|b" accepts "abc" because
// the start alone satisfies the first alternative.
TEST(MqttMatch, Cases) {
  struct Case {
    const char* sub;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"data/+/+/#", "data/p1/t1/d1/x", true},
      {"data/+", "data/p1/t1", false},
      {"data/+", "data/p1", true},
      {"data/#", "data/p1/t1", true},
      {"data.p1", "dataXp1", true},  // "." is not escaped
      {"data/(", "data/(", false},   // not a valid expression: no match
      {"a|b", "abc", true},          // alternation is not anchored on both sides
      {"exact", "exactly", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MqttMatch(c.sub, c.topic), c.want) << c.sub << " ~ " << c.topic;
}

TEST(NewMQ, UnknownTypes) {
  for (const char* type : {"", "rabbitmq", "amqp"}) {
    Config cfg;
    cfg.Type = type;
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().Text(), "未知mq类型");
  }
}

TEST(DNS, ValuesInsertedUnchanged) {
  MQTTConfig m;
  m.Host = "broker";
  m.Port = 1883;
  EXPECT_EQ(m.DNS(), "tcp://broker:1883");
  RabbitMQConfig r;
  r.Host = "h";
  r.Port = 5672;
  r.Username = "u@x";
  r.Password = "p/w";
  r.VHost = "v";
  EXPECT_EQ(r.DNS(), "amqp://u@x:p/w@h:5672/v");
}

}  // namespace
}  // namespace morvanta::mq

namespace morvanta::mq {
namespace {

// Publishers that wait for room all get it as the tickets come back, whatever the window:
// no message is lost or left waiting, and each outcome comes once.
TEST(InFlightRoom, WaitingPublishersAllGetRoom) {
  // The windows go from one ticket at a time to many, all far below the 20000 messages sent, so
  // publishers can run out of room in every round.
  for (size_t window : {1, 5, 64, 1000}) {
    mq::InFlight inflight(window);
    std::mutex mu;
    std::deque<mq::InFlight::Ticket*> taken;
    std::condition_variable cv;
    std::atomic<int> outcomes{0};
    constexpr int kPublishers = 4, kEach = 5000;
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&] {
        for (int k = 0; k < kEach; ++k) {
          // The latest possible deadline keeps tickets from expiring, so an outcome can come only
          // from an answer and must carry no error.
          mq::InFlight::Ticket* t = inflight.Add(Clock::time_point::max(), [&](const Error& err) {
            EXPECT_FALSE(err);
            outcomes.fetch_add(1);
          });
          ASSERT_NE(t, nullptr);
          // Locked only after Add has returned. A publisher waiting for room with mu held would
          // keep the broker from taking the ticket whose answer makes that room.
          std::lock_guard<std::mutex> lock(mu);
          taken.push_back(t);
          cv.notify_one();
        }
      });
    }
    // The broker: answers the tickets one at a time, in the order taken.
    for (int answered = 0; answered < kPublishers * kEach; ++answered) {
      mq::InFlight::Ticket* t;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !taken.empty(); });
        t = taken.front();
        taken.pop_front();
      }
      // Answered outside the lock, so the callback and any woken publisher don't have to wait for
      // mu.
      mq::InFlight::Answer(t, Error());
    }
    for (auto& p : publishers) p.join();
    EXPECT_EQ(outcomes.load(), kPublishers * kEach) << "window " << window;
    EXPECT_TRUE(inflight.WaitEmpty(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace morvanta::mq
