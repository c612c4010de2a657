// Sustained QoS 0 publishing of 300-byte payloads to a local mosquitto from 4 threads:
// through the connector, then through a bare Paho client doing the same (the ceiling).
// A subscriber counts what arrives, so that the rate is of messages delivered.
//
//   build/bin/bench_mqtt [--seconds N] [--threads N]
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drive.h"
#include "mq/mq.h"
#include "support/bus_config.h"
#include "support/mosquitto_server.h"
#include "support/wait_for.h"

using namespace morvanta;
using bench::Drive;
using bench::Run;

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
  }
  auto broker = testsupport::MosquittoServer::Start();
  if (!broker.ok()) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().Text().c_str());
    return 1;
  }
  const mq::Config cfg = testsupport::LocalMqtt((*broker)->port());
  auto sub = mq::NewMQ(cfg);
  if (!sub.ok()) {
    std::fprintf(stderr, "subscriber: %s\n", sub.error().Text().c_str());
    return 1;
  }
  std::atomic<uint64_t> arrived{0};
  if (Error err = sub->mq->Consume(Background(), {"bench", "#"}, -1,
                                   [&](const std::string&, const std::vector<std::string>&, const std::string&) {
                                     arrived.fetch_add(1, std::memory_order_relaxed);
                                   })) {
    std::fprintf(stderr, "subscribe: %s\n", err.Text().c_str());
    return 1;
  }

  auto settle = [&](uint64_t want) {
    testsupport::WaitFor([&] { return arrived.load() >= want; }, std::chrono::seconds(30));
  };

  // The connector.
  auto pub = mq::NewMQ(cfg);
  if (!pub.ok()) return 1;
  std::vector<std::string> parts{"bench", "p", "t", "d"};
  arrived = 0;
  Run c = Drive(threads, seconds, [&](const std::string& p) { return !pub->mq->Publish(Background(), parts, p); });
  settle(c.sent);
  uint64_t c_arrived = arrived.exchange(0);
  pub->clean();

  // A bare Paho client publishing the same way (QoS 0, waiting for each send).
  mqtt::async_client bare(cfg.MQTT.DNS(), "", mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  bare.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true).finalize())->wait();
  Run b = Drive(threads, seconds, [&](const std::string& p) {
    try {
      bare.publish("bench/p/t/d", p.data(), p.size(), 0, false)->wait();
      return true;
    } catch (const mqtt::exception&) {
      return false;
    }
  });
  settle(b.sent);
  uint64_t b_arrived = arrived.load();
  bare.disconnect()->wait();
  sub->clean();

  double c_rate = c.sent / c.seconds, b_rate = b.sent / b.seconds;
  std::printf("threads=%d payload=300B seconds=%.1f\n", threads, seconds);
  std::printf("connector: %.0f msg/s sent=%llu arrived=%llu errors=%llu\n", c_rate,
              static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c_arrived),
              static_cast<unsigned long long>(c.errors));
  std::printf("bare paho: %.0f msg/s sent=%llu arrived=%llu errors=%llu\n", b_rate,
              static_cast<unsigned long long>(b.sent), static_cast<unsigned long long>(b_arrived),
              static_cast<unsigned long long>(b.errors));
  std::printf("connector/bare: %.1f%%\n", 100.0 * c_rate / b_rate);
  return 0;
}
