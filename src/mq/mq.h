// The message bus interface: callers pass an ordered list of topic parts and each
// connector maps them onto its own addressing (MQTT topics, AMQP routing keys,
// Kafka topics and keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tls.h"

namespace morvanta::mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 60;
  uint64_t ConnectTimeout = 20;
  uint64_t ProtocolVersion = 4;
  // Messages held while the client reconnects; 0 drops them as the bare client does.
  int64_t OfflineBuffer = 10000;
  TLSConfig TLS;  // "tls": ssl:// through the client's SSL options

  // "tcp://host:port" ("ssl://host:port" with TLS), values inserted unchanged.
  std::string DNS() const;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  TLSConfig TLS;  // "tls": AMQPS on the configured port
  // Heartbeat interval the connector proposes at login, in seconds (0: none); the broker may
  // agree on a shorter one. Not read from the configuration.
  int Heartbeat = 10;

  // "amqp://user:password@host:port/vhost", values inserted unchanged.
  std::string DNS() const;
};

// SASL authentication of the Kafka link.
struct KafkaSASLConfig {
  std::string Mechanism;  // PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512; empty: no SASL
  std::string Username;
  std::string Password;

  bool Enabled() const { return !Mechanism.empty() || !Username.empty() || !Password.empty(); }
  friend bool operator==(const KafkaSASLConfig&, const KafkaSASLConfig&) = default;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  // Producer batching: how long a message may wait for others to fill its batch, and the
  // most messages in one batch.
  int64_t LingerMs = 5;
  int64_t BatchNumMessages = 10000;
  TLSConfig TLS;         // "tls"
  KafkaSASLConfig SASL;  // "sasl"
};

struct Config {
  std::string Type;
  Duration Timeout{0};
  // Asynchronous publishes a connector holds before PublishAsync waits for room.
  int64_t MaxInFlight = 20000;
  // How long the clean-up action waits for the outcomes of messages still in flight.
  Duration CloseTimeout{std::chrono::seconds(5)};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

class MQ;

// Connection callbacks; an error returned from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Error Connect(MQ& mq) = 0;
  virtual Error Lost(MQ& mq) = 0;
};

// The outcome of one asynchronous publish: no error when the broker link took the message.
using Completion = std::function<void(const Error&)>;

// Limits shared by the connectors' asynchronous publishing.
struct PublishLimits {
  int64_t maxInFlight = 20000;
  Duration closeTimeout{std::chrono::seconds(5)};
  // The longest a blocking Publish waits for its outcome where the connector has no limit
  // of its own (`mq.timeout`); zero: none.
  Duration publishTimeout{0};
};

// Called for every message received: the topic, the topic split into at most
// splitN parts, and the payload.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN, Handler handler) = 0;
  virtual Error Publish(const Context& ctx, const std::vector<std::string>& topic, std::string_view payload) = 0;
  virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic) = 0;

  // Hands one message over without waiting for it to be sent. `done` is called exactly
  // once with the outcome: none when the broker link took the message, the connector's
  // error otherwise, InFlight's time-out ("消息发送超时") when `deadline` passes first
  // (time_point::max(): the connector's own limits only). The context gives call-context
  // values (the RabbitMQ exchange); its deadline is not consulted. When the connector
  // already holds its most messages in flight the call waits for room until `deadline`.
  // Messages handed over by one task keep their order. `done` runs on the caller's task
  // or on a connector task and must not block. This default sends with Publish and
  // reports at once.
  virtual void PublishAsync(const Context& ctx, const std::vector<std::string>& topic, std::string payload,
                            Clock::time_point deadline, Completion done);

  // PublishAsync for a message that gives way to the others (a device's log line): a
  // connector short of room drops such messages first, failing them. This default hands
  // the message to PublishAsync like any other.
  virtual void PublishLowPriority(const Context& ctx, const std::vector<std::string>& topic, std::string payload,
                                  Clock::time_point deadline, Completion done);

  // Waits until every message handed to PublishAsync has its outcome, at most `timeout`;
  // true when none is left.
  virtual bool Flush(Duration timeout);

  // What the connector reports for monitoring: the link to the broker is up, messages
  // awaiting their outcome, and of those the ones held while the link is down.
  struct State {
    bool connected = true;
    size_t inFlight = 0;
    size_t offlineHeld = 0;
  };
  virtual State Status() const { return State{}; }
};

// The queue and the clean-up action that closes its broker link.
struct Connection {
  std::shared_ptr<MQ> mq;
  std::function<void()> clean;
};

// Chooses the connector by cfg.Type without regard to case ("mqtt", "rabbit", "kafka");
// the connector connects before returning. Any other type: "未知mq类型".
Result<Connection> NewMQ(const Config& cfg);

// Splits `s` at `sep` into at most n pieces, the last holding the unsplit rest;
// n == 0 gives an empty list, n < 0 splits at every separator.
std::vector<std::string> SplitN(std::string_view s, char sep, int n);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Topic mappings of the three connectors.
std::string MQTTTopic(const std::vector<std::string>& parts);         // parts joined with "/"
std::string RabbitRoutingKey(const std::vector<std::string>& parts);  // parts joined with "."
struct KafkaAddress {
  std::string topic;  // the first part
  std::string key;    // the remaining parts joined with "/", or the first part when alone
};
KafkaAddress KafkaTopic(const std::vector<std::string>& parts);

// Call-context values read by the RabbitMQ connector: the exchange to publish to and
// to bind subscriptions to, and the queue a subscription declares.
Context WithExchange(const Context& ctx, std::string exchange);
Context WithQueue(const Context& ctx, std::string queue);
const std::string* ExchangeFrom(const Context& ctx);
const std::string* QueueFrom(const Context& ctx);

// MQTT-style filter match: "^" + sub + "$" with "+" → "[^/]+" and "#" → ".*", other
// characters unescaped (RE2 syntax); an invalid expression matches nothing.
bool MqttMatch(std::string_view sub, std::string_view topic);

}  // namespace morvanta::mq
