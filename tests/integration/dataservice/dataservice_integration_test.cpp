// The driver built from configuration sections as at start-up: a real etcd holds the
// registry, an in-test data service answers the polls and commands through the real
// platform API client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/store.h"
#include "dataservice/service.h"
#include "etcd/client.h"
#include "mocks/apiclient/platform_server.h"
#include "integration/apiclient/registry_test.h"
#include "json/json.h"
#include "support/wait_for.h"
#include "mocks/dataservice/fakes.h"

namespace morvanta::dataservice {
namespace {

using apiclient::fakes::PlatformServer;
using fakes::RecordingApp;
using testsupport::WaitFor;

// Inherits the etcd that is emptied before each test and adds the two inputs a driver needs:
// registry entries through Register and configuration through Settings. Both are in place before
// NewDriverDataServiceFrom(store_) runs in a test, since the driver is built from what the store
// holds at that moment.
class DataServiceIntegrationTest : public apiclient::fixtures::RegistryTest {
 protected:
  // The entry goes under /microservices/<service>/<server id>, so the service name passed here
  // decides which role the server is found in.
  void Register(const PlatformServer& s, const std::string& service) {
    ASSERT_TRUE(etcd_->Put(Background(), "/microservices/" + service + "/" + s.id(), s.Record(service)).ok());
  }

  // The file level of a store as config.yaml would give it.
  void Settings(config::Value::Map etcd, config::Value::Map api) {
    config::Value::Map file;
    file["etcd"] = config::Value(std::move(etcd));
    file["api"] = config::Value(std::move(api));
    store_.SetFileSettings(file);
  }

  config::Store store_;
};

TEST_F(DataServiceIntegrationTest, PollAndCommandThroughTheRealClient) {
  // Two servers split the roles: ds answers data calls, and token, registered as spm, supplies the
  // "tok" that ds later sees as its authorization.
  PlatformServer ds("ds1"), token("tok");
  Register(ds, "data-service");
  Register(token, "spm");
  {
    std::lock_guard<std::mutex> lock(ds.mu);
    // The key separates the two paths under test: "list" is the table poll, and any other key is a
    // command. The command branch pastes the request data unquoted into its answer, so the final
    // comparison shows the exact request object that was sent.
    ds.proxy = [](grpc::ServerContext*, const dataService::Request& req, dataService::ProxyResponse* resp) {
      resp->set_status(true);
      resp->set_http_code(200);
      if (req.key() == "list") {
        // The readings differ in type on purpose: "21.5" is a string and 22 a number. The tag's
        // dataType "number" must turn both into numbers, 21.5 and 22.0.
        resp->set_result(R"({"rows":[{"sn":"d1","v":"21.5"},{"sn":"d2","v":22}]})");
      } else {
        resp->set_result(R"({"done":true,"echo":)" + req.data() + "}");
      }
      return grpc::Status::OK;
    };
  }
  Settings({{"endpoints", config::Value(config::Value::List{config::Value(server_->Endpoint())})},
            {"dialTimeout", config::Value(5)}},
           {{"type", config::Value("tenant")}, {"ak", config::Value("a")}, {"sk", config::Value("s")}});

  auto built = NewDriverDataServiceFrom(store_);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  std::shared_ptr<DriverDataService> service = *built;
  RecordingApp app;
  app.project = "proj";

  // prop.data names the array in the answer and prop.id the member matched against device ids, so
  // the row with sn "d2" becomes the point of device d2.
  const std::string config = R"({"tables":[{"id":"t1","device":{
      "settings":{"key":"list","interval":1,"data":"{\"page\":1}","prop":{"data":"rows","id":"sn"}},
      "tags":[{"id":"v","path":"v","dataType":"number"}]},
    "devices":[{"id":"d1"},{"id":"d2"}]}]})";
  ASSERT_FALSE(service->Start(Background(), app, config));
  // The poll repeats, so more than two points may have arrived by now; only the first two are
  // examined.
  ASSERT_TRUE(WaitFor([&] { return app.Points().size() >= 2; }));
  auto points = app.Points();
  EXPECT_EQ(points[0].ID, "d1");
  EXPECT_EQ(points[0].Fields[0].Value, runtime::Any(21.5));
  EXPECT_EQ(points[1].ID, "d2");
  EXPECT_EQ(points[1].Fields[0].Value, runtime::Any(22.0));
  {
    // Polling is still running, so the recorded values are read under the server's mutex.
    std::lock_guard<std::mutex> lock(ds.mu);
    EXPECT_EQ(ds.lastProject, "proj");
    EXPECT_EQ(ds.lastAuthorization, "tok");
  }

  runtime::Command cmd;
  cmd.Table = "t1";
  cmd.Id = "d2";
  const std::string body = R"({"name":"go","ops":[{"key":"act"}],"params":{"go":{"x":"<1>"}}})";
  cmd.Body.assign(body.begin(), body.end());
  auto r = service->Run(Background(), app, cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*numeric::Encode(*r), R"({"done":true,"echo":{"__commandName__":"go","__commandOps__":[{"key":"act"}],)"
                                  R"("__deviceId__":"d2","__tableId__":"t1","x":"\u003c1\u003e"}})");

  EXPECT_FALSE(service->Stop(Background(), app));
  EXPECT_EQ(service->Polls(), 0u);
  // The client is released: a command now fails without reaching the service.
  r = service->Run(Background(), app, cmd);
  ASSERT_FALSE(r.ok());
  // After Stop the device lookup itself fails, with the error text for a device that is not
  // configured.
  EXPECT_EQ(r.error().Text(), "表 t1 设备 d2 未在配置中找到");
}

// Device polls against a data service that stalls: the calls in flight stay within
// poll.maxCallsInFlight and the polls beyond it wait in line, then are skipped and counted; once the service
// answers again every device is heard from; a stop during a stall cancels the calls held
// and nothing is written after it.
TEST_F(DataServiceIntegrationTest, DevicePollsThroughAStalledDataService) {
  PlatformServer ds("ds1"), token("tok");
  Register(ds, "data-service");
  Register(token, "spm");
  std::mutex stallMu;
  bool stalled = false;
  // Handlers run concurrently on server threads, hence atomics: held counts the calls now waiting,
  // maxHeld the highest count seen.
  std::atomic<int> held{0}, maxHeld{0};
  {
    std::lock_guard<std::mutex> lock(ds.mu);
    ds.proxy = [&](grpc::ServerContext* ctx, const dataService::Request& req, dataService::ProxyResponse* resp) {
      const int now = ++held;
      // A failed exchange reloads m, so the loop ends once this count is stored or a higher one is
      // found. With now 5 and m 3 it stores 5; if another call stored 6 first, m becomes 6 and
      // nothing is written.
      for (int m = maxHeld.load(); now > m && !maxHeld.compare_exchange_weak(m, now);) {
      }
      for (;;) {
        {
          std::lock_guard<std::mutex> guard(stallMu);
          if (!stalled) break;
        }
        // Lets a call cancelled by the client leave while the stall is still on; without it held
        // could not fall to 0 after Stop.
        if (ctx->IsCancelled()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Counted down before the reply is sent, so the driver cannot start a follow-up call while
      // this one still counts.
      --held;
      auto request = json::Parse(req.data());
      resp->set_status(true);
      resp->set_http_code(200);
      resp->set_result(R"({"v":1,"who":)" + json::Encode(request->as_map().at("__deviceId__")) + "}");
      return grpc::Status::OK;
    };
  }
  auto stall = [&](bool on) {
    std::lock_guard<std::mutex> guard(stallMu);
    stalled = on;
  };
  Settings({{"endpoints", config::Value(config::Value::List{config::Value(server_->Endpoint())})},
            {"dialTimeout", config::Value(5)}},
           {{"type", config::Value("tenant")}, {"ak", config::Value("a")}, {"sk", config::Value("s")}});
  store_.SetDefault("poll.maxCallsInFlight", config::Value(8));
  auto built = NewDriverDataServiceFrom(store_);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  std::shared_ptr<DriverDataService> service = *built;
  RecordingApp app;

  // With a limit of 8, 30 devices leave 22 polls without a slot, which is the number of skips
  // awaited below.
  constexpr int kDevices = 30;
  std::string devices;
  for (int i = 1; i <= kDevices; ++i) {
    if (i > 1) devices += ",";
    // Each device has its own settings, so each is polled by a separate call.
    devices += R"({"id":"d)" + std::to_string(i) + R"(","device":{"settings":{"key":"one","interval":1}}})";
  }
  // Set before Start so that even the first polls are held.
  stall(true);
  ASSERT_FALSE(service->Start(
      Background(), app,
      R"({"tables":[{"id":"t1","device":{"tags":[{"id":"v","path":"v"}]},"devices":[)" + devices + "]}]}"));
  // The polls beyond the bound wait in line and, after a period, are skipped and counted.
  ASSERT_TRUE(
      WaitFor([&] { return held.load() == 8 && service->SkippedPolls() >= kDevices - 8; }, std::chrono::seconds(10)));
  EXPECT_TRUE(app.Points().empty());

  // The service answers again: every device is heard from.
  stall(false);
  // Counts distinct ids, because repeated points from a few devices could reach 30 while others
  // stayed silent.
  auto heard = [&] {
    std::set<std::string> ids;
    for (const runtime::Point& p : app.Points()) ids.insert(p.ID);
    return ids.size();
  };
  ASSERT_TRUE(WaitFor([&] { return heard() == static_cast<size_t>(kDevices); }, std::chrono::seconds(10)));
  EXPECT_LE(maxHeld.load(), 8);

  // Stalled again, then stopped: the held calls end, and nothing is written afterwards.
  stall(true);
  // Stop must meet calls in flight, so the test first waits until all 8 slots are taken.
  ASSERT_TRUE(WaitFor([&] { return held.load() == 8; }, std::chrono::seconds(10)));
  EXPECT_FALSE(service->Stop(Background(), app));
  const size_t written = app.Points().size();
  // The stall is still on here, so only cancellation can bring held to 0.
  ASSERT_TRUE(WaitFor([&] { return held.load() == 0; }, std::chrono::seconds(10)));
  stall(false);
  // The absence of a write cannot be waited for, so a late one gets 200 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app.Points().size(), written);
  EXPECT_LE(maxHeld.load(), 8);
}

TEST_F(DataServiceIntegrationTest, ConstructionFailures) {
  struct Case {
    config::Value::Map etcd, api;
    std::string prefix;
  };
  // The last case has valid etcd settings so that construction gets as far as the api section. The
  // two before it give a string where a list or a number is expected.
  const std::vector<Case> cases = {
      {{}, {}, "创建etcd客户端错误,etcdclient: no available endpoints"},
      {{{"endpoints", config::Value("127.0.0.1:1")}}, {}, "etcd配置错误,"},
      {{{"endpoints", config::Value(config::Value::List{config::Value(server_->Endpoint())})},
        {"dialTimeout", config::Value("5")}},
       {},
       "etcd配置错误,"},
      {{{"endpoints", config::Value(config::Value::List{config::Value(server_->Endpoint())})}},
       {{"timeout", config::Value("soon")}},
       "api配置错误,"},
  };
  for (const auto& c : cases) {
    // A fresh store per case keeps settings from carrying over to the next.
    config::Store store;
    config::Value::Map file;
    file["etcd"] = config::Value(c.etcd);
    file["api"] = config::Value(c.api);
    store.SetFileSettings(file);
    auto s = NewDriverDataServiceFrom(store);
    ASSERT_FALSE(s.ok()) << c.prefix;
    // rfind with position 0 matches only at the start, so this is a prefix test and the detail
    // after it may vary.
    EXPECT_EQ(s.error().Text().rfind(c.prefix, 0), 0u) << s.error().Text();
  }
}

}  // namespace
}  // namespace morvanta::dataservice
