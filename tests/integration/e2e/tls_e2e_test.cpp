// The whole road over TLS: etcd requiring client certificates, mosquitto with a TLS
// listener requiring client certificates, morvanta-sim serving gRPC with mutual TLS and
// registering in that etcd, and the real morvanta with a `tls` block on every link
// (driverGrpc, api, etcd, mq.mqtt). Then the start-up failures a faulty block gives, and a
// driver-service link that refuses the simulator's certificate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "mq/mq.h"
#include "support/etcd_server.h"
#include "support/files.h"
#include "support/mosquitto_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"
#include "support/wait_for.h"

namespace morvanta {
namespace {

using testsupport::BinDir;
using testsupport::ReadFile;
using testsupport::TestCerts;
using testsupport::WaitFor;
using testsupport::WriteFile;

// One table with one device, m1. The tag reads path `u` and keeps one decimal (`fixed` 1), which
// is why the 220.55 served by the simulator must come out as 220.6. The key `table.list` and the
// paths `data.list`, `sn` and `ts` have to match the interface body written in StartSim, or no
// value is found.
constexpr const char* kInstance = R"({
  "id": "tls", "name": "tls",
  "tables": [
    {"id": "meter", "name": "电表",
     "device": {"settings": {"key": "table.list", "interval": 1, "prop": {"data": "data.list", "id": "sn", "time": "ts"}},
                "tags": [{"id": "voltage", "name": "电压", "path": "u", "dataType": "number", "fixed": 1}]},
     "devices": [{"id": "m1", "name": "1"}]}
  ]
})";

// Both strings go into configuration files and are later searched for in morvanta's log, so they
// must be distinctive enough not to occur there by chance.
constexpr const char* kMqttPassword = "mqtt-pw-not-for-logs";
constexpr const char* kSecretKey = "api-sk-not-for-logs";

// The `tls` block of a YAML file: the CA and a client (or server) certificate.
std::string Block(const std::string& ca, const testsupport::CertPair& pair, const std::string& extra = "") {
  // The result is a flow-style mapping on one line, so it can be nested in another one without
  // indentation. The paths are not quoted, and `extra` goes in just before the closing brace, so
  // it has to begin with a comma if given.
  return "{caFile: " + ca + ", certFile: " + pair.cert + ", keyFile: " + pair.key + extra + "}";
}

// The certificates, etcd and the broker are started once and shared by the tests through static
// pointers, while the directory, the simulator and morvanta belong to one test. StartSim has to
// run before Sections and StartMorvanta, because it picks the gRPC port that the configuration
// names.
class TLSRoad : public ::testing::Test {
 protected:
  // Each object is released from its smart pointer into a static raw pointer, which
  // TearDownTestSuite deletes. A failed assertion returns at once and leaves the later pointers
  // null; SetUp checks for that.
  static void SetUpTestSuite() {
    auto c = TestCerts::Make();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    certs_ = c->release();
    testsupport::EtcdOptions eo;
    // The last `true` makes etcd demand a client certificate; the broker below gets the same. One
    // server certificate serves etcd, the broker and the simulator.
    eo.tls = testsupport::EtcdTLS{certs_->ca, certs_->server.cert, certs_->server.key, true};
    auto etcd = testsupport::EtcdServer::Start(eo);
    ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
    etcd_ = etcd->release();
    auto broker = testsupport::MosquittoServer::StartTLS({certs_->ca, certs_->server.cert, certs_->server.key, true});
    ASSERT_TRUE(broker.ok()) << broker.error().Text();
    broker_ = broker->release();
  }
  // The servers go before the certificates they were started with. After a start-up that failed
  // halfway some pointers are still null, and deleting those does nothing.
  static void TearDownTestSuite() {
    delete broker_;
    delete etcd_;
    delete certs_;
    broker_ = nullptr;
    etcd_ = nullptr;
    certs_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(certs_ && etcd_ && broker_); }
  void TearDown() override {
    // `clean` is empty unless the test opened its own subscriber, and the process pointers are
    // null if the test ended before starting them. morvanta stops before the simulator it is
    // connected to.
    if (bus_.clean) bus_.clean();
    if (morvanta_) morvanta_->Stop();
    if (sim_) sim_->Stop();
  }

  const TestCerts& certs() const { return *certs_; }

  // The simulator with mutual TLS on its gRPC port, registered in etcd over mutual TLS.
  void StartSim() {
    // The ports are chosen here and not by the simulator, since they must be known for sim.yaml,
    // for morvanta's configuration and for Get.
    grpc_port_ = testsupport::FreePort();
    control_port_ = testsupport::FreePort();
    WriteFile(dir_.Sub("instance.json"), kInstance);
    // The simulator plays two parts: towards etcd it is a client and presents the client pair, on
    // its own gRPC port it is the server and presents the server pair. The `auth` keys must equal
    // those of the `api` section in Sections.
    WriteFile(dir_.Sub("sim.yaml"), "etcd: {endpoints: [\"" + etcd_->Url() +
                                        "\"], leaseTtl: 5, tls: " + Block(certs().ca, certs().client) + "}\n" +
                                        "tls: " + Block(certs().ca, certs().server) + "\n" +
                                        "listen: 127.0.0.1:" + std::to_string(grpc_port_) + "\n" +
                                        "control: 127.0.0.1:" + std::to_string(control_port_) + "\n" + R"(
registry:
  - {name: data-service}
  - {name: spm}
  - {name: core}
driver: {instance: )" + dir_.Sub("instance.json") +
                                        R"(, replyTimeout: 60s}
auth: {ak: tls-ak, sk: )" + kSecretKey + R"(, ttl: 600}
interfaces:
  table.list:
    body: {"data": {"list": [{"sn": "m1", "ts": 1700000000000, "u": 220.55}]}}
quiet: []
)");
    testsupport::ProcessOptions opts;
    opts.args = {BinDir() + "/morvanta-sim", "--config", dir_.Sub("sim.yaml")};
    opts.log_file = dir_.Sub("sim.log");
    auto p = testsupport::Process::Start(opts);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    sim_ = std::move(*p);
    // Three matches the three names under `registry`. The wait also ends when the process dies, so
    // a bad start shows its log at once instead of using up the timeout; the assertion after it
    // tells the two outcomes apart.
    ASSERT_TRUE(WaitFor([&] {
      auto st = Get("/status");
      return (st && st->find("\"registered\":3") != std::string::npos) || !sim_->Running();
    })) << ReadFile(dir_.Sub("sim.log"));
    ASSERT_TRUE(sim_->Running()) << ReadFile(dir_.Sub("sim.log"));
  }

  // morvanta's configuration: every link over TLS unless `change` says otherwise.
  std::map<std::string, std::string> Sections() const {
    // Each entry maps a top-level key to its one-line YAML value, so a test can replace a single
    // link and leave the others valid. The same client certificate is used for all four links.
    const std::string client = Block(certs().ca, certs().client);
    return {
        {"driverGrpc", "{host: 127.0.0.1, port: " + std::to_string(grpc_port_) +
                           ", health: {requestTime: 5s, retry: 3}, waitTime: 1s, timeout: 60s, tls: " + client + "}"},
        {"mq", "{type: mqtt, timeout: 10s, mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) +
                   ", username: tls, password: " + kMqttPassword + ", connectTimeout: 5, tls: " + client + "}}"},
        {"etcd", "{endpoints: [\"" + etcd_->Endpoint() + "\"], dialTimeout: 5, tls: " + client + "}"},
        {"api", std::string("{type: tenant, ak: tls-ak, sk: ") + kSecretKey + ", timeout: 30, tls: " + client + "}"},
    };
  }

  // Writes the configuration and starts the process without waiting for it to be ready; callers
  // wait for the effect they need. A failed assertion only leaves this helper, so callers must
  // check HasFatalFailure afterwards.
  void StartMorvanta(const std::map<std::string, std::string>& sections) {
    std::string etc = dir_.Sub("etc");
    // With `-p` the command also succeeds when the directory exists, as it does from the second
    // start in the same test on.
    ASSERT_EQ(std::system(("mkdir -p " + etc).c_str()), 0);
    std::string text =
        "serviceId: tls-service\nproject: p1\ndriver: {id: tls-driver, name: 数据接口驱动}\n"
        "log: {level: 5, format: json, output: stdout}\n";
    for (const auto& [k, v] : sections) text += k + ": " + v + "\n";
    WriteFile(etc + "/config.yaml", text);
    testsupport::ProcessOptions mv;
    mv.args = {BinDir() + "/morvanta", "--config", etc + "/"};
    // Each start gets its own log, morvanta-1.log, morvanta-2.log and so on, so a message from an
    // earlier run cannot satisfy a check on the current one. config.yaml, by contrast, is
    // overwritten.
    log_ = dir_.Sub("morvanta-" + std::to_string(++runs_) + ".log");
    mv.log_file = log_;
    auto p = testsupport::Process::Start(mv);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    morvanta_ = std::move(*p);
  }

  // Asks the simulator's control port. No connection and a status other than 200 both give
  // nullopt, so a poll can begin before the simulator listens.
  std::optional<std::string> Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", control_port_);
    cli.set_connection_timeout(2);
    auto res = cli.Get(path.c_str());
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }
  // Counts the entries of the JSON list the simulator returns for this kind. No answer, invalid
  // JSON and a value that is not a list all count as 0.
  size_t Received(const std::string& kind) {
    auto body = Get("/received?kind=" + kind);
    if (!body) return 0;
    auto v = json::Parse(*body);
    return v.ok() && v->is_list() ? v->as_list().size() : 0;
  }

  // The output of the last morvanta started.
  std::string MorvantaLog() { return ReadFile(log_); }
  std::string Diagnostics() {
    return "--- morvanta ---\n" + MorvantaLog() + "\n--- simulator ---\n" + ReadFile(dir_.Sub("sim.log"));
  }

  static TestCerts* certs_;
  static testsupport::EtcdServer* etcd_;
  static testsupport::MosquittoServer* broker_;
  // Declared before the processes and therefore destroyed after them, so their configuration and
  // log files outlast them.
  testsupport::TempDir dir_{"tls-e2e"};
  int grpc_port_ = 0;
  int control_port_ = 0;
  int runs_ = 0;
  std::string log_;
  std::unique_ptr<testsupport::Process> sim_;
  std::unique_ptr<testsupport::Process> morvanta_;
  mq::Connection bus_;
};
TestCerts* TLSRoad::certs_ = nullptr;
testsupport::EtcdServer* TLSRoad::etcd_ = nullptr;
testsupport::MosquittoServer* TLSRoad::broker_ = nullptr;

TEST_F(TLSRoad, PointsReachTheBrokerWithEveryLinkOverMutualTLS) {
  StartSim();
  // A failed ASSERT inside StartSim only returns from StartSim; without this check the test would
  // go on without a simulator.
  if (HasFatalFailure()) return;
  // The test's own subscriber, over TLS too.
  mq::Config sub;
  sub.Type = "mqtt";
  sub.MQTT.Host = "127.0.0.1";
  sub.MQTT.Port = broker_->port();
  sub.MQTT.TLS.CAFile = certs().ca;
  sub.MQTT.TLS.CertFile = certs().client.cert;
  sub.MQTT.TLS.KeyFile = certs().client.key;
  auto conn = mq::NewMQ(sub);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  bus_ = std::move(*conn);
  std::mutex mu;
  std::vector<std::string> points;
  // The subscription is in place before morvanta starts, so the first point cannot slip past. The
  // handler shares `points` with the polling below, hence the lock on both sides.
  ASSERT_FALSE(bus_.mq->Consume(Background(), {"data", "#"}, -1,
                                [&](const std::string& topic, const std::vector<std::string>&, const std::string& p) {
                                  std::lock_guard<std::mutex> lock(mu);
                                  points.push_back(topic + " " + p);
                                }));
  StartMorvanta(Sections());
  if (HasFatalFailure()) return;
  // Topic and payload joined as the handler stores them. `p1` is the project from config.yaml,
  // `meter` and `m1` come from the instance, 220.6 is 220.55 to one decimal, and the time is the
  // record's `ts`. The text is compared whole, so field order counts too.
  const std::string want =
      R"(data/p1/meter/m1 {"id":"m1","cid":"","source":"device","fields":{"voltage":220.6},"time":1700000000000,"fieldTypes":null})";
  // The start request came over the driver-service link, the data service was found in
  // etcd and called over its own TLS channel, and the point went out over the TLS broker.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return std::find(points.begin(), points.end(), want) != points.end() || !morvanta_->Running();
      },
      std::chrono::seconds(60)))
      << Diagnostics();
  // The wait above also ends when morvanta exits, so this line catches a process that died.
  EXPECT_TRUE(morvanta_->Running()) << Diagnostics();
  // Shows that health checks are counted when the link works, which gives the zero expected in the
  // refused-link test its meaning.
  EXPECT_GT(Received("health"), 0u);
  const std::string log = MorvantaLog();
  // The log is read after a point has made the whole trip, so the output of every link's start-up
  // is covered. The third string is part of a PEM header and would reveal a key file's content.
  for (const char* secret : {kMqttPassword, kSecretKey, "BEGIN PRIVATE KEY"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A faulty block ends the start-up with the link's start-up message and the reason.
TEST_F(TLSRoad, FaultySettingsEndTheStartUpNamingTheLink) {
  StartSim();
  if (HasFatalFailure()) return;
  const std::string missing = certs().dir() + "/missing.pem";
  const std::string client = Block(certs().ca, certs().client);
  // `section` names the entry of Sections that `value` replaces; the other links keep working
  // settings, so the failure can only come from the one under test.
  struct Case {
    const char* what;
    std::string section;
    std::string value;
    std::vector<std::string> want;  // in standard error, in this order
  };
  // `other_ca` makes morvanta reject a server's certificate, a block with only a CA file makes the
  // broker reject morvanta, and the missing files fail on reading. The mistyped key `caFil` is
  // expected in lower case, as `cafil`, in the message.
  const std::vector<Case> cases = {
      {"a broker certificate from a CA not trusted",
       "mq",
       "{type: mqtt, mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) +
           ", connectTimeout: 5, tls: " + Block(certs().other_ca, certs().client) + "}}",
       {"初始化消息队列错误,mq.mqtt.tls: ssl://127.0.0.1:",
        "(certificate verify failed: self-signed certificate in certificate chain)"}},
      {"no client certificate for a broker that requires one",
       "mq",
       "{type: mqtt, mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) +
           ", connectTimeout: 5, tls: {caFile: " + certs().ca + "}}}",
       {"初始化消息队列错误,mq.mqtt.tls: ssl://127.0.0.1:", "certificate required"}},
      {"a mistyped key",
       "mq",
       "{type: mqtt, mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) + ", tls: {caFil: x}}}",
       {"配置解析错误:", "'mq.mqtt.tls.cafil' is not a setting"}},
      {"a missing CA file of the driver-service link",
       "driverGrpc",
       "{host: 127.0.0.1, port: " + std::to_string(grpc_port_) + ", tls: {caFile: " + missing + "}}",
       {"grpc.Dial error: driverGrpc.tls: caFile " + missing + " cannot be read"}},
      {"a missing client key of the etcd link",
       "etcd",
       "{endpoints: [\"" + etcd_->Endpoint() + "\"], dialTimeout: 5, tls: {caFile: " + certs().ca +
           ", certFile: " + certs().client.cert + ", keyFile: " + missing + "}}",
       {"创建etcd客户端错误,etcd.tls: keyFile " + missing}},
      {"an etcd certificate from a CA not trusted",
       "etcd",
       "{endpoints: [\"" + etcd_->Endpoint() + "\"], dialTimeout: 2, tls: " + Block(certs().other_ca, certs().client) +
           "}",
       {"创建api客户端错误", "etcd.tls: ", "handshake"}},
  };
  for (const Case& k : cases) {
    auto sections = Sections();
    sections[k.section] = k.value;
    StartMorvanta(sections);
    if (HasFatalFailure()) return;
    // The process has to end by itself within the limit. No value means it was still running,
    // which is a failure here, because a faulty block must not be passed over.
    auto status = morvanta_->WaitFor(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << k.what << ": still running\n" << MorvantaLog();
    EXPECT_EQ(*status, 1) << k.what;
    const std::string log = MorvantaLog();
    size_t at = 0;
    for (const auto& w : k.want) {
      // Each search starts where the previous text was found, so the parts must appear in the
      // listed order: first the link's message, then the reason. After a miss the position stays,
      // and the remaining parts are still checked.
      size_t found = log.find(w, at);
      EXPECT_NE(found, std::string::npos) << k.what << ": wanted " << w << " in\n" << log;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(log.find("BEGIN PRIVATE KEY"), std::string::npos) << k.what;
    // Drops the finished process before the next case starts a new one.
    morvanta_.reset();
  }
}

// The simulator's certificate is refused on the driver-service link: morvanta runs on,
// reports the failed link with the TLS reason, tries again, and the simulator never sees a
// health check (nothing went over plaintext).
TEST_F(TLSRoad, ARefusedDriverServiceLinkIsReportedAndRetried) {
  StartSim();
  if (HasFatalFailure()) return;
  auto sections = Sections();
  // Only the CA differs from a working block: morvanta does not trust the one behind the
  // simulator's certificate, so the handshake fails on morvanta's side.
  sections["driverGrpc"] = "{host: 127.0.0.1, port: " + std::to_string(grpc_port_) +
                           ", health: {requestTime: 2s, retry: 0}, waitTime: 1s, timeout: 60s, tls: " +
                           Block(certs().other_ca, certs().client) + "}";
  StartMorvanta(sections);
  if (HasFatalFailure()) return;
  // Counts how often the failure message occurs in the log so far, moving one character past each
  // hit so that none is counted twice.
  auto failures = [&] {
    const std::string log = MorvantaLog();
    size_t n = 0;
    const std::string sign = "driverGrpc.tls: failed to connect to all addresses";
    for (size_t at = log.find(sign); at != std::string::npos; at = log.find(sign, at + 1)) ++n;
    return n;
  };
  // One message would only show the first attempt; the second proves that morvanta tried again.
  EXPECT_TRUE(WaitFor([&] { return failures() >= 2 || !morvanta_->Running(); }, std::chrono::seconds(60)))
      << Diagnostics();
  EXPECT_TRUE(morvanta_->Running()) << Diagnostics();
  EXPECT_EQ(Received("health"), 0u);
}

}  // namespace
}  // namespace morvanta
