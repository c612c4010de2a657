#include <gtest/gtest.h>

#include "mq/mq.h"

namespace morvanta::mq {
namespace {

using Parts = std::vector<std::string>;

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
