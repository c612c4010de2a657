// Sustained publishing of 300-byte payloads through each bus connector to its local broker:
// MQTT (mosquitto), RabbitMQ (a node started for the run) and Kafka (librdkafka's mock
// cluster, a real Kafka protocol peer over loopback). A subscriber through the same kind of
// connector counts what arrives, so that every message is accounted for.
//
//   build/bin/bench_mq [--seconds N] [--threads N] [--only mqtt|rabbit|kafka]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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
    // 64 devices in turn, so that Kafka spreads the keys over the partitions (its local
    // broker keeps only the newest messages of each partition).
    out.run = bench::Drive(threads, seconds, [&](const std::string& p) {
      thread_local std::vector<std::string> device = parts;
      thread_local unsigned n = 0;
      device.back() = "d" + std::to_string(n++ % 64);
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

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = 4;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  std::printf("threads=%d payload=300B seconds=%.1f\n", threads, seconds);
  const std::vector<std::string> parts{"bench", "p", "t", "d"};

  if (only.empty() || only == "mqtt") {
    auto broker = testsupport::MosquittoServer::Start();
    if (!broker.ok()) {
      std::printf("mqtt     failed: %s\n", broker.error().Text().c_str());
    } else {
      Report("mqtt", Measure(testsupport::LocalMqtt((*broker)->port()), Background(), Background(), parts, threads, seconds));
    }
  }
  if (only.empty() || only == "rabbit") {
    auto node = testsupport::RabbitMQServer::Start();
    if (!node.ok()) {
      std::printf("rabbit   failed: %s\n", node.error().Text().c_str());
    } else {
      Context pub = mq::WithExchange(Background(), "amq.topic");
      Report("rabbit", Measure(testsupport::LocalRabbit((*node)->port()), mq::WithQueue(pub, "bench"), pub, parts, threads, seconds));
    }
  }
  if (only.empty() || only == "kafka") {
    char err[256];
    rd_kafka_t* helper = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof(err));
    rd_kafka_mock_cluster_t* cluster = helper ? rd_kafka_mock_cluster_new(helper, 3) : nullptr;
    if (!cluster) {
      std::printf("kafka    failed: no mock cluster: %s\n", err);
    } else {
      rd_kafka_mock_topic_create(cluster, "bench", 64, 1);
      mq::Config cfg;
      cfg.Type = "kafka";
      cfg.Kafka.Brokers = {rd_kafka_mock_cluster_bootstraps(cluster)};
      cfg.Kafka.GroupID = "bench";
      Report("kafka", Measure(cfg, Background(), Background(), parts, threads, seconds));
      rd_kafka_mock_cluster_destroy(cluster);
    }
    if (helper) rd_kafka_destroy(helper);
  }
  return 0;
}
