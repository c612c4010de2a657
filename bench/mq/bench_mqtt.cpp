// QoS 0 publishing to a local mosquitto: the connector's asynchronous publish against the
// broker's ceiling measured in the same run by pipelined publishers that wait for nothing
// (mosquitto_pub -l reading the messages as lines, and a bare Paho C client keeping up to
// 64 messages in flight, its fastest). A lean subscriber (a raw MQTT reader that costs
// little per message) counts every message arriving; a rate is messages arrived divided by
// the time from the first publish to the last arrival.
// Payload sizes and topic spreads form a matrix, so that no single shape decides.
//
//   build/bin/bench_mqtt [--messages N] [--sizes 64,300,1500] [--devices 1,1000] [--blocking]
//
// --blocking adds the blocking Publish (one message at a time, 4 threads) for comparison.
#include <MQTTAsync.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drive.h"
#include "mq/mq.h"
#include "support/bus_config.h"
#include "support/mosquitto_server.h"
#include "support/mqtt_counter.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using namespace morvanta;
using bench::Clock;

namespace {

std::vector<int> Ints(const char* list) {
  std::vector<int> out;
  for (const char* p = list; *p;) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

std::string Payload(int size, int salt) {
  std::string p(static_cast<size_t>(size), 'a');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(salt)) % 26);
  return p;
}

// Counts what arrives under "bench/#".
struct Counter {
  std::atomic<uint64_t> arrived{0};
  Clock::time_point last;
  std::atomic<uint64_t> want{~uint64_t{0}};
  std::atomic<bool> done{false};
  void Arrive() {
    if (arrived.fetch_add(1, std::memory_order_relaxed) + 1 == want.load(std::memory_order_relaxed)) {
      last = Clock::now();
      done = true;
    }
  }
  void Expect(uint64_t n) {
    arrived = 0;
    done = false;
    want = n;
  }
  // Rate from `start` to the last arrival; 0 when not everything came within a minute.
  double Rate(Clock::time_point start, uint64_t n) {
    testsupport::WaitFor([&] { return done.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(2));
    if (!done) return 0;
    return static_cast<double>(n) / std::chrono::duration<double>(last - start).count();
  }
};

// mosquitto_pub -l: one message per line of a file, pipelined.
double MosquittoPub(int port, int size, uint64_t n, Counter& counter, const std::string& dir) {
  const std::string file = dir + "/lines-" + std::to_string(size);
  {
    std::ofstream out(file, std::ios::binary);
    std::string line = Payload(size, 1) + "\n";
    for (uint64_t i = 0; i < n; ++i) out << line;
  }
  counter.Expect(n);
  auto start = Clock::now();
  auto r = testsupport::RunCommand(
      {"sh", "-c", "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t bench/p/t/d -q 0 -l < " + file},
      {}, std::chrono::seconds(120));
  double rate = counter.Rate(start, n);
  std::remove(file.c_str());
  if (!r.ok() || r->exit_code != 0) return 0;
  return rate;
}

// A bare Paho C client, pipelined: up to `window` messages handed over and not yet sent.
double BarePaho(int port, int size, int devices, uint64_t n, Counter& counter) {
  MQTTAsync c = nullptr;
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  co.MQTTVersion = MQTTVERSION_3_1_1;
  co.maxBufferedMessages = 1 << 30;
  co.deleteOldestMessages = 1;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  if (MQTTAsync_createWithOptions(&c, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co) != 0) return 0;
  std::atomic<int> connected{0};
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.cleansession = 1;
  o.context = &connected;
  o.onSuccess = [](void* ctx, MQTTAsync_successData*) { static_cast<std::atomic<int>*>(ctx)->store(1); };
  o.onFailure = [](void* ctx, MQTTAsync_failureData*) { static_cast<std::atomic<int>*>(ctx)->store(-1); };
  MQTTAsync_connect(c, &o);
  testsupport::WaitFor([&] { return connected.load() != 0; }, std::chrono::seconds(10));
  double rate = 0;
  if (connected.load() == 1) {
    static std::atomic<int64_t> inflight{0};
    inflight = 0;
    // Its own queue is searched from end to end on several steps: a short window is its best.
    constexpr int64_t kWindow = 64;
    std::vector<std::string> topics;
    for (int d = 0; d < devices; ++d) topics.push_back("bench/p/t/d" + std::to_string(d));
    const std::string payload = Payload(size, 2);
    counter.Expect(n);
    auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      while (inflight.load(std::memory_order_relaxed) >= kWindow) std::this_thread::yield();
      inflight.fetch_add(1, std::memory_order_relaxed);
      MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
      r.onSuccess = [](void*, MQTTAsync_successData*) { inflight.fetch_sub(1, std::memory_order_relaxed); };
      r.onFailure = [](void*, MQTTAsync_failureData*) { inflight.fetch_sub(1, std::memory_order_relaxed); };
      if (MQTTAsync_send(c, topics[i % topics.size()].c_str(), size, payload.data(), 0, 0, &r) != 0) {
        inflight.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    rate = counter.Rate(start, n);
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(c, &d);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  MQTTAsync_destroy(&c);
  return rate;
}

struct ConnectorRun {
  double rate = 0;
  uint64_t failed = 0;
};

// The connector's PublishAsync from one task, device topics in turn.
ConnectorRun Connector(const mq::Config& cfg, int size, int devices, uint64_t n, Counter& counter) {
  ConnectorRun out;
  auto pub = mq::NewMQ(cfg);
  if (!pub.ok()) return out;
  std::vector<std::vector<std::string>> topics;
  for (int d = 0; d < devices; ++d) topics.push_back({"bench", "p", "t", "d" + std::to_string(d)});
  const std::string payload = Payload(size, 3);
  std::atomic<uint64_t> failed{0};
  counter.Expect(n);
  auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    pub->mq->PublishAsync(Background(), topics[i % topics.size()], payload, Clock::now() + std::chrono::seconds(60),
                          [&failed](const Error& err) {
                            if (err) failed.fetch_add(1, std::memory_order_relaxed);
                          });
  }
  out.rate = counter.Rate(start, n);
  pub->mq->Flush(std::chrono::seconds(10));
  out.failed = failed.load();
  pub->clean();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = 300000;
  std::vector<int> sizes{64, 300, 1500}, spreads{1, 1000};
  bool blocking = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--blocking")) blocking = true;
    if (i + 1 >= argc) continue;
    if (!std::strcmp(argv[i], "--messages")) n = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--sizes")) sizes = Ints(argv[i + 1]);
    if (!std::strcmp(argv[i], "--devices")) spreads = Ints(argv[i + 1]);
  }
  auto broker = testsupport::MosquittoServer::Start();
  if (!broker.ok()) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().Text().c_str());
    return 1;
  }
  const int port = (*broker)->port();
  const mq::Config cfg = testsupport::LocalMqtt(port);
  Counter counter;
  auto sub = testsupport::MqttCounter::Start(port, "bench/#", [&](std::string_view, size_t) { counter.Arrive(); });
  if (!sub.ok()) {
    std::fprintf(stderr, "subscriber: %s\n", sub.error().Text().c_str());
    return 1;
  }
  testsupport::TempDir dir("bench-mqtt");

  std::printf("messages=%llu per case; rates are messages arrived per second\n", static_cast<unsigned long long>(n));
  std::printf("%6s %8s %14s %12s %12s %10s %8s\n", "size", "devices", "mosquitto_pub", "bare paho", "connector",
              "/ceiling", "failed");
  for (int size : sizes) {
    for (int devices : spreads) {
      const double tool = devices == 1 ? MosquittoPub(port, size, n, counter, dir.path()) : 0;
      const double bare = BarePaho(port, size, devices, n, counter);
      const ConnectorRun c = Connector(cfg, size, devices, n, counter);
      const double ceiling = std::max(tool, bare);
      std::printf("%6d %8d %14.0f %12.0f %12.0f %9.1f%% %8llu\n", size, devices, tool, bare, c.rate,
                  ceiling > 0 ? 100.0 * c.rate / ceiling : 0.0, static_cast<unsigned long long>(c.failed));
      std::fflush(stdout);
    }
  }

  if (blocking) {
    auto pub = mq::NewMQ(cfg);
    if (pub.ok()) {
      const std::vector<std::string> parts{"bench", "p", "t", "d"};
      bench::Run b =
          bench::Drive(4, 5, [&](const std::string& p) { return !pub->mq->Publish(Background(), parts, p); });
      std::printf("blocking Publish, 4 threads, 300 B: %.0f msg/s (errors %llu)\n", b.sent / b.seconds,
                  static_cast<unsigned long long>(b.errors));
      pub->clean();
    }
  }
  return 0;
}
