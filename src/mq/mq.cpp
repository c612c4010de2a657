#include "mq/mq.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "mq/kafka.h"
#include "mq/mqtt.h"
#include "mq/rabbit.h"

namespace morvanta::mq {

std::string MQTTConfig::DNS() const { return fmt::format("{}://{}:{}", TLS.Enabled() ? "ssl" : "tcp", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return fmt::format("{}://{}:{}@{}:{}/{}", TLS.Enabled() ? "amqps" : "amqp", Username, Password, Host, Port, VHost);
}

void MQ::PublishAsync(const Context& ctx, const std::vector<std::string>& topic, std::string payload, Clock::time_point,
                      Completion done) {
  done(Publish(ctx, topic, payload));
}

void MQ::PublishLowPriority(const Context& ctx, const std::vector<std::string>& topic, std::string payload,
                            Clock::time_point deadline, Completion done) {
  PublishAsync(ctx, topic, std::move(payload), deadline, std::move(done));
}

bool MQ::Flush(Duration) { return true; }

Result<Connection> NewMQ(const Config& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  PublishLimits limits;
  if (cfg.MaxInFlight > 0) limits.maxInFlight = cfg.MaxInFlight;
  if (cfg.CloseTimeout >= Duration::zero()) limits.closeTimeout = cfg.CloseTimeout;
  if (cfg.Timeout > Duration::zero()) limits.publishTimeout = cfg.Timeout;
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT, limits);
  if (type == "KAFKA") return NewKafkaClient(cfg.Kafka, limits);
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit, limits);
  return Error::New("未知mq类型");
}

std::vector<std::string> SplitN(std::string_view s, char sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  size_t len = 0;
  for (const auto& p : parts) len += p.size() + sep.size();
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string MQTTTopic(const std::vector<std::string>& parts) { return Join(parts, "/"); }

std::string RabbitRoutingKey(const std::vector<std::string>& parts) { return Join(parts, "."); }

KafkaAddress KafkaTopic(const std::vector<std::string>& parts) {
  KafkaAddress a;
  if (parts.empty()) return a;
  a.topic = parts[0];
  if (parts.size() == 1) {
    a.key = parts[0];
  } else {
    a.key = Join(std::vector<std::string>(parts.begin() + 1, parts.end()), "/");
  }
  return a;
}

namespace {
const char kExchangeKey = 0;
const char kQueueKey = 0;
}  // namespace

Context WithExchange(const Context& ctx, std::string exchange) {
  return WithValue(ctx, &kExchangeKey, std::move(exchange));
}
Context WithQueue(const Context& ctx, std::string queue) { return WithValue(ctx, &kQueueKey, std::move(queue)); }
const std::string* ExchangeFrom(const Context& ctx) { return ctx.ValueAs<std::string>(&kExchangeKey); }
const std::string* QueueFrom(const Context& ctx) { return ctx.ValueAs<std::string>(&kQueueKey); }

bool MqttMatch(std::string_view sub, std::string_view topic) {
  std::string pattern;
  pattern.reserve(sub.size() + 16);
  pattern += '^';
  for (char c : sub) {
    if (c == '+') {
      pattern += "[^/]+";
    } else {
      pattern += c;
    }
  }
  pattern += '$';
  // "#" is replaced after "+", so a "#" produced by nothing else is the only one changed.
  std::string expr;
  expr.reserve(pattern.size() + 8);
  for (char c : pattern) {
    if (c == '#') {
      expr += ".*";
    } else {
      expr += c;
    }
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(expr, opts);
  if (!re.ok()) return false;
  return RE2::PartialMatch(topic, re);
}

}  // namespace morvanta::mq
