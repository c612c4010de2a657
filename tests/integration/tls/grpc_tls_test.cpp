// The gRPC links over TLS with certificates made for the run: credentials from the `tls`
// block against in-test gRPC servers with SSL server credentials, and the etcd registry
// client against a real etcd with a TLS client listener and client certificates required.
#include <gtest/gtest.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "etcd/client.h"
#include "rpc/tls.h"
#include "support/etcd_server.h"
#include "support/tls_certs.h"

namespace morvanta {
namespace {

using testsupport::CertPair;
using testsupport::TestCerts;

// Checks TLS links from both sides by making real connections and reading how they end. The
// GrpcTLS tests start small servers with different certificates, send one call to each through
// `Call`, and tell from the status whether the handshake let it through. The EtcdTLSTest cases
// share one etcd process that is started once for the suite, and drive it through the registry
// client. Both groups take their files from the same shared certificate set, so a case differs
// from a working setup by the one setting it names.
const TestCerts& Certs() { return testsupport::SharedCerts(); }
using testsupport::ClientTLS;

// A gRPC server on a loopback port with TLS credentials from the same block a server
// reads: its certificate, and with caFile client certificates required. Its service
// implements no method, so a call that got through the handshake ends UNIMPLEMENTED.
class TLSServer {
 public:
  // When the credentials are refused, the failure is recorded and the constructor leaves early, so
  // `server_` stays null and `port_` stays 0.
  explicit TLSServer(const TLSConfig& tls) {
    auto creds = rpc::ServerCredentials(tls, "test.tls");
    EXPECT_TRUE(creds.ok()) << creds.error().Text();
    if (!creds.ok()) return;
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port. The builder keeps the pointer and fills in `port_`
    // during BuildAndStart, so the port is known only after that call.
    b.AddListeningPort("127.0.0.1:0", *creds, &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  ~TLSServer() {
    // A deadline of now cancels calls still running instead of waiting for them. The null check
    // covers a server whose credentials were refused.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  ::driver::DriverService::Service service_;
  // Declared after `service_` so that it is destroyed first; gRPC needs a registered service to
  // outlive its server.
  std::unique_ptr<grpc::Server> server_;
};

// One call over a channel made from `tls` to 127.0.0.1:port (or `host`): its status.
grpc::Status Call(const TLSConfig& tls, int port, const std::string& host = "127.0.0.1") {
  // The credentials call receives these arguments by pointer, so it has to run before the channel
  // is created, and the channel must get both results.
  grpc::ChannelArguments args;
  auto creds = rpc::ChannelCredentials(tls, "driverGrpc.tls", &args);
  // Settings that cannot be loaded become a status without any connection, so the table can treat
  // them like a failed call and match their text.
  if (!creds.ok()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, creds.error().Text());
  auto channel = grpc::CreateCustomChannel(host + ":" + std::to_string(port), *creds, args);
  auto stub = ::driver::DriverService::NewStub(channel);
  grpc::ClientContext ctx;
  // Bounds the call at ten seconds, so a handshake that never finishes fails its case instead of
  // hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::driver::HealthCheckRequest req;
  ::driver::HealthCheckResponse resp;
  return stub->HealthCheck(&ctx, req, &resp);
}

TEST(GrpcTLS, CallsGoThroughOnlyWithTheRightCertificatesAndNames) {
  const TestCerts& c = Certs();
  // Builds a server block from a certificate pair. Setting the CA file is the only difference
  // between the mutual and the one-way servers.
  auto serverTLS = [&](const CertPair& p, bool mutual) {
    TLSConfig t;
    t.CertFile = p.cert;
    t.KeyFile = p.key;
    if (mutual) t.CAFile = c.ca;
    return t;
  };
  TLSServer mutual(serverTLS(c.server, true));
  TLSServer expired(serverTLS(c.server_expired, false));
  TLSServer wrongName(serverTLS(c.server_wrong_name, false));
  TLSServer oneWay(serverTLS(c.server, false));
  // The inner parentheses are needed: without them the line would declare a function that returns
  // a TLSServer, not an object.
  TLSServer plain((TLSConfig()));
  const int plainPort = plain.port();

  // Takes the configuration by value and returns the changed copy, so `good` stays intact for the
  // cases that follow.
  auto with = [&](TLSConfig t, auto change) {
    change(t);
    return t;
  };
  const TLSConfig good = ClientTLS(c.ca, &c.client);
  struct Case {
    const char* what;
    TLSConfig tls;
    int port;
    const char* host;
    bool through;
    // An empty reason is found at position 0 of any message, so the plaintext case checks only
    // that the call failed, not how.
    const char* reason;  // part of the failed call's message
  };
  const std::vector<Case> cases = {
      {"mutual TLS", good, mutual.port(), "127.0.0.1", true, ""},
      {"mutual TLS by name", good, mutual.port(), "localhost", true, ""},
      {"server name given", with(good, [](TLSConfig& t) { t.ServerName = "localhost"; }), mutual.port(), "127.0.0.1",
       true, ""},
      {"a certificate for another name, that name given",
       with(good, [](TLSConfig& t) { t.ServerName = "wrong.example"; }), wrongName.port(), "127.0.0.1", true, ""},
      {"one-way TLS", ClientTLS(c.ca), oneWay.port(), "127.0.0.1", true, ""},
      {"verification skipped", with(ClientTLS(c.other_ca), [](TLSConfig& t) { t.InsecureSkipVerify = true; }),
       expired.port(), "127.0.0.1", true, ""},
      {"wrong CA", ClientTLS(c.other_ca, &c.client), mutual.port(), "127.0.0.1", false, "Ssl handshake failed"},
      {"expired server certificate", good, expired.port(), "127.0.0.1", false, "Ssl handshake failed"},
      {"server certificate for another name", good, wrongName.port(), "127.0.0.1", false, "Peer name 127.0.0.1"},
      {"server name that is not in the certificate", with(good, [](TLSConfig& t) { t.ServerName = "other.example"; }),
       mutual.port(), "127.0.0.1", false, "Peer name other.example"},
      {"no client certificate where one is required", ClientTLS(c.ca), mutual.port(), "127.0.0.1", false,
       "driverGrpc.tls: the server closed the connection after the TLS handshake; it may require a client certificate"},
      {"expired client certificate", ClientTLS(c.ca, &c.client_expired), mutual.port(), "127.0.0.1", false,
       "driverGrpc.tls: the server closed the connection after the TLS handshake; it may require a client certificate"},
      {"client certificate of another CA", ClientTLS(c.ca, &c.client_other_ca), mutual.port(), "127.0.0.1", false,
       "driverGrpc.tls: the server closed the connection after the TLS handshake; it may require a client certificate"},
      {"TLS asked for, the server speaks plaintext", good, plainPort, "127.0.0.1", false, ""},
      {"a missing CA file", ClientTLS(c.dir() + "/none.pem"), mutual.port(), "127.0.0.1", false,
       "driverGrpc.tls: caFile"},
  };
  for (const Case& k : cases) {
    grpc::Status st = Call(k.tls, k.port, k.host);
    if (k.through) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << k.what << ": " << st.error_message();
    } else {
      // Both codes are ruled out because each would mean an answer came from the service:
      // UNIMPLEMENTED from the base class, OK from a method that ran.
      EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << k.what << ": got through";
      EXPECT_NE(st.error_code(), grpc::StatusCode::OK) << k.what;
      // As the driver-service link reports a failed call on a TLS link.
      const std::string said = rpc::TLSCallMessage("driverGrpc.tls", st.error_message());
      // The search runs on the text TLSCallMessage returns, not on the raw gRPC message, so a
      // reason in the table has to match that wording.
      EXPECT_NE(said.find(k.reason), std::string::npos) << k.what << ": " << said;
    }
  }
}

TEST(GrpcTLS, ServerCredentialsNeedTheServersCertificate) {
  const TestCerts& c = Certs();
  // A block with only a CA file is enough for a client with one-way TLS, but a server has to
  // present a certificate of its own.
  TLSConfig t = ClientTLS(c.ca);
  auto creds = rpc::ServerCredentials(t, "tls");
  ASSERT_FALSE(creds.ok());
  // The whole text is compared, including the block name passed in above, which becomes the prefix
  // of the message.
  EXPECT_EQ(creds.error().Text(), "tls: a server needs certFile and keyFile");
}

// ---- etcd ----

class EtcdTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const TestCerts& c = Certs();
    testsupport::EtcdOptions o;
    o.tls = testsupport::EtcdTLS{c.ca, c.server.cert, c.server.key, true};
    auto s = testsupport::EtcdServer::Start(o);
    // A failed start is recorded here and leaves `server_` null; SetUp then stops each test before
    // its body can use the pointer.
    if (!s.ok()) ADD_FAILURE() << s.error().Text();
    // Ownership passes from the result to the raw static pointer, which TearDownTestSuite deletes.
    server_ = s.ok() ? s->release() : nullptr;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_); }

  // An empty endpoint stands for the suite's own server. That default reads `server_`, so the
  // function may only be called once the suite has started.
  static etcd::Config Cfg(TLSConfig tls, std::string endpoint = "") {
    etcd::Config cfg;
    cfg.endpoints = {endpoint.empty() ? server_->Endpoint() : endpoint};
    cfg.dial_timeout_seconds = 5;
    cfg.tls = std::move(tls);
    return cfg;
  }

  static testsupport::EtcdServer* server_;
};
testsupport::EtcdServer* EtcdTLSTest::server_ = nullptr;

TEST_F(EtcdTLSTest, RegistryReadsWritesAndWatchesOverMutualTLS) {
  const TestCerts& c = Certs();
  // The same listener is reached through three spellings, with the last using a host name, so both
  // endpoint parsing and the name check are exercised.
  for (const std::string& ep :
       {server_->Endpoint(), server_->Url(), "https://localhost:" + std::to_string(server_->client_port())}) {
    auto cli = etcd::NewClient(Cfg(ClientTLS(c.ca, &c.client), ep));
    ASSERT_TRUE(cli.ok()) << ep << ": " << cli.error().Text();
    std::vector<std::string> seen;
    std::mutex mu;
    std::condition_variable cv;
    // The watch is opened before the Put so that the write arrives as an event. The callback
    // shares `seen` with the test body, hence the lock.
    auto w = (*cli)->Watch(Background(), "/microservices/data-service/", 0, [&](const etcd::WatchResponse& r) {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& e : r.events) seen.push_back(e.kv.value);
      cv.notify_all();
    });
    ASSERT_TRUE(w.ok()) << ep << ": " << w.error().Text();
    // The endpoint is part of the value, so each round writes a different one and an event left
    // from an earlier round cannot satisfy the wait below.
    const std::string value = "{\"endpoints\":[\"grpc://127.0.0.1:1\"],\"via\":\"" + ep + "\"}";
    auto put = (*cli)->Put(Background(), "/microservices/data-service/a", value);
    ASSERT_TRUE(put.ok()) << ep << ": " << put.error().Text();
    auto got = (*cli)->Get(Background(), "/microservices/data-service/");
    ASSERT_TRUE(got.ok()) << ep << ": " << got.error().Text();
    // Every round writes the same key, so the prefix holds one entry even in the third round.
    ASSERT_EQ(got->kvs.size(), 1u);
    EXPECT_EQ(got->kvs[0].value, value);
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before the first wait, so an event delivered before this point still
    // counts.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(seen.begin(), seen.end(), value) != seen.end();
    })) << ep;
    // The callback takes `mu` too, so the lock is released before Stop; a Stop that waited for a
    // running callback would otherwise deadlock.
    lock.unlock();
    (*w)->Stop();
    (*cli)->Close();
  }
}

TEST_F(EtcdTLSTest, RefusedHandshakesAndSettingsFailTheCallsNeverInPlaintext) {
  const TestCerts& c = Certs();
  const TLSConfig good = ClientTLS(c.ca, &c.client);
  TLSConfig wrongName = good;
  wrongName.ServerName = "wrong.example";
  struct Case {
    const char* what;
    etcd::Config cfg;
    const char* reason;  // part of the error
  };
  // Pairs a valid certificate with a key path in the certificate directory, so the key file is the
  // only setting at fault.
  const CertPair noKey{c.client.cert, c.dir() + "/none.key"};
  const std::vector<Case> cases = {
      {"wrong CA", Cfg(ClientTLS(c.other_ca, &c.client)), "Ssl handshake failed"},
      {"server name not in the certificate", Cfg(wrongName), "Peer name wrong.example"},
      {"no client certificate", Cfg(ClientTLS(c.ca)),
       "etcd.tls: the server closed the connection after the TLS handshake"},
      {"expired client certificate", Cfg(ClientTLS(c.ca, &c.client_expired)),
       "etcd.tls: the server closed the connection after the TLS handshake"},
      {"no TLS settings at all", Cfg(TLSConfig{}), "Unavailable"},
      {"a plaintext endpoint with TLS settings", Cfg(good, server_->Url().replace(0, 5, "http")),
       "etcd.tls: endpoint \"http://"},
      {"a missing key file", Cfg(ClientTLS(c.ca, &noKey)), "etcd.tls: keyFile"},
  };
  for (const Case& k : cases) {
    auto cli = etcd::NewClient(k.cfg);
    Error err;
    // An error may come from creating the client or from its first read. Either is accepted, and
    // the reason is looked for in whichever came first.
    if (!cli.ok()) {
      err = cli.error();
    } else {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
      auto got = (*cli)->Get(ctx, "/microservices/");
      cancel();
      // A successful read is fatal to the test, since it would mean that the registry was reached
      // with settings that must be refused.
      ASSERT_FALSE(got.ok()) << k.what << ": read the registry";
      err = got.error();
      (*cli)->Close();
    }
    EXPECT_NE(err.Text().find(k.reason), std::string::npos) << k.what << ": " << err.Text();
  }
}

}  // namespace
}  // namespace morvanta
