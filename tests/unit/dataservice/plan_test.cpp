/*
 * Checks the functions that turn a decoded configuration into poll plans, without a clock, a
 * network or a running driver. Settings are completed one level at a time, tags and commands of a
 * table and a device are merged, TablePolled and DevicePolled decide who is polled, and the two
 * Prepare functions return either a plan or a Refusal in a variant. Several tests run through
 * tables of cases, and refusal messages are compared character by character, so a change of
 * wording in the code must be made here too.
 */
#include "dataservice/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace morvanta::dataservice {
namespace {

// For interval, {} means absent and 0 means a zero that was given; CompleteSettings leaves each as
// it is under a parent without an interval.
Settings S(std::string key, std::string data, bool close, std::optional<uint64_t> interval,
           std::optional<SettingsProp> prop) {
  Settings s;
  s.Key = std::move(key);
  s.Data = std::move(data);
  s.CloseReadDevice = close;
  s.Interval = interval;
  s.Prop = std::move(prop);
  return s;
}

struct CompletionCase {
  const char* name;
  Settings x, p, want;
};

// x is the lower level, p its parent. Empty texts are filled from the parent; closeReadDevice is
// true if either side has it true; an absent or zero interval takes a non-zero parent value; a
// present prop is filled path by path. So x with prop paths {"", "", "own"} under {"pid", "pdata",
// "ptime"} ends as {"pid", "pdata", "own"}.
TEST(CompleteSettings, FieldByField) {
  const SettingsProp full{"id", "list", "ts"};
  const std::vector<CompletionCase> cases = {
      {"empty takes everything", S("", "", false, {}, {}), S("k", "{}", true, 30, full), S("k", "{}", true, 30, full)},
      {"own values stay", S("a", "{\"x\":1}", false, 5, SettingsProp{"i", "d", "t"}), S("k", "{}", false, 30, full),
       S("a", "{\"x\":1}", false, 5, SettingsProp{"i", "d", "t"})},
      {"true is inherited", S("", "", false, 1, {}), S("", "", true, 1, {}), S("", "", true, 1, {})},
      {"true cannot be turned off below", S("", "", true, 1, {}), S("", "", false, 1, {}), S("", "", true, 1, {})},
      {"zero interval takes a non-zero parent", S("", "", false, 0, {}), S("", "", false, 30, {}),
       S("", "", false, 30, {})},
      {"zero interval stays under a zero parent", S("", "", false, 0, {}), S("", "", false, 0, {}),
       S("", "", false, 0, {})},
      {"zero interval stays under an absent parent", S("", "", false, 0, {}), S("", "", false, {}, {}),
       S("", "", false, 0, {})},
      {"absent interval stays absent under an absent parent", S("", "", false, {}, {}), S("", "", false, {}, {}),
       S("", "", false, {}, {})},
      {"absent prop takes the parent's", S("", "", false, 1, {}), S("", "", false, 1, full), S("", "", false, 1, full)},
      {"present prop fills empty paths", S("", "", false, 1, SettingsProp{"", "", "own"}),
       S("", "", false, 1, SettingsProp{"pid", "pdata", "ptime"}),
       S("", "", false, 1, SettingsProp{"pid", "pdata", "own"})},
      {"empty prop under an absent one stays empty", S("", "", false, 1, SettingsProp{}), S("", "", false, 1, {}),
       S("", "", false, 1, SettingsProp{})},
  };
  for (const auto& c : cases) {
    Settings x = c.x;
    EXPECT_FALSE(CompleteSettings(&x, c.p)) << c.name;
    EXPECT_EQ(x, c.want) << c.name;
  }
}

// Each level must be completed before it serves as the parent of the next: defaults, instance,
// table, device. In the other order a device would see a table interval that is still empty.
TEST(CompleteSettings, ChainFromDefaults) {
  // Nothing sets an interval: 60 s everywhere. An instance interval of 0 becomes 60 too.
  for (std::optional<uint64_t> instanceInterval : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    Settings instance = S("", "", false, instanceInterval, {});
    ASSERT_FALSE(CompleteSettings(&instance, DefaultSettings()));
    Settings table;
    ASSERT_FALSE(CompleteSettings(&table, instance));
    Settings device = S("", "", false, 0, {});
    ASSERT_FALSE(CompleteSettings(&device, table));
    EXPECT_EQ(instance.Interval, 60u);
    EXPECT_EQ(table.Interval, 60u);
    EXPECT_EQ(device.Interval, 60u);
  }
  // A table interval of 30 and a device interval of 0: 30.
  Settings instance;
  ASSERT_FALSE(CompleteSettings(&instance, DefaultSettings()));
  Settings table = S("", "", false, 30, {});
  ASSERT_FALSE(CompleteSettings(&table, instance));
  Settings device = S("", "", false, 0, {});
  ASSERT_FALSE(CompleteSettings(&device, table));
  EXPECT_EQ(device.Interval, 30u);
}

std::vector<std::string> Ids(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const Tag& t : tags) out.push_back(t.ID + (t.Path.empty() ? "" : ":" + t.Path));
  return out;
}

std::vector<Tag> Tags(std::initializer_list<std::pair<const char*, const char*>> ids) {
  std::vector<Tag> out;
  for (auto [id, path] : ids) {
    Tag t;
    t.ID = id;
    t.Path = path;
    out.push_back(t);
  }
  return out;
}

TEST(MergeTags, Cases) {
  struct Case {
    std::vector<Tag> table, device;
    std::vector<std::string> want;
  };
  // Device tags come first, followed by the table tags whose id the device does not have. In the
  // first row the table's b is dropped for the device's, and both of the table's c stay.
  const std::vector<Case> cases = {
      {Tags({{"b", "t"}, {"c", "1"}, {"c", "2"}}), Tags({{"a", "d"}, {"b", "d"}}), {"a:d", "b:d", "c:1", "c:2"}},
      {Tags({{"x", ""}, {"y", ""}}), {}, {"x", "y"}},
      {{}, Tags({{"x", ""}}), {"x"}},
      {{}, {}, {}},
      // Only the device's own ids are looked up: the device's duplicates stay too.
      {Tags({{"a", "t"}}), Tags({{"a", "1"}, {"a", "2"}}), {"a:1", "a:2"}},
      // An empty id is an id like any other.
      {Tags({{"", "t"}, {"z", "t"}}), Tags({{"", "d"}}), {":d", "z:t"}},
  };
  // The table's list is the first argument here, but MergeCommands takes the device's first. Both
  // have one type, so a swap would still compile.
  for (const auto& c : cases) EXPECT_EQ(Ids(MergeTags(c.table, c.device)), c.want);
}

// Unlike tags, commands are not matched by name: the two lists are simply joined.
TEST(MergeCommands, DeviceFirstDuplicatesKept) {
  // The table's open has no ops and the device's has one, which is how merged[0] is recognised as
  // the device's.
  std::vector<RunCMD> table{{"open", {}, {}}, {"close", {}, {}}};
  std::vector<RunCMD> device{{"open", {{"k"}}, {}}};
  auto merged = MergeCommands(device, table);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Name, "open");
  EXPECT_EQ(merged[0].Ops.size(), 1u);
  EXPECT_EQ(merged[1].Name, "open");
  EXPECT_EQ(merged[2].Name, "close");
}

// A table is polled when it has a key and closeReadDevice is false.
TEST(PollDecisions, Table) {
  struct Case {
    Settings table;
    bool polled;
  };
  const std::vector<Case> cases = {
      {S("k", "", false, 60, {}), true},
      {S("k", "", true, 60, {}), false},
      {S("", "", false, 60, {}), false},
      {S("", "", true, 60, {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(TablePolled(c.table), c.polled) << c.table.Key << c.table.CloseReadDevice;
}

// own must be the device's settings before completion: CompleteSettings would copy the table's key
// into a keyless device, and it would look as if it had its own. Without a key, a device is polled
// only if its table is closed and has a key to lend.
TEST(PollDecisions, Device) {
  struct Case {
    const char* name;
    Settings own, table;
    bool polled;
  };
  const std::vector<Case> cases = {
      {"own key, table polled", S("kd", "", false, {}, {}), S("k", "", false, 60, {}), true},
      {"own key, table closed", S("kd", "", false, {}, {}), S("k", "", true, 60, {}), true},
      {"own key, table without key", S("kd", "", false, {}, {}), S("", "", false, 60, {}), true},
      {"no key, table closed with key", S("", "", false, {}, {}), S("k", "", true, 60, {}), true},
      {"no key, table polled", S("", "", false, {}, {}), S("k", "", false, 60, {}), false},
      {"no key, table closed without key", S("", "", false, {}, {}), S("", "", true, 60, {}), false},
      {"own closeReadDevice does not count", S("", "", true, {}, {}), S("k", "", false, 60, {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePolled(c.own, c.table), c.polled) << c.name;
}

TEST(PrepareTablePoll, RequestAndRefusals) {
  struct Case {
    Settings s;
    std::string request;  // encoded request, "<none>" for none, or the refusal message
    std::string detail;
  };
  const SettingsProp p{"id", "", ""};
  const std::vector<Case> cases = {
      {S("k", "", false, 60, p), "{}", ""},
      {S("k", R"({"b":1,"a":[true,null],"c":"<"})", false, 60, p), R"({"a":[true,null],"b":1,"c":"\u003c"})", ""},
      {S("k", " null ", false, 60, p), "<none>", ""},
      {S("k", "", false, 60, {}), "读取表数据: 设备表=t1. 表匹配属性编号为空", ""},
      {S("k", "", false, {}, p), "读取表数据: 设备表=t1. 表采集周期为空", ""},
      {S("k", "[1]", false, 60, p), "读取表数据: 设备表=t1. 解析失败,请求数据格式应为对象",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {S("k", "\"x\"", false, 60, p), "读取表数据: 设备表=t1. 解析失败,请求数据格式应为对象",
       "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {S("k", "{", false, 60, p), "读取表数据: 设备表=t1. 解析失败,请求数据格式应为对象",
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = PrepareTablePoll("t1", c.s);
    if (auto* poll = std::get_if<TablePoll>(&r)) {
      // One column serves both outcomes, so a plan where a refusal was due fails this comparison
      // as well.
      EXPECT_EQ(poll->request ? json::Encode(json::Value(*poll->request)) : "<none>", c.request) << c.s.Data;
      EXPECT_EQ(poll->key, "k");
      EXPECT_EQ(poll->interval, 60u);
      EXPECT_EQ(poll->table, "t1");
    } else {
      const Refusal& refusal = std::get<Refusal>(r);
      EXPECT_EQ(refusal.message, c.request);
      EXPECT_EQ(refusal.level, log::Level::Error);
      EXPECT_EQ(refusal.cause.Text(), c.detail);
      EXPECT_EQ(refusal.deviceLog, "");
    }
  }
}

TEST(PrepareDevicePoll, RequestAndRefusals) {
  struct Case {
    Settings s;
    std::string want;  // encoded request or the refusal message
    log::Level level = log::Level::Error;
    std::string detail{};
    std::string deviceLog{};
  };
  // The two reserved ids are written over members of the same name in data. A missing key or
  // interval is refused at debug level with a text for the device log; data that is not an object
  // is an error without one. Unlike for a table, null is refused, with an empty cause because it
  // did decode.
  const std::vector<Case> cases = {
      {S("k", "", false, 60, {}), R"({"__deviceId__":"d1","__tableId__":"t1"})"},
      {S("k", R"({"a":1})", false, 60, {}), R"({"__deviceId__":"d1","__tableId__":"t1","a":1})"},
      {S("k", R"({"__deviceId__":"other","__tableId__":"x"})", false, 60, {}),
       R"({"__deviceId__":"d1","__tableId__":"t1"})"},
      {S("", "", false, 60, {}), "读取设备数据: 设备表=t1,设备=d1. 读取key为空", log::Level::Debug, "", "读取key为空"},
      {S("k", "", false, {}, {}), "读取设备数据: 设备表=t1,设备=d1. 采集周期为空", log::Level::Debug, "",
       "采集周期为空"},
      {S("k", "null", false, 60, {}), "读取设备数据: 设备表=t1,设备=d1. 解析失败,请求数据格式应为对象"},
      {S("k", "[]", false, 60, {}), "读取设备数据: 设备表=t1,设备=d1. 解析失败,请求数据格式应为对象", log::Level::Error,
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {S("k", "{\"a\":", false, 60, {}), "读取设备数据: 设备表=t1,设备=d1. 解析失败,请求数据格式应为对象",
       log::Level::Error, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = PrepareDevicePoll("t1", "d1", c.s);
    if (auto* poll = std::get_if<DevicePoll>(&r)) {
      EXPECT_EQ(json::Encode(json::Value(poll->request)), c.want) << c.s.Data;
    } else {
      const Refusal& refusal = std::get<Refusal>(r);
      EXPECT_EQ(refusal.message, c.want) << c.s.Data;
      EXPECT_EQ(refusal.level, c.level) << c.s.Data;
      EXPECT_EQ(refusal.cause.Text(), c.detail) << c.s.Data;
      EXPECT_EQ(refusal.deviceLog, c.deviceLog) << c.s.Data;
    }
  }
}

TEST(PrepareDevicePoll, TimePathFromProp) {
  // The time path is passed on with its blanks, and without a prop it is empty, which is no reason
  // to refuse a device.
  auto r = PrepareDevicePoll("t", "d", S("k", "", false, 5, SettingsProp{"i", "list", " ts "}));
  ASSERT_TRUE(std::holds_alternative<DevicePoll>(r));
  EXPECT_EQ(std::get<DevicePoll>(r).timePath, " ts ");
  r = PrepareDevicePoll("t", "d", S("k", "", false, 5, {}));
  EXPECT_EQ(std::get<DevicePoll>(r).timePath, "");
}

TEST(PollPeriod, Capped) {
  EXPECT_EQ(PollPeriod(30), std::chrono::seconds(30));
  // UINT64_MAX does not fit the signed count of std::chrono::seconds, so the cap must come before
  // the conversion.
  EXPECT_EQ(PollPeriod(UINT64_MAX), std::chrono::seconds(kMaxIntervalSeconds));
}

TEST(TrimSpace, Unicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  // U+3000 takes three bytes and U+00A0 two in UTF-8, so trimming has to work on whole characters.
  // The first two bytes of U+3000 alone, in the next line, are left in place.
  EXPECT_EQ(TrimSpace("\u3000id\u00a0"), "id");
  EXPECT_EQ(TrimSpace("\xe3\x80"), "\xe3\x80");  // a cut sequence is not blank
  EXPECT_EQ(TrimSpace(" "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("设备 "), "设备");
}

}  // namespace
}  // namespace morvanta::dataservice
