// The driver end to end with a fake clock, a recording App and canned data-interface
// answers: intake and scheduling, table polls, device polls, commands, Stop.
#include "dataservice/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/json.h"
#include "support/wait_for.h"
#include "timer/clock.h"
#include "mocks/dataservice/fakes.h"

namespace morvanta::dataservice {
namespace {

using namespace std::chrono_literals;
using fakes::Call;
using fakes::CannedCaller;
using fakes::DeviceLog;
using fakes::Entry;
using fakes::LogCapture;
using fakes::RecordingApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the driver's now reports throughout. It does not move with clock_, so a point without a
// usable sample time carries exactly this value.
constexpr int64_t kNow = 1700000000000;

// Wires a DriverDataService to fakes: caller_ gives canned answers, clock_ drives the schedule,
// app_ records points and device logs, logs_ captures log entries. A poll test typically calls
// Start with a configuration, prepares an answer with caller_->Body, moves the clock with Tick and
// then reads PointTexts or Errors. gtest builds a fresh fixture for each test, so no state in it
// carries over between tests.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    DriverDataService::Options o;
    o.api = caller_;
    o.clean = [this] { ++cleaned_; };
    o.clock = &clock_;
    o.executor = &executor_;
    o.now = [] { return kNow; };
    service_ = std::make_unique<DriverDataService>(std::move(o));
  }
  ~ServiceTest() override { service_.reset(); }

  // A fresh driver allowing at most `maxCalls` device-poll calls in flight.
  void Rebuild(size_t maxCalls) {
    // The old driver is ended before the new one takes over the same clock and executor. o.clean
    // stays unset here, so cleaned_ says nothing about a driver made this way.
    service_.reset();
    DriverDataService::Options o;
    o.api = caller_;
    o.clock = &clock_;
    o.executor = &executor_;
    o.now = [] { return kNow; };
    o.maxCallsInFlight = maxCalls;
    service_ = std::make_unique<DriverDataService>(std::move(o));
  }

  Error Start(const std::string& config) { return service_->Start(Background(), app_, config); }

  // Moves the clock on; every run due meanwhile has finished when this returns.
  void Tick(Duration d) { ASSERT_TRUE(clock_.Advance(d)); }

  // Log entries since the last call, without the configuration dump.
  std::vector<Entry> Logs() {
    std::vector<Entry> out;
    // Take empties the capture, so entries returned once are not returned again, and bare calls to
    // Logs or Errors serve to clear what came before.
    for (Entry& e : logs_.Take()) {
      if (e.msg.rfind("解析配置: 配置=", 0) == 0) continue;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Entries above debug level since the last call.
  std::vector<Entry> Errors() {
    std::vector<Entry> out;
    // Built on Logs, so debug entries are consumed and lost as well. WARN entries stay in.
    for (Entry& e : Logs()) {
      if (e.level != "DEBUG") out.push_back(std::move(e));
    }
    return out;
  }

  // A configuration with one table t1 polled by key "tk" with the given prop, and devices.
  static std::string OneTable(const std::string& prop, const std::string& tags,
                              const std::string& devices = R"([{"id":"d1"},{"id":"d2"}])") {
    // prop, tags and devices are inserted as JSON text. No interval is set, so the default of 60 s
    // applies, which is why these tests move the clock by 60 s. The default devices have no key of
    // their own and are served by the table poll.
    return R"({"tables":[{"id":"t1","device":{"settings":{"key":"tk","prop":)" + prop + R"(},"tags":)" + tags +
           R"(},"devices":)" + devices + "}]}";
  }

  std::vector<std::string> PointTexts() {
    std::vector<std::string> out;
    for (const runtime::Point& p : app_.Points()) {
      // One point reads like t1/d1@1700000000000 v=5, with further fields added after a blank. The
      // order is the one in which the app holds them. A value that cannot be encoded shows as ?.
      std::string s = p.Table + "/" + p.ID + "@" + std::to_string(p.UnixTime);
      for (const runtime::Field& f : p.Fields) {
        auto text = numeric::Encode(f.Value);
        s += " " + f.Tag.ID + "=" + (text.ok() ? *text : "?");
      }
      out.push_back(s);
    }
    return out;
  }

  // Declaration order matters: members are destroyed from the last up, so service_ goes before the
  // clock and the executor, to which it has plain pointers.
  LogCapture logs_;
  timer::FakeClock clock_;
  Executor executor_;
  RecordingApp app_;
  std::shared_ptr<CannedCaller> caller_ = std::make_shared<CannedCaller>();
  std::atomic<int> cleaned_{0};
  std::unique_ptr<DriverDataService> service_;
};

// --- intake and scheduling ---------------------------------------------------------------

TEST_F(ServiceTest, SchedulingDecisions) {
  // One table per decision. t1 is polled as a table and d2 also by its own key; t2 is closed but
  // has a key, so d3 and d4 are polled one by one with k2, d4's false not undoing the table's
  // true; t3 is closed and has no key to lend. t4 and t6 have no devices, a null list counting as
  // an empty one, and t5 has no prop.
  const std::string config = R"({"device":{"settings":{"interval":10}},"tables":[
    {"id":"t1","device":{"settings":{"key":"k1","prop":{"id":"id"}}},
     "devices":[{"id":"d1"},{"id":"d2","device":{"settings":{"key":"kd2"}}}]},
    {"id":"t2","device":{"settings":{"key":"k2","closeReadDevice":true}},
     "devices":[{"id":"d3"},{"id":"d4","device":{"settings":{"closeReadDevice":false}}}]},
    {"id":"t3","device":{"settings":{"closeReadDevice":true}},"devices":[{"id":"d5"}]},
    {"id":"t4","device":{"settings":{"key":"k4"}},"devices":[]},
    {"id":"t5","device":{"settings":{"key":"k5"}},"devices":[{"id":"d6"}]},
    {"id":"t6","devices":null}
  ]})";
  ASSERT_FALSE(Start(config));
  EXPECT_THAT(Logs(), ElementsAre(Entry{"ERROR", "解析配置: 设备表=t4. 表设备数为0", "", "t4", ""},
                                  Entry{"ERROR", "读取表数据: 设备表=t5. 表匹配属性编号为空", "", "t5", ""},
                                  Entry{"ERROR", "解析配置: 设备表=t6. 表设备数为0", "", "t6", ""}));
  // t1 table poll, d2, d3, d4.
  EXPECT_EQ(service_->Polls(), 4u);
  EXPECT_EQ(service_->CachedDevices(), 6u);  // d1..d6: t4 and t6 have none
  // d5 is not polled at all but is cached all the same, so commands can still find it.
  EXPECT_TRUE(service_->CachedDevice("t3", "d5"));
  EXPECT_FALSE(service_->CachedDevice("t4", "d1"));

  Tick(10s);
  std::vector<std::string> calls;
  for (const auto& c : caller_->Calls()) {
    calls.push_back(c.key + " " + (c.data ? json::Encode(json::Value(*c.data)) : "<none>") + " " + c.project);
  }
  // The test does not rely on the order in which runs due at the same time reach the caller, so
  // the texts are sorted.
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre("k1 {} p1", R"(k2 {"__deviceId__":"d3","__tableId__":"t2"} p1)",
                                 R"(k2 {"__deviceId__":"d4","__tableId__":"t2"} p1)",
                                 R"(kd2 {"__deviceId__":"d2","__tableId__":"t1"} p1)"));
  // Polls put a deadline on their calls; a command's call has none, as RunRequestAndResult shows.
  for (const auto& c : caller_->Calls()) EXPECT_TRUE(c.hasDeadline);
}

TEST_F(ServiceTest, IntervalsFromEveryLevel) {
  // t1 falls back to the default of 60 s. d2 says 0, which means take the table's 30 s; t2 itself
  // has no key and is not polled.
  ASSERT_FALSE(Start(R"({"tables":[
    {"id":"t1","device":{"settings":{"key":"k1","prop":{"id":"id"}}},"devices":[{"id":"d1"}]},
    {"id":"t2","device":{"settings":{"interval":30}},"devices":[{"id":"d2","device":{"settings":{"key":"k2","interval":0}}}]}
  ]})"));
  // One second short of the shorter period nothing may have run; at 30 s k2 is due alone, and at
  // 60 s k1 for the first time and k2 for the second.
  Tick(29s);
  EXPECT_THAT(caller_->Calls(), IsEmpty());
  Tick(1s);
  ASSERT_EQ(caller_->Calls().size(), 1u);
  EXPECT_EQ(caller_->Calls()[0].key, "k2");
  Tick(30s);
  std::vector<std::string> keys;
  for (const auto& c : caller_->Calls()) keys.push_back(c.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("k1", "k2", "k2"));
}

TEST_F(ServiceTest, CacheHoldsMergedTagsAndCommands) {
  // d overrides tag b and adds tag a and command dc; e has no device section and takes the table's
  // lists as they are.
  ASSERT_FALSE(Start(R"({"tables":[{"id":"t","device":{
      "tags":[{"id":"b","path":"tb"},{"id":"c","path":"c1"},{"id":"c","path":"c2"}],
      "commands":[{"name":"tc"}]},
    "devices":[{"id":"d","device":{"settings":{"key":"own"},"tags":[{"id":"a"},{"id":"b","path":"db"}],"commands":[{"name":"dc"}]}},
               {"id":"e"}]}]})"));
  auto d = service_->CachedDevice("t", "d");
  ASSERT_TRUE(d);
  std::vector<std::string> tags;
  for (const Tag& t : *d->Tags) tags.push_back(t.ID + ":" + t.Path);
  EXPECT_THAT(tags, ElementsAre("a:", "b:db", "c:c1", "c:c2"));
  std::vector<std::string> cmds;
  for (const RunCMD& c : *d->Commands) cmds.push_back(c.Name);
  EXPECT_THAT(cmds, ElementsAre("dc", "tc"));
  EXPECT_EQ(d->Settings.Key, "own");               // the device's own settings
  EXPECT_FALSE(d->Settings.Interval.has_value());  // uncompleted
  auto e = service_->CachedDevice("t", "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Tags->size(), 3u);
  EXPECT_EQ(e->Commands->size(), 1u);
}

// Ids that join with "_" into the same text are still two devices.
TEST_F(ServiceTest, CacheKeepsTablesAndDevicesApart) {
  // Joined with "_" both pairs read a_b_c. A cache keyed by that text would hold one device where
  // two are expected, with the later tags replacing the earlier.
  ASSERT_FALSE(Start(R"({"tables":[
    {"id":"a_b","device":{"tags":[{"id":"x","path":"x"}]},"devices":[{"id":"c"}]},
    {"id":"a","device":{"tags":[{"id":"y","path":"y"}]},"devices":[{"id":"b_c"}]}]})"));
  EXPECT_EQ(service_->CachedDevices(), 2u);
  auto first = service_->CachedDevice("a_b", "c");
  auto second = service_->CachedDevice("a", "b_c");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first->Tags)[0].ID, "x");
  EXPECT_EQ((*second->Tags)[0].ID, "y");
  EXPECT_FALSE(service_->CachedDevice("a", "c"));
}

// A table's view answers from the devices it was taken with until the cache changes, then
// as the cache does; what it reads is never changed under it.
TEST(DeviceCacheView, FollowsTheCacheAfterAChange) {
  cacheDevice cache;
  auto entry = [](const std::string& id) {
    auto e = std::make_shared<DeviceEntry>();
    e->ID = id;
    return std::shared_ptr<const DeviceEntry>(e);
  };
  cache.set("t", "d1", entry("d1"));
  // Two views taken early: one of a table with d1, one of a table the cache does not know yet.
  // Both must pick up later changes without being taken again.
  const cacheDevice::TableView view = cache.View("t");
  const cacheDevice::TableView none = cache.View("other");
  std::shared_ptr<const DeviceEntry> hold;
  ASSERT_NE(view.Find("d1", &hold), nullptr);
  EXPECT_EQ(view.Find("d1", &hold)->ID, "d1");
  EXPECT_EQ(view.Find("d2", &hold), nullptr);
  EXPECT_EQ(none.Find("d1", &hold), nullptr);

  // By the time before is read again, hold owns d2, so before must be kept valid by something
  // other than hold.
  const DeviceEntry* before = view.Find("d1", &hold);
  cache.set("t", "d2", entry("d2"));
  ASSERT_NE(view.Find("d2", &hold), nullptr);  // added after the view was taken
  EXPECT_EQ(hold->ID, "d2");
  EXPECT_EQ(before->ID, "d1");  // the entry the view found is still alive
  cache.set("other", "d1", entry("d1"));
  EXPECT_NE(none.Find("d1", &hold), nullptr);

  // A cleared cache empties the old views too, and it can be filled again: the size of 1 at the
  // end counts just the entry set after the clear.
  cache.clear();
  EXPECT_EQ(view.Find("d1", &hold), nullptr);
  EXPECT_EQ(cache.View("t").Find("d1", &hold), nullptr);
  cache.set("t", "d1", entry("d1"));
  EXPECT_NE(cache.View("t").Find("d1", &hold), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ServiceTest, MalformedStartKeepsThePreviousConfiguration) {
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", "[]")));
  Errors();
  // A start that fails to decode must leave the running configuration alone: the old table poll
  // stays scheduled, the old devices stay cached, and 60 s later the one call is still made.
  Error e = Start(R"({"tables":[{"id":"t","device":{"settings":{"interval":5.5}}}]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e.Text(),
      "json: cannot unmarshal number 5.5 into Go struct field Settings.tables.device.settings.interval of type uint");
  EXPECT_THAT(Errors(), ElementsAre(Entry{"ERROR", "解析配置: 配置不正确", e.Text(), "", ""}));
  EXPECT_EQ(service_->Polls(), 1u);
  EXPECT_TRUE(service_->CachedDevice("t1", "d1"));
  Tick(60s);
  EXPECT_EQ(caller_->Calls().size(), 1u);
}

TEST_F(ServiceTest, LaterStartReplacesEverything) {
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", "[]")));
  ASSERT_FALSE(
      Start(R"({"tables":[{"id":"t9","device":{"settings":{"key":"k9","prop":{}}},"devices":[{"id":"x"}]}]})"));
  EXPECT_EQ(service_->Polls(), 1u);
  EXPECT_FALSE(service_->CachedDevice("t1", "d1"));
  EXPECT_TRUE(service_->CachedDevice("t9", "x"));
  Tick(60s);
  // No trace of t1 may remain: its device is gone from the cache, and at 60 s the single call is
  // made with k9 and not with tk.
  ASSERT_EQ(caller_->Calls().size(), 1u);
  EXPECT_EQ(caller_->Calls()[0].key, "k9");
}

TEST_F(ServiceTest, ConcurrentStartsDoNotInterleave) {
  // Configuration a gives one table poll and two devices. b gives 20 tables with one device each
  // that has its own key, which makes 20 table polls and 20 device polls. A mixture of the two
  // would show as some other pair of totals, such as 41 polls with 22 devices.
  const std::string a =
      R"({"tables":[{"id":"ta","device":{"settings":{"key":"k","prop":{}}},"devices":[{"id":"1"},{"id":"2"}]}]})";
  std::string b = R"({"tables":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) b += ",";
    b += R"({"id":"tb)" + std::to_string(i) +
         R"(","device":{"settings":{"key":"k","prop":{}}},"devices":[{"id":"x","device":{"settings":{"key":"own"}}}]})";
  }
  b += "]}";
  std::thread t1([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(Start(a));
  });
  std::thread t2([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(Start(b));
  });
  t1.join();
  t2.join();
  // Whichever came last is in force, whole.
  if (service_->CachedDevice("ta", "1")) {
    EXPECT_EQ(service_->Polls(), 1u);
    EXPECT_EQ(service_->CachedDevices(), 2u);
  } else {
    EXPECT_EQ(service_->Polls(), 40u);
    EXPECT_EQ(service_->CachedDevices(), 20u);
  }
}

TEST_F(ServiceTest, StopClearsAndReleasesOnce) {
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", "[]")));
  // Stop drops the polls and the cache and calls o.clean. A second Stop reports no error and does
  // not clean again, and a later Start is refused and caches nothing.
  EXPECT_FALSE(service_->Stop(Background(), app_));
  EXPECT_EQ(service_->Polls(), 0u);
  EXPECT_EQ(service_->CachedDevices(), 0u);
  EXPECT_EQ(cleaned_.load(), 1);
  EXPECT_FALSE(service_->Stop(Background(), app_));
  EXPECT_EQ(cleaned_.load(), 1);
  EXPECT_TRUE(Start(OneTable(R"({"id":"id"})", "[]")));
  EXPECT_EQ(service_->CachedDevices(), 0u);
  // The command has no body, yet the error is about the device: the lookup comes before the body
  // is decoded.
  auto r = service_->Run(Background(), app_, runtime::Command{"t1", "d1", "s", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "表 t1 设备 d1 未在配置中找到");
}

// --- table polls --------------------------------------------------------------------------

TEST_F(ServiceTest, TwoElementsTwoPoints) {
  // Each element of the answer is matched to a device by its id member, and the tag's path is then
  // queried inside that element.
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", R"([{"id":"v","name":"V","path":"v"}])")));
  caller_->Body("tk", R"([{"id":"d1","v":5},{"id":"d2","v":6}])");
  Tick(60s);
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@1700000000000 v=5", "t1/d2@1700000000000 v=6"));
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(points[0].Fields[0].Value.is<double>());
  EXPECT_EQ(points[0].Fields[0].Tag.Name, "V");
  EXPECT_EQ(points[0].CID, "");
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ServiceTest, DataPathLocatesTheElements) {
  ASSERT_FALSE(Start(OneTable(R"({"id":"sn","data":"result.list","time":"ts"})", R"([{"id":"v","path":"v"}])")));
  // The members sn, v and ts beside result are decoys. The id and time paths apply inside the
  // elements that result.list points to, not to the whole body.
  caller_->Body("tk", R"({"sn":"d2","v":1,"ts":5,"result":{"list":[{"sn":"d1","v":7,"ts":123}]}})");
  Tick(60s);
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@123 v=7"));
}

// Each case spoils a whole run, so it yields exactly one entry and no point. The id and time paths
// are trimmed before use, but the data path is not: " a" does not find the member a.
TEST_F(ServiceTest, RunFailures) {
  struct Case {
    std::string prop, body;
    bool fail;
    std::vector<Entry> want;
  };
  const std::vector<Case> cases = {
      {R"({"id":"id"})",
       R"({"id":"d1","v":1})",
       false,
       {{"ERROR", "读取表数据: 设备表=t1. 数据接口返回值非数组", "", "t1", ""}}},
      {R"({"id":"id"})", R"("text")", false, {{"ERROR", "读取表数据: 设备表=t1. 数据接口返回值非数组", "", "t1", ""}}},
      {R"({"id":"id"})", "null", false, {{"ERROR", "读取表数据: 设备表=t1. 数据接口返回值非数组", "", "t1", ""}}},
      {R"({"id":"id","data":"a"})",
       R"({"a":3})",
       false,
       {{"ERROR", "读取表数据: 设备表=t1. 数据接口返回值非数组", "", "t1", ""}}},
      {R"({"id":"id"})",
       "not json",
       false,
       {{"ERROR", "读取表数据: 设备表=t1. 解析返回值发生错误", "invalid character 'o' in literal null (expecting 'u')",
         "t1", ""}}},
      {R"({"id":"id"})",
       "",
       false,
       {{"ERROR", "读取表数据: 设备表=t1. 解析返回值发生错误", "unexpected end of JSON input", "t1", ""}}},
      {R"({"id":"id","data":"x.y"})",
       R"({"x":{}})",
       false,
       {{"ERROR", "读取表数据: 设备表=t1,匹配属性=x.y. 通过属性解析返回值失败,数据不存在", "", "t1", ""}}},
      {R"({"id":"id","data":" a"})",
       R"({"a":[]})",
       false,
       {{"ERROR", "读取表数据: 设备表=t1,匹配属性= a. 通过属性解析返回值失败,数据不存在", "", "t1", ""}}},
      {R"({"id":"id"})", "", true, {{"ERROR", "读取表数据: 设备表=t1. 调用数据接口失败", "请求错误, down", "t1", ""}}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Start(OneTable(c.prop, R"([{"id":"v","path":"v"}])")));
    Errors();
    if (c.fail)
      caller_->Fail("tk", "请求错误, down");
    else
      caller_->Body("tk", c.body);
    Tick(60s);
    EXPECT_EQ(Errors(), c.want) << c.body;
    EXPECT_THAT(app_.Points(), IsEmpty()) << c.body;
  }
}

TEST_F(ServiceTest, NullRequestFailsEveryRun) {
  ASSERT_FALSE(Start(
      R"({"tables":[{"id":"t1","device":{"settings":{"key":"tk","data":"null","prop":{"id":"id"}}},"devices":[{"id":"d1"}]}]})"));
  // Data null is accepted at intake as a plan without a request, so the poll is scheduled, but
  // each run ends in an error and the prepared answer is not used.
  EXPECT_EQ(service_->Polls(), 1u);
  Errors();
  caller_->Body("tk", "[]");
  Tick(120s);
  EXPECT_THAT(Errors(),
              ElementsAre(Entry{"ERROR", "读取表数据: 设备表=t1. 调用数据接口失败", "请求数据为空", "t1", ""},
                          Entry{"ERROR", "读取表数据: 设备表=t1. 调用数据接口失败", "请求数据为空", "t1", ""}));
}

TEST_F(ServiceTest, ElementsOfEveryKind) {
  // Ids from the answer are compared as text: 1001 matches "1001", true matches "true" and null
  // matches the device with the empty id. 12345678901234567891 goes through a double and comes out
  // as 12345678901234567000, which is the id configured here.
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", R"([{"id":"v","path":"v"}])",
                              R"([{"id":"d1"},{"id":"1001"},{"id":"12345678901234567000"},{"id":"true"},{"id":""}])")));
  // Thirteen elements: six become points, d1 twice because repeats are not merged; six have no id
  // member to read, counting the five that are not objects; dx is not configured. One bad element
  // does not stop the ones after it.
  caller_->Body("tk", R"([1, "x", null, true, [1], {"id":"d1","v":1}, {"v":2}, {"id":"dx","v":3},
                       {"id":1001,"v":4}, {"id":12345678901234567891,"v":5}, {"id":true,"v":6}, {"id":null,"v":7},
                       {"id":"d1","v":8}])");
  Tick(60s);
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@1700000000000 v=1", "t1/1001@1700000000000 v=4",
                                        "t1/12345678901234567000@1700000000000 v=5", "t1/true@1700000000000 v=6",
                                        "t1/@1700000000000 v=7", "t1/d1@1700000000000 v=8"));
  const std::string failed = "读取表数据: 设备表=t1. 返回值解析处理错误";
  EXPECT_THAT(Errors(), ElementsAre(Entry{"ERROR", failed, "根据 id 解析id标识不存在", "t1", ""},
                                    Entry{"ERROR", failed, "根据 id 解析id标识不存在", "t1", ""},
                                    Entry{"ERROR", failed, "根据 id 解析id标识不存在", "t1", ""},
                                    Entry{"ERROR", failed, "根据 id 解析id标识不存在", "t1", ""},
                                    Entry{"ERROR", failed, "根据 id 解析id标识不存在", "t1", ""},
                                    Entry{"ERROR", failed, "根据 id 解析id标识不存在", "t1", ""},
                                    Entry{"ERROR", failed, "设备未在配置中找到", "t1", ""}));
}

TEST_F(ServiceTest, IdPathEmptyOrBlank) {
  // The path is accepted when the poll is planned and refused at each element, so two elements log
  // two entries.
  for (const char* prop : {R"({"id":""})", R"({"id":"  "})", "{}"}) {
    ASSERT_FALSE(Start(OneTable(prop, R"([{"id":"v","path":"v"}])")));
    Errors();
    caller_->Body("tk", R"([{"id":"d1","v":1},{"id":"d2","v":2}])");
    Tick(60s);
    const Entry e{"ERROR", "读取表数据: 设备表=t1. 返回值解析处理错误", "设备编号标识路径为空", "t1", ""};
    EXPECT_THAT(Errors(), ElementsAre(e, e)) << prop;
  }
  // The \t is a JSON escape for a tab. Blanks around the id and time paths are cut off, so id and
  // ts are found.
  ASSERT_FALSE(Start(OneTable(R"({"id":" id\t","time":" ts "})", R"([{"id":"v","path":"v"}])")));
  caller_->Body("tk", R"([{"id":"d1","v":1,"ts":77}])");
  app_.Reset();
  Tick(60s);
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@77 v=1"));
}

TEST_F(ServiceTest, SampleTimes) {
  struct Case {
    std::string ts;  // the element's member "ts", as JSON; empty: missing
    int64_t want;
  };
  // A time must be a positive number that fits int64, or a text of one; a fraction is cut off, so
  // 1690000000123.9 gives 1690000000123. A date text, a text with trailing letters, null, false
  // and objects or lists fall back to now. true counts as 1. 1e21 and 12345678901234567890 exceed
  // int64 and fall back too.
  const std::vector<Case> cases = {
      {"1690000000123", 1690000000123},
      {"\"1690000000123\"", 1690000000123},
      {"1690000000123.9", 1690000000123},
      {"\"2023-07-22T04:26:40Z\"", kNow},
      {"0", kNow},
      {"-5", kNow},
      {"\"-5\"", kNow},
      {"", kNow},
      {"null", kNow},
      {"false", kNow},
      {"true", 1},
      {"{\"a\":1}", kNow},
      {"[1]", kNow},
      {"\"12abc\"", kNow},
      // Integer forms beyond int64 are not clamped to its largest value.
      {"1e21", kNow},
      {"\"12345678901234567890\"", kNow},
      {"12345678901234567890", kNow},
      {"1e15", 1000000000000000},
  };
  // One configuration serves all cases: each Tick of 60 s makes one more run with the new answer.
  ASSERT_FALSE(Start(OneTable(R"({"id":"id","time":"ts"})", R"([{"id":"v","path":"v"}])", R"([{"id":"d1"}])")));
  for (const auto& c : cases) {
    app_.Reset();
    caller_->Body("tk", R"([{"id":"d1","v":1)" + (c.ts.empty() ? "" : ",\"ts\":" + c.ts) + "}]");
    Tick(60s);
    auto points = app_.Points();
    ASSERT_EQ(points.size(), 1u) << c.ts;
    EXPECT_EQ(points[0].UnixTime, c.want) << c.ts;
  }
}

TEST_F(ServiceTest, TagDataTypes) {
  struct Case {
    std::string value, dataType, want;
  };
  // want is the encoded value, with its quotes if it is a string. int cuts towards zero, so 1.9
  // gives 1 and -1.9 gives -1, but the text "1.5" is not a whole number and gives 0. As string, an
  // object is first encoded with sorted members and that text is then quoted again, so its inner
  // quotes and backslashes are escaped.
  const std::vector<Case> cases = {
      {"5", "", "5"},
      {"5", "number", "5"},
      {"5", "int", "5"},
      {"5", "string", "\"5\""},
      {"1.9", "int", "1"},
      {"-1.9", "int", "-1"},
      {"1.5", "string", "\"1.5\""},
      {"1e3", "string", "\"1000\""},
      {"\"12\"", "int", "12"},
      {"\"12\"", "number", "12"},
      {"\"1.5\"", "number", "1.5"},
      {"\"1.5\"", "int", "0"},
      {"\"abc\"", "number", "0"},
      {"\"abc\"", "", "\"abc\""},
      {"\"a<b\"", "string", "\"a\\u003cb\""},
      {"true", "", "true"},
      {"true", "int", "1"},
      {"true", "number", "1"},
      {"true", "string", "\"true\""},
      {"false", "string", "\"false\""},
      {"null", "", "null"},
      {"null", "string", "\"\""},
      {"null", "int", "0"},
      {R"({"b":1,"a":"<"})", "string", R"("{\"a\":\"\\u003c\",\"b\":1}")"},
      {R"({"b":1,"a":"x"})", "", R"({"a":"x","b":1})"},
      {R"({"b":1})", "int", "0"},
      {"[1,\"x\"]", "", "[1,\"x\"]"},
      {"[1,\"x\"]", "string", R"("[1,\"x\"]")"},
      // Elements pass through doubles before they are queried.
      {"9007199254740993", "int", "9007199254740992"},
      {"9007199254740993", "string", "\"9007199254740992\""},
      {"5", "Number", "5"},
  };
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", R"([{"id":"v","path":"v"}])", R"([{"id":"d1"}])")));
  for (const auto& c : cases) {
    // A tag list with this data type.
    ASSERT_FALSE(Start(
        OneTable(R"({"id":"id"})", R"([{"id":"v","path":"v","dataType":")" + c.dataType + "\"}]", R"([{"id":"d1"}])")));
    app_.Reset();
    caller_->Body("tk", R"([{"id":"d1","v":)" + c.value + "}]");
    Tick(60s);
    auto points = app_.Points();
    ASSERT_EQ(points.size(), 1u) << c.value << " " << c.dataType;
    auto text = numeric::Encode(points[0].Fields[0].Value);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want) << c.value << " as " << c.dataType;
    // The text 5 is the same for a double and an integer, so the type is checked separately.
    if (c.dataType == "int") {
      EXPECT_TRUE(points[0].Fields[0].Value.is<int64_t>());
    }
  }
}

TEST_F(ServiceTest, TagsWithoutValuesWriteNothing) {
  // Tags a and b point to members that are missing and c has no path. With no field left, no point
  // is written, not even an empty one; each tag leaves a debug entry and no error.
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", R"([{"id":"a","path":"x"},{"id":"b","path":"y"},{"id":"c","path":""}])",
                              R"([{"id":"d1"}])")));
  Logs();
  caller_->Body("tk", R"([{"id":"d1","v":1}])");
  Tick(60s);
  EXPECT_THAT(app_.Points(), IsEmpty());
  EXPECT_THAT(Logs(),
              ElementsAre(Entry{"DEBUG", "读取表数据: 设备表=t1,周期=60s", "", "t1", ""},
                          Entry{"DEBUG", "解析设备数据: 设备表=t1,设备=d1,数据点=a. 数据点值不存在", "", "t1", ""},
                          Entry{"DEBUG", "解析设备数据: 设备表=t1,设备=d1,数据点=b. 数据点值不存在", "", "t1", ""},
                          Entry{"DEBUG", "解析设备数据: 设备表=t1,设备=d1,数据点=c. 数据点值不存在", "", "t1", ""}));
}

TEST_F(ServiceTest, WriteFailureIsLoggedPerElement) {
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", R"([{"id":"v","path":"v"}])")));
  Logs();
  // Both points are recorded though each write reports an error: the failure for d1 does not keep
  // d2 from being written.
  app_.writeError = Error::New("queue down");
  caller_->Body("tk", R"([{"id":"d1","v":1},{"id":"d2","v":2}])");
  Tick(60s);
  EXPECT_EQ(app_.Points().size(), 2u);
  const Entry e{"ERROR", "读取表数据: 设备表=t1. 返回值解析处理错误", "queue down", "t1", ""};
  EXPECT_THAT(Errors(), ElementsAre(e, e));
}

// An App whose queue answers later, from a task of its own, once every point of the run
// was handed over.
class LateQueueApp : public RecordingApp {
 public:
  // Keeps the callbacks instead of answering. The thread starts when the expected number of points
  // has arrived, so a poll that waited for each outcome before sending the next point would not
  // get past the first one.
  void WritePointsAsync(const Context&, const runtime::Point& point, std::function<void(const Error&)> done) override {
    std::lock_guard<std::mutex> lock(mu);
    points.push_back(point);
    pending.emplace_back(point.ID, std::move(done));
    if (pending.size() == expected) {
      answerer = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(mu);
        for (auto& [device, done] : pending) done(device == "d2" ? Error::New("broker gone") : Error());
      });
    }
  }
  // Joins before the members and the base class go, as the thread uses pending and mu, and
  // destroying a joinable std::thread ends the program.
  ~LateQueueApp() override {
    if (answerer.joinable()) answerer.join();
  }
  size_t expected = 0;
  std::vector<std::pair<std::string, std::function<void(const Error&)>>> pending;
  std::thread answerer;
};

// A table poll hands all its points to the queue without waiting for any, then waits for
// every outcome and logs each failed one as a failed element.
TEST_F(ServiceTest, TablePollWaitsOnceForEveryPointsOutcome) {
  LateQueueApp app;
  // Four elements will come, but nobody is not configured and gives no point, so the queue sees
  // three.
  app.expected = 3;
  ASSERT_FALSE(service_->Start(
      Background(), app,
      OneTable(R"({"id":"id"})", R"([{"id":"v","path":"v"}])", R"([{"id":"d1"},{"id":"d2"},{"id":"d3"}])")));
  Logs();
  caller_->Body("tk", R"([{"id":"d1","v":1},{"id":"d2","v":2},{"id":"nobody","v":3},{"id":"d3","v":4}])");
  Tick(60s);
  {
    std::lock_guard<std::mutex> lock(app.mu);
    EXPECT_EQ(app.points.size(), 3u);
  }
  // The failure of nobody is logged first although d2 stands before it in the answer: outcomes of
  // the queue are collected after all elements were handled.
  EXPECT_THAT(Errors(),
              ElementsAre(Entry{"ERROR", "读取表数据: 设备表=t1. 返回值解析处理错误", "设备未在配置中找到", "t1", ""},
                          Entry{"ERROR", "读取表数据: 设备表=t1. 返回值解析处理错误", "broker gone", "t1", ""}));
  // app is local and is destroyed before the fixture's driver, so the driver has to be stopped
  // here.
  service_->Stop(Background(), app);
}

TEST_F(ServiceTest, FieldsKeepTheRuntimeTag) {
  // Checks that the tag's settings travel with the field to the app. A minValue of 0 must survive
  // as a value, while the maxValue left out of range stays empty.
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})",
                              R"([{"id":"v","name":"V","path":"v","dataType":"number","fixed":2,"mod":10,
                                 "tagValue":{"minRaw":0,"maxRaw":10,"minValue":0,"maxValue":100},
                                 "range":{"method":"valid","minValue":0}}])",
                              R"([{"id":"d1"}])")));
  caller_->Body("tk", R"([{"id":"d1","v":1}])");
  Tick(60s);
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u);
  const runtime::Tag& t = points[0].Fields[0].Tag;
  EXPECT_EQ(t.ID, "v");
  EXPECT_EQ(t.Name, "V");
  EXPECT_EQ(t.Fixed, 2);
  EXPECT_EQ(t.Mod, 10.0);
  ASSERT_TRUE(t.TagValue.has_value());
  EXPECT_EQ(t.TagValue->MaxValue, 100.0);
  ASSERT_TRUE(t.Range.has_value());
  EXPECT_EQ(t.Range->Method, "valid");
  EXPECT_EQ(t.Range->MinValue, 0.0);
  EXPECT_FALSE(t.Range->MaxValue.has_value());
}

TEST_F(ServiceTest, DuplicateNamesFollowTheDecoder) {
  // Without a data path the body is decoded as JSON (the last of equal names counts);
  // with one, the path query's natural value keeps the first. Both roads, plain or not.
  struct Case {
    std::string prop, body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"id":"id"})", R"([{"id":"d1","v":1,"v":2}])", {"t1/d1@1700000000000 v=2"}},
      {R"({"id":"id"})", R"([{"id":"d1","v":1,"v":2,"e":"A"}])", {"t1/d1@1700000000000 v=2"}},
      {R"({"id":"id","data":"x"})", R"({"x":[{"id":"d1","v":1,"v":2}]})", {"t1/d1@1700000000000 v=1"}},
      {R"({"id":"id","data":"x"})", R"({"x":[{"id":"d1","v":1,"v":2,"e":"A"}]})", {"t1/d1@1700000000000 v=1"}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Start(OneTable(c.prop, R"([{"id":"v","path":"v"}])", R"([{"id":"d1"}])")));
    app_.Reset();
    caller_->Body("tk", c.body);
    Tick(60s);
    EXPECT_EQ(PointTexts(), c.want) << c.body;
  }
}

TEST_F(ServiceTest, OutOfRangeNumbers) {
  // The whole body fails to decode without a data path; with one, only the element that
  // holds the number fails to encode.
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", R"([{"id":"v","path":"v"}])")));
  Errors();
  // 1e400 is beyond the largest double, about 1.8e308. It sits in the element of d2, but the body
  // is decoded as a whole, so d1 is lost too.
  caller_->Body("tk", R"([{"id":"d1","v":1},{"id":"d2","v":1e400}])");
  Tick(60s);
  EXPECT_THAT(app_.Points(), IsEmpty());
  EXPECT_THAT(Errors(),
              ElementsAre(Entry{"ERROR", "读取表数据: 设备表=t1. 解析返回值发生错误",
                                "json: cannot unmarshal number 1e400 into Go value of type float64", "t1", ""}));
  ASSERT_FALSE(Start(OneTable(R"({"id":"id","data":"x"})", R"([{"id":"v","path":"v"}])")));
  Errors();
  // With a data path the number becomes -Inf and is noticed when d2's element is encoded, so d1 is
  // still written.
  caller_->Body("tk", R"({"x":[{"id":"d1","v":1},{"id":"d2","v":-1e400}]})");
  Tick(60s);
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@1700000000000 v=1"));
  EXPECT_THAT(Errors(), ElementsAre(Entry{"ERROR", "读取表数据: 设备表=t1. 返回值解析处理错误",
                                          "序列化数据错误: json: unsupported value: -Inf", "t1", ""}));
}

TEST_F(ServiceTest, LargeConfiguration) {
  // 100,000 devices in 100 tables, about 50 MB of text.
  const std::string note(480, 'x');
  std::string cfg = R"({"id":"big","tables":[)";
  for (int t = 0; t < 100; ++t) {
    if (t) cfg += ",";
    cfg += R"({"id":"t)" + std::to_string(t) +
           R"(","device":{"settings":{"key":"k","prop":{"id":"id"}},"tags":[{"id":"v","path":"v"}]},"devices":[)";
    for (int d = 0; d < 1000; ++d) {
      if (d) cfg += ",";
      cfg += R"({"id":"d)" + std::to_string(d) + R"(","custom":{"note":")" + note + R"("}})";
    }
    cfg += "]}";
  }
  cfg += "]}";
  ASSERT_GT(cfg.size(), 50u * 1000 * 1000);
  ASSERT_FALSE(Start(cfg));
  EXPECT_EQ(service_->CachedDevices(), 100000u);
  EXPECT_EQ(service_->Polls(), 100u);
  // Devices share their table's tag list.
  EXPECT_EQ(service_->CachedDevice("t5", "d1")->Tags, service_->CachedDevice("t5", "d999")->Tags);
  ASSERT_FALSE(Start(OneTable(R"({"id":"id"})", "[]")));
  EXPECT_EQ(service_->CachedDevices(), 2u);
}

// --- device polls -------------------------------------------------------------------------

std::string DeviceConfig(const std::string& deviceSettings, const std::string& tags) {
  // The table has neither settings nor key, so what is polled depends on the device's settings
  // alone, and without an interval the default of 60 s applies.
  return R"({"tables":[{"id":"t1","device":{"tags":)" + tags + R"(},"devices":[{"id":"d1","device":{"settings":)" +
         deviceSettings + "}}]}]}";
}

TEST_F(ServiceTest, DevicePollRequestAndBody) {
  // The reserved __deviceId__ in data is overwritten with d1. Of the prop only time is used: the
  // point goes to d1 without an id being read, and the tag path v finds the 2 at the top, not the
  // 9 in list.
  ASSERT_FALSE(Start(DeviceConfig(R"({"key":"kd","data":"{\"a\":1,\"__deviceId__\":\"zz\"}","interval":5,
                                      "prop":{"data":"list","id":"x","time":"ts"}})",
                                  R"([{"id":"big","path":"big","dataType":"int"},{"id":"first","path":"0.v"},
                                      {"id":"v","path":"v"}])")));
  // 9007199254740993 is 2^53+1, which has no double of its own. TagDataTypes shows a table poll
  // turning it into 9007199254740992; here it must arrive unchanged.
  caller_->Body("kd", R"({"big":9007199254740993,"ts":"99","v":2,"list":[{"v":9}]})");
  Tick(5s);
  ASSERT_EQ(caller_->Calls().size(), 1u);
  EXPECT_EQ(json::Encode(json::Value(*caller_->Calls()[0].data)), R"({"__deviceId__":"d1","__tableId__":"t1","a":1})");
  // The body is queried as received: the big integer stays exact; the data path does nothing.
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@99 big=9007199254740993 v=2"));
  EXPECT_THAT(app_.DeviceLogs(), ElementsAre(DeviceLog{"debug", "t1", "d1", "开始读取数据"}));
  auto logs = Logs();
  EXPECT_THAT(logs, ElementsAre(Entry{"DEBUG", "读取设备数据: 设备表=t1,设备:d1,周期=5s", "", "t1", "d1"},
                                Entry{"DEBUG", "解析设备数据: 设备表=t1,设备=d1,数据点=first. 数据点值不存在", "", "t1",
                                      "d1"}));
}

TEST_F(ServiceTest, DevicePollListBody) {
  // A device poll does not go through a list element by element. The whole body is queried once,
  // and 0.v picks v of the first element.
  ASSERT_FALSE(Start(DeviceConfig(R"({"key":"kd"})", R"([{"id":"first","path":"0.v"}])")));
  caller_->Body("kd", R"([{"v":"a"},{"v":"b"}])");
  Tick(60s);
  EXPECT_THAT(PointTexts(), ElementsAre("t1/d1@1700000000000 first=\"a\""));
}

TEST_F(ServiceTest, DevicePollBodyNotJson) {
  ASSERT_FALSE(Start(DeviceConfig(R"({"key":"kd"})", R"([{"id":"a","path":"a"},{"id":"b","path":"b"}])")));
  Logs();
  // A body that is not JSON raises no error here: each tag simply finds no value and no point is
  // written. A table poll logs an error for such a body.
  caller_->Body("kd", "<html>oops</html>");
  Tick(60s);
  EXPECT_THAT(app_.Points(), IsEmpty());
  EXPECT_THAT(Logs(),
              ElementsAre(Entry{"DEBUG", "读取设备数据: 设备表=t1,设备:d1,周期=60s", "", "t1", "d1"},
                          Entry{"DEBUG", "解析设备数据: 设备表=t1,设备=d1,数据点=a. 数据点值不存在", "", "t1", "d1"},
                          Entry{"DEBUG", "解析设备数据: 设备表=t1,设备=d1,数据点=b. 数据点值不存在", "", "t1", "d1"}));
  EXPECT_THAT(app_.DeviceLogs(), ElementsAre(DeviceLog{"debug", "t1", "d1", "开始读取数据"}));
}

TEST_F(ServiceTest, DevicePollFailures) {
  ASSERT_FALSE(Start(DeviceConfig(R"({"key":"kd"})", R"([{"id":"a","path":"a"}])")));
  Logs();
  caller_->Fail("kd", "请求错误, refused");
  Tick(60s);
  EXPECT_THAT(Logs(), ElementsAre(Entry{"DEBUG", "读取设备数据: 设备表=t1,设备:d1,周期=60s", "", "t1", "d1"},
                                  Entry{"ERROR", "读取设备数据: 设备表=t1,设备=d1. 调用数据接口失败",
                                        "请求错误, refused", "t1", "d1"}));
  EXPECT_THAT(app_.DeviceLogs(), ElementsAre(DeviceLog{"debug", "t1", "d1", "开始读取数据"},
                                             DeviceLog{"error", "t1", "d1", "请求错误,请求错误, refused"}));

  // The same poll goes on after its failed run. This time the call works and the write fails, so
  // another message appears in both logs.
  app_.Reset();
  app_.writeError = Error::New("queue down");
  caller_->Body("kd", R"({"a":1})");
  Tick(60s);
  EXPECT_THAT(Logs(), ElementsAre(Entry{"DEBUG", "读取设备数据: 设备表=t1,设备:d1,周期=60s", "", "t1", "d1"},
                                  Entry{"ERROR", "读取设备数据: 设备表=t1,设备=d1. 返回值解析处理错误", "queue down",
                                        "t1", "d1"}));
  EXPECT_THAT(app_.DeviceLogs(), ElementsAre(DeviceLog{"debug", "t1", "d1", "开始读取数据"},
                                             DeviceLog{"error", "t1", "d1", "解析返回值错误:queue down"}));
}

// Devices d1..dN of table t1, each polled every second with key "kd".
std::string PolledDevices(int n) {
  std::string devices;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) devices += ",";
    devices += R"({"id":"d)" + std::to_string(i) + R"(","device":{"settings":{"key":"kd","interval":1}}})";
  }
  return R"({"tables":[{"id":"t1","device":{"tags":[{"id":"v","path":"v"}]},"devices":[)" + devices + "]}]}";
}

TEST_F(ServiceTest, DevicePollsWaitInLineForACallSlot) {
  Rebuild(2);
  ASSERT_FALSE(Start(PolledDevices(5)));
  caller_->Body("kd", R"({"v":1})");
  caller_->Hold(true);
  // The runs cannot finish while calls are held, so Advance would wait for them; the short limit
  // makes it give up and return false.
  clock_.SetSettleLimit(200ms);
  Logs();
  // Five polls fall due together: two calls are made, three polls wait for a slot.
  EXPECT_FALSE(clock_.Advance(1s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return caller_->HeldCalls() == 2; }, 5s));
  EXPECT_EQ(caller_->Calls().size(), 2u);
  // Answered: each slot passes to a waiting poll, and every device is polled.
  caller_->Hold(false);
  // Hold was lifted first, so the three polls that take over the freed slots are answered without
  // another Release.
  caller_->Release();
  ASSERT_TRUE(clock_.Settle());
  EXPECT_EQ(caller_->Calls().size(), 5u);
  EXPECT_EQ(app_.Points().size(), 5u);
  EXPECT_EQ(service_->SkippedPolls(), 0u);
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ServiceTest, PollsWaitingAWholePeriodAreSkippedCountedAndLoggedOnce) {
  Rebuild(2);
  ASSERT_FALSE(Start(PolledDevices(5)));
  caller_->Body("kd", R"({"v":1})");
  caller_->Hold(true);
  clock_.SetSettleLimit(200ms);
  Logs();
  // clock_ is not moved again after this. The wait of the three polls in line has to run out in
  // real time, which WaitFor allows for with its 10 s.
  EXPECT_FALSE(clock_.Advance(1s));
  // The calls stay unanswered: after a period in line the three waiting polls are
  // skipped, counted and logged in one entry.
  ASSERT_TRUE(testsupport::WaitFor([&] { return service_->SkippedPolls() == 3; }, 10s));
  auto warnings = Errors();
  // Three skips make one entry, and its text carries the number. Which device is named depends on
  // who got the slots, so the pattern accepts d1 to d5.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, "WARN");
  EXPECT_THAT(
      warnings[0].msg,
      ::testing::MatchesRegex("读取设备数据: 设备表=t1,设备=d[1-5]. 进行中的调用已达上限=2,跳过采集=3次,累计=3次"));
  EXPECT_EQ(caller_->Calls().size(), 2u);
  EXPECT_THAT(app_.Points(), IsEmpty());
}

TEST_F(ServiceTest, StopCancelsThousandsOfCallsInFlight) {
  constexpr int kDevices = 3000;
  ASSERT_FALSE(Start(PolledDevices(kDevices)));
  caller_->Body("kd", R"({"v":1})");
  caller_->Hold(true);
  clock_.SetSettleLimit(200ms);
  EXPECT_FALSE(clock_.Advance(1s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return caller_->HeldCalls() == kDevices; }, 20s));
  Logs();
  // Stop returns once the held calls have been ended, so the counts below need no waiting.
  ASSERT_FALSE(service_->Stop(Background(), app_));
  // Every call was ended by the stop and reported as failed; nothing was written.
  EXPECT_EQ(caller_->HeldCalls(), 0u);
  EXPECT_THAT(app_.Points(), IsEmpty());
  size_t failed = 0;
  for (const Entry& e : Errors()) {
    if (e.msg.find("调用数据接口失败") != std::string::npos) ++failed;
  }
  EXPECT_EQ(failed, static_cast<size_t>(kDevices));
  EXPECT_EQ(cleaned_.load(), 1);
  caller_->Hold(false);
  caller_->Release();
  EXPECT_THAT(app_.Points(), IsEmpty());
}

TEST_F(ServiceTest, DeviceRequestNotAnObject) {
  for (const char* data : {"null", "[1]", "{", "3"}) {
    const std::string settings = std::string(R"({"key":"kd","data":)") + json::Quote(data) + "}";
    ASSERT_FALSE(Start(DeviceConfig(settings, "[]")));
    EXPECT_EQ(service_->Polls(), 0u) << data;
    auto logs = Logs();
    ASSERT_EQ(logs.size(), 1u) << data;
    EXPECT_EQ(logs[0].level, "ERROR");
    EXPECT_EQ(logs[0].msg, "读取设备数据: 设备表=t1,设备=d1. 解析失败,请求数据格式应为对象");
    EXPECT_EQ(logs[0].tableData, "d1");
    // null decodes without an error and then is not an object, so there is no cause to show; the
    // other three texts fail in decoding.
    EXPECT_EQ(logs[0].detail.empty(), std::string(data) == "null") << data;
  }
  EXPECT_THAT(app_.DeviceLogs(), IsEmpty());
}

TEST_F(ServiceTest, DevicePollRefusedWithoutKeyOrInterval) {
  // Gives the driver app_, which the direct calls below need for the device log; they take no app
  // themselves.
  ASSERT_FALSE(Start(DeviceConfig(R"({"key":"kd"})", "[]")));
  Logs();
  TableData d;
  d.ID = "d9";
  // Called directly, because Start would not plan a keyless device in a table without a key. d has
  // neither key nor interval, and the key is checked first.
  service_->readTableDataCron(log::NewTableDataContext(log::NewTableContext(Background(), "t1"), "d9"), "t1", d);
  d.Device.Settings.Key = "k";
  service_->readTableDataCron(log::NewTableDataContext(log::NewTableContext(Background(), "t1"), "d9"), "t1", d);
  EXPECT_THAT(Logs(), ElementsAre(Entry{"DEBUG", "读取设备数据: 设备表=t1,设备=d9. 读取key为空", "", "t1", "d9"},
                                  Entry{"DEBUG", "读取设备数据: 设备表=t1,设备=d9. 采集周期为空", "", "t1", "d9"}));
  EXPECT_THAT(app_.DeviceLogs(), ElementsAre(DeviceLog{"debug", "t1", "d9", "读取key为空"},
                                             DeviceLog{"debug", "t1", "d9", "采集周期为空"}));
}

TEST_F(ServiceTest, TablePollRefusedWithoutInterval) {
  ASSERT_FALSE(Start(DeviceConfig(R"({"key":"kd"})", "[]")));
  Logs();
  Table t;
  t.ID = "tx";
  t.Device.Settings.Prop = SettingsProp{};
  // Start fills in 60 s where no interval is given, so a direct call is needed to reach this
  // refusal.
  service_->readTableCron(log::NewTableContext(Background(), "tx"), t);
  EXPECT_THAT(Logs(), ElementsAre(Entry{"ERROR", "读取表数据: 设备表=tx. 表采集周期为空", "", "tx", ""}));
}

TEST_F(ServiceTest, KeylessDeviceOfClosedTableUsesTheTableKey) {
  // Closing the table moves its key and its data to the devices: two device polls and no table
  // poll, each request with q from the table and the device's own ids.
  ASSERT_FALSE(
      Start(R"({"tables":[{"id":"t1","device":{"settings":{"key":"tk","closeReadDevice":true,"data":"{\"q\":1}"},
                       "tags":[{"id":"v","path":"v"}]},"devices":[{"id":"d1"},{"id":"d2"}]}]})"));
  EXPECT_EQ(service_->Polls(), 2u);
  caller_->Body("tk", R"({"v":3})");
  Tick(60s);
  std::vector<std::string> bodies;
  for (const auto& c : caller_->Calls()) bodies.push_back(c.key + json::Encode(json::Value(*c.data)));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_THAT(bodies, ElementsAre(R"(tk{"__deviceId__":"d1","__tableId__":"t1","q":1})",
                                  R"(tk{"__deviceId__":"d2","__tableId__":"t1","q":1})"));
  auto points = PointTexts();
  std::sort(points.begin(), points.end());
  EXPECT_THAT(points, ElementsAre("t1/d1@1700000000000 v=3", "t1/d2@1700000000000 v=3"));
}

TEST_F(ServiceTest, DeviceWithOwnKeyInPolledTableGetsBoth) {
  ASSERT_FALSE(Start(R"({"tables":[{"id":"t1","device":{"settings":{"key":"tk","prop":{"id":"id"}},
                       "tags":[{"id":"v","path":"v"}]},"devices":[{"id":"d1","device":{"settings":{"key":"dk"}}}]}]})"));
  // d1 is polled through the table and by its own key. The results are not joined, so two points
  // for the same device and time are written.
  EXPECT_EQ(service_->Polls(), 2u);
  caller_->Body("tk", R"([{"id":"d1","v":1}])");
  caller_->Body("dk", R"({"v":2})");
  Tick(60s);
  auto points = PointTexts();
  std::sort(points.begin(), points.end());
  EXPECT_THAT(points, ElementsAre("t1/d1@1700000000000 v=1", "t1/d1@1700000000000 v=2"));
}

// --- commands -----------------------------------------------------------------------------

runtime::Command Cmd(const std::string& table, const std::string& id, const std::string& body) {
  runtime::Command c;
  c.Table = table;
  c.Id = id;
  c.SerialNo = "s1";
  c.Body.assign(body.begin(), body.end());
  return c;
}

TEST_F(ServiceTest, RunChecks) {
  ASSERT_FALSE(Start(DeviceConfig("{}", "[]")));
  struct Case {
    std::string table, id, body, error;
  };
  // The rows follow the order of the checks: device, decoding, ops, params, and last the call with
  // its answer. Missing params pass, but a params entry under the command's name that is null is
  // refused like any other value that is not an object.
  const std::vector<Case> cases = {
      {"t1", "dx", R"({"name":"n","ops":[{"key":"k"}]})", "表 t1 设备 dx 未在配置中找到"},
      {"tx", "d1", R"({"name":"n","ops":[{"key":"k"}]})", "表 tx 设备 d1 未在配置中找到"},
      {"t1", "d1", "", "指令解析错误, unexpected end of JSON input"},
      {"t1", "d1", "{x", "指令解析错误, invalid character 'x' looking for beginning of object key string"},
      {"t1", "d1", R"({"name":1})",
       "指令解析错误, json: cannot unmarshal number into Go struct field RunCMD.name of type string"},
      {"t1", "d1", R"({"name":"n"})", "指令配置为空"},
      {"t1", "d1", R"({"name":"n","ops":[]})", "指令配置为空"},
      {"t1", "d1", R"({"name":"n","ops":[{"key":"k"}],"params":{"n":"x"}})", "请求数据非对象"},
      {"t1", "d1", R"({"name":"n","ops":[{"key":"k"}],"params":{"n":null}})", "请求数据非对象"},
      {"t1", "d1", R"({"name":"n","ops":[{"key":"k"}],"params":{"n":[1]}})", "请求数据非对象"},
      {"t1", "d1", R"({"name":"n","ops":[{"key":"nokey"}]})", "请求数据错误,请求错误, no answer for nokey"},
      {"t1", "d1", R"({"name":"n","ops":[{"key":""}]})", "请求数据错误,key为空"},
      {"t1", "d1", R"({"name":"n","ops":[{"key":"bad"}]})",
       "解析请求结果错误,invalid character 'o' in literal null (expecting 'u')"},
  };
  caller_->Body("bad", "nope");
  for (const auto& c : cases) {
    auto r = service_->Run(Background(), app_, Cmd(c.table, c.id, c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Text(), c.error) << c.body;
  }
  // Only the last three reached the caller.
  EXPECT_EQ(caller_->Calls().size(), 3u);
}

TEST_F(ServiceTest, RunRequestAndResult) {
  ASSERT_FALSE(Start(DeviceConfig("{}", "[]")));
  caller_->Body("k1", R"({"ok":true,"n":1.5,"list":[1,"x",null]})");
  // The deadline of one hour is there to show that it is not passed on: hasDeadline is expected to
  // be false for the call.
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  // Of the params only the entry named like the command, open, goes into the request; b from other
  // does not. The given __tableId__ is overwritten with t1.
  auto r = service_->Run(ctx, app_,
                         Cmd("t1", "d1",
                             R"({"name":"open","ops":[{"key":"k1","x":1},{"key":"k2"}],
                                 "params":{"open":{"a":1,"__tableId__":"x"},"other":{"b":2}}})"));
  cancel();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*numeric::Encode(*r), R"({"list":[1,"x",null],"n":1.5,"ok":true})");
  // Two ops are given, but one call is made, with the key of the first. The whole list travels in
  // __commandOps__, reduced to the keys, so x is gone.
  ASSERT_EQ(caller_->Calls().size(), 1u);
  const auto calls = caller_->Calls();
  const Call& call = calls[0];
  EXPECT_EQ(call.key, "k1");
  EXPECT_EQ(call.project, "p1");
  EXPECT_FALSE(call.hasDeadline);
  EXPECT_EQ(
      json::Encode(json::Value(*call.data)),
      R"({"__commandName__":"open","__commandOps__":[{"key":"k1"},{"key":"k2"}],"__deviceId__":"d1","__tableId__":"t1","a":1})");

  // No params: only the reserved members.
  r = service_->Run(Background(), app_, Cmd("t1", "d1", R"({"name":"c","ops":[{"key":"k1"}]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::Encode(json::Value(*caller_->Calls()[1].data)),
            R"({"__commandName__":"c","__commandOps__":[{"key":"k1"}],"__deviceId__":"d1","__tableId__":"t1"})");
}

TEST_F(ServiceTest, RunResultKinds) {
  ASSERT_FALSE(Start(DeviceConfig("{}", "[]")));
  struct Case {
    std::string body, want;
  };
  // An empty body is a null result for a command, whereas a table poll reports it as an error.
  // Blanks around a value do not matter.
  for (const Case& c : std::vector<Case>{
           {"true", "true"}, {"", "null"}, {"null", "null"}, {" 12 ", "12"}, {"\"x\"", "\"x\""}, {"[]", "[]"}}) {
    caller_->Body("k", c.body);
    auto r = service_->Run(Background(), app_, Cmd("t1", "d1", R"({"name":"n","ops":[{"key":"k"}]})"));
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(*numeric::Encode(*r), c.want) << c.body;
    // The value itself has to be null, not some other value that merely encodes to the same text.
    if (c.body.empty()) {
      EXPECT_TRUE(r->is_null());
    }
  }
}

TEST_F(ServiceTest, SchemaAndRefusedOperations) {
  // No Start has been made: the schema and the refusals do not depend on a configuration. The
  // schema comes with its surrounding parentheses, exactly as SchemaText checks it.
  auto s = service_->Schema(Background(), app_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, std::string(kSchema));
  EXPECT_EQ(service_->WriteTag(Background(), app_, Cmd("t", "d", "{}")).error().Text(), "未实现");
  EXPECT_EQ(service_->BatchRun(Background(), app_, runtime::BatchCommand{}).error().Text(), "未实现");
  EXPECT_EQ(service_->Debug(Background(), app_, "{}").error().Text(), "未实现");
  EXPECT_EQ(service_->HttpProxy(Background(), app_, "GET", {}, "").error().Text(), "未实现");
}

}  // namespace
}  // namespace morvanta::dataservice
