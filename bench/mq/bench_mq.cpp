// Publishing 300-byte payloads through each bus connector to its local broker.
//
// Kafka (librdkafka's mock cluster, a real Kafka protocol peer over loopback) and RabbitMQ (a
// node started for the run): the connector's PublishAsync from one task against the peer's
// ceiling measured in the same run by a bare pipelined client (a bare librdkafka producer
// with the connector's acks and batching; a bare rabbitmq-c publisher on one channel in
// confirm mode, and once more without confirms to show what they cost). A rate is messages
// with a successful outcome divided by the time from the first message handed over to the
// last outcome; what arrived is counted at the broker (the partitions' end offsets, the
// depth of a queue bound to the messages' routing keys).
//
// MQTT (mosquitto): the blocking Publish from several threads, a subscriber counting what
// arrives (bench_mqtt measures the MQTT connector in depth).
//
//   build/bin/bench_mq [--messages N] [--rounds N] [--seconds N] [--threads N] [--only mqtt|rabbit|kafka]
//
// --messages: messages per pipelined run (Kafka, RabbitMQ); --rounds: runs of each kind, the
// best of which is summed up (the machine may be busy with other work); --seconds and
// --threads: the MQTT run.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive.h"
#include "base/format.h"
#include "mq/mq.h"
#include "support/bus_config.h"
#include "support/mosquitto_server.h"
#include "support/rabbitmq_server.h"
#include "support/wait_for.h"

using namespace morvanta;

namespace {

constexpr size_t kPayload = 300;
constexpr int kDevices = 64;
// Messages a pipelined client keeps unanswered, as the connectors do by default.
constexpr uint64_t kWindow = 20000;

struct Outcome {
  bench::Run run;
  uint64_t arrived = 0;
};

// Subscribes with one connection, waits until a probe comes through (the subscription is
// live), then publishes through another connection for `seconds` and waits until every
// message sent has arrived (or 60 s passed).
Result<Outcome> Measure(const mq::Config& cfg, const Context& sub_ctx, const Context& pub_ctx,
                        const std::vector<std::string>& parts, int threads, double seconds) {
  auto sub = mq::NewMQ(cfg);
  if (!sub.ok()) return Errorf("subscriber: %w", sub.error());
  std::atomic<uint64_t> arrived{0};
  if (Error err = sub->mq->Consume(sub_ctx, {parts[0], "#"}, -1,
                                   [&](const std::string&, const std::vector<std::string>&, const std::string&) {
                                     arrived.fetch_add(1, std::memory_order_relaxed);
                                   })) {
    sub->clean();
    return Errorf("subscribe: %w", err);
  }
  auto pub = mq::NewMQ(cfg);
  if (!pub.ok()) {
    sub->clean();
    return Errorf("publisher: %w", pub.error());
  }
  bool live = testsupport::WaitFor(
      [&] {
        (void)pub->mq->Publish(pub_ctx, parts, "probe");
        return arrived.load() > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  Outcome out;
  if (live) {
    // Let the probes drain before counting.
    uint64_t last = ~uint64_t{0};
    while (arrived.load() != last) {
      last = arrived.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    arrived = 0;
    out.run = bench::Drive(threads, seconds, [&](const std::string& p) {
      thread_local std::vector<std::string> device = parts;
      thread_local unsigned n = 0;
      device.back() = "d" + std::to_string(n++ % kDevices);
      return !pub->mq->Publish(pub_ctx, device, p);
    });
    testsupport::WaitFor([&] { return arrived.load() >= out.run.sent; }, std::chrono::seconds(60));
    out.arrived = arrived.load();
  }
  pub->clean();
  sub->clean();
  if (!live) return Error::New("the subscription never delivered a message");
  return out;
}

void Report(const char* name, const Result<Outcome>& r) {
  if (!r.ok()) {
    std::printf("%-8s failed: %s\n", name, r.error().Text().c_str());
    return;
  }
  std::printf("%-8s %8.0f msg/s  sent=%llu arrived=%llu errors=%llu%s\n", name, r->run.sent / r->run.seconds,
              static_cast<unsigned long long>(r->run.sent), static_cast<unsigned long long>(r->arrived),
              static_cast<unsigned long long>(r->run.errors), r->arrived == r->run.sent ? "" : "  (not all arrived)");
}

// One pipelined run: outcomes, the time from the first message to the last outcome, and what
// the broker holds afterwards.
struct Pipelined {
  uint64_t ok = 0;
  uint64_t failed = 0;
  uint64_t arrived = 0;
  double seconds = 0;
  std::string note;  // the first failure, or why the run could not be made
  double Rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

// Outcomes of a run's messages, from whichever thread gives them.
struct Tally {
  std::atomic<uint64_t> ok{0}, failed{0};
  std::mutex mu;
  std::string first;
  void Add(const Error& err) {
    if (!err) {
      ok.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (failed.fetch_add(1, std::memory_order_relaxed) == 0) {
      std::lock_guard<std::mutex> lock(mu);
      first = err.Text();
    }
  }
};

double Since(bench::Clock::time_point start) {
  return std::chrono::duration<double>(bench::Clock::now() - start).count();
}

// The connector's PublishAsync from one task, device topics in turn, after one blocking
// publish that sets the link up.
Pipelined ConnectorRun(const mq::Config& cfg, const Context& ctx, uint64_t n, const std::string& first = "bench") {
  Pipelined out;
  auto pub = mq::NewMQ(cfg);
  if (!pub.ok()) {
    out.note = pub.error().Text();
    return out;
  }
  std::vector<std::vector<std::string>> topics;
  for (int d = 0; d < kDevices; ++d) topics.push_back({first, "p", "t", "d" + std::to_string(d)});
  const std::string payload(kPayload, 'c');
  if (Error err = pub->mq->Publish(ctx, topics[0], payload)) {
    out.note = "warm-up: " + err.Text();
    pub->clean();
    return out;
  }
  Tally tally;
  const auto start = bench::Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    pub->mq->PublishAsync(ctx, topics[i % topics.size()], payload, Clock::time_point::max(),
                          [&tally](const Error& err) { tally.Add(err); });
  }
  // Flush may return while the last completion is still running: its count is what tells.
  const bool all = pub->mq->Flush(std::chrono::minutes(5)) &&
                   testsupport::WaitFor([&] { return tally.ok + tally.failed == n; }, std::chrono::seconds(10),
                                        std::chrono::microseconds(50));
  out.seconds = Since(start);
  out.ok = tally.ok + 1;  // with the warm-up message, which the broker holds too
  out.failed = tally.failed;
  out.note = all ? tally.first : "outcomes missing after 5 minutes";
  pub->clean();
  return out;
}

void Row(const char* bus, const char* who, const Pipelined& r) {
  std::printf("%-7s %-22s %10.0f msg/s  ok=%llu failed=%llu arrived=%llu  %.2fs%s%s\n", bus, who, r.Rate(),
              static_cast<unsigned long long>(r.ok), static_cast<unsigned long long>(r.failed),
              static_cast<unsigned long long>(r.arrived), r.seconds, r.note.empty() ? "" : "  ", r.note.c_str());
  std::fflush(stdout);
}

// The best run of each kind over the rounds; a run with a failure does not count.
class Best {
 public:
  void Add(const std::string& kind, const Pipelined& r) {
    if (r.failed > 0 || !r.note.empty()) return;
    auto [it, fresh] = best_.try_emplace(kind, r);
    if (!fresh && r.Rate() > it->second.Rate()) it->second = r;
  }
  double Rate(const std::string& kind) const {
    auto it = best_.find(kind);
    return it == best_.end() ? 0 : it->second.Rate();
  }
  // The best of two kinds and their ratio (the connector against its ceiling).
  void Summary(const char* bus, const std::string& kind, const std::string& ceiling) const {
    const double c = Rate(kind), b = Rate(ceiling);
    std::printf("%-7s best: %s %.0f msg/s, %s %.0f msg/s; ratio %.1f%%\n", bus, kind.c_str(), c, ceiling.c_str(), b,
                b > 0 ? 100.0 * c / b : 0.0);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, Pipelined> best_;
};

// ---- Kafka ----------------------------------------------------------------------------

constexpr int kPartitions = 64;

// Messages held by the topic "bench": the sum of its partitions' end offsets.
uint64_t EndOffsets(rd_kafka_t* rk) {
  uint64_t sum = 0;
  for (int p = 0; p < kPartitions; ++p) {
    int64_t lo = 0, hi = 0;
    if (rd_kafka_query_watermark_offsets(rk, "bench", p, &lo, &hi, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      sum += static_cast<uint64_t>(hi);
    }
  }
  return sum;
}

void CountDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* tally = static_cast<Tally*>(opaque);
  tally->Add(m->err ? Error::New(rd_kafka_err2str(m->err)) : Error());
}

// A bare librdkafka producer with the connector's acks and batching, serving its delivery
// reports between sends or on a thread of their own.
Pipelined BareKafka(const std::string& bootstraps, uint64_t n, bool poll_thread) {
  Pipelined out;
  Tally tally;
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::vector<std::pair<const char*, std::string>> settings = {{"bootstrap.servers", bootstraps},
                                                                     {"acks", "1"},
                                                                     {"message.max.bytes", "1000000"},
                                                                     {"linger.ms", "5"},
                                                                     {"batch.num.messages", "10000"}};
  for (auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      out.note = err;
      rd_kafka_conf_destroy(conf);
      return out;
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf, CountDelivery);
  rd_kafka_conf_set_opaque(conf, &tally);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    out.note = err;
    return out;
  }
  rd_kafka_topic_t* topic = rd_kafka_topic_new(rk, "bench", nullptr);
  std::vector<std::string> keys;
  for (int d = 0; d < kDevices; ++d) keys.push_back("p/t/d" + std::to_string(d));
  std::string payload(kPayload, 'b');
  auto produce = [&](uint64_t i) {
    const std::string& key = keys[i % keys.size()];
    while (rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, payload.data(), payload.size(),
                            key.data(), key.size(), nullptr) != 0) {
      if (rd_kafka_last_error() != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        tally.Add(Error::New(rd_kafka_err2str(rd_kafka_last_error())));
        return;
      }
      rd_kafka_poll(rk, 1);
    }
  };
  produce(0);  // sets the link up
  rd_kafka_flush(rk, 10000);
  std::atomic<bool> stop{false};
  std::thread poller;
  if (poll_thread) {
    poller = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) rd_kafka_poll(rk, 20);
    });
  }
  const auto start = bench::Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    produce(i);
    if (!poll_thread && (i & 1023) == 0) rd_kafka_poll(rk, 0);
  }
  const bool all = rd_kafka_flush(rk, 300000) == RD_KAFKA_RESP_ERR_NO_ERROR;
  out.seconds = Since(start);
  stop = true;
  if (poller.joinable()) poller.join();
  out.ok = tally.ok;
  out.failed = tally.failed;
  out.note = all ? tally.first : "outcomes missing after 5 minutes";
  rd_kafka_topic_destroy(topic);
  rd_kafka_destroy(rk);
  return out;
}

void RunKafka(uint64_t n, int rounds) {
  char err[256];
  rd_kafka_t* helper = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof(err));
  rd_kafka_mock_cluster_t* cluster = helper ? rd_kafka_mock_cluster_new(helper, 3) : nullptr;
  if (!cluster) {
    std::printf("kafka   failed: no mock cluster: %s\n", err);
    if (helper) rd_kafka_destroy(helper);
    return;
  }
  rd_kafka_mock_topic_create(cluster, "bench", kPartitions, 1);
  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  // A client of its own reads the end offsets.
  rd_kafka_conf_t* wconf = rd_kafka_conf_new();
  rd_kafka_conf_set(wconf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
  rd_kafka_t* watcher = rd_kafka_new(RD_KAFKA_PRODUCER, wconf, err, sizeof err);
  uint64_t offsets = watcher ? EndOffsets(watcher) : 0;
  // Messages that reached the partitions since the last call.
  auto arrived = [&] {
    const uint64_t now = watcher ? EndOffsets(watcher) : 0;
    const uint64_t d = now - offsets;
    offsets = now;
    return d;
  };

  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka.Brokers = {bootstraps};
  cfg.Kafka.GroupID = "bench";
  Best best;
  for (int round = 0; round < rounds; ++round) {
    Pipelined connector = ConnectorRun(cfg, Background(), n);
    connector.arrived = arrived();
    Row("kafka", "connector", connector);
    best.Add("connector", connector);
    // The bare producer serves its delivery reports between sends, or on a thread of its own.
    for (bool poll_thread : {false, true}) {
      Pipelined bare = BareKafka(bootstraps, n, poll_thread);
      bare.arrived = arrived();
      Row("kafka", poll_thread ? "bare, poll thread" : "bare, poll inline", bare);
      best.Add("bare librdkafka", bare);
    }
  }
  best.Summary("kafka", "connector", "bare librdkafka");

  if (watcher) rd_kafka_destroy(watcher);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(helper);
}

// ---- RabbitMQ -------------------------------------------------------------------------

// A plain rabbitmq-c connection on channel 1.
class Amqp {
 public:
  explicit Amqp(int port) {
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    ok_ = socket && amqp_socket_open(socket, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL;
    if (ok_) {
      amqp_channel_open(conn_, 1);
      ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    }
  }
  ~Amqp() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }
  amqp_connection_state_t conn() const { return conn_; }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

// A queue bound to the benchmark's routing keys: its depth is what arrived.
class Depth {
 public:
  explicit Depth(int port) : amqp_(port) {
    if (!amqp_.ok()) return;
    amqp_queue_declare(amqp_.conn(), 1, amqp_cstring_bytes("bench-count"), 0, 0, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(amqp_.conn()).reply_type != AMQP_RESPONSE_NORMAL) return;
    amqp_queue_bind(amqp_.conn(), 1, amqp_cstring_bytes("bench-count"), amqp_cstring_bytes("amq.topic"),
                    amqp_cstring_bytes("bench.#"), amqp_empty_table);
    ok_ = amqp_get_rpc_reply(amqp_.conn()).reply_type == AMQP_RESPONSE_NORMAL;
  }
  bool ok() const { return ok_; }

  // The depth once it stopped growing at `want` or above (or after a minute), then empties
  // the queue for the next run.
  uint64_t Take(uint64_t want) {
    uint64_t depth = 0;
    testsupport::WaitFor(
        [&] {
          depth = Now();
          return depth >= want;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    amqp_queue_purge(amqp_.conn(), 1, amqp_cstring_bytes("bench-count"));
    (void)amqp_get_rpc_reply(amqp_.conn());
    return depth;
  }

 private:
  uint64_t Now() {
    auto* ok = amqp_queue_declare(amqp_.conn(), 1, amqp_cstring_bytes("bench-count"), /*passive=*/1, 0, 0, 0,
                                  amqp_empty_table);
    return ok ? ok->message_count : 0;
  }

  Amqp amqp_;
  bool ok_ = false;
};

// A bare rabbitmq-c publisher on one channel writing as fast as it can: with confirms it
// keeps up to kWindow messages unconfirmed and reads the confirms between writes; without,
// a message counts once written.
Pipelined BareRabbit(int port, uint64_t n, bool confirms, const std::string& first) {
  Pipelined out;
  Amqp amqp(port);
  if (!amqp.ok()) {
    out.note = "cannot connect";
    return out;
  }
  amqp_connection_state_t c = amqp.conn();
  if (confirms) {
    amqp_confirm_select(c, 1);
    if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) {
      out.note = "confirm.select refused";
      return out;
    }
  }
  std::vector<std::string> keys;
  for (int d = 0; d < kDevices; ++d) keys.push_back(first + ".p.t.d" + std::to_string(d));
  std::string payload(kPayload, 'r');
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  const amqp_bytes_t exchange = amqp_cstring_bytes("amq.topic");
  const amqp_bytes_t body{payload.size(), payload.data()};

  std::vector<uint8_t> settled(n + 1, 0);  // by delivery tag
  uint64_t written = 0, low = 0;           // every tag up to `low` is settled
  bool broken = false;
  auto settle = [&](uint64_t tag, bool multiple, bool ack) {
    for (uint64_t t = multiple ? low + 1 : tag; t <= tag && t <= n; ++t) {
      if (settled[t]) continue;
      settled[t] = 1;
      (ack ? out.ok : out.failed) += 1;
    }
    while (low < n && settled[low + 1]) ++low;
  };
  // Reads the frames waiting, or waits up to `wait_us` for one.
  auto read = [&](long wait_us) {
    for (;;) {
      amqp_frame_t frame;
      struct timeval tv {
        0, wait_us
      };
      int st = amqp_simple_wait_frame_noblock(c, &frame, &tv);
      if (st == AMQP_STATUS_TIMEOUT) break;
      if (st != AMQP_STATUS_OK) {
        broken = true;
        out.note = amqp_error_string2(st);
        return;
      }
      wait_us = 0;
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto* a = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        settle(a->delivery_tag, a->multiple, true);
      } else if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        auto* a = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        settle(a->delivery_tag, a->multiple, false);
      }
    }
    amqp_maybe_release_buffers(c);
  };

  const auto start = bench::Clock::now();
  while (!broken && written < n) {
    const uint64_t room = confirms ? kWindow - std::min(kWindow, written - low) : n;
    const uint64_t chunk = std::min<uint64_t>({room, n - written, 256});
    for (uint64_t k = 0; k < chunk; ++k) {
      const std::string& key = keys[written % keys.size()];
      int st = amqp_basic_publish(c, 1, exchange, amqp_bytes_t{key.size(), const_cast<char*>(key.data())}, 0, 0, &props,
                                  body);
      if (st != AMQP_STATUS_OK) {
        broken = true;
        out.note = amqp_error_string2(st);
        break;
      }
      ++written;
      if (!confirms) ++out.ok;
    }
    if (confirms) read(chunk == 0 ? 100000 : 0);
  }
  while (confirms && !broken && low < written) read(100000);
  out.seconds = Since(start);
  return out;
}

void RunRabbit(uint64_t n, int rounds) {
  auto node = testsupport::RabbitMQServer::Start();
  if (!node.ok()) {
    std::printf("rabbit  failed: %s\n", node.error().Text().c_str());
    return;
  }
  const int port = (*node)->port();
  Depth depth(port);
  if (!depth.ok()) {
    std::printf("rabbit  failed: cannot declare the counting queue\n");
    return;
  }
  // Routed to the counting queue ("rabbit"), and to no queue at all ("rabbit*": the node
  // confirms a message as soon as it found no queue for it, the most a node takes in).
  Best routed_best, unrouted_best;
  for (int round = 0; round < rounds; ++round) {
    for (bool routed : {true, false}) {
      const std::string first = routed ? "bench" : "unrouted";
      const char* bus = routed ? "rabbit" : "rabbit*";
      Best& best = routed ? routed_best : unrouted_best;
      Pipelined connector =
          ConnectorRun(testsupport::LocalRabbit(port), mq::WithExchange(Background(), "amq.topic"), n, first);
      if (routed) connector.arrived = depth.Take(connector.ok);
      Row(bus, "connector", connector);
      best.Add("connector", connector);
      Pipelined bare = BareRabbit(port, n, true, first);
      if (routed) bare.arrived = depth.Take(bare.ok);
      Row(bus, "bare rabbitmq-c", bare);
      best.Add("bare rabbitmq-c", bare);
      Pipelined unconfirmed = BareRabbit(port, n, false, first);
      if (routed) unconfirmed.arrived = depth.Take(unconfirmed.ok);
      Row(bus, "bare, no confirms", unconfirmed);
      best.Add("bare, no confirms", unconfirmed);
    }
  }
  routed_best.Summary("rabbit", "connector", "bare rabbitmq-c");
  routed_best.Summary("rabbit", "bare rabbitmq-c", "bare, no confirms");
  unrouted_best.Summary("rabbit*", "connector", "bare rabbitmq-c");
  unrouted_best.Summary("rabbit*", "bare rabbitmq-c", "bare, no confirms");
  std::printf("rabbit: routed to a queue whose depth counts arrivals; rabbit*: routed to no queue\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = 4;
  uint64_t messages = 500000;
  int rounds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--messages")) messages = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("payload=300B; kafka, rabbit: %llu messages per run from one task; mqtt: %d threads for %.1fs\n",
              static_cast<unsigned long long>(messages), threads, seconds);
  const std::vector<std::string> parts{"bench", "p", "t", "d"};

  if (only.empty() || only == "mqtt") {
    auto broker = testsupport::MosquittoServer::Start();
    if (!broker.ok()) {
      std::printf("mqtt     failed: %s\n", broker.error().Text().c_str());
    } else {
      Report("mqtt",
             Measure(testsupport::LocalMqtt((*broker)->port()), Background(), Background(), parts, threads, seconds));
    }
  }
  if (only.empty() || only == "rabbit") RunRabbit(messages, rounds);
  if (only.empty() || only == "kafka") RunKafka(messages, rounds);
  return 0;
}
