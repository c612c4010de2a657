// End to end: etcd, mosquitto, morvanta-sim (driver service, data service, token services,
// registry entries) and the real morvanta, on free loopback ports. The data interfaces
// answer fixed bodies with fixed sample times, so that the published points can be
// compared byte for byte.
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dataservice/entity.h"
#include "json/json.h"
#include "mq/mq.h"
#include "support/etcd_server.h"
#include "support/bus_config.h"
#include "support/mosquitto_server.h"
#include "support/rabbitmq_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace morvanta {
namespace {

using testsupport::BinDir;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr const char* kInstance = R"({
  "id": "e2e",
  "name": "e2e",
  "device": {"settings": {"interval": 1}},
  "tables": [
    {"id": "meter", "name": "电表",
     "device": {"settings": {"key": "table.list", "interval": 1, "prop": {"data": "data.list", "id": "sn", "time": "ts"}},
                "tags": [{"id": "voltage", "name": "电压", "path": "u", "dataType": "number", "fixed": 1},
                         {"id": "state", "name": "状态", "path": "st", "dataType": "string"}]},
     "devices": [{"id": "m1", "name": "1"}, {"id": "m2", "name": "2"}]},
    {"id": "boiler", "name": "锅炉",
     "device": {"settings": {"key": "device.read", "closeReadDevice": true, "interval": 1, "data": "{\"a\":1}",
                             "prop": {"time": "reading.ts"}},
                "tags": [{"id": "pressure", "name": "压力", "path": "reading.pressure", "dataType": "number"},
                         {"id": "running", "name": "运行", "path": "reading.running"},
                         {"id": "count", "name": "计数", "path": "reading.count", "dataType": "int"}]},
     "devices": [{"id": "b1", "name": "1"}]}
  ]
})";

// The point of meter m1 as the table poll publishes it, on every bus.
constexpr const char* kMeterM1Point =
    R"({"id":"m1","cid":"","source":"device","fields":{"state":"ok\u003c\u0026\u003e","voltage":220.6},"time":1700000000000,"fieldTypes":null})";

// A Kafka cluster of one broker, in this process but reached over loopback TCP by morvanta.
class KafkaCluster {
 public:
  KafkaCluster() {
    char err[256];
    helper_ = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof(err));
    if (helper_) cluster_ = rd_kafka_mock_cluster_new(helper_, 1);
    if (cluster_) rd_kafka_mock_topic_create(cluster_, "data", 2, 1);
  }
  ~KafkaCluster() {
    if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
    if (helper_) rd_kafka_destroy(helper_);
  }
  bool ok() const { return cluster_ != nullptr; }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

 private:
  rd_kafka_t* helper_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// The platform around one morvanta process.
class Platform {
 public:
  // The bus morvanta publishes on; the test reads it back with a subscriber of the same kind.
  enum class Bus { Mqtt, Rabbit, Kafka };

  ~Platform() {
    // The in-test subscriber goes before the broker it reads.
    if (bus_conn_.clean) bus_conn_.clean();
  }

  void Start(Bus bus = Bus::Mqtt) {
    bus_ = bus;
    auto etcd = testsupport::EtcdServer::Start();
    ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
    etcd_ = std::move(*etcd);
    if (bus == Bus::Mqtt) {
      auto broker = testsupport::MosquittoServer::Start();
      ASSERT_TRUE(broker.ok()) << broker.error().Text();
      broker_ = std::move(*broker);
    } else if (bus == Bus::Rabbit) {
      auto rabbit = testsupport::RabbitMQServer::Start();
      ASSERT_TRUE(rabbit.ok()) << rabbit.error().Text();
      rabbit_ = std::move(*rabbit);
    } else {
      kafka_ = std::make_unique<KafkaCluster>();
      ASSERT_TRUE(kafka_->ok());
    }
    grpc_port_ = testsupport::FreePort();
    control_port_ = testsupport::FreePort();

    WriteFile(dir_.Sub("instance.json"), kInstance);
    WriteFile(dir_.Sub("sim.yaml"), SimConfig(grpc_port_, control_port_, "220.55", true));
    StartSim();

    // Points arrive on the bus: one subscriber writes "topic payload" lines.
    StartSubscriber();
    if (::testing::Test::HasFatalFailure()) return;

    std::string etc = dir_.Sub("etc");
    ASSERT_EQ(std::system(("mkdir -p " + etc).c_str()), 0);
    WriteFile(etc + "/config.yaml",
              "serviceId: e2e-service\nproject: p1\n"
              "driver: {id: e2e-driver, name: 数据接口驱动}\n"
              "driverGrpc: {host: 127.0.0.1, port: " +
                  std::to_string(grpc_port_) +
                  ", health: {requestTime: 5s, retry: 3}, waitTime: 1s, timeout: 60s}\n"
                  "log: {level: 5, format: json, output: stdout}\n" +
                  MqSection() + "etcd: {endpoints: [\"" + etcd_->Endpoint() +
                  "\"], dialTimeout: 5}\n"
                  "api: {type: tenant, ak: e2e-ak, sk: e2e-sk, timeout: 30}\n");
    testsupport::ProcessOptions mv;
    mv.args = {BinDir() + "/morvanta", "--config", etc + "/"};
    mv.log_file = dir_.Sub("morvanta.log");
    auto mvp = testsupport::Process::Start(mv);
    ASSERT_TRUE(mvp.ok()) << mvp.error().Text();
    morvanta_ = std::move(*mvp);
  }

  // The simulator's file: `voltage` is the reading of m1 in the table poll's answer; a
  // simulator without the driver service's part (`driver` false) only serves data.
  std::string SimConfig(int grpc, int control, const std::string& voltage, bool driver) {
    std::string text = "etcd: {endpoints: [\"" + etcd_->Endpoint() + "\"], leaseTtl: 5}\n" +
                       "listen: 127.0.0.1:" + std::to_string(grpc) + "\n" +
                       "control: 127.0.0.1:" + std::to_string(control) + "\n";
    if (driver) {
      text += R"(
registry:
  - {name: data-service, weight: 100}
  - {name: spm}
  - {name: core}
  - {name: algorithm, http: true}
driver: {instance: )" +
              dir_.Sub("instance.json") + R"(, replyTimeout: 60s}
)";
    } else {
      text += R"(
registry:
  - {name: data-service, id: moved}
driver: {startOnConnect: false, schemaOnConnect: false}
)";
    }
    text += R"(
auth: {ak: e2e-ak, sk: e2e-sk, ttl: 600}
interfaces:
  table.list:
    body: {"data": {"list": [{"sn": "m1", "ts": 1700000000000, "u": )" +
            voltage + R"(, "st": "ok<&>"},
                             {"sn": "m2", "ts": 1700000000500, "u": -3.25, "st": "off"},
                             {"sn": "nobody", "u": 1}]}}
  device.read:
    body: {"reading": {"ts": 1700000001000, "pressure": 1.25, "running": true, "count": "12"}}
  cmd.echo:
    echo: true
quiet: []
)";
    return text;
  }

  // A second simulator serving only the data service, on ports of its own; returns its
  // control port.
  int StartSecondDataService(const std::string& voltage) {
    int grpc = testsupport::FreePort(), control = testsupport::FreePort();
    WriteFile(dir_.Sub("sim2.yaml"), SimConfig(grpc, control, voltage, false));
    testsupport::ProcessOptions opts;
    opts.args = {BinDir() + "/morvanta-sim", "--config", dir_.Sub("sim2.yaml")};
    opts.log_file = dir_.Sub("sim2.log");
    auto p = testsupport::Process::Start(opts);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (!p.ok()) return 0;
    sim2_ = std::move(*p);
    EXPECT_TRUE(WaitFor([&] {
      auto st = Get("/status", control);
      return st && st->find("\"registered\":1") != std::string::npos;
    })) << ReadFile(dir_.Sub("sim2.log"));
    return control;
  }

  // A crash of the simulator and a new one on the same ports.
  void RestartSim() {
    sim_->Kill();
    StartSim();
  }

  // A broker outage: killed, then started again on the same port; a new subscriber
  // writes to points-<n>.txt, which Payload reads from then on.
  void RestartBroker() {
    sub_->Kill();
    broker_->Kill();
    Error err = broker_->Restart();
    ASSERT_FALSE(err) << err.Text();
    StartSubscriber();
  }

  // The `mq` section of morvanta's configuration for the bus.
  std::string MqSection() const {
    switch (bus_) {
      case Bus::Rabbit:
        return "mq: {type: rabbit, timeout: 10s, rabbit: {host: 127.0.0.1, port: " + std::to_string(rabbit_->port()) +
               ", username: guest, password: guest, vHost: /, exchange: amq.topic}}\n";
      case Bus::Kafka:
        return "mq: {type: kafka, timeout: 10s, kafka: {brokers: [\"" + kafka_->Bootstraps() +
               "\"], groupID: e2e, clientID: e2e}}\n";
      case Bus::Mqtt:
        break;
    }
    return "mq: {type: mqtt, timeout: 10s, mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) +
           ", username: e2e, password: e2e, connectTimeout: 5}}\n";
  }

  // On RabbitMQ and Kafka the test's own connector subscribes to every point and writes the
  // same "topic payload" lines as mosquitto_sub does (the topic as that bus gives it).
  void StartBusSubscriber() {
    points_ = dir_.Sub("points-" + std::to_string(++subscribers_) + ".txt");
    mq::Config cfg;
    Context ctx = Background();
    if (bus_ == Bus::Rabbit) {
      cfg = testsupport::LocalRabbit(rabbit_->port());
      ctx = mq::WithQueue(mq::WithExchange(ctx, "amq.topic"), "e2e-points");
    } else {
      cfg.Type = "kafka";
      cfg.Kafka.Brokers = {kafka_->Bootstraps()};
      cfg.Kafka.GroupID = "e2e-reader";
    }
    auto conn = mq::NewMQ(cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    bus_conn_ = std::move(*conn);
    auto out = std::make_shared<std::ofstream>(points_, std::ios::binary | std::ios::app);
    auto mu = std::make_shared<std::mutex>();
    Error err = bus_conn_.mq->Consume(
        ctx, {"data", "#"}, -1,
        [out, mu](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
          std::lock_guard<std::mutex> lock(*mu);
          *out << topic << ' ' << payload << '\n' << std::flush;
        });
    ASSERT_FALSE(err) << err.Text();
  }

  void StartSubscriber() {
    if (bus_ != Bus::Mqtt) {
      StartBusSubscriber();
      return;
    }
    testsupport::ProcessOptions sub;
    sub.args = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-v", "-t", "data/#"};
    points_ = dir_.Sub("points-" + std::to_string(++subscribers_) + ".txt");
    sub.log_file = points_;
    auto subp = testsupport::Process::Start(sub);
    ASSERT_TRUE(subp.ok()) << subp.error().Text();
    sub_ = std::move(*subp);
  }

  // How many points arrived under `topic` (on the current subscriber).
  int Count(const std::string& topic) {
    std::istringstream in(ReadFile(points_));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.rfind(topic + " ", 0) == 0) ++n;
    return n;
  }

  // Data-interface calls of one key a simulator answered without refusing the token.
  int Calls(const std::string& key, int port = 0) {
    int n = 0;
    for (const auto& p : Received("proxy", port))
      if (p.find("key")->as_string() == key && !p.find("error")) ++n;
    return n;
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

  // A GET on the control interface of the simulator (the first one by default).
  std::optional<std::string> Get(const std::string& path, int port = 0) {
    httplib::Client cli("127.0.0.1", port ? port : control_port_);
    cli.set_connection_timeout(2);
    auto res = cli.Get(path.c_str());
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  httplib::Result Post(const std::string& path, const std::string& body, int port = 0) {
    httplib::Client cli("127.0.0.1", port ? port : control_port_);
    cli.set_read_timeout(90);
    return cli.Post(path.c_str(), body, "application/json");
  }

  // Kept items of one kind, decoded.
  json::List Received(const std::string& kind, int port = 0) {
    auto body = Get("/received?kind=" + kind, port);
    if (!body) return {};
    auto v = json::Parse(*body);
    if (!v.ok() || !v->is_list()) return {};
    return v->as_list();
  }

  // The first payload published under `topic`, if any yet.
  std::optional<std::string> Payload(const std::string& topic) {
    std::istringstream in(ReadFile(points_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(topic + " ", 0) == 0) return line.substr(topic.size() + 1);
    }
    return std::nullopt;
  }

  bool DriverStarted() {
    for (const auto& r : Received("result")) {
      const json::Value* stream = r.find("stream");
      if (stream && stream->is_string() && stream->as_string() == "start") return true;
    }
    return false;
  }

  std::string SimLog() { return ReadFile(dir_.Sub("sim.log")); }
  std::string MorvantaLog() { return ReadFile(dir_.Sub("morvanta.log")); }
  std::string Points() { return ReadFile(points_); }
  std::string Diagnostics() {
    return "--- morvanta ---\n" + MorvantaLog() + "\n--- simulator ---\n" + SimLog() + "\n--- second simulator ---\n" +
           ReadFile(dir_.Sub("sim2.log")) + "\n--- points ---\n" + Points();
  }

  testsupport::Process& morvanta() { return *morvanta_; }
  testsupport::Process& sim() { return *sim_; }

 private:
  testsupport::TempDir dir_{"e2e"};
  Bus bus_ = Bus::Mqtt;
  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::unique_ptr<testsupport::MosquittoServer> broker_;
  std::unique_ptr<testsupport::RabbitMQServer> rabbit_;
  std::unique_ptr<KafkaCluster> kafka_;
  mq::Connection bus_conn_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<testsupport::Process> sim_;
  std::unique_ptr<testsupport::Process> sub_;
  std::unique_ptr<testsupport::Process> morvanta_;
  std::unique_ptr<testsupport::Process> sim2_;
  std::string points_;
  int subscribers_ = 0;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // When morvanta never linked up in an earlier test, the others fail at once instead
    // of waiting a minute each.
    ASSERT_FALSE(never_linked_) << "morvanta did not link up with the simulator in an earlier test";
    platform_.Start();
    if (HasFatalFailure()) return;
    bool linked =
        WaitFor([&] { return platform_.DriverStarted() || !platform_.morvanta().Running(); }, std::chrono::seconds(60));
    if (!linked) never_linked_ = true;
    ASSERT_TRUE(linked) << platform_.Diagnostics();
    ASSERT_TRUE(platform_.morvanta().Running()) << platform_.Diagnostics();
  }

  static inline bool never_linked_ = false;

  Platform platform_;
};

TEST_F(EndToEnd, StartRequestIsAnsweredWith200) {
  auto results = platform_.Received("result");
  std::string message;
  for (const auto& r : results) {
    if (r.find("stream")->as_string() == "start") message = json::Encode(*r.find("message"));
  }
  EXPECT_EQ(message, R"({"code":200,"error":"","result":null})") << platform_.Diagnostics();
}

// The schema request sent when the streams open is answered with the schema text.
TEST_F(EndToEnd, SchemaRequestIsAnsweredWithTheSchemaText) {
  // Its answer travels on a stream of its own and may come after the start request's.
  std::string message;
  WaitFor([&] {
    for (const auto& r : platform_.Received("result")) {
      if (r.find("stream")->as_string() == "schema") message = json::Encode(*r.find("message"));
    }
    return !message.empty();
  });
  json::Map want{{"code", json::Value(200.0)},
                 {"error", json::Value(std::string())},
                 {"result", json::Value(std::string(dataservice::kSchema))}};
  EXPECT_EQ(message, json::Encode(json::Value(want))) << platform_.Diagnostics();
}

TEST_F(EndToEnd, TablePollPublishesExactPoints) {
  // One element per configured device; the element of an unknown device is skipped.
  const std::map<std::string, std::string> want = {
      {"data/p1/meter/m1", kMeterM1Point},
      {"data/p1/meter/m2",
       R"({"id":"m2","cid":"","source":"device","fields":{"state":"off","voltage":-3.3},"time":1700000000500,"fieldTypes":null})"},
  };
  for (const auto& entry : want) {
    // (clang 14 cannot capture structured bindings)
    const std::string& topic = entry.first;
    const std::string& payload = entry.second;
    ASSERT_TRUE(WaitFor([&] { return platform_.Payload(topic).has_value(); }, std::chrono::seconds(60)))
        << topic << "\n"
        << platform_.Diagnostics();
    EXPECT_EQ(*platform_.Payload(topic), payload) << topic;
  }
  EXPECT_EQ(platform_.Points().find("nobody"), std::string::npos);

  // The table poll's request body is the configured data, without reserved members, and
  // the call carried the project and a token issued by the simulator.
  bool seen = false;
  for (const auto& p : platform_.Received("proxy")) {
    if (p.find("key")->as_string() != "table.list") continue;
    seen = true;
    EXPECT_EQ(json::Encode(*p.find("request")), "{}");
    EXPECT_EQ(p.find("project")->as_string(), "p1");
    EXPECT_EQ(p.find("error"), nullptr) << "the token was refused";
  }
  EXPECT_TRUE(seen);
}

TEST_F(EndToEnd, DevicePollPublishesExactPoint) {
  const std::string topic = "data/p1/boiler/b1";
  ASSERT_TRUE(WaitFor([&] { return platform_.Payload(topic).has_value(); }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  EXPECT_EQ(
      *platform_.Payload(topic),
      R"({"id":"b1","cid":"","source":"device","fields":{"count":12,"pressure":1.25,"running":1},"time":1700000001000,"fieldTypes":null})");

  std::string request;
  for (const auto& p : platform_.Received("proxy"))
    if (p.find("key")->as_string() == "device.read") request = json::Encode(*p.find("request"));
  EXPECT_EQ(request, R"({"__deviceId__":"b1","__tableId__":"boiler","a":1})");
}

TEST_F(EndToEnd, CommandReachesDataInterfaceAndResultReturnsUnderItsRequestId) {
  const std::string command = R"({"table":"boiler","id":"b1","serialNo":"sn-42","command":)"
                              R"({"name":"set","ops":[{"key":"cmd.echo"},{"key":"not.called"}],)"
                              R"("params":{"set":{"v":1,"__deviceId__":"spoofed"},"other":{"x":2}}}})";
  auto res = platform_.Post("/command", command);
  ASSERT_TRUE(res) << platform_.Diagnostics();
  ASSERT_EQ(res->status, 200) << res->body << platform_.Diagnostics();
  const std::string want_request =
      R"({"__commandName__":"set","__commandOps__":[{"key":"cmd.echo"},{"key":"not.called"}],)"
      R"("__deviceId__":"b1","__tableId__":"boiler","v":1})";
  EXPECT_EQ(res->body, R"({"code":200,"error":"","result":)" + want_request + "}\n");

  // The data interface saw the request object with its reserved members; only the first
  // op was called.
  std::vector<std::string> seen;
  for (const auto& p : platform_.Received("proxy")) {
    const std::string& key = p.find("key")->as_string();
    if (key == "cmd.echo" || key == "not.called") seen.push_back(key + " " + json::Encode(*p.find("request")));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"cmd.echo " + want_request});

  // The result came back on the run stream under the id of the request.
  std::string id = res->get_header_value("X-Request-Id");
  ASSERT_FALSE(id.empty());
  int matching = 0;
  for (const auto& r : platform_.Received("result"))
    if (r.find("stream")->as_string() == "run" && r.find("request")->as_string() == id) ++matching;
  EXPECT_EQ(matching, 1);

  // A device this instance does not serve.
  auto missing =
      platform_.Post("/command", R"({"table":"boiler","id":"zz","command":{"name":"set","ops":[{"key":"cmd.echo"}]}})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "{\"code\":400,\"error\":\"表 boiler 设备 zz 未在配置中找到\",\"result\":null}\n");
}

TEST_F(EndToEnd, NewConfigurationTakesOverAtRunTime) {
  std::string changed = kInstance;
  const std::string from = R"("fixed": 1})", to = R"("fixed": 0})";
  ASSERT_NE(changed.find(from), std::string::npos);
  changed.replace(changed.find(from), from.size(), to);
  auto res = platform_.Post("/config", changed);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"code\":200,\"error\":\"\",\"result\":null}\n");
  EXPECT_TRUE(WaitFor([&] { return platform_.Points().find(R"("voltage":221})") != std::string::npos; },
                      std::chrono::seconds(60)))
      << platform_.Diagnostics();
  // A configuration that does not decode is refused, and the running one stays.
  auto bad = platform_.Post("/config", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->body.find("\"code\":400"), std::string::npos) << bad->body;
}

TEST_F(EndToEnd, SigtermEndsWithStatusZero) {
  ASSERT_TRUE(WaitFor([&] { return platform_.Payload("data/p1/meter/m1").has_value(); }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  EXPECT_EQ(platform_.morvanta().Stop(std::chrono::seconds(30)), 0) << platform_.MorvantaLog();
  // The simulator sees the driver's streams end.
  EXPECT_TRUE(WaitFor([&] {
    auto status = platform_.Get("/status");
    return status && status->find("\"run\":0") != std::string::npos;
  })) << platform_.SimLog();
  // And ends cleanly itself, removing its registry entries.
  EXPECT_EQ(platform_.sim().Stop(std::chrono::seconds(30)), 0) << platform_.SimLog();
}

TEST_F(EndToEnd, SimulatorRestartIsSurvived) {
  ASSERT_TRUE(WaitFor([&] { return platform_.Count("data/p1/meter/m1") > 0; }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  platform_.RestartSim();
  if (HasFatalFailure()) return;
  // The driver links up again: a new start request is answered, and the data service of
  // the new simulator takes the token the driver already holds.
  ASSERT_TRUE(WaitFor([&] { return platform_.DriverStarted(); }, std::chrono::seconds(90))) << platform_.Diagnostics();
  int before = platform_.Count("data/p1/meter/m1");
  ASSERT_TRUE(WaitFor([&] { return platform_.Calls("table.list") > 0; }, std::chrono::seconds(90)))
      << platform_.Diagnostics();
  EXPECT_TRUE(WaitFor([&] { return platform_.Count("data/p1/meter/m1") > before; }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  EXPECT_TRUE(platform_.morvanta().Running());
}

TEST_F(EndToEnd, BrokerOutageIsSurvived) {
  ASSERT_TRUE(WaitFor([&] { return platform_.Count("data/p1/meter/m1") > 0; }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  platform_.RestartBroker();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return platform_.Count("data/p1/meter/m1") > 0; }, std::chrono::seconds(90)))
      << platform_.Diagnostics();
  EXPECT_EQ(*platform_.Payload("data/p1/meter/m1"), kMeterM1Point);
  EXPECT_TRUE(platform_.morvanta().Running());
}

TEST_F(EndToEnd, DataServiceMovedIsFollowed) {
  ASSERT_TRUE(WaitFor([&] { return platform_.Calls("table.list") > 0; }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  // A second data service comes up elsewhere, then the first one leaves the registry.
  int moved = platform_.StartSecondDataService("99.99");
  ASSERT_NE(moved, 0);
  auto out = platform_.Post("/registry/deregister?name=data-service", "");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->status, 200) << out->body;
  // Calls reach the new place, with the token issued by the first simulator.
  ASSERT_TRUE(WaitFor([&] { return platform_.Calls("table.list", moved) >= 2; }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  int old_calls = platform_.Calls("table.list");
  int new_calls = platform_.Calls("table.list", moved);
  ASSERT_TRUE(WaitFor([&] { return platform_.Calls("table.list", moved) >= new_calls + 3; }, std::chrono::seconds(60)))
      << platform_.Diagnostics();
  EXPECT_EQ(platform_.Calls("table.list"), old_calls) << "calls still reach the old data service";
  EXPECT_TRUE(WaitFor([&] {
    auto p = platform_.Points();
    return p.find(R"("voltage":100})") != std::string::npos;
  })) << platform_.Diagnostics();
}

// The same driver on RabbitMQ and on Kafka publishes the same points: on RabbitMQ under the
// routing key of the parts joined with ".", on Kafka in the topic "data" keyed by the rest.
class OtherBus : public ::testing::TestWithParam<Platform::Bus> {};

TEST_P(OtherBus, TablePollPublishesTheSamePoints) {
  Platform platform;
  platform.Start(GetParam());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      WaitFor([&] { return platform.DriverStarted() || !platform.morvanta().Running(); }, std::chrono::seconds(60)))
      << platform.Diagnostics();
  const std::string topic = GetParam() == Platform::Bus::Rabbit ? "data.p1.meter.m1" : "data/p1/meter/m1";
  ASSERT_TRUE(WaitFor([&] { return platform.Payload(topic).has_value(); }, std::chrono::seconds(60)))
      << platform.Diagnostics();
  EXPECT_EQ(*platform.Payload(topic), kMeterM1Point);
  EXPECT_TRUE(platform.morvanta().Running());
}

INSTANTIATE_TEST_SUITE_P(RabbitAndKafka, OtherBus, ::testing::Values(Platform::Bus::Rabbit, Platform::Bus::Kafka),
                         [](const ::testing::TestParamInfo<Platform::Bus>& info) {
                           return info.param == Platform::Bus::Rabbit ? "Rabbit" : "Kafka";
                         });

}  // namespace
}  // namespace morvanta
