// Faults under a steady load: etcd, the broker (mosquitto, or a RabbitMQ node), the platform
// simulator (build/bin/morvanta-sim) and the real build/bin/morvanta on free loopback ports,
// a table of devices polled as a whole every second and two devices polled one by one, a
// subscriber writing every point it receives to a file. Each test brings up its own stack,
// puts one fault in place, lifts it, and checks that
//   - morvanta is still running, with fewer than 100 threads and less than 500 MiB resident
//     memory all along (sampled from /proc every 200 ms);
//   - every device publishes again within a stated bound after the fault is lifted;
//   - SIGTERM ends morvanta with status 0 within 10 s (after the recovery, and in two tests
//     while the fault is still in place).
// morvanta's MQTT link runs through a TCP relay, so that the link can be held half-open and so
// that, after a broker restart, the subscriber is back before morvanta sends what it held.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "mq/mq.h"
#include "support/bus_config.h"
#include "support/etcd_server.h"
#include "support/mosquitto_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/rabbitmq_server.h"
#include "support/tcp_proxy.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace morvanta {
namespace {

using std::chrono::seconds;
using testsupport::BinDir;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Bounds of the checks. They are limits for a broken build, not measures of speed.
constexpr int kMaxThreads = 100;
constexpr long kMaxRssKiB = 500L * 1024;
constexpr auto kStartBound = seconds(90);    // stack up until every device has published
constexpr auto kRecoverBound = seconds(30);  // fault lifted until every device publishes again
constexpr auto kSimRecoverBound = seconds(60);
constexpr auto kTermBound = seconds(10);

constexpr int kTableDevices = 10;
const std::vector<std::string> kSingles = {"s1", "s2"};

std::string Tail(const std::string& text, size_t n = 12000) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

// How often `what` occurs in `text`.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A number from /proc/PID/status ("Threads:", "VmRSS:" in KiB); 0 when unreadable.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

std::string Instance() {
  std::string meters;
  for (int d = 1; d <= kTableDevices; ++d) {
    if (d > 1) meters += ", ";
    meters += R"({"id": "dev-)" + std::to_string(d) + R"(", "name": ")" + std::to_string(d) + R"("})";
  }
  std::string singles;
  for (const auto& id : kSingles) {
    if (!singles.empty()) singles += ", ";
    singles += R"({"id": ")" + id + R"(", "name": ")" + id + R"("})";
  }
  return R"({"id": "faults", "name": "faults", "device": {"settings": {"interval": 1}},
  "tables": [
    {"id": "meter", "name": "meter",
     "device": {"settings": {"key": "all.meters", "interval": 1, "prop": {"data": "list", "id": "id", "time": "time"}},
                "tags": [{"id": "t1", "name": "t1", "path": "t1", "dataType": "number", "fixed": 2},
                         {"id": "t2", "name": "t2", "path": "t2", "dataType": "number"}]},
     "devices": [)" +
         meters + R"(]},
    {"id": "single", "name": "single",
     "device": {"settings": {"key": "one.device", "closeReadDevice": true, "interval": 1, "prop": {"time": "time"}},
                "tags": [{"id": "v", "name": "v", "path": "v", "dataType": "number"}]},
     "devices": [)" +
         singles + R"(]}
  ]
})";
}

// One point as the subscriber received it.
struct Point {
  std::string topic;
  int64_t time = 0;  // sample time (ms), 0 when the payload has none
};

// etcd, a broker, the simulator, morvanta and a subscriber, each on free loopback ports.
class Stack {
 public:
  enum class Bus { Mqtt, Rabbit };

  ~Stack() {
    StopSampler();
    if (bus_conn_.clean) bus_conn_.clean();
    sub_.reset();
    morvanta_.reset();
    sim_.reset();
    proxy_.reset();
    broker_.reset();
    etcd_.reset();
  }

  // Brings the stack up and waits until every device has published. `rabbit` is the node
  // to publish on for Bus::Rabbit.
  void Start(Bus bus = Bus::Mqtt, testsupport::RabbitMQServer* rabbit = nullptr) {
    bus_ = bus;
    rabbit_node_ = rabbit;
    auto etcd = testsupport::EtcdServer::Start();
    ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
    etcd_ = std::move(*etcd);
    if (bus == Bus::Mqtt) {
      auto broker = testsupport::MosquittoServer::Start();
      ASSERT_TRUE(broker.ok()) << broker.error().Text();
      broker_ = std::move(*broker);
      auto proxy = testsupport::TcpProxy::Start(broker_->port());
      ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
      proxy_ = std::move(*proxy);
    }
    grpc_port_ = testsupport::FreePort();
    control_port_ = testsupport::FreePort();
    metrics_port_ = testsupport::FreePort();
    WriteFile(dir_.Sub("instance.json"), Instance());
    WriteFile(dir_.Sub("sim.yaml"), SimConfig());
    StartSim();
    if (::testing::Test::HasFatalFailure()) return;
    StartSubscriber();
    if (::testing::Test::HasFatalFailure()) return;

    std::string etc = dir_.Sub("etc");
    ASSERT_EQ(std::system(("mkdir -p " + etc).c_str()), 0);
    WriteFile(etc + "/config.yaml", MorvantaConfig());
    testsupport::ProcessOptions mv;
    mv.args = {BinDir() + "/morvanta", "--config", etc + "/"};
    mv.log_file = dir_.Sub("morvanta.log");
    auto mvp = testsupport::Process::Start(mv);
    ASSERT_TRUE(mvp.ok()) << mvp.error().Text();
    morvanta_ = std::move(*mvp);
    StartSampler();
    ASSERT_TRUE(WaitEveryDevice(0, kStartBound)) << "not every device published after the start\n" << Diagnostics();
  }

  std::string SimConfig() const {
    return "etcd: {endpoints: [\"" + etcd_->Endpoint() + "\"], leaseTtl: 10}\n" +
           "listen: 127.0.0.1:" + std::to_string(grpc_port_) + "\n" +
           "control: 127.0.0.1:" + std::to_string(control_port_) + "\n" + R"(
registry:
  - {name: data-service, weight: 100}
  - {name: spm}
  - {name: core}
  - {name: algorithm, http: true}
driver: {instance: )" +
           dir_.Sub("instance.json") + R"(, replyTimeout: 60s}
auth: {ak: faults-ak, sk: faults-sk, ttl: 3600}
interfaces:
  all.meters:
    generate:
      list: {$devices: {count: )" +
           std::to_string(kTableDevices) + R"(, tags: 2, prefix: "dev-", id: id, time: time, tag: t}}
  one.device:
    generate: {time: {$now: ms}, v: {$walk: {start: 50, step: 0.5, min: 0, max: 100, decimals: 2}}}
quiet: [health, proxy, token, request]
)";
  }

  std::string MorvantaConfig() const {
    std::string mq;
    if (bus_ == Bus::Rabbit) {
      mq = "mq: {type: rabbit, timeout: 10s, rabbit: {host: 127.0.0.1, port: " + std::to_string(rabbit_node_->port()) +
           ", username: guest, password: guest, vHost: /, exchange: amq.topic}}\n";
    } else {
      // Through the relay; a short keep-alive, so that a half-open link is noticed; a time
      // limit of publishes longer than the broker outage.
      mq = "mq: {type: mqtt, timeout: 30s, mqtt: {host: 127.0.0.1, port: " + std::to_string(proxy_->port()) +
           ", username: faults, password: faults, connectTimeout: 5, keepAlive: 5}}\n";
    }
    return "serviceId: faults-service\nproject: p1\n"
           "driver: {id: faults-driver, name: faults}\n"
           "driverGrpc: {host: 127.0.0.1, port: " +
           std::to_string(grpc_port_) +
           ", health: {requestTime: 5s, retry: 3}, waitTime: 1s, timeout: 60s}\n"
           "log: {level: 4, format: json, output: stdout}\n" +
           mq + "metrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(metrics_port_) + "}\n" +
           "etcd: {endpoints: [\"" + etcd_->Endpoint() +
           "\"], dialTimeout: 5}\n"
           "api: {type: tenant, ak: faults-ak, sk: faults-sk, timeout: 30}\n";
  }

  void StartSim() {
    testsupport::ProcessOptions opts;
    opts.args = {BinDir() + "/morvanta-sim", "--config", dir_.Sub("sim.yaml")};
    opts.log_file = dir_.Sub("sim.log");
    auto p = testsupport::Process::Start(opts);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    sim_ = std::move(*p);
    ASSERT_TRUE(WaitFor([&] { return Get("/status").has_value() || !sim_->Running(); })) << SimLog();
    ASSERT_TRUE(sim_->Running()) << SimLog();
  }

  // The subscriber appends "topic payload" lines to points.txt. On MQTT it is mosquitto_sub,
  // listening to probe/# too, and StartSubscriber returns once a probe came back through it.
  void StartSubscriber() {
    if (bus_ == Bus::Rabbit) {
      mq::Config cfg = testsupport::LocalRabbit(rabbit_node_->port());
      auto conn = mq::NewMQ(cfg);
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      bus_conn_ = std::move(*conn);
      auto out = std::make_shared<std::ofstream>(points_file_, std::ios::binary | std::ios::app);
      auto mu = std::make_shared<std::mutex>();
      Context ctx = mq::WithQueue(mq::WithExchange(Background(), "amq.topic"), "faults-points");
      Error err = bus_conn_.mq->Consume(
          ctx, {"data", "#"}, -1,
          [out, mu](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
            std::lock_guard<std::mutex> lock(*mu);
            *out << topic << ' ' << payload << '\n' << std::flush;
          });
      ASSERT_FALSE(err) << err.Text();
      return;
    }
    testsupport::ProcessOptions sub;
    sub.args = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-v", "-t",
                "data/#",        "-t", "probe/#"};
    sub.log_file = points_file_;
    auto subp = testsupport::Process::Start(sub);
    ASSERT_TRUE(subp.ok()) << subp.error().Text();
    sub_ = std::move(*subp);
    const std::string probe = "probe/" + std::to_string(++probes_);
    bool back = WaitFor(
        [&] {
          auto r = testsupport::RunCommand(
              {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-t", probe, "-m", "1"}, {},
              seconds(10));
          if (!r.ok() || r->exit_code != 0) return false;
          return WaitFor([&] { return ReadFile(points_file_).find(probe + " 1\n") != std::string::npos; }, seconds(1),
                         std::chrono::milliseconds(20));
        },
        seconds(30), std::chrono::milliseconds(100));
    ASSERT_TRUE(back) << "the subscriber did not receive its probe\n" << broker_->Log();
  }

  // --- points ---

  // Every point received so far, in the order of arrival (the complete lines of the file).
  const std::vector<Point>& Points() {
    std::ifstream in(points_file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    for (;;) {
      size_t nl = rest.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = rest.substr(pos, nl - pos);
      pos = nl + 1;
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      Point p;
      p.topic = line.substr(0, sp);
      if (p.topic.rfind("probe", 0) == 0) continue;
      auto v = json::Parse(std::string_view(line).substr(sp + 1));
      if (v.ok() && v->is_map()) {
        const json::Value* t = v->find("time");
        if (t && t->is_number()) p.time = static_cast<int64_t>(t->as_number());
      }
      points_.push_back(std::move(p));
    }
    read_ += pos;
    return points_;
  }

  size_t Mark() { return Points().size(); }

  std::string Topic(const std::string& table, const std::string& id) const {
    const char* sep = bus_ == Bus::Rabbit ? "." : "/";
    return std::string("data") + sep + "p1" + sep + table + sep + id;
  }

  std::vector<std::string> Topics() const {
    std::vector<std::string> out;
    for (int d = 1; d <= kTableDevices; ++d) out.push_back(Topic("meter", "dev-" + std::to_string(d)));
    for (const auto& id : kSingles) out.push_back(Topic("single", id));
    return out;
  }

  // The devices that have not published since the point numbered `mark`.
  std::vector<std::string> Silent(size_t mark) {
    const auto& all = Points();
    std::set<std::string> heard;
    for (size_t i = mark; i < all.size(); ++i) heard.insert(all[i].topic);
    std::vector<std::string> silent;
    for (const auto& t : Topics())
      if (!heard.count(t)) silent.push_back(t);
    return silent;
  }

  // Whether every device publishes after the point numbered `mark` within `bound`.
  bool WaitEveryDevice(size_t mark, Duration bound) {
    return WaitFor([&] { return Silent(mark).empty() || !morvanta_->Running(); }, bound,
                   std::chrono::milliseconds(100)) &&
           Silent(mark).empty();
  }

  // The sample times each device published, sorted, without repeats.
  std::map<std::string, std::vector<int64_t>> Times() {
    std::map<std::string, std::set<int64_t>> sets;
    for (const auto& p : Points())
      if (p.time) sets[p.topic].insert(p.time);
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [topic, times] : sets) out[topic].assign(times.begin(), times.end());
    return out;
  }

  // --- resources ---

  void StartSampler() {
    const pid_t pid = morvanta_->pid();
    sampling_ = true;
    sampler_ = std::thread([this, pid] {
      while (sampling_) {
        long threads = ProcStatus(pid, "Threads:");
        long rss = ProcStatus(pid, "VmRSS:");
        {
          std::lock_guard<std::mutex> lock(sample_mu_);
          max_threads_ = std::max(max_threads_, threads);
          max_rss_kib_ = std::max(max_rss_kib_, rss);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

  void StopSampler() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }

  long MaxThreads() {
    std::lock_guard<std::mutex> lock(sample_mu_);
    return max_threads_;
  }
  long MaxRssKiB() {
    std::lock_guard<std::mutex> lock(sample_mu_);
    return max_rss_kib_;
  }

  // morvanta runs, and has stayed under the bounds of threads and memory so far.
  void ExpectHealthy(const std::string& when) {
    EXPECT_TRUE(morvanta_->Running()) << when << ": morvanta ended\n" << Diagnostics();
    EXPECT_LT(MaxThreads(), kMaxThreads) << when;
    EXPECT_LT(MaxRssKiB(), kMaxRssKiB) << when;
  }

  // SIGTERM: morvanta ends with status 0 within the bound.
  void ExpectTermEndsCleanly(const std::string& when) {
    ASSERT_TRUE(morvanta_->Running()) << when << "\n" << Diagnostics();
    const auto t0 = Clock::now();
    morvanta_->Signal(SIGTERM);
    std::optional<int> status = morvanta_->WaitFor(kTermBound);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    StopSampler();
    ASSERT_TRUE(status.has_value()) << when << ": morvanta still runs " << kTermBound.count() << " s after SIGTERM\n"
                                    << Diagnostics();
    EXPECT_EQ(*status, 0) << when << "\n" << Diagnostics();
    std::printf("[ info ] %s: SIGTERM ended morvanta in %.1f s; at most %ld threads, %.1f MiB resident\n", when.c_str(),
                took, MaxThreads(), static_cast<double>(MaxRssKiB()) / 1024);
    std::fflush(stdout);
  }

  // --- access ---

  std::optional<std::string> Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", control_port_);
    cli.set_connection_timeout(2);
    auto res = cli.Get(path.c_str());
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client cli("127.0.0.1", control_port_);
    cli.set_read_timeout(30);
    return cli.Post(path.c_str(), body, "application/json");
  }

  // An answer of morvanta's metrics listener ("/metrics", "/readyz"...).
  httplib::Result Metrics(const std::string& path) {
    httplib::Client cli("127.0.0.1", metrics_port_);
    cli.set_connection_timeout(2);
    cli.set_read_timeout(5);
    return cli.Get(path.c_str());
  }
  int metrics_port() const { return metrics_port_; }

  // Waits until "/readyz" answers `status` (with `reason` in the body when given).
  bool WaitReady(int status, const std::string& reason, Duration bound) {
    return WaitFor(
        [&] {
          auto res = Metrics("/readyz");
          return res && res->status == status && res->body.find(reason) != std::string::npos;
        },
        bound, std::chrono::milliseconds(100));
  }

  // Holds (seconds > 0) or releases (0) every answer of the data service.
  void Stall(int seconds) {
    for (const char* key : {"all.meters", "one.device"}) {
      auto res = Post("/interfaces/delay",
                      std::string(R"({"key": ")") + key + R"(", "stallSeconds": )" + std::to_string(seconds) + "}");
      ASSERT_TRUE(res) << key;
      ASSERT_EQ(res->status, 200) << key << " " << res->body;
    }
  }

  std::string MorvantaLog() { return ReadFile(dir_.Sub("morvanta.log")); }
  std::string SimLog() { return ReadFile(dir_.Sub("sim.log")); }
  std::string Diagnostics() {
    std::string silent;
    for (const auto& t : Silent(0)) silent += " " + t;
    return "--- morvanta (end) ---\n" + Tail(MorvantaLog()) + "\n--- simulator (end) ---\n" + Tail(SimLog(), 6000) +
           "\n--- points received: " + std::to_string(points_.size()) + "; never heard from:" + silent + "\n";
  }

  testsupport::Process& morvanta() { return *morvanta_; }
  testsupport::Process& sim() { return *sim_; }
  testsupport::Process* subscriber() { return sub_.get(); }
  testsupport::EtcdServer& etcd() { return *etcd_; }
  testsupport::MosquittoServer& broker() { return *broker_; }
  testsupport::TcpProxy& proxy() { return *proxy_; }
  void DropSubscriber() {
    if (sub_) sub_->Stop(seconds(2));
    sub_.reset();
  }

 private:
  testsupport::TempDir dir_{"faults"};
  Bus bus_ = Bus::Mqtt;
  testsupport::RabbitMQServer* rabbit_node_ = nullptr;
  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::unique_ptr<testsupport::MosquittoServer> broker_;
  std::unique_ptr<testsupport::TcpProxy> proxy_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  int metrics_port_ = 0;
  std::unique_ptr<testsupport::Process> sim_;
  std::unique_ptr<testsupport::Process> sub_;
  mq::Connection bus_conn_;
  std::unique_ptr<testsupport::Process> morvanta_;
  std::string points_file_ = dir_.Sub("points.txt");
  size_t read_ = 0;
  std::vector<Point> points_;
  int probes_ = 0;

  std::thread sampler_;
  std::atomic<bool> sampling_{false};
  std::mutex sample_mu_;
  long max_threads_ = 0;
  long max_rss_kib_ = 0;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(never_started_) << "the stack did not come up in an earlier test";
    stack_.Start();
    if (HasFatalFailure()) never_started_ = true;
  }

  // The fault is lifted: every device publishes again within `bound`.
  void ExpectFlowAgain(const std::string& fault, Duration bound = kRecoverBound) {
    const size_t mark = stack_.Mark();
    const auto t0 = Clock::now();
    const bool back = stack_.WaitEveryDevice(mark, bound);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string silent;
    for (const auto& t : stack_.Silent(mark)) silent += " " + t;
    EXPECT_TRUE(back) << fault << ": not every device published within "
                      << std::chrono::duration_cast<seconds>(bound).count()
                      << " s after the fault was lifted; silent:" << silent << "\n"
                      << stack_.Diagnostics();
    std::printf("[ info ] %s: every device published again %.1f s after the fault was lifted\n", fault.c_str(), took);
    std::fflush(stdout);
  }

  static inline bool never_started_ = false;
  Stack stack_;
};

// The broker is killed (SIGKILL) and comes back on the same port after an outage. A poll's
// run ends once its points' outcomes are in, so while the link is down each device's poll
// waits with its point in the offline buffer (mq.timeout, 30 s, outlasts the outage) and the
// later polls of the outage are skipped. That held point must arrive once the link is back:
// every device has a sample time from inside the outage, no hole of more than a few poll
// periods before it, and nothing expired or was refused by a full buffer.
TEST_F(Faults, BrokerKilledAndRestarted) {
  constexpr auto kOutage = seconds(8);
  std::this_thread::sleep_for(seconds(2));
  const int64_t down_at = NowMs();
  stack_.broker().Kill();
  // The relay refuses morvanta until the subscriber is back on the new broker.
  stack_.proxy().Cut();
  stack_.DropSubscriber();
  EXPECT_TRUE(stack_.WaitReady(503, "bus not connected", kOutage)) << "/readyz while the broker is down";
  std::this_thread::sleep_for(kOutage);
  stack_.ExpectHealthy("broker down");
  Error err = stack_.broker().Restart();
  ASSERT_FALSE(err) << err.Text();
  stack_.StartSubscriber();
  if (HasFatalFailure()) return;
  const int64_t up_at = NowMs();
  stack_.proxy().Restore();
  ExpectFlowAgain("broker restarted");
  EXPECT_TRUE(stack_.WaitReady(200, "", kRecoverBound)) << "/readyz after the broker restart";
  // What was held is sent before newer points; a moment more for the stragglers.
  std::this_thread::sleep_for(seconds(2));

  // A poll period is a second; a point written just as the broker died may be lost with it,
  // which makes a hole of two.
  constexpr int64_t kMaxHoleMs = 4000;
  auto times = stack_.Times();
  for (const auto& topic : stack_.Topics()) {
    const auto& t = times[topic];
    ASSERT_FALSE(t.empty()) << topic;
    auto first_after = std::upper_bound(t.begin(), t.end(), down_at);
    ASSERT_NE(first_after, t.begin()) << topic << ": no point before the outage";
    ASSERT_NE(first_after, t.end()) << topic << ": no point after the outage";
    const int64_t before = *(first_after - 1), held = *first_after;
    EXPECT_LT(held, up_at) << topic << ": no point sampled while the broker was gone (down at " << down_at
                           << ", back at " << up_at << ", first sample after " << held
                           << "): the point held in the offline buffer was lost";
    EXPECT_LE(held - before, kMaxHoleMs) << topic << ": no sample times from " << before << " to " << held
                                         << " (broker down at " << down_at << ")";
  }
  const std::string log = stack_.MorvantaLog();
  EXPECT_EQ(log.find("离线缓冲已满"), std::string::npos) << "the offline buffer ran full";
  EXPECT_EQ(log.find("消息发送超时"), std::string::npos) << "points expired in the offline buffer";
  stack_.ExpectHealthy("after the broker restart");
  stack_.ExpectTermEndsCleanly("after the broker restart");
}

// etcd is killed and comes back on the same ports with the same data.
TEST_F(Faults, EtcdKilledAndRestarted) {
  std::this_thread::sleep_for(seconds(2));
  stack_.etcd().Kill();
  std::this_thread::sleep_for(seconds(8));
  stack_.ExpectHealthy("etcd down");
  Error err = stack_.etcd().Restart();
  ASSERT_FALSE(err) << err.Text() << "\n" << stack_.etcd().Log();
  ExpectFlowAgain("etcd restarted");
  // Still flowing once the registry leases of the outage's time have run out.
  std::this_thread::sleep_for(seconds(11));
  ExpectFlowAgain("etcd restarted, 11 s later");
  stack_.ExpectHealthy("after the etcd restart");
  stack_.ExpectTermEndsCleanly("after the etcd restart");
}

// The simulator (driver service, data service, token services) is killed and a new one
// starts on the same ports: morvanta links up again and polls again.
TEST_F(Faults, SimulatorKilledAndRestarted) {
  std::this_thread::sleep_for(seconds(2));
  stack_.sim().Kill();
  std::this_thread::sleep_for(seconds(5));
  EXPECT_TRUE(stack_.WaitReady(503, "driver service link down", seconds(30)))
      << "/readyz while the driver service is gone";
  stack_.ExpectHealthy("simulator down");
  stack_.StartSim();
  if (HasFatalFailure()) return;
  ExpectFlowAgain("simulator restarted", kSimRecoverBound);
  EXPECT_TRUE(stack_.WaitReady(200, "", kRecoverBound)) << "/readyz after the simulator restart";
  stack_.ExpectHealthy("after the simulator restart");
  stack_.ExpectTermEndsCleanly("after the simulator restart");
}

// The broker link goes half-open: the relay keeps morvanta's connection open but passes
// nothing either way, and new connections hang the same way. Then it passes again. A second
// time, SIGTERM comes while the link is still half-open.
TEST_F(Faults, BrokerLinkHalfOpen) {
  std::this_thread::sleep_for(seconds(2));
  stack_.proxy().Pause();
  // Longer than one and a half keep-alive periods (5 s), so that the link is given up.
  std::this_thread::sleep_for(seconds(12));
  stack_.ExpectHealthy("broker link half-open");
  std::printf("[ info ] broker link half-open: morvanta logged the link lost %d time(s)\n",
              Occurrences(stack_.MorvantaLog(), "MQTT Lost"));
  stack_.proxy().Resume();
  ExpectFlowAgain("broker link passes again");
  stack_.ExpectHealthy("after the half-open broker link");

  stack_.proxy().Pause();
  std::this_thread::sleep_for(seconds(3));
  stack_.ExpectTermEndsCleanly("broker link half-open");
  stack_.proxy().Resume();
}

// The data service holds every answer (the simulator's stall), then answers again. A second
// time, SIGTERM comes while the answers are still held.
TEST_F(Faults, DataServiceStalled) {
  std::this_thread::sleep_for(seconds(2));
  stack_.Stall(60);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(seconds(12));
  stack_.ExpectHealthy("data service stalled");
  auto status = stack_.Get("/status");
  std::printf("[ info ] simulator while stalled: %s\n", status ? status->c_str() : "(no answer)");
  stack_.Stall(0);
  if (HasFatalFailure()) return;
  ExpectFlowAgain("data service answers again");
  stack_.ExpectHealthy("after the stall");

  stack_.Stall(60);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(seconds(3));
  stack_.ExpectTermEndsCleanly("data service stalled");
}

// What morvanta counts agrees with what reached the bus: read from its metrics listener and
// through a Prometheus server scraping it, once the flow is held still by a data-service
// stall. The exposition passes promtool's check.
TEST_F(Faults, MetricsAgreeWithTheBus) {
  if (std::system("command -v prometheus >/dev/null 2>&1 && command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no Prometheus server installed (prometheus, promtool)";
  testsupport::TempDir prom_dir("prometheus");
  const int prom_port = testsupport::FreePort();
  WriteFile(prom_dir.Sub("prometheus.yml"),
            "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
            "scrape_configs:\n"
            "  - job_name: morvanta\n"
            "    static_configs: [{targets: [\"127.0.0.1:" +
                std::to_string(stack_.metrics_port()) + "\"]}]\n");
  testsupport::ProcessOptions po;
  po.args = {"prometheus", "--config.file=" + prom_dir.Sub("prometheus.yml"),
             "--storage.tsdb.path=" + prom_dir.Sub("data"),
             "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)};
  po.log_file = prom_dir.Sub("prometheus.log");
  auto prom = testsupport::Process::Start(po);
  ASSERT_TRUE(prom.ok()) << prom.error().Text();

  auto exposed = [&](const std::string& sample) -> std::optional<double> {
    auto res = stack_.Metrics("/metrics");
    if (!res || res->status != 200) return std::nullopt;
    size_t at = res->body.find("\n" + sample + " ");
    if (at == std::string::npos) return 0.0;
    return std::stod(res->body.substr(at + sample.size() + 2));
  };
  const std::string written = "morvanta_points_written_total{bus=\"mqtt\"}";

  stack_.Stall(60);
  if (HasFatalFailure()) return;
  // Still once neither the bus nor the counter moves for 3 s.
  size_t seen = 0;
  double counted = -1;
  const bool still = WaitFor(
      [&] {
        size_t now_seen = stack_.Points().size();
        double now_counted = exposed(written).value_or(-1);
        bool same = now_seen == seen && now_counted == counted;
        seen = now_seen;
        counted = now_counted;
        return same;
      },
      seconds(60), seconds(3));
  ASSERT_TRUE(still) << "the points did not stop during the stall";
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(static_cast<double>(seen), counted) << "points on the bus against morvanta's counter";
  EXPECT_EQ(exposed("morvanta_points_failed_total{bus=\"mqtt\",reason=\"timeout\"}").value_or(-1), 0);
  EXPECT_EQ(exposed("morvanta_driver_link_up").value_or(-1), 1);
  EXPECT_EQ(exposed("morvanta_bus_connected").value_or(-1), 1);
  EXPECT_GT(exposed("morvanta_polls_total{table=\"meter\",result=\"ok\"}").value_or(-1), 0);

  // Prometheus has scraped the still counter.
  std::string last;
  const bool scraped = WaitFor(
      [&] {
        httplib::Client cli("127.0.0.1", prom_port);
        auto res = cli.Get("/api/v1/query?query=morvanta_points_written_total");
        if (!res || res->status != 200) return false;
        last = res->body;
        auto v = json::Parse(res->body);
        if (!v.ok() || !v->is_map()) return false;
        const json::Value* data = v->find("data");
        const json::Value* result = data && data->is_map() ? data->find("result") : nullptr;
        if (!result || !result->is_list() || result->as_list().empty()) return false;
        const json::Value* value = result->as_list().front().find("value");
        if (!value || !value->is_list() || value->as_list().size() != 2 || !value->as_list()[1].is_string())
          return false;
        return std::stod(value->as_list()[1].as_string()) == counted;
      },
      seconds(30), std::chrono::milliseconds(500));
  EXPECT_TRUE(scraped) << "Prometheus's last answer: " << last << "\n" << ReadFile(prom_dir.Sub("prometheus.log"));

  auto body = stack_.Metrics("/metrics");
  ASSERT_TRUE(body);
  WriteFile(prom_dir.Sub("exposed.txt"), body->body);
  EXPECT_EQ(std::system(("promtool check metrics < " + prom_dir.Sub("exposed.txt") + " > " +
                         prom_dir.Sub("promtool.txt") + " 2>&1")
                            .c_str()),
            0)
      << ReadFile(prom_dir.Sub("promtool.txt"));
  auto health = stack_.Metrics("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  stack_.Stall(0);
  if (HasFatalFailure()) return;
  ExpectFlowAgain("data service answers again");
  (*prom)->Stop(seconds(5));
  stack_.ExpectTermEndsCleanly("after the metrics check");
}

// On RabbitMQ: the node raises a memory alarm (publishers are blocked), then lifts it.
TEST(FaultsRabbit, MemoryAlarmSetAndLifted) {
  if (std::system("command -v rabbitmq-server >/dev/null 2>&1 && command -v rabbitmqctl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no RabbitMQ server installed (rabbitmq-server, rabbitmqctl)";
  auto node = testsupport::RabbitMQServer::Start();
  if (!node.ok()) GTEST_SKIP() << "no RabbitMQ node could be started here: " << node.error().Text();
  auto& rabbit = **node;
  Stack stack;
  stack.Start(Stack::Bus::Rabbit, &rabbit);
  if (::testing::Test::HasFatalFailure()) return;

  auto set_watermark = [&](const std::string& value) {
    auto r = rabbit.Ctl({"set_vm_memory_high_watermark", value});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->exit_code, 0) << r->output;
  };
  set_watermark("0.0000001");
  if (::testing::Test::HasFatalFailure()) return;
  const size_t during = stack.Mark();
  std::this_thread::sleep_for(seconds(10));
  std::printf("[ info ] points received during the memory alarm: %zu\n", stack.Mark() - during);
  stack.ExpectHealthy("memory alarm");
  set_watermark("0.4");
  if (::testing::Test::HasFatalFailure()) return;

  const size_t mark = stack.Mark();
  const auto t0 = Clock::now();
  const bool back = stack.WaitEveryDevice(mark, kRecoverBound);
  EXPECT_TRUE(back) << "not every device published within " << kRecoverBound.count()
                    << " s after the memory alarm was lifted\n"
                    << stack.Diagnostics();
  std::printf("[ info ] memory alarm lifted: every device published again %.1f s later\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  stack.ExpectHealthy("after the memory alarm");
  stack.ExpectTermEndsCleanly("after the memory alarm");
}

}  // namespace
}  // namespace morvanta
