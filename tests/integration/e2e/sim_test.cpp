// morvanta-sim on its own: a small driver-side client plays the driver against it (streams,
// health check, callbacks), calls its data and token services, and reads its registry
// entries from a real etcd.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "core/core.grpc.pb.h"
#include "dataService/ds.grpc.pb.h"
#include "driver/driver.grpc.pb.h"
#include "etcd/client.h"
#include "json/json.h"
#include "spm/spm.grpc.pb.h"
#include "support/etcd_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace morvanta {
namespace {

using testsupport::ReadFile;
using testsupport::WaitFor;

// Gives two lowercase hex digits per byte, so "p1" becomes "7031" and "" stays "". The loop
// variable is unsigned because bytes of UTF-8 text can be above 127; as a negative char, the shift
// would index in front of the digits table.
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// StartStream has to deliver this text byte for byte, so spacing and member order matter here. The
// device's floor of 3 turns up again in the device store test.
constexpr const char* kInstance =
    R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1","name":"一号","custom":{"floor":3}}]}]})";

// One etcd and one simulator process serve the whole suite, so device records, counters, health
// status and registry entries carry over from test to test. A test that changes one of these
// either puts it back, as the registry and health tests do, or must be the sole user of it, as
// with the "counting" interface, whose expected numbers assume no earlier call.
class Simulator : public ::testing::Test {
 protected:
  // Order matters: etcd and the ports come first because their addresses go into sim.yaml, and
  // both files must exist before the process starts. A failed ASSERT only leaves this function;
  // pointers not yet set stay null, which TearDownTestSuite copes with.
  static void SetUpTestSuite() {
    auto etcd = testsupport::EtcdServer::Start();
    ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
    // Ownership passes to the raw static pointer here, and TearDownTestSuite deletes it.
    etcd_ = etcd->release();
    dir_ = new testsupport::TempDir("sim");
    grpc_port_ = testsupport::FreePort();
    control_port_ = testsupport::FreePort();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the simulator can read it. The same holds for sim.yaml below.
    std::ofstream(dir_->Sub("instance.json")) << kInstance;
    // SIM_TEST_GRPC_PORT is written unexpanded, so the simulator must fill it in from the
    // environment given in opts.env, while the control port is written as a number. The interfaces
    // below are the keys the Proxy tests call, and a changed value here changes their expected
    // answers.
    std::ofstream(dir_->Sub("sim.yaml")) << "etcd: {endpoints: [\"" << etcd_->Endpoint() << "\"], leaseTtl: 5}\n"
                                         << "listen: 127.0.0.1:${SIM_TEST_GRPC_PORT}\n"
                                         << "control: 127.0.0.1:" << control_port_ << "\n"
                                         << R"(
registry:
  - {name: data-service, id: ds-1, metadata: {zone: a}, weight: 300}
  - {name: spm}
driver: {instance: instance.json, replyTimeout: 20s}
devices:
  - {table: t1, id: d1, model: X}
auth: {ak: ak1, sk: sk1, ttl: 600}
interfaces:
  fixed:
    body: {"a": [1, 2.5, "x<y"]}
    httpCode: 201
    headers: {X-One: "1"}
  raw:
    text: "not json"
  counting:
    generate: {n: {$counter: {start: 5, step: 2}}, dev: {$request: __deviceId__}, name: {$text: "k={key}"},
               list: {$list: {count: 2, item: {id: {$text: "d{i}"}, c: {$counter: 0}}}}}
  echo:
    echo: true
  broken:
    fail: {code: 503, info: busy, detail: later}
  held:
    body: {"h": 1}
  forwarded:
    forward: {url: "http://127.0.0.1:)" << control_port_
                                         << R"(/echo", method: POST, headers: {X-Fwd: "yes"}}
quiet: []
)";
    testsupport::ProcessOptions opts;
    const char* bin = std::getenv("MORVANTA_BIN_DIR");
    opts.args = {std::string(bin ? bin : "build/bin") + "/morvanta-sim", "--config", dir_->Sub("sim.yaml")};
    opts.env = {"SIM_TEST_GRPC_PORT=" + std::to_string(grpc_port_)};
    opts.log_file = dir_->Sub("sim.log");
    auto p = testsupport::Process::Start(opts);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    sim_ = p->release();
    // The wait also ends when the process has died, so a bad start fails at once with the log
    // instead of using up the timeout. The next assertion then tells the two outcomes apart.
    ASSERT_TRUE(WaitFor([] { return Status().has_value() || !sim_->Running(); })) << Log();
    ASSERT_TRUE(sim_->Running()) << Log();
    // Held through a pointer so that teardown decides when the connection goes, not static
    // destruction at exit.
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
  }

  static void TearDownTestSuite() {
    // The channel goes before the simulator is stopped, so the fixture holds no connection open
    // during the shutdown.
    delete channel_;
    if (sim_) {
      // A clean stop ends with status 0 and takes the registry entries away at once.
      EXPECT_EQ(sim_->Stop(), 0) << Log();
      // With a leaseTtl of 5 seconds the entries could outlive the process for a while if they
      // were merely left to lapse. Reading straight after Stop therefore checks that the simulator
      // removed them itself.
      auto cli = etcd::NewClient({.endpoints = {etcd_->Endpoint()}, .dial_timeout_seconds = 5});
      if (cli.ok()) {
        auto got = (*cli)->Get(Background(), "/microservices/");
        EXPECT_TRUE(got.ok() && got->kvs.empty());
      }
    }
    // The directory holds the simulator's log and configuration, so it goes after the process.
    // Deleting a null pointer does nothing, which covers a setup that stopped halfway.
    delete sim_;
    delete dir_;
    delete etcd_;
  }

  // Read afresh on each call, so a failure message shows the output up to that moment. It needs
  // dir_ to be set.
  static std::string Log() { return ReadFile(dir_->Sub("sim.log")); }

  // Gives nullopt both when nothing answers and when the answer is not 200, which lets
  // SetUpTestSuite poll it as a readiness check.
  static std::optional<std::string> Status() {
    httplib::Client cli("127.0.0.1", control_port_);
    auto res = cli.Get("/status");
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  // /command keeps the connection open until the driver replies, for up to the configured
  // replyTimeout of 20s. The 30 second read timeout is longer, so the simulator's own answer
  // arrives before this client gives up. The result is false when no response came, so callers
  // test it before using its fields.
  static httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client cli("127.0.0.1", control_port_);
    cli.set_read_timeout(30);
    return cli.Post(path.c_str(), body, "application/json");
  }

  // A failed request or unreadable body gives an empty list, which makes the searching tests fail
  // on their flag instead of crashing. Reports from earlier calls can be in the list, so callers
  // search for a matching one and don't rely on positions.
  static json::List Received(const std::string& kind) {
    httplib::Client cli("127.0.0.1", control_port_);
    auto res = cli.Get(("/received?kind=" + kind).c_str());
    if (!res) return {};
    auto v = json::Parse(res->body);
    return v.ok() && v->is_list() ? v->as_list() : json::List{};
  }

  // The token record is JSON text inside the response's result field, so it is parsed a second
  // time here. EXPECT is used because gtest's ASSERT macros can't return from a function with a
  // value; an unreadable record gives "".
  static std::string Token() {
    auto stub = spm::UserService::NewStub(*channel_);
    grpc::ClientContext cc;
    api::TokenRequest req;
    req.set_ak("ak1");
    req.set_sk("sk1");
    api::Response resp;
    EXPECT_TRUE(stub->GetToken(&cc, req, &resp).ok());
    auto tok = json::Parse(resp.result());
    if (!tok.ok() || !tok->is_map()) return "";
    return tok->find("accessToken")->as_string();
  }

  // Must run before the stream is opened, as metadata travels with the opening. Plain gRPC
  // metadata values have to be printable ASCII, which the driver name is not, hence the hex. The
  // streams test checks that the simulator decodes it again.
  static void StreamMetadata(grpc::ClientContext* cc) {
    cc->AddMetadata("serviceid", Hex("svc"));
    cc->AddMetadata("projectid", Hex("p1"));
    cc->AddMetadata("driverid", Hex("drv"));
    cc->AddMetadata("drivername", Hex("数据接口驱动"));
  }

  static inline testsupport::EtcdServer* etcd_ = nullptr;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Process* sim_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  static inline int grpc_port_ = 0;
  static inline int control_port_ = 0;
};

TEST_F(Simulator, RegistersItsServicesUnderALease) {
  auto cli = etcd::NewClient({.endpoints = {etcd_->Endpoint()}, .dial_timeout_seconds = 5});
  ASSERT_TRUE(cli.ok()) << cli.error().Text();
  // The suite starts once /status answers, which says nothing about registration, so the two
  // configured services are waited for.
  ASSERT_TRUE(WaitFor([&] {
    auto got = (*cli)->Get(Background(), "/microservices/");
    return got.ok() && got->kvs.size() == 2;
  })) << Log();
  auto got = (*cli)->Get(Background(), "/microservices/data-service/");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].key, "/microservices/data-service/ds-1");
  // The number 300 from the configuration must appear as the string "300" inside metadata, next to
  // the configured zone. The version is not configured, so "v1" is the default. The port shows
  // that the environment variable was expanded.
  EXPECT_EQ(got->kvs[0].value,
            R"({"id":"ds-1","name":"data-service","version":"v1","metadata":{"weight":"300","zone":"a"},)"
            R"("endpoints":["grpc://127.0.0.1:)" +
                std::to_string(grpc_port_) + R"("]})");
  // etcd reports lease 0 for a key that has none, so a non-zero id shows that the entry hangs on a
  // lease.
  EXPECT_NE(got->kvs[0].lease, 0);

  // A service can be taken out of the registry and put back.
  auto count = [&](const std::string& prefix) {
    // A failed read counts as 99, which matches neither 0 nor 1, so it can't pass for an empty
    // registry.
    auto g = (*cli)->Get(Background(), prefix);
    return g.ok() ? g->kvs.size() : size_t(99);
  };
  // The name limits the removal to one service, so spm must still be there afterwards. Registering
  // again below matters beyond this test: the tool's call finds the data service through the
  // registry.
  auto out = Post("/registry/deregister?name=data-service", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "{\"deregistered\":1}\n");
  EXPECT_EQ(count("/microservices/data-service/"), 0u);
  EXPECT_EQ(count("/microservices/spm/"), 1u);
  auto back = Post("/registry/register?name=data-service", "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "{\"registered\":1}\n");
  EXPECT_EQ(count("/microservices/data-service/"), 1u);
}

TEST_F(Simulator, TokenServicesCheckTheKeyPair) {
  auto spm = spm::UserService::NewStub(*channel_);
  {
    grpc::ClientContext cc;
    api::TokenRequest req;
    req.set_ak("ak1");
    req.set_sk("wrong");
    api::Response resp;
    // A wrong key pair is not an RPC failure: the call itself returns OK and the refusal is in the
    // response's status and info.
    ASSERT_TRUE(spm->GetToken(&cc, req, &resp).ok());
    EXPECT_FALSE(resp.status());
    EXPECT_EQ(resp.info(), "ak或sk错误");
  }
  // A second service issues tokens from the same configured pair, here with the project named in
  // the metadata.
  auto core = core::AppService::NewStub(*channel_);
  grpc::ClientContext cc;
  cc.AddMetadata("x-request-project", "p9");
  api::TokenRequest req;
  req.set_ak("ak1");
  req.set_sk("sk1");
  api::Response resp;
  ASSERT_TRUE(core->GetToken(&cc, req, &resp).ok());
  ASSERT_TRUE(resp.status());
  auto tok = json::Parse(resp.result());
  ASSERT_TRUE(tok.ok()) << resp.result();
  EXPECT_EQ(tok->find("tokenType")->as_string(), "Bearer");
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The configured ttl is 600 seconds, so the expiry should lie about 600 ahead; asking for more
  // than 500 leaves 100 seconds for a slow run.
  EXPECT_GT(tok->find("expiresAt")->as_number(), static_cast<double>(now + 500));
  // <issued>.<expires>.<nonce>.<signature>
  const std::string& access = tok->find("accessToken")->as_string();
  EXPECT_EQ(std::count(access.begin(), access.end(), '.'), 3) << access;
  // Members in the token record's order.
  EXPECT_EQ(resp.result().rfind("{\"tokenType\":\"Bearer\",\"expiresAt\":", 0), 0u) << resp.result();
}

TEST_F(Simulator, ProxyNeedsAnIssuedToken) {
  auto ds = dataService::DataService::NewStub(*channel_);
  // No token, a made-up one, one with a forged signature, one signed for another pair.
  std::string forged = Token();
  // Changes the last character of the signature whatever it was: '0' becomes '1', anything else
  // becomes '0'. The rest stays a genuine, unexpired token, so only the signature can get it
  // refused.
  forged.back() = forged.back() == '0' ? '1' : '0';
  for (std::string token :
       {std::string(), std::string("made-up"), forged,
        std::string("1.99999999999.00.2b4c1cbbd1b5ad1e17a2f4e1b7a56e5eae4c4a9f1c0c0c9f59e1f9e3b8c2c1d0")}) {
    // A ClientContext serves one call only, so each attempt makes its own. The empty token stands
    // for sending no authorization metadata at all. The last token has an expiry far in the
    // future, so age can't be the reason for its refusal.
    grpc::ClientContext cc;
    if (!token.empty()) cc.AddMetadata("authorization", token);
    dataService::Request req;
    req.set_key("fixed");
    req.set_data("{}");
    dataService::ProxyResponse resp;
    EXPECT_EQ(ds->Proxy(&cc, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED) << token;
  }

  // Revoking refuses the tokens issued so far; a token fetched afterwards works.
  auto proxy = [&](const std::string& token) {
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", token);
    dataService::Request req;
    req.set_key("fixed");
    req.set_data("{}");
    dataService::ProxyResponse resp;
    return ds->Proxy(&cc, req, &resp).error_code();
  };
  std::string before = Token();
  EXPECT_EQ(proxy(before), grpc::StatusCode::OK);
  // The token is accepted bare and with the "Bearer " prefix.
  EXPECT_EQ(proxy("Bearer " + before), grpc::StatusCode::OK);
  ASSERT_TRUE(Post("/tokens/revoke", ""));
  EXPECT_EQ(proxy(before), grpc::StatusCode::UNAUTHENTICATED);
  // Each attempt fetches a new token, so the wait lasts until one issued after the revocation is
  // accepted.
  EXPECT_TRUE(WaitFor([&] { return proxy(Token()) == grpc::StatusCode::OK; }));
}

TEST_F(Simulator, ProxyAnswersByKey) {
  auto ds = dataService::DataService::NewStub(*channel_);
  std::string token = Token();
  ASSERT_FALSE(token.empty());
  // Expects the RPC to succeed for every key, since an interface's own failure, even an unknown
  // key, is carried in the response's status and code.
  auto call = [&](const std::string& key, const std::string& data) {
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", token);
    cc.AddMetadata("x-request-project", "p1");
    dataService::Request req;
    req.set_key(key);
    req.set_data(data);
    dataService::ProxyResponse resp;
    grpc::Status st = ds->Proxy(&cc, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  };

  auto fixed = call("fixed", "{}");
  EXPECT_TRUE(fixed.status());
  EXPECT_EQ(fixed.http_code(), 201);
  EXPECT_EQ(fixed.result(), R"({"a":[1,2.5,"x\u003cy"]})");
  EXPECT_EQ(fixed.headers(), R"({"X-One":["1"]})");

  // A text interface is returned as it is, without JSON quotes around it.
  EXPECT_EQ(call("raw", "{}").result(), "not json");

  const std::string req = R"({"__deviceId__":"d7","q":1})";
  // The first of two calls: n starts at 5 and goes up by 2, giving 5 and then 7. The counter
  // inside the list moves once per call and not per item, so both items have c 0 now and c 1 next
  // time. {i} counts from 1, and members come out sorted by name.
  EXPECT_EQ(call("counting", req).result(),
            R"({"dev":"d7","list":[{"c":0,"id":"d1"},{"c":0,"id":"d2"}],"n":5,"name":"k=counting"})");
  EXPECT_EQ(call("counting", req).result(),
            R"({"dev":"d7","list":[{"c":1,"id":"d1"},{"c":1,"id":"d2"}],"n":7,"name":"k=counting"})");

  EXPECT_EQ(call("echo", req).result(), req);

  auto broken = call("broken", "{}");
  EXPECT_FALSE(broken.status());
  EXPECT_EQ(broken.code(), 503);
  EXPECT_EQ(broken.info(), "busy");
  EXPECT_EQ(broken.detail(), "later");

  auto unknown = call("nope", "{}");
  EXPECT_FALSE(unknown.status());
  EXPECT_EQ(unknown.code(), 404);

  // The forward target is the simulator's own /echo on the control port, so no other server is
  // needed. The reply holds the headers and body it received, which shows that the extra X-Fwd
  // header and the request went through.
  auto fwd = call("forwarded", R"({"k":"v"})");
  ASSERT_TRUE(fwd.status()) << fwd.detail();
  EXPECT_EQ(fwd.http_code(), 200);
  auto echoed = json::Parse(fwd.result());
  ASSERT_TRUE(echoed.ok()) << fwd.result();
  EXPECT_EQ(json::Encode(*echoed->find("body")), R"({"k":"v"})");
  EXPECT_EQ(echoed->find("headers")->find("X-Fwd")->as_string(), "yes");
  EXPECT_NE(fwd.headers().find("Content-Type"), std::string::npos);

  // Each call is reported with its key, project and request.
  bool seen = false;
  // Re-encoding the reported request gives a fixed text form to compare with.
  for (const auto& p : Received("proxy"))
    if (p.find("key")->as_string() == "echo" && p.find("project")->as_string() == "p1" &&
        json::Encode(*p.find("request")) == R"({"__deviceId__":"d7","q":1})")
      seen = true;
  EXPECT_TRUE(seen);

  // A document over a mebibyte is answered whole but reported by its size only.
  const std::string large = R"({"pad":")" + std::string(1500000, 'x') + R"("})";
  EXPECT_EQ(call("echo", large).result(), large);
  const std::string size = R"({"bytes":)" + std::to_string(large.size()) + "}";
  seen = false;
  for (const auto& p : Received("proxy"))
    if (json::Encode(*p.find("request")) == size && json::Encode(*p.find("body")) == size) seen = true;
  EXPECT_TRUE(seen);
}

// A stalled interface holds its answers, a caller that gives up meanwhile included, and
// gives them all when the stall ends.
TEST_F(Simulator, StalledInterfaceHoldsItsAnswers) {
  // Gives -1 when the status can't be read or has no such number, so a failed read matches neither
  // the 2 nor the 0 waited for below.
  auto waiting = [] {
    auto st = Status();
    auto v = st ? json::Parse(*st) : Result<json::Value>(Error::New("no status"));
    const json::Value* n = v.ok() ? v->find("proxyWaiting") : nullptr;
    return n && n->is_number() ? static_cast<int>(n->as_number()) : -1;
  };
  // 600 seconds is far longer than the test, so the answers are let go by the second delay request
  // and not by the time running out.
  auto stall = Post("/interfaces/delay", R"({"key": "held", "stallSeconds": 600})");
  ASSERT_TRUE(stall);
  EXPECT_EQ(stall->status, 200) << stall->body;

  auto ds = dataService::DataService::NewStub(*channel_);
  std::string token = Token();
  auto call = [&](grpc::ClientContext* cc, dataService::ProxyResponse* resp) {
    cc->AddMetadata("authorization", token);
    dataService::Request req;
    req.set_key("held");
    req.set_data("{}");
    return ds->Proxy(cc, req, resp);
  };
  // The contexts and responses live outside the lambda because the worker threads use them and
  // this thread cancels one. They are declared before the futures, whose destructors wait for the
  // threads, so they outlive both calls.
  grpc::ClientContext kept_cc, gone_cc;
  dataService::ProxyResponse kept_resp, gone_resp;
  auto kept = std::async(std::launch::async, [&] { return call(&kept_cc, &kept_resp); });
  auto gone = std::async(std::launch::async, [&] { return call(&gone_cc, &gone_resp); });
  // Both calls must have reached the simulator before one is cancelled; otherwise the cancelled
  // one might never have been held there.
  ASSERT_TRUE(WaitFor([&] { return waiting() == 2; })) << waiting();
  gone_cc.TryCancel();
  EXPECT_EQ(gone.get().error_code(), grpc::StatusCode::CANCELLED);

  // A stall of 0 ends the current one. The kept call then gets its normal answer, and the count
  // falling to 0 shows that the abandoned call was let go too.
  auto end = Post("/interfaces/delay", R"({"key": "held", "stallSeconds": 0})");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 200) << end->body;
  grpc::Status st = kept.get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(kept_resp.result(), R"({"h":1})");
  EXPECT_TRUE(WaitFor([&] { return waiting() == 0; }));

  auto unknown = Post("/interfaces/delay", R"({"key": "nope", "seconds": 1})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Neither seconds nor stallSeconds is given, which is a bad request, while the unknown key above
  // is a 404.
  auto bad = Post("/interfaces/delay", R"({"key": "held"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(Simulator, DriverStreamsCarryRequestsAndResults) {
  auto stub = driver::DriverService::NewStub(*channel_);

  // The start stream brings the instance configuration as soon as it opens.
  grpc::ClientContext start_cc;
  StreamMetadata(&start_cc);
  auto start = stub->StartStream(&start_cc);
  driver::StartRequest sreq;
  ASSERT_TRUE(start->Read(&sreq)) << Log();
  EXPECT_EQ(sreq.config(), kInstance);
  driver::StartResult sres;
  // The request id is copied back into the result; it ties a result to its request and is what the
  // report is searched by later.
  sres.set_request(sreq.request());
  sres.set_message(R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(start->Write(sres));

  // So does the schema stream, with a schema request.
  grpc::ClientContext schema_cc;
  StreamMetadata(&schema_cc);
  auto schema = stub->SchemaStream(&schema_cc);
  driver::SchemaRequest schreq;
  ASSERT_TRUE(schema->Read(&schreq));
  EXPECT_FALSE(schreq.request().empty());

  // Run requests go out on demand; the result comes back to the caller by request id.
  grpc::ClientContext run_cc;
  StreamMetadata(&run_cc);
  auto run = stub->RunStream(&run_cc);
  // Opening the stream returns before the simulator has necessarily counted it, and a command sent
  // without a run stream is refused with 503, as the end of this test shows. So the status must
  // first show one.
  ASSERT_TRUE(WaitFor([] { return Status() && Status()->find("\"run\":1") != std::string::npos; }));
  // The post doesn't return until the driver's result is in, and this thread has to play that
  // driver, so it runs on another one.
  auto reply = std::async(std::launch::async, [] {
    return Post("/command", R"({"table":"t1","id":"d1","serialNo":"s1","command":{"name":"go","ops":[{"key":"k"}]}})");
  });
  driver::RunRequest rreq;
  ASSERT_TRUE(run->Read(&rreq));
  EXPECT_EQ(rreq.tableid(), "t1");
  EXPECT_EQ(rreq.id(), "d1");
  EXPECT_EQ(rreq.serialno(), "s1");
  EXPECT_EQ(rreq.command(), R"({"name":"go","ops":[{"key":"k"}]})");
  // A result for another request first: it is logged, not mistaken for this one.
  driver::RunResult other;
  other.set_request("someone-else");
  other.set_message(R"({"code":400,"error":"x","result":null})");
  ASSERT_TRUE(run->Write(other));
  driver::RunResult rres;
  rres.set_request(rreq.request());
  rres.set_message(R"({"code":200,"error":"","result":{"ok":true}})");
  ASSERT_TRUE(run->Write(rres));
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"code\":200,\"error\":\"\",\"result\":{\"ok\":true}}\n");
  // The HTTP caller gets the same request id that the driver saw, so both sides can be matched.
  EXPECT_EQ(res->get_header_value("X-Request-Id"), rreq.request());

  // Stream openings are reported with the decoded metadata.
  bool named = false;
  for (const auto& s : Received("stream"))
    if (s.find("stream")->as_string() == "run" && s.find("driverName")->as_string() == "数据接口驱动" &&
        s.find("projectId")->as_string() == "p1")
      named = true;
  EXPECT_TRUE(named);
  bool started = false;
  for (const auto& r : Received("result"))
    if (r.find("stream")->as_string() == "start" && r.find("request")->as_string() == sreq.request()) started = true;
  EXPECT_TRUE(started);

  // Closing a stream from the control interface ends it on the driver's side.
  ASSERT_TRUE(Post("/streams/close?stream=run", ""));
  driver::RunRequest none;
  // Read returns false once the server has ended the stream and no message is left.
  EXPECT_FALSE(run->Read(&none));
  run->Finish();
  start->WritesDone();
  // Finish waits for the server to end the call, and these two streams are still open there.
  // Cancelling first lets it return.
  start_cc.TryCancel();
  start->Finish();
  schema_cc.TryCancel();
  schema->Finish();

  // Without a run stream a command is refused at once.
  auto refused = Post("/command", R"({"table":"t1","id":"d1","command":{}})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

// The configuration tool's `call` goes the driver's way: registry, token, Proxy.
TEST_F(Simulator, ToolCallRunsADataInterface) {
  const char* bin = std::getenv("MORVANTA_BIN_DIR");
  const std::string tool = std::string(bin ? bin : "build/bin") + "/morvanta-tool";
  std::string etc = dir_->Sub("tool-etc");
  ASSERT_EQ(std::system(("mkdir -p " + etc).c_str()), 0);
  // The file names only etcd, not the simulator's address, so the tool can reach it only through
  // the registry entries.
  std::ofstream(etc + "/config.yaml") << "project: p1\netcd: {endpoints: [\"" << etcd_->Endpoint()
                                      << "\"], dialTimeout: 5}\napi: {type: tenant, ak: ak1, sk: sk1, timeout: 20}\n";

  // The request is echoed with its members sorted and "<" escaped, so {"x":1,"s":"a<b"} comes back
  // with s first.
  auto ok = testsupport::RunCommand({tool, "call", "--config", etc, "echo", R"({"x":1,"s":"a<b"})"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->exit_code, 0) << ok->output;
  // The answer as the proxy result record prints it: headers and body are byte lists
  // (base64) — {"Content-Type":["application/json"]} and {"s":"a\u003cb","x":1}.
  EXPECT_NE(ok->output.find(R"({"code":200,"headers":"eyJDb250ZW50LVR5cGUiOlsiYXBwbGljYXRpb24vanNvbiJdfQ==",)"
                            R"("body":"eyJzIjoiYVx1MDAzY2IiLCJ4IjoxfQ=="})"),
            std::string::npos)
      << ok->output;

  // DATA may be left out. A failure reported by the interface gives exit code 1 and its info text
  // in the output; failed.ok() only says that the tool could be run.
  auto failed = testsupport::RunCommand({tool, "call", "--config", etc, "broken"});
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_EQ(failed->exit_code, 1) << failed->output;
  EXPECT_NE(failed->output.find("busy"), std::string::npos) << failed->output;

  auto bad = testsupport::RunCommand({tool, "call", "--config", etc, "echo", "[1]"});
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  EXPECT_EQ(bad->exit_code, 1) << bad->output;
  EXPECT_NE(bad->output.find("DATA must be a JSON object"), std::string::npos) << bad->output;
}

TEST_F(Simulator, HealthStatusIsSwitchable) {
  auto stub = driver::DriverService::NewStub(*channel_);
  // The RPC is expected to succeed even when the status is NOT_SERVING, as the health is in the
  // response.
  auto check = [&] {
    grpc::ClientContext cc;
    driver::HealthCheckRequest req;
    req.set_service("svc");
    driver::HealthCheckResponse resp;
    EXPECT_TRUE(stub->HealthCheck(&cc, req, &resp).ok());
    return resp;
  };
  EXPECT_EQ(check().status(), driver::HealthCheckResponse::SERVING);
  // The request body supplies the errors to report, and the code's name "Start" is turned into the
  // driver's enum value.
  auto set = Post("/health?status=NOT_SERVING", R"([{"code":"Start","message":"配置错误"}])");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  auto resp = check();
  EXPECT_EQ(resp.status(), driver::HealthCheckResponse::NOT_SERVING);
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0).code(), driver::Error::Start);
  EXPECT_EQ(resp.errors(0).message(), "配置错误");
  auto bad = Post("/health?status=SLEEPY", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Puts the shared simulator back to serving for whatever runs next.
  ASSERT_TRUE(Post("/health?status=SERVING", ""));
  EXPECT_EQ(check().status(), driver::HealthCheckResponse::SERVING);
}

TEST_F(Simulator, CallbacksUseTheDeviceStore) {
  auto stub = driver::DriverService::NewStub(*channel_);
  {
    grpc::ClientContext cc;
    driver::TableDataRequest req;
    req.set_tableid("t1");
    req.set_tabledataid("d1");
    driver::Response resp;
    ASSERT_TRUE(stub->FindTableData(&cc, req, &resp).ok());
    EXPECT_TRUE(resp.status());
    // The record joins two sources: name and the custom floor come from the instance file, with
    // custom flattened into the record, and model X comes from the devices list in sim.yaml.
    EXPECT_EQ(resp.result(), R"({"floor":3,"id":"d1","model":"X","name":"一号"})");
  }
  {
    grpc::ClientContext cc;
    driver::TableDataRequest req;
    req.set_tabledataid("d404");
    driver::Response resp;
    ASSERT_TRUE(stub->FindTableData(&cc, req, &resp).ok());
    EXPECT_FALSE(resp.status());
    EXPECT_EQ(resp.info(), "记录不存在");
  }
  {
    grpc::ClientContext cc;
    driver::Request req;
    req.set_project("p1");
    // The update merges into the stored record: floor goes from 3 to 4, state is added, and id,
    // model and name stay. It has to follow the lookup above, which expects floor 3.
    req.set_data(R"({"table":"t1","id":"d1","data":{"floor":4,"state":"on"}})");
    driver::Response resp;
    ASSERT_TRUE(stub->UpdateTableData(&cc, req, &resp).ok());
    EXPECT_TRUE(resp.status());
    EXPECT_EQ(resp.result(), R"({"floor":4,"id":"d1","model":"X","name":"一号","state":"on"})");
  }
  // Both calls have the same signature, so one loop runs them through member function pointers.
  // What they recorded is checked after the loop under a kind of its own for each.
  for (auto method : {&driver::DriverService::Stub::Event, &driver::DriverService::Stub::CommandLog}) {
    grpc::ClientContext cc;
    driver::Request req;
    req.set_project("p1");
    req.set_data(R"({"serialNo":"s1","status":"ok","time":1,"desc":""})");
    driver::Response resp;
    ASSERT_TRUE(((*stub).*method)(&cc, req, &resp).ok());
    EXPECT_TRUE(resp.status());
  }
  EXPECT_FALSE(Received("event").empty());
  EXPECT_FALSE(Received("commandLog").empty());
}

}  // namespace
}  // namespace morvanta
