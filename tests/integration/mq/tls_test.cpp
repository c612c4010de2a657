// The connectors over TLS against real brokers with TLS listeners on loopback ports
// (mosquitto, a RabbitMQ node) and the Kafka settings handed to the client, with
// certificates made for the run: points arrive over mutual TLS, and every faulty
// certificate, name or login is refused with an error naming the link, never by falling
// back to plaintext.
#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mq/kafka.h"
#include "mq/mq.h"
#include "support/log_capture.h"
#include "support/mosquitto_server.h"
#include "support/rabbitmq_server.h"
#include "support/tls_certs.h"
#include "support/wait_for.h"

namespace morvanta::mq {
namespace {

using testsupport::CertPair;
using testsupport::TestCerts;
using testsupport::WaitFor;
using Parts = std::vector<std::string>;

// Servers and clients in these tests take their files from this one shared set, so whether a link
// is accepted depends on which member of the set a case picks.
const TestCerts& Certs() { return testsupport::SharedCerts(); }
using testsupport::ClientTLS;

// Messages received by a subscription.
struct Inbox {
  // Guards got, so that a delivery on another thread and a test polling Has() do not touch the
  // vector at the same time.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // topic, payload
  // The handler holds a pointer to this Inbox, so the Inbox must stay alive for as long as
  // messages can still be delivered to it.
  Handler handler() {
    return [this](const std::string& topic, const Parts&, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(topic, payload);
    };
  }
  // Compares the whole payload and ignores the topic. Messages are kept after a match, so
  // duplicates and repeated calls do no harm.
  bool Has(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [t, p] : got) {
      if (p == payload) return true;
    }
    return false;
  }
};

// A refused link: the error names the link's settings and says why, in the words of the
// TLS library where it had some.
struct Refusal {
  const char* what;
  // Spoils one aspect of a configuration that would otherwise connect, so the refusal can be put
  // down to that change.
  std::function<void(Config&)> set;
  // Each part is searched for on its own, anywhere in the text; their order is not checked.
  std::vector<std::string> want;  // parts of the error text
};

// Works on a copy of base, so what one case changes cannot leak into the next.
void ExpectRefused(const Refusal& r, const Config& base) {
  Config cfg = base;
  r.set(cfg);
  auto conn = NewMQ(cfg);
  // A fatal failure here returns from this helper only: the caller's loop goes on with the next
  // case. It also keeps error() from being read on a link that connected.
  ASSERT_FALSE(conn.ok()) << r.what << ": connected";
  for (const auto& w : r.want) {
    EXPECT_NE(conn.error().Text().find(w), std::string::npos) << r.what << ": " << conn.error().Text();
  }
}

// ---- MQTT ----

class MqttTLSTest : public ::testing::Test {
 protected:
  // The brokers are started once and shared by the tests of the suite, so a test must not change
  // or stop them.
  static void SetUpTestSuite() {
    const TestCerts& c = Certs();
    // The lambda returns a value, so it cannot use ASSERT_*, which needs a void function. It
    // records the failure and returns null, and SetUp() stops the tests.
    auto start = [&](const CertPair& server, bool require) {
      auto b = testsupport::MosquittoServer::StartTLS({c.ca, server.cert, server.key, require});
      if (!b.ok()) ADD_FAILURE() << b.error().Text();
      return b.ok() ? std::move(*b) : nullptr;
    };
    // Only this broker demands a client certificate. The next two do not, so a refusal there comes
    // from the client's check of the server certificate. release() passes ownership to the static
    // pointers, which TearDownTestSuite() deletes.
    mutual_ = start(c.server, true).release();
    expired_ = start(c.server_expired, false).release();
    wrong_name_ = start(c.server_wrong_name, false).release();
    auto plain = testsupport::MosquittoServer::Start();
    if (!plain.ok()) ADD_FAILURE() << plain.error().Text();
    plain_ = plain.ok() ? plain->release() : nullptr;
  }
  static void TearDownTestSuite() {
    // Iterates over the addresses of the pointers so that each can be reset to null. Deleting null
    // does nothing, so a broker that failed to start needs no special case.
    for (auto** s : {&mutual_, &expired_, &wrong_name_, &plain_}) {
      delete *s;
      *s = nullptr;
    }
  }
  // A fatal failure in SetUp() keeps the test body from running, so the bodies may use the four
  // pointers without checking them.
  void SetUp() override { ASSERT_TRUE(mutual_ && expired_ && wrong_name_ && plain_); }

  // Dials an IP address by default, so the broker's certificate has to cover the address; that is
  // why the wrong-name case expects "IP address mismatch" and not a host name error.
  static Config Cfg(int port, TLSConfig tls) {
    Config cfg;
    cfg.Type = "mqtt";
    cfg.MQTT.Host = "127.0.0.1";
    cfg.MQTT.Port = port;
    cfg.MQTT.ConnectTimeout = 5;
    cfg.MQTT.TLS = std::move(tls);
    return cfg;
  }

  static testsupport::MosquittoServer* mutual_;
  static testsupport::MosquittoServer* expired_;
  static testsupport::MosquittoServer* wrong_name_;
  static testsupport::MosquittoServer* plain_;
};
testsupport::MosquittoServer* MqttTLSTest::mutual_ = nullptr;
testsupport::MosquittoServer* MqttTLSTest::expired_ = nullptr;
testsupport::MosquittoServer* MqttTLSTest::wrong_name_ = nullptr;
testsupport::MosquittoServer* MqttTLSTest::plain_ = nullptr;

// Uses two connections with the same settings, one to subscribe and one to publish, so a payload
// seen in the inbox has gone through the broker.
TEST_F(MqttTLSTest, PointsReachTheBrokerOverMutualTLS) {
  const TestCerts& c = Certs();
  testsupport::JsonLogCapture logs;
  Config cfg = Cfg(mutual_->port(), ClientTLS(c.ca, &c.client));
  cfg.MQTT.Username = "admin";
  cfg.MQTT.Password = "mqtt-secret-pw";
  // Runs once by address and once by name, since certificate checks match the two against
  // different entries of the certificate.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    cfg.MQTT.Host = host;
    auto sub = NewMQ(cfg);
    ASSERT_TRUE(sub.ok()) << host << ": " << sub.error().Text();
    auto pub = NewMQ(cfg);
    ASSERT_TRUE(pub.ok()) << host << ": " << pub.error().Text();
    Inbox inbox;
    // Consume and Publish return an error that tests true when set, so ASSERT_FALSE here means
    // success.
    ASSERT_FALSE(sub->mq->Consume(Background(), {"data", "#"}, -1, inbox.handler()));
    const std::string payload = "{\"id\":\"meter-1\",\"via\":\"" + host + "\"}";
    // A subscription takes effect once the broker has it: publish until one arrives.
    ASSERT_TRUE(WaitFor([&] {
      // Each outer round publishes once more and then waits up to 500 ms for an arrival. Several
      // copies may reach the inbox, which Has() tolerates.
      EXPECT_FALSE(pub->mq->Publish(Background(), {"data", "default", "meter", "meter-1"}, payload));
      return WaitFor([&] { return inbox.Has(payload); }, std::chrono::milliseconds(500));
    })) << host;
    pub->clean();
    sub->clean();
  }
  // The capture has been running since before the first connection, so this covers connecting,
  // publishing and cleaning up in both rounds.
  EXPECT_EQ(logs.Text().find("mqtt-secret-pw"), std::string::npos);
}

// Starts each case from settings the mutual TLS broker accepts, as the test above shows, and
// expects the one change to be enough for a refusal.
TEST_F(MqttTLSTest, FaultyCertificatesAndNamesAreRefusedNamingTheLink) {
  const TestCerts& c = Certs();
  // A case that only swaps the port aims the same good settings at another broker, so the fault
  // lies with that broker's certificate or protocol.
  const int mutual = mutual_->port(), expired = expired_->port(), wrong = wrong_name_->port(), plain = plain_->port();
  const std::vector<Refusal> cases = {
      {"a CA that did not sign the broker's certificate",
       [&](Config& g) { g.MQTT.TLS.CAFile = c.other_ca; },
       {"mq.mqtt.tls: ssl://127.0.0.1:", "certificate verify failed: self-signed certificate in certificate chain"}},
      {"the broker's certificate has expired",
       [&](Config& g) { g.MQTT.Port = expired; },
       {"mq.mqtt.tls: ssl://127.0.0.1:", "certificate verify failed: certificate has expired"}},
      {"the broker's certificate is for another name",
       [&](Config& g) { g.MQTT.Port = wrong; },
       {"mq.mqtt.tls: ssl://127.0.0.1:", "IP address mismatch"}},
      {"no client certificate where the broker requires one",
       [&](Config& g) { g.MQTT.TLS.CertFile = g.MQTT.TLS.KeyFile = ""; },
       {"mq.mqtt.tls: ssl://127.0.0.1:", "certificate required"}},
      {"an expired client certificate",
       [&](Config& g) { g.MQTT.TLS.CertFile = c.client_expired.cert, g.MQTT.TLS.KeyFile = c.client_expired.key; },
       {"mq.mqtt.tls: ssl://127.0.0.1:", "certificate expired"}},
      {"a client certificate from another CA",
       [&](Config& g) { g.MQTT.TLS.CertFile = c.client_other_ca.cert, g.MQTT.TLS.KeyFile = c.client_other_ca.key; },
       {"mq.mqtt.tls: ssl://127.0.0.1:", "unknown ca"}},
      {"TLS asked for, the broker speaks plaintext",
       [&](Config& g) { g.MQTT.Port = plain; },
       {"mq.mqtt.tls: ssl://127.0.0.1:"}},
      {"a CA file that is not there",
       [&](Config& g) { g.MQTT.TLS.CAFile = c.dir() + "/missing-ca.pem"; },
       {"mq.mqtt.tls: caFile " + c.dir() + "/missing-ca.pem cannot be read"}},
      {"a certificate without its key",
       [&](Config& g) { g.MQTT.TLS.KeyFile = ""; },
       {"mq.mqtt.tls: certFile and keyFile go together"}},
      {"another name to check than the host dialled",
       [&](Config& g) { g.MQTT.TLS.ServerName = "broker.example"; },
       {"mq.mqtt.tls.serverName"}},
  };
  // Builds a fresh base for each case: the right CA, a valid client certificate and the mutual TLS
  // port.
  for (const Refusal& r : cases) ExpectRefused(r, Cfg(mutual, ClientTLS(c.ca, &c.client)));
}

// Pairs a CA that did not sign the broker's certificate, which is refused in the test above, with
// verification switched off, so connecting shows that the switch took effect.
TEST_F(MqttTLSTest, SkippingVerificationIsWarnedAboutAndStillEncrypts) {
  const TestCerts& c = Certs();
  testsupport::JsonLogCapture logs;
  // The client certificate is still passed: skipping the check of the server does not lift the
  // broker's demand for one.
  TLSConfig t = ClientTLS(c.other_ca, &c.client);
  t.InsecureSkipVerify = true;
  auto conn = NewMQ(Cfg(mutual_->port(), t));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_FALSE(conn->mq->Publish(Background(), {"data", "x"}, "{}"));
  conn->clean();
  // The warning has to name the setting by its full path, so that an operator can find it in the
  // configuration.
  EXPECT_NE(logs.Text().find("mq.mqtt.tls.insecureSkipVerify"), std::string::npos) << logs.Text();
  // Still TLS: the plaintext broker is no fallback.
  EXPECT_FALSE(NewMQ(Cfg(plain_->port(), t)).ok());
}

// ---- RabbitMQ ----

class RabbitTLSTest : public ::testing::Test {
 protected:
  // One node is enough for this suite: it has a TLS port that demands a client certificate and a
  // plaintext port, and the name cases vary what the client expects instead of the server's
  // certificate.
  static void SetUpTestSuite() {
    const TestCerts& c = Certs();
    auto n = testsupport::RabbitMQServer::StartTLS({c.ca, c.server.cert, c.server.key, true});
    if (!n.ok()) ADD_FAILURE() << n.error().Text();
    // Left null when the start failed, which SetUp() turns into a failure of each test.
    node_ = n.ok() ? n->release() : nullptr;
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(node_); }

  // Reads the port from node_, so it may be called only after SetUp() has found the node present.
  static Config Cfg(TLSConfig tls) {
    Config cfg;
    cfg.Type = "rabbit";
    cfg.Rabbit.Host = "127.0.0.1";
    cfg.Rabbit.Port = node_->tls_port();
    cfg.Rabbit.Username = "guest";
    cfg.Rabbit.Password = "guest";
    cfg.Rabbit.TLS = std::move(tls);
    return cfg;
  }

  static testsupport::RabbitMQServer* node_;
};
testsupport::RabbitMQServer* RabbitTLSTest::node_ = nullptr;

TEST_F(RabbitTLSTest, PointsReachTheBrokerOverMutualTLS) {
  const TestCerts& c = Certs();
  struct Case {
    const char* host;
    const char* server_name;
  };
  for (const Case& k : {Case{"127.0.0.1", ""}, Case{"localhost", ""}, Case{"127.0.0.1", "localhost"}}) {
    Config cfg = Cfg(ClientTLS(c.ca, &c.client));
    cfg.Rabbit.Host = k.host;
    cfg.Rabbit.TLS.ServerName = k.server_name;
    auto conn = NewMQ(cfg);
    ASSERT_TRUE(conn.ok()) << k.host << " " << k.server_name << ": " << conn.error().Text();
    Inbox inbox;
    const std::string queue = std::string("q-") + k.host + k.server_name;
    // Exchange and queue travel in the context. Publish below has to name the same exchange, or
    // its message would not reach this queue.
    ASSERT_FALSE(
        conn->mq->Consume(WithQueue(WithExchange(Background(), "x-tls"), queue), {"data", "#"}, -1, inbox.handler()));
    const std::string payload = std::string("{\"via\":\"") + k.host + "/" + k.server_name + "\"}";
    // Published once, without the retry of the MQTT test, so this relies on the queue being bound
    // by the time Consume returns.
    EXPECT_FALSE(conn->mq->Publish(WithExchange(Background(), "x-tls"), {"data", "default", "m", "m1"}, payload));
    EXPECT_TRUE(WaitFor([&] { return inbox.Has(payload); })) << k.host;
    conn->clean();
  }
}

// Like the MQTT refusals, with a failed login added: there TLS succeeds and the error comes from
// the AMQP client, so its text has no "mq.rabbit.tls" prefix.
TEST_F(RabbitTLSTest, FaultyCertificatesNamesAndLoginsAreRefusedNamingTheLink) {
  const TestCerts& c = Certs();
  const int plain = node_->port();
  const std::vector<Refusal> cases = {
      {"a CA that did not sign the broker's certificate",
       [&](Config& g) { g.Rabbit.TLS.CAFile = c.other_ca; },
       {"mq.rabbit.tls:", "certificate verify failed: self-signed certificate in certificate chain"}},
      {"another name than the one in the broker's certificate",
       [&](Config& g) { g.Rabbit.TLS.ServerName = "wrong.example"; },
       {"mq.rabbit.tls:", "certificate verify failed: hostname mismatch"}},
      {"an address not in the broker's certificate",
       [&](Config& g) { g.Rabbit.TLS.ServerName = "127.0.0.2"; },
       {"mq.rabbit.tls:", "IP address mismatch"}},
      {"no client certificate where the broker requires one",
       [&](Config& g) { g.Rabbit.TLS.CertFile = g.Rabbit.TLS.KeyFile = ""; },
       {"mq.rabbit.tls:", "certificate required"}},
      {"an expired client certificate",
       [&](Config& g) { g.Rabbit.TLS.CertFile = c.client_expired.cert, g.Rabbit.TLS.KeyFile = c.client_expired.key; },
       {"mq.rabbit.tls:", "certificate expired"}},
      {"a key that is not the certificate's",
       [&](Config& g) { g.Rabbit.TLS.KeyFile = c.client_other_ca.key; },
       {"mq.rabbit.tls: certFile"}},
      {"TLS asked for, the port speaks plaintext", [&](Config& g) { g.Rabbit.Port = plain; }, {"mq.rabbit.tls:"}},
      {"a key file that is not there",
       [&](Config& g) { g.Rabbit.TLS.KeyFile = c.dir() + "/missing.key"; },
       {"mq.rabbit.tls: keyFile " + c.dir() + "/missing.key cannot be read"}},
      {"a wrong password over TLS",
       [&](Config& g) { g.Rabbit.Password = "not-the-rabbit-pw"; },
       {"创建AMQP客户端错误"}},
  };
  testsupport::JsonLogCapture logs;
  for (const Refusal& r : cases) ExpectRefused(r, Cfg(ClientTLS(c.ca, &c.client)));
  // Only the wrong password case uses this string; a failed login must not write the password it
  // tried to the log.
  EXPECT_EQ(logs.Text().find("not-the-rabbit-pw"), std::string::npos);
}

// ---- Kafka ----

TEST(KafkaSecurity, SettingsMapOntoTheClientsProperties) {
  using Props = std::vector<std::pair<std::string, std::string>>;
  const std::string dir = Certs().dir();
  const TestCerts& c = Certs();
  struct Case {
    const char* what;
    TLSConfig tls;
    KafkaSASLConfig sasl;
    // An ordered list: the test fixes the order of the properties as well as their values.
    Props want;
  };
  TLSConfig ca = ClientTLS(c.ca);
  TLSConfig mutual = ClientTLS(c.ca, &c.client);
  // With a name of its own to check, the client library's host name check must be "none", since it
  // would compare the certificate with the broker's address instead.
  TLSConfig named = ca;
  named.ServerName = "kafka.internal";
  // Sets no CA file, so ssl.ca.location has to be absent from the result and not present with an
  // empty value.
  TLSConfig skip;
  skip.Enable = true;
  skip.InsecureSkipVerify = true;
  // security.protocol follows from two switches: TLS alone gives SSL, SASL alone SASL_PLAINTEXT,
  // both SASL_SSL, and neither leaves the list empty. The mechanism is given as "plain" in one
  // case and has to come out as "PLAIN".
  const std::vector<Case> cases = {
      {"plaintext: nothing set", {}, {}, {}},
      {"TLS with a CA",
       ca,
       {},
       {{"security.protocol", "SSL"},
        {"ssl.ca.location", c.ca},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"mutual TLS",
       mutual,
       {},
       {{"security.protocol", "SSL"},
        {"ssl.ca.location", c.ca},
        {"ssl.certificate.location", c.client.cert},
        {"ssl.key.location", c.client.key},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"another server name: checked by the connector",
       named,
       {},
       {{"security.protocol", "SSL"},
        {"ssl.ca.location", c.ca},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "none"}}},
      {"verification skipped",
       skip,
       {},
       {{"security.protocol", "SSL"},
        {"enable.ssl.certificate.verification", "false"},
        {"ssl.endpoint.identification.algorithm", "none"}}},
      {"SASL without TLS",
       {},
       {"plain", "svc", "pw1"},
       {{"security.protocol", "SASL_PLAINTEXT"},
        {"sasl.mechanisms", "PLAIN"},
        {"sasl.username", "svc"},
        {"sasl.password", "pw1"}}},
      {"SCRAM over TLS",
       ca,
       {"SCRAM-SHA-512", "svc", "pw2"},
       {{"security.protocol", "SASL_SSL"},
        {"ssl.ca.location", c.ca},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"sasl.mechanisms", "SCRAM-SHA-512"},
        {"sasl.username", "svc"},
        {"sasl.password", "pw2"}}},
  };
  for (const Case& k : cases) {
    KafkaConfig cfg;
    cfg.TLS = k.tls;
    cfg.SASL = k.sasl;
    auto props = KafkaSecurityProperties(cfg);
    ASSERT_TRUE(props.ok()) << k.what << ": " << props.error().Text();
    // Compares the full list, so an extra property fails the test just as a missing one does.
    EXPECT_EQ(*props, k.want) << k.what;
  }

  struct Bad {
    const char* what;
    TLSConfig tls;
    KafkaSASLConfig sasl;
    std::string want;
  };
  // A half-filled SASL section is an error, not a reason to connect without a login: a user
  // without a mechanism is refused, and so is a mechanism without a user.
  const std::vector<Bad> bad = {
      {"unknown mechanism", {}, {"GSSAPI", "svc", "pw"}, "mq.kafka.sasl.mechanism: unknown mechanism \"GSSAPI\""},
      {"user without mechanism", {}, {"", "svc", "pw"}, "mq.kafka.sasl.mechanism: required"},
      {"mechanism without user", {}, {"PLAIN", "", "pw"}, "mq.kafka.sasl.username: required"},
      {"missing CA file", ClientTLS(dir + "/nope.pem"), {}, "mq.kafka.tls: caFile " + dir + "/nope.pem cannot be read"},
  };
  for (const Bad& b : bad) {
    KafkaConfig cfg;
    cfg.TLS = b.tls;
    cfg.SASL = b.sasl;
    auto props = KafkaSecurityProperties(cfg);
    ASSERT_FALSE(props.ok()) << b.what;
    EXPECT_NE(props.error().Text().find(b.want), std::string::npos) << b.what << ": " << props.error().Text();
    // "pw" is the password in the SASL cases, so no expected message may contain these two
    // letters.
    EXPECT_EQ(props.error().Text().find("pw"), std::string::npos) << b.what << ": " << props.error().Text();
  }
}

// The mock cluster speaks plaintext Kafka without SASL: a link asking for TLS or SASL is
// refused at start with the client's reason, never carried on in plaintext.
TEST(KafkaSecurity, ALinkAskingForTLSOrSASLNeverFallsBackToPlaintext) {
  // rd_kafka_new writes its reason here when it returns null, which the assertion below then
  // prints.
  char err[256];
  // This producer only hosts the mock cluster; the links under test make their own clients. On
  // success it takes ownership of the configuration object.
  rd_kafka_t* helper = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
  ASSERT_NE(helper, nullptr) << err;
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(helper, 1);
  ASSERT_NE(cluster, nullptr);
  // Copied into a string, so the address list does not depend on memory owned by the cluster.
  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  testsupport::JsonLogCapture logs;
  struct Case {
    const char* what;
    TLSConfig tls;
    KafkaSASLConfig sasl;
  };
  // Each case turns on one of the two protections, so neither can hide a plaintext fallback of the
  // other.
  const std::vector<Case> cases = {
      {"TLS", ClientTLS(Certs().ca), {}},
      {"SASL", {}, {"SCRAM-SHA-256", "svc", "kafka-secret-pw"}},
  };
  for (const Case& k : cases) {
    Config cfg;
    cfg.Type = "kafka";
    cfg.Kafka.Brokers = {bootstraps};
    cfg.Kafka.TLS = k.tls;
    cfg.Kafka.SASL = k.sasl;
    auto conn = NewMQ(cfg);
    ASSERT_FALSE(conn.ok()) << k.what;
    EXPECT_NE(conn.error().Text().find("创建kafka客户端错误"), std::string::npos) << conn.error().Text();
    // The client's reason follows in parentheses. Its wording is left open; only the opening
    // bracket is looked for.
    EXPECT_NE(conn.error().Text().find(" ("), std::string::npos) << k.what << ": no reason: " << conn.error().Text();
  }
  // The same cluster takes the plaintext link.
  Config plain;
  plain.Type = "kafka";
  plain.Kafka.Brokers = {bootstraps};
  // Serves as the control: since this link connects, the refusals above come from the TLS and SASL
  // settings and not from an unreachable cluster.
  auto conn = NewMQ(plain);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  conn->clean();
  EXPECT_EQ(logs.Text().find("kafka-secret-pw"), std::string::npos);
  // The cluster lives on the helper's handle, so it has to be destroyed before the helper.
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(helper);
}

}  // namespace
}  // namespace morvanta::mq
