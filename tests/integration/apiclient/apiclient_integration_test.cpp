// The API client against a real etcd (registry and configuration centre) and in-process
// platform services registered in it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "apiclient/client.h"
#include "config/store.h"
#include "errors/response_error.h"
#include "etcd/client.h"
#include "mocks/apiclient/platform_server.h"
#include "integration/apiclient/registry_test.h"
#include "support/wait_for.h"

namespace morvanta::apiclient {
namespace {

using fakes::PlatformServer;
using testsupport::WaitFor;

// Each test writes server records into etcd, builds one client over the same etcd, and learns from
// the answers' bodies which server was picked. The etcd server and connection come from the base
// fixture.
class ApiClientTest : public fixtures::RegistryTest {
 protected:
  void TearDown() override {
    // The close function runs while the client and the etcd connection still exist, and the base
    // fixture takes etcd down last. close_ is empty when no client was built or when a test has
    // already closed it and cleared the member.
    if (close_) close_();
    client_.reset();
    RegistryTest::TearDown();
  }

  // The assertion sits in a void helper, so a failed write leaves only the helper. The test
  // records a fatal failure but carries on with its next line. The same holds for Del.
  void Put(const std::string& k, const std::string& v) { ASSERT_TRUE(etcd_->Put(Background(), k, v).ok()); }
  void Del(const std::string& k) { ASSERT_TRUE(etcd_->Delete(Background(), k).ok()); }
  // The server's id is the last part of the key, so registering the same server again replaces its
  // record instead of adding a second one. The metadata is spliced in as raw JSON; "null" stands
  // for a node without any.
  void Register(const PlatformServer& s, const std::string& metadata = "null",
                const std::string& service = "data-service") {
    Put("/microservices/" + service + "/" + s.id(), s.Record(service, metadata));
  }

  // Returns an empty Error on success, which is why the tests assert that the result is false. On
  // failure client_ and close_ keep whatever they held before.
  Error Build(Config cfg) {
    if (cfg.Type.empty()) cfg.Type = "tenant";
    NewClientOptions opts;
    opts.store = &store_;
    // The environment is given explicitly as an empty list. The configuration centre test depends
    // on it: ${ZONE:z1} has to come out as its default, z1.
    opts.environ = std::vector<std::string>{};
    auto r = NewClient(etcd_, cfg, opts);
    if (!r.ok()) return r.error();
    client_ = r->first;
    close_ = r->second;
    return {};
  }

  // The id of the server that answered.
  std::string Call(const Context& ctx = Background()) {
    // A failure is folded into the returned string behind "error: ", so a loop can collect answers
    // and failures alike, and a comparison with server ids fails on an error without extra checks.
    auto r = client_->DataInterfaceProxy(ctx, "p", "k", json::Map{});
    return r.ok() ? r->Body : "error: " + r.error().Text();
  }

  // The client options hold a plain pointer to this store. It is declared before client_ so that
  // it is destroyed after it.
  config::Store store_;
  std::shared_ptr<Client> client_;
  CloseFn close_;
};

// A has no weight and counts as 100 against B's 300. Adding the weights each round, picking the
// highest and taking 400 off it gives: B (300 to 100), A (tie at 200), B (500 to 100), B (400 to
// 0). Then the cycle of four starts again, hence BABB twice.
TEST_F(ApiClientTest, WeightedRotationOrder) {
  PlatformServer a("A"), b("B");
  Register(a);
  // The weight is written as a JSON string inside the metadata, not as a number.
  Register(b, R"({"weight":"300"})");
  PlatformServer token("T");
  Register(token, "null", "spm");
  ASSERT_FALSE(Build(Config{}));
  std::string order;
  for (int i = 0; i < 8; ++i) order += Call();
  EXPECT_EQ(order, "BABBBABB");
}

// The global filter asks for zone a and the data-service filter for zone b. Were the two merged or
// the global one preferred, A would show up or no node would be left.
TEST_F(ApiClientTest, NodeFilterAndServiceMetadata) {
  PlatformServer a("A"), ar("AR"), none("N"), b("B"), token("T");
  Register(a, R"({"zone":"a"})");
  Register(ar, R"({"zone":"a","rack":"1"})");
  Register(none);
  Register(b, R"({"zone":"b"})");
  Register(token, R"({"zone":"a"})", "spm");
  Config cfg;
  cfg.Metadata = {{"zone", "a"}};
  cfg.Services["data-service"].Metadata = {{"zone", "b"}};
  ASSERT_FALSE(Build(cfg));
  // data-service uses its own map only; spm (the token) the global one.
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.insert(Call());
  EXPECT_EQ(seen, std::set<std::string>{"B"});
  // One fetch for six calls shows two things: the spm node in zone a passed the global filter, and
  // the token was kept after the first call.
  EXPECT_EQ(token.tokenCalls.load(), 1);
}

// The filter wants the metadata to be equal to the configured map, not merely to contain it: AR
// has zone a as well but also a rack, and is dropped.
TEST_F(ApiClientTest, NodeFilterDropsNodesWithExtraOrNoMetadata) {
  PlatformServer a("A"), ar("AR"), none("N"), token("T");
  Register(a, R"({"zone":"a"})");
  Register(ar, R"({"zone":"a","rack":"1"})");
  Register(none);
  // No filter applies to spm here, since the global map is empty and only data-service has its
  // own. A node with null metadata therefore still qualifies.
  Register(token, "null", "spm");
  Config cfg;
  cfg.Services["data-service"].Metadata = {{"zone", "a"}};
  ASSERT_FALSE(Build(cfg));
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.insert(Call());
  EXPECT_EQ(seen, std::set<std::string>{"A"});
}

// One thread calls without pause while the test edits the registry. Each edit is awaited by
// polling, because the client learns of it through etcd some time after the write returns.
TEST_F(ApiClientTest, InstancesAppearChangeAndDisappearWhileCallsRun) {
  PlatformServer a("A"), b("B"), token("T");
  Register(token, "null", "spm");
  Register(a, R"({"zone":"a"})");
  Config cfg;
  cfg.Services["data-service"].Metadata = {{"zone", "a"}};
  ASSERT_FALSE(Build(cfg));
  // Guards answers, which the calling thread appends to while the polling lambdas read and clear
  // it.
  std::mutex mu;
  std::vector<std::string> answers;
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop) {
      // The call is made before the lock is taken, so a slow call does not hold up the polling
      // side.
      std::string r = Call();
      std::lock_guard lock(mu);
      answers.push_back(r);
    }
  });
  auto lastSeen = [&](const std::string& who) {
    std::lock_guard lock(mu);
    return !answers.empty() && answers.back() == who;
  };
  auto clear = [&] {
    std::lock_guard lock(mu);
    answers.clear();
  };
  ASSERT_TRUE(WaitFor([&] { return lastSeen("A"); }));
  Register(b, R"({"zone":"a"})");  // appears
  ASSERT_TRUE(WaitFor([&] { return lastSeen("B"); }));
  Register(b, R"({"zone":"c"})");  // changes: no longer passes the filter
  // Each poll drops the old answers, gathers new ones for 50 ms and wants them all to be A. An
  // empty window must not count, because all_of is true for an empty range. A late B merely leads
  // to another poll.
  ASSERT_TRUE(WaitFor([&] {
    clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    return !answers.empty() && std::all_of(answers.begin(), answers.end(), [](auto& s) { return s == "A"; });
  }));
  // B passes the filter again before A is deleted, so the service keeps a node that qualifies
  // while the calls go on.
  Register(b, R"({"zone":"a"})");
  Del("/microservices/data-service/A");  // disappears
  ASSERT_TRUE(WaitFor([&] {
    clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    return !answers.empty() && std::all_of(answers.begin(), answers.end(), [](auto& s) { return s == "B"; });
  }));
  stop = true;
  caller.join();
  // The calling thread has been joined, so answers no longer changes. It holds what came in after
  // the last clear, and rfind with position 0 tests whether an entry starts with "error".
  std::lock_guard lock(mu);
  for (const auto& r : answers) EXPECT_EQ(r.rfind("error", 0), std::string::npos) << r;
}

// Both instances stay registered throughout; only the serving state of B changes, so the registry
// alone cannot explain the switch.
TEST_F(ApiClientTest, NotServingInstanceIsNotPicked) {
  PlatformServer a("A"), b("B"), token("T");
  Register(token, "null", "spm");
  Register(a);
  Register(b);
  ASSERT_FALSE(Build(Config{}));
  b.SetServing(false);
  // A poll takes a fresh sample of six calls and succeeds only if the set is exactly A. A
  // remaining B or an error text makes it sample again.
  ASSERT_TRUE(WaitFor([&] {
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) seen.insert(Call());
    return seen == std::set<std::string>{"A"};
  }));
  b.SetServing(true);
  // Here it is enough that B turns up once among six calls; A goes on serving beside it.
  ASSERT_TRUE(WaitFor([&] {
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) seen.insert(Call());
    return seen.count("B") == 1;
  }));
}

// With expiresAt at 1000 the token must serve at 990 and 999 and be fetched again at 1000, so the
// total goes from one fetch to two.
TEST_F(ApiClientTest, TokenIsFetchedOnceAndReusedUntilItsExpirySecond) {
  PlatformServer ds("D"), token("T");
  Register(ds);
  Register(token, "null", "spm");
  {
    // The fake answers on its own threads, so its reply function is replaced under its mutex.
    std::lock_guard lock(token.mu);
    token.tokenAnswer = [](api::Response* r) {
      r->set_status(true);
      r->set_result(R"({"tokenType":"Bearer","expiresAt":1000,"accessToken":"tok1"})");
    };
  }
  ASSERT_FALSE(Build(Config{}));
  std::atomic<int64_t> now{990};
  // The clock is replaced before the first call, so the token fetched below is judged by test time
  // from the start. It reads an atomic, as two threads call at once.
  client_->AuthClient->SetClock([&] { return now.load(); });
  // Two threads race on the empty cache: one fetch.
  std::thread t1([&] { EXPECT_EQ(Call(), "D"); });
  std::thread t2([&] { EXPECT_EQ(Call(), "D"); });
  t1.join();
  t2.join();
  EXPECT_EQ(token.tokenCalls.load(), 1);
  {
    std::lock_guard lock(ds.mu);
    EXPECT_EQ(ds.lastAuthorization, "tok1");        // the bare token
    EXPECT_EQ(token.tokenAuthorization, "<none>");  // the token call carries none
    EXPECT_EQ(token.tokenProject, "<none>");
  }
  now = 999;
  EXPECT_EQ(Call(), "D");
  EXPECT_EQ(token.tokenCalls.load(), 1);
  now = 1000;  // the expiry second itself: fetched again
  EXPECT_EQ(Call(), "D");
  EXPECT_EQ(token.tokenCalls.load(), 2);
}

// No spm node is registered, so the call can succeed only if a client of type "project" asks core
// for its token.
TEST_F(ApiClientTest, ProjectKeysAskCoreWithTheProjectMetadata) {
  PlatformServer ds("D"), core("C");
  Register(ds);
  Register(core, "null", "core");
  Config cfg;
  cfg.Type = "project";
  cfg.ProjectId = "";
  ASSERT_FALSE(Build(cfg));
  EXPECT_EQ(Call(), "D");
  std::lock_guard lock(core.mu);
  EXPECT_EQ(core.tokenCalls.load(), 1);
  EXPECT_EQ(core.tokenProject, "");
}

TEST_F(ApiClientTest, TokenFailuresFailTheCall) {
  PlatformServer ds("D"), token("T");
  Register(ds);
  Register(token, "null", "spm");
  {
    std::lock_guard lock(token.mu);
    token.tokenAnswer = [](api::Response* r) {
      r->set_status(false);
      r->set_info("bad");
      r->set_detail("why");
    };
  }
  ASSERT_FALSE(Build(Config{}));
  std::string r = Call();
  // The token failure is reported inside the error of the call that needed the token, with the
  // info and the detail joined as "bad why".
  EXPECT_EQ(r.rfind("error: 请求错误, ", 0), 0u) << r;
  EXPECT_NE(r.find("响应token不成功, bad why"), std::string::npos) << r;
  // The data service is not reached without a token.
  EXPECT_EQ(ds.proxyCalls.load(), 0);

  Config unknown;
  unknown.Type = "other";
  // A fresh fixture in mid-test gives the second client an empty registry and its own store state
  // from etcd. The servers live in the test itself, so ds has to be registered again.
  TearDown();
  SetUp();
  Register(ds);
  // An unknown key type does not stop the client from being built; it shows up at the first call
  // that needs a token.
  ASSERT_FALSE(Build(unknown));
  r = Call();
  EXPECT_NE(r.find("未知ak、sk类型"), std::string::npos) << r;
}

// Each outcome is checked for three ways of making the call: waiting, with a callback and an
// object, and with a callback and the request as text.
TEST_F(ApiClientTest, DataInterfaceProxyOutcomes) {
  PlatformServer ds("D"), token("T");
  Register(ds);
  Register(token, "null", "spm");
  ASSERT_FALSE(Build(Config{}));

  // The same call made without waiting, given the request as an object and as its text:
  // the outcome of each.
  auto unwaited = [&](const Context& c, const std::string& project, const json::Map& data) {
    std::vector<Result<ProxyResult>> out;
    for (bool asText : {false, true}) {
      // The promise belongs to one pass of the loop. Waiting on its future before the pass ends
      // keeps the reference held by the callback valid.
      std::promise<Result<ProxyResult>> answered;
      auto done = [&answered](Result<ProxyResult> r) { answered.set_value(std::move(r)); };
      if (asText) {
        client_->DataInterfaceProxyTextAsync(c, project, "k", *json::Marshal(json::Value(data)), done);
      } else {
        client_->DataInterfaceProxyAsync(c, project, "k", data, done);
      }
      out.push_back(answered.get_future().get());
    }
    return out;
  };

  // The caller's outgoing metadata is replaced; "default" stands in for an empty project.
  Context ctx = NewOutgoingContext(Background(), Pairs({{"x-other", "1"}, {"authorization", "mine"}}));
  const json::Map data{{"s", "a<b"}, {"n", 1e21}, {"b", json::Map{}}};
  std::vector<Result<ProxyResult>> outcomes = unwaited(ctx, "", data);
  // The waiting call is placed first in the list but made last, so the last values the server
  // recorded below come from it.
  outcomes.insert(outcomes.begin(), client_->DataInterfaceProxy(ctx, "", "k", data));
  for (const auto& r : outcomes) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Code, 200);
    EXPECT_EQ(r->Headers, "h");
  }
  {
    std::lock_guard lock(ds.mu);
    EXPECT_EQ(ds.proxyCalls.load(), 3);
    EXPECT_EQ(ds.lastProject, "default");
    EXPECT_EQ(ds.lastOther, "<none>");
    EXPECT_EQ(ds.lastAuthorization, "tok");
    EXPECT_EQ(ds.lastData, R"({"b":{},"n":1e+21,"s":"a\u003cb"})");
  }
  auto r = client_->DataInterfaceProxy(ctx, "", "k", data);
  r = client_->DataInterfaceProxy(Background(), "p", "k", json::Map{});
  ASSERT_TRUE(r.ok());
  {
    std::lock_guard lock(ds.mu);
    EXPECT_EQ(ds.lastData, "{}");
    EXPECT_EQ(ds.lastProject, "p");
  }

  // One server behaviour with the check that each of the three outcomes has to pass.
  struct Case {
    const char* name;
    PlatformServer::ProxyFn fn;
    std::function<void(const Result<ProxyResult>&)> check;
  };
  std::vector<Case> cases = {
      {"http 500 is a success",
       [](auto*, auto&, dataService::ProxyResponse* resp) {
         resp->set_status(true);
         resp->set_http_code(500);
         return grpc::Status::OK;
       },
       [](const Result<ProxyResult>& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->Code, 500);
         EXPECT_EQ(r->Body, "");
       }},
      {"status false",
       [](auto*, auto&, dataService::ProxyResponse* resp) {
         resp->set_status(false);
         resp->set_code(500);
         resp->set_info("a");
         resp->set_detail("b");
         return grpc::Status::OK;
       },
       [](const Result<ProxyResult>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().Text(), "响应不成功, a, b");
         const auto* re = errors::AsResponseError(r.error());
         ASSERT_NE(re, nullptr);
         // The answer's own code goes to Code, while StatusCode is 400 for a refusal; the 500 does
         // not become the HTTP status.
         EXPECT_EQ(re->StatusCode, 400);
         EXPECT_EQ(re->Code, 500);
       }},
      {"status false, empty texts",
       [](auto*, auto&, dataService::ProxyResponse* resp) {
         resp->set_status(false);
         return grpc::Status::OK;
       },
       [](const Result<ProxyResult>& r) {
         ASSERT_FALSE(r.ok());
         // The separators stay even when info and detail are empty.
         EXPECT_EQ(r.error().Text(), "响应不成功, , ");
       }},
      {"call fails", [](auto*, auto&, auto*) { return grpc::Status(grpc::StatusCode::INTERNAL, "boom"); },
       [](const Result<ProxyResult>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().Text(), "请求错误, rpc error: code = Internal desc = boom");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(ds.mu);
      ds.proxy = c.fn;
    }
    c.check(client_->DataInterfaceProxy(Background(), "p", "k", json::Map{}));
    for (const auto& outcome : unwaited(Background(), "p", json::Map{})) c.check(outcome);
  }

  // The caller's deadline passes during the call.
  {
    std::lock_guard lock(ds.mu);
    // The handler ends only when the call is cancelled from the client's side, so the call cannot
    // finish before its deadline.
    ds.proxy = [](grpc::ServerContext* sc, auto&, auto*) {
      while (!sc->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status::CANCELLED;
    };
  }
  auto [dctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  auto late = client_->DataInterfaceProxy(dctx, "p", "k", json::Map{});
  cancel();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text().rfind("请求错误, ", 0), 0u) << late.error().Text();
  // The two unwaited calls share one context and run one after the other. In the deadline pass the
  // first runs into the 200 ms limit and the second starts after it; in the other pass both start
  // cancelled.
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "past the deadline");
    auto [actx, stop] = WithTimeout(Background(), std::chrono::milliseconds(200));
    if (cancelled) stop();
    for (const auto& outcome : unwaited(actx, "p", json::Map{})) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().Text().rfind("请求错误, ", 0), 0u) << outcome.error().Text();
    }
    stop();
  }
}

TEST_F(ApiClientTest, ConfigurationCentreInEtcd) {
  // The settings are read from App.API below the stored key, and the placeholder in the metadata
  // is filled in while loading.
  Put("/tavrin/config/pro.json", R"({"App":{"API":{"AK":"x","timeout":45,"metadata":{"zone":"${ZONE:z1}"}}}})");
  ASSERT_FALSE(Build(Config{}));
  EXPECT_EQ(client_->config().AK, "x");
  EXPECT_EQ(client_->config().Timeout, 45u);
  EXPECT_EQ(client_->config().Metadata, (std::map<std::string, std::string>{{"zone", "z1"}}));
  close_();
  // The next Build fails and leaves close_ alone, so without this TearDown would close the first
  // client a second time.
  close_ = nullptr;

  // The text after the last dot is taken as the format. One key under the prefix with an unknown
  // format fails the whole build, even though pro.json is still valid.
  Put("/tavrin/config/pro.json.bak", "{}");
  Error err = Build(Config{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "加载配置中心错误, unsupported key: /tavrin/config/pro.json.bak format: bak");
}

TEST_F(ApiClientTest, RegistryChangesAfterAnEtcdRestartAreSeen) {
  PlatformServer a("A"), b("B"), token("T");
  Register(token, "null", "spm");
  Register(a);
  ASSERT_FALSE(Build(Config{}));
  EXPECT_EQ(Call(), "A");
  server_->Stop();
  EXPECT_EQ(Call(), "A");  // the instance list outlives the registry's outage
  ASSERT_FALSE(server_->Restart());
  // The weight of 1000 against A's 100 puts B first in the rotation, so B shows up soon after the
  // client sees the new record.
  Register(b, R"({"weight":"1000"})");
  // The longer limit leaves time for the connection to the restarted etcd to recover.
  ASSERT_TRUE(WaitFor([&] { return Call() == "B"; }, std::chrono::seconds(30)));
}

TEST_F(ApiClientTest, RestClientCarriesTheBearerTokenAndDecodesErrors) {
  PlatformServer token("T");
  Register(token, "null", "spm");
  httplib::Server http;
  std::mutex mu;
  httplib::Headers seen;
  http.Get("/core/t/schema", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req.headers;
    }
    if (req.get_param_value("query") == "missing") {
      res.status = 404;
      res.set_content(R"({"code": 1, "message": "x"})", "application/json");
      return;
    }
    if (req.get_param_value("query") == "plain") {
      res.status = 502;
      res.set_content("bad gateway", "text/plain");
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
  int port = http.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { http.listen_after_bind(); });
  // The record is written by hand because it must name an HTTP endpoint; the port is known only
  // after binding.
  Put("/microservices/core/h",
      R"({"id":"h","name":"core","version":"v1","metadata":null,"endpoints":["http://127.0.0.1:)" +
          std::to_string(port) + R"("]})");
  ASSERT_FALSE(Build(Config{}));
  auto rest = client_->CoreClient->GetRestClient();
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  std::string reply;
  Context ctx = NewTransportContext(Background(), Transport{{{"x-request-project", "p"}}});
  // The REST client may not know its node yet right after it is made, so the first request is
  // repeated until it succeeds.
  ASSERT_TRUE(WaitFor([&] { return !(*rest)->Invoke(ctx, "GET", "/core/t/schema", "{}", &reply); }));
  EXPECT_EQ(reply, R"({"ok":true})");
  {
    std::lock_guard lock(mu);
    auto get = [&](const char* k) {
      auto it = seen.find(k);
      return it == seen.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(get("Authorization"), "Bearer tok");
    EXPECT_EQ(get("Request-Type"), "service");
    EXPECT_EQ(get("Content-Type"), "application/json");
    EXPECT_EQ(get("x-request-project"), "p");
  }
  // A JSON error body is decoded into Code and Message, with StatusCode taken from the HTTP
  // status. The plain-text body of the 502 further down becomes the error text as it is.
  Error err = (*rest)->Invoke(Background(), "GET", "/core/t/schema?query=missing", "{}", &reply);
  ASSERT_TRUE(err);
  const auto* re = errors::AsResponseError(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 1);
  EXPECT_EQ(re->Message, "x");
  EXPECT_EQ(re->StatusCode, 404);
  err = (*rest)->Invoke(Background(), "GET", "/core/t/schema?query=plain", "{}", &reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad gateway");
  // Stopping the server makes listen_after_bind return, and without that the join would wait for
  // ever.
  http.stop();
  serve.join();
}

}  // namespace
}  // namespace morvanta::apiclient
