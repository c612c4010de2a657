// Point, warning and device-log writing: what reaches the queue, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <variant>

#include "json/record.h"
#include "json/writer.h"
#include "metrics/metrics.h"
#include "runtime/app.h"
#include "runtime/config.h"
#include "runtime/convert.h"
#include "runtime/text.h"
#include "support/log_capture.h"

namespace morvanta::runtime {
namespace {

// Drives a runtime app against an in-memory message bus and compares the topic parts and payload
// text it publishes with literal expectations. The fixture gives each test a new app and bus plus
// a small table of devices, so remembered previous values start empty. Tests build fields with the
// helpers, send them through the app, then read back the latest recorded message or the message
// count. Rules based on change depend on earlier writes in the same test, so the order of writes
// matters there. One randomised test replaces literals with a simple reference encoder that is fed
// the same points in the same order.
struct Published {
  std::vector<std::string> parts;
  std::string payload;
};

// Bus double that keeps messages in memory. Subscription calls do nothing and report success,
// since the tests here exercise publishing.
class RecordingMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override { return Error(); }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
  // Takes one scripted outcome per call from the front of failures. A real error is returned and
  // nothing is recorded; an empty error, or an exhausted script, lets the message through. So
  // published holds the accepted messages in order.
  Error Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!failures.empty()) {
      Error err = failures.front();
      failures.erase(failures.begin());
      if (err) return err;
    }
    // The payload arrives as a view, so it is copied into a string that stays valid after the
    // caller's buffer is gone.
    published.push_back({parts, std::string(payload)});
    return Error();
  }
  // Guards both vectors during a publish; the fixture's readers take it as well.
  std::mutex mu;
  std::vector<Published> published;
  std::vector<Error> failures;  // the outcomes of the next publishes (no error: published)
};

// Parses a tag from the JSON form that configuration uses. A parse error marks the test failed but
// still returns the tag, because a fatal gtest assertion cannot be used in a function that returns
// a value.
Tag TagFrom(const std::string& json) {
  Tag t;
  Error err = json::Unmarshal(json, &t);
  EXPECT_FALSE(err) << err.Text();
  return t;
}

// Makes a field whose tag has just an id, so no scaling, rounding or range rule is configured for
// it.
Field F(const std::string& tagId, Any value) {
  Field f;
  f.Tag.ID = tagId;
  f.Value = std::move(value);
  return f;
}

class PointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mq_ = std::make_shared<RecordingMQ>();
    app_ = std::make_shared<RuntimeApp>(AppSettings{.project = "p1", .publishTimeout = std::chrono::seconds(5)}, mq_,
                                        [] {});
    // Device d1 belongs to one table and can be resolved from its id alone; "both" sits in t1 and
    // t2, so a lookup without a table is ambiguous.
    Instance inst;
    Error err = json::Unmarshal(
        R"({"id":"i","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"both"}]},{"id":"t2","devices":[{"id":"both"}]}]})",
        &inst);
    ASSERT_FALSE(err) << err.Text();
    app_->DeviceTables().Rebuild(inst);
  }

  // Returns a copy made under the lock. With nothing published it records a failure and returns an
  // empty message instead of calling back() on an empty vector, which would be undefined.
  Published Last() {
    std::lock_guard<std::mutex> lock(mq_->mu);
    EXPECT_FALSE(mq_->published.empty());
    return mq_->published.empty() ? Published{} : mq_->published.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mq_->mu);
    return mq_->published.size();
  }

  std::shared_ptr<RecordingMQ> mq_;
  std::shared_ptr<RuntimeApp> app_;
};

// Each row passes the checks of the rows before it and fails on the next: table resolution, device
// id, an empty field list, then a list in which no field survives. The last row shows that a blank
// name and a NaN are dropped one by one, which leaves nothing to write.
TEST_F(PointsTest, ChecksInOrder) {
  struct Case {
    std::string table, id;
    std::vector<Field> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "nowhere", {F("a", 1.0)}, "传入表id为空且未在配置中找到"},
      {"", "", {F("a", 1.0)}, "传入表id为空且未在配置中找到"},
      {"", "both", {F("a", 1.0)}, "传入表id为空且在配置中找到多个表id"},
      {"t1", "", {F("a", 1.0)}, "设备id为空"},
      {"t1", "d1", {}, "采集数据有空值"},
      {"t1", "d1", {F("a", nullptr)}, "数据点为空值"},
      {"t1", "d1", {F("  ", 1.0), F("a", std::numeric_limits<double>::quiet_NaN())}, "数据点为空值"},
  };
  for (const auto& c : cases) {
    Point p;
    p.Table = c.table;
    p.ID = c.id;
    p.Fields = c.fields;
    EXPECT_EQ(app_->WritePoints(Background(), p).Text(), c.want) << c.table << "/" << c.id;
  }
  // None of the rejected points may reach the bus.
  EXPECT_EQ(Count(), 0u);
}

// The metrics count what the bus took and every failure by its reason, whichever way the
// point was written.
TEST_F(PointsTest, MetricsCountEveryOutcome) {
  auto mq = std::make_shared<RecordingMQ>();
  auto app = std::make_shared<RuntimeApp>(
      AppSettings{.project = "p1", .bus = "CountedBus", .publishTimeout = std::chrono::seconds(5)}, mq, [] {});
  // Five outcomes for five publishes: success, buffer full, timeout, success, dropped. The second
  // and fifth texts both say the buffer is full, yet must be counted under different reasons, so
  // the wording after that phrase matters.
  mq->failures = {Error(), Error::New("MQTT 发布: 主题=data/p1/t1/d1. 离线缓冲已满(10条), 消息未发送"),
                  Error::New("消息发送超时"), Error(),
                  Error::New("MQTT 发布: 主题=data/p1/t1/d1. 离线缓冲已满, 低优先级消息丢弃")};
  // The label is the lower-case form of the bus name given in the settings.
  auto& written = metrics::PointsWritten().With({"countedbus"});
  auto failed = [](const char* reason) { return metrics::PointsFailed().With({"countedbus", reason}).Value(); };
  // The counters are reached through global accessors and may already hold counts, so the test
  // records starting values and checks differences.
  const uint64_t w0 = written.Value(), full0 = failed("buffer_full"), late0 = failed("timeout"),
                 dropped0 = failed("dropped"), invalid0 = failed("invalid");
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {F("a", 1.0)};
  int failures = 0;
  // Three synchronous writes use up success, buffer full and timeout, adding two failures.
  for (int i = 0; i < 3; ++i) failures += app->WritePoints(Background(), p) ? 1 : 0;
  for (int i = 0; i < 2; ++i) {
    // Two asynchronous writes use up success and dropped, adding one failure. The total is checked
    // below without waiting, so the callback has to have run by the time this call returns.
    app->WritePointsAsync(Background(), p, [&](const Error& err) { failures += err ? 1 : 0; });
  }
  // With its device id cleared the point is refused before publishing and counts as invalid, the
  // fourth failure. Had it reached the bus, the script would be exhausted and it would have been
  // accepted.
  Point empty = p;
  empty.ID.clear();
  failures += app->WritePoints(Background(), empty) ? 1 : 0;
  EXPECT_EQ(failures, 4);
  EXPECT_EQ(written.Value() - w0, mq->published.size());
  EXPECT_EQ(written.Value() - w0, 2u);
  EXPECT_EQ(failed("buffer_full") - full0, 1u);
  EXPECT_EQ(failed("timeout") - late0, 1u);
  EXPECT_EQ(failed("dropped") - dropped0, 1u);
  EXPECT_EQ(failed("invalid") - invalid0, 1u);
}

// One point carrying many value kinds. Infinity and the list are left out without failing the
// point, the second "dup" wins, and the string "12" stays a string. The name " spaced " is kept
// untrimmed and sorts first because a space is below the letters. The largest uint64 comes out as
// 18446744073709552000, its nearest double, while 0.1f is written as 0.1 and not with the digits
// of its double expansion.
TEST_F(PointsTest, EveryValueKind) {
  Point p;
  p.ID = "d1";  // table from the device-table cache
  p.CID = "c<1>";
  p.UnixTime = 1700000000123;
  p.Fields = {
      F("bytes", numeric::Bytes{0x0A, 0xFF}),
      F("empty", numeric::Bytes{}),
      F("flag", true),
      F("text", std::string("12")),
      F("nan", std::numeric_limits<float>::infinity()),
      F(" spaced ", int32_t{7}),
      F("u64", std::numeric_limits<uint64_t>::max()),
      F("f32", 0.1f),
      F("dup", 1.0),
      F("dup", 2.0),
      F("list", numeric::List{Any(1.0)}),
  };
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  Published got = Last();
  EXPECT_EQ(got.parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(got.payload,
            R"({"id":"d1","cid":"c\u003c1\u003e","source":"device","fields":{" spaced ":7,"bytes":"hex__0aff",)"
            R"("dup":2,"empty":"hex__","f32":0.1,"flag":1,"text":"12","u64":18446744073709552000},)"
            R"("time":1700000000123,"fieldTypes":null})");
}

// Fixes the order of the steps: 2048 of 4095 on a 0 to 100 span is 50.0122, rounding to two places
// gives 50.01, and the factor 10 gives 500.1. Multiplying before rounding would give 500.12.
TEST_F(PointsTest, ScalingRoundingAndFieldTypes) {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 5;
  p.FieldTypes = std::map<std::string, std::string>{{"v", "float"}};
  Field f = F("v", 2048.0);
  f.Tag = TagFrom(R"({"id":"v","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2,"mod":10})");
  p.Fields = {f};
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  EXPECT_EQ(Last().payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"v":500.1},"time":5,"fieldTypes":{"v":"float"}})");
}

// 150 is above 100, so the rule rejects it. "discard" leaves out the field t1 itself, while "save"
// still writes the reading and its type under the suffixed names.
TEST_F(PointsTest, InvalidRuleKeepsOnlyTheRejectedReading) {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1;
  Field f = F("t1", 150.0);
  f.Tag = TagFrom(R"({"id":"t1","range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater",)"
                  R"("value":100,"invalidType":"high"}],"active":"discard","invalidAction":"save"}})");
  p.Fields = {f};
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  EXPECT_EQ(Last().payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"t1__invalid":150,"t1__invalid__type":"high"},)"
            R"("time":1,"fieldTypes":null})");
}

// A reading that scaling takes beyond what a double holds loses its own field (logged as an
// invalid value); the rules still see the exact value, and the other fields are written.
TEST_F(PointsTest, AValueScaledBeyondADoubleSkipsOnlyItsField) {
  struct Case {
    const char* name;
    std::string tag;  // the members after "id"
    double raw;
    std::string want;    // the "fields" member
    std::string logged;  // the value in the log line; empty: none
  };
  // The raw values fit a double but the scaled ones do not: 1e308 times 1e10 is 1e318, and the
  // span case gives 1e600. Where a rule supplies a replacement, 7 or the bound 50, that is
  // written. The saved raw reading of the rejected case is still too large, so big__invalid is
  // missing while its type remains. The clamped case has nothing too large left to write, hence no
  // log line.
  const std::vector<Case> cases = {
      {"no rule", R"("mod":1e10)", 1e308, R"({"ok":1})", "+Inf"},
      {"no rule, negative", R"("mod":1e10)", -1e308, R"({"ok":1})", "-Inf"},
      {"scaled span", R"("tagValue":{"minValue":0,"maxValue":1e300,"minRaw":0,"maxRaw":1e-300})", 1, R"({"ok":1})",
       "+Inf"},
      {"accepted by a valid rule",
       R"("mod":1e10,"range":{"method":"valid","conditions":[{"mode":"number","condition":"greater","value":0}],)"
       R"("active":"fixed","fixedValue":-1})",
       1e308, R"({"ok":1})", "+Inf"},
      {"rejected and saved by an invalid rule",
       R"("mod":1e10,"range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater","value":100,)"
       R"("invalidType":"high"}],"active":"fixed","fixedValue":7,"invalidAction":"save"})",
       1e308, R"({"big":7,"big__invalid__type":"high","ok":1})", "+Inf"},
      {"clamped by a min/max rule", R"("mod":1e10,"range":{"minValue":-50,"maxValue":50,"active":"boundary"})", 1e308,
       R"({"big":50,"ok":1})", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testsupport::JsonLogCapture logs(log::InfoLevel);
    Point p;
    p.Table = "t1";
    // The table is given explicitly, so these device ids need not exist in the fixture's
    // configuration.
    p.ID = "d" + std::to_string(i);  // a device per case: no previous value shared
    p.UnixTime = 1;
    Field big = F("big", c.raw);
    // The row's text is spliced in after the id, so it must be a valid list of JSON members
    // without a trailing comma.
    big.Tag = TagFrom(R"({"id":"big",)" + c.tag + "}");
    p.Fields = {F("ok", 1.0), big};
    Error err = app_->WritePoints(Background(), p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Last().payload, R"({"id":")" + p.ID + R"(","cid":"","source":"device","fields":)" + c.want +
                                  R"(,"time":1,"fieldTypes":null})");
    const std::string line = "存数据点: 设备表=t1,设备=" + p.ID + ",数据点=big,值=" + c.logged + ". 设备数据点值不合法";
    EXPECT_EQ(logs.Text().find(line) != std::string::npos, !c.logged.empty()) << logs.Text();
  }
  // The valid rule's unwritable value was not kept as the previous value: a delta rule on
  // that device still has none.
  Point p;
  p.Table = "t1";
  // d3 is the device of the fourth row, the one accepted by a valid rule.
  p.ID = "d3";
  p.UnixTime = 1;
  Field next = F("big", 1.0);
  // With no previous value, defaultCondition lets the reading 1 through. Had the huge value been
  // remembered, the change would fall far outside -5 to 5 and 1 would not be written.
  next.Tag = TagFrom(R"({"id":"big","range":{"method":"valid","conditions":[{"mode":"delta","condition":"range",)"
                     R"("minValue":-5,"maxValue":5,"defaultCondition":true}],"active":"latest"}})");
  p.Fields = {next};
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  EXPECT_NE(Last().payload.find(R"("fields":{"big":1})"), std::string::npos) << Last().payload;
}

// A delta rule sees the value the previous point kept.
TEST_F(PointsTest, PreviousValueCarriesAcrossPoints) {
  Tag tag = TagFrom(R"({"id":"v","range":{"method":"valid","conditions":[{"mode":"delta","condition":"range",)"
                    R"("minValue":-5,"maxValue":5,"defaultCondition":true}],"active":"latest"}})");
  auto write = [&](double v) {
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = 1;
    Field f = F("v", v);
    f.Tag = tag;
    p.Fields = {f};
    return app_->WritePoints(Background(), p);
  };
  // The first write has no previous value and passes through defaultCondition; 103 differs by 3
  // and is accepted, becoming the value that the next write is compared with.
  ASSERT_FALSE(write(100));
  ASSERT_FALSE(write(103));
  EXPECT_NE(Last().payload.find(R"("fields":{"v":103})"), std::string::npos) << Last().payload;
  ASSERT_FALSE(write(120));  // a jump of 17 from 103: replaced by the latest kept value
  EXPECT_NE(Last().payload.find(R"("fields":{"v":103})"), std::string::npos) << Last().payload;
}

// Names are written sorted by their bytes, and a later value of a name replaces an earlier
// one, whichever tag or suffix made the name.
TEST_F(PointsTest, FieldNamesSortedAndReplaced) {
  const Tag saveInvalid = TagFrom(R"({"id":"a","range":{"method":"invalid","conditions":[{"mode":"number",)"
                                  R"("condition":"greater","value":100,"invalidType":"high"}],"active":"fixed",)"
                                  R"("fixedValue":7,"invalidAction":"save"}})");
  // Assigning the shared tag overwrites the id set by F, so the id is put back afterwards.
  auto field = [&](const std::string& id, Any value, bool rule) {
    Field f = F(id, std::move(value));
    if (rule) {
      f.Tag = saveInvalid;
      f.Tag.ID = id;
    }
    return f;
  };
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string want;  // the "fields" member
  };
  // The second and third rows hold the same clash in both orders: the rejected 150 produces a,
  // a__invalid and a__invalid__type, and whichever field comes later decides the shared names. In
  // the last row the null is skipped before it could replace the 1.
  const std::vector<Case> cases = {
      {"bytes order: capitals, then lower case, then UTF-8",
       {field("é", 1.0, false), field("b", 2.0, false), field("B", 3.0, false), field("a b", 4.0, false)},
       R"({"B":3,"a b":4,"b":2,"é":1})"},
      {"a rejected reading, then a tag named like its suffix",
       {field("a", 150.0, true), field("a__invalid", 1.0, false)},
       R"({"a":7,"a__invalid":1,"a__invalid__type":"high"})"},
      {"a tag named like the suffix, then the rejected reading",
       {field("a__invalid", 1.0, false), field("a__invalid__type", "x", false), field("a", 150.0, true)},
       R"({"a":7,"a__invalid":150,"a__invalid__type":"high"})"},
      {"the same tag three times",
       {field("a", 1.0, false), field("a", "two", false), field("a", 3.5f, false)},
       R"({"a":3.5})"},
      {"a skipped later value replaces nothing", {field("a", 1.0, false), field("a", nullptr, false)}, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = 1;
    p.Fields = c.fields;
    ASSERT_FALSE(app_->WritePoints(Background(), p)) << c.name;
    EXPECT_EQ(Last().payload,
              R"({"id":"d1","cid":"","source":"device","fields":)" + c.want + R"(,"time":1,"fieldTypes":null})")
        << c.name;
  }
}

// The previous value belongs to the whole key "table__device__tag", however its parts split it.
TEST_F(PointsTest, PreviousValueByWholeKey) {
  Tag tag = TagFrom(R"({"id":"v","range":{"method":"valid","conditions":[{"mode":"delta","condition":"range",)"
                    R"("minValue":-5,"maxValue":5,"defaultCondition":true}],"active":"latest"}})");
  // Writes one reading and returns the inside of the payload's "fields" object. The offset 10 is
  // the length of the searched text, and the first closing brace ends the object because its
  // values are not nested.
  auto write = [&](const std::string& table, const std::string& device, const std::string& tagId, double v) {
    Point p;
    p.Table = table;
    p.ID = device;
    p.UnixTime = 1;
    Field f = F(tagId, v);
    f.Tag = tag;
    f.Tag.ID = tagId;
    p.Fields = {f};
    EXPECT_FALSE(app_->WritePoints(Background(), p));
    std::string payload = Last().payload;
    size_t at = payload.find(R"("fields":{)");
    return payload.substr(at + 10, payload.find('}', at) - at - 10);
  };
  EXPECT_EQ(write("t", "d__x", "y", 100), R"("y":100)");
  EXPECT_EQ(write("t", "d", "x__y", 120), R"("x__y":100)");  // same key "t__d__x__y": a jump of 20
  // Accepted because the remembered value is still 100, a change of 3. If the rejected 120 had
  // been remembered, the change would be 17 and 103 would have been replaced.
  EXPECT_EQ(write("t__d", "x", "y", 103), R"("y":103)");
  EXPECT_EQ(write("t", "d__x", "y", 90), R"("y":103)");
  EXPECT_EQ(write("t_", "_d", "y", 90), R"("y":90)");  // "t____d__y": a key of its own
  EXPECT_EQ(write("t_", "_d", "y", 200), R"("y":90)");
  // The key "t__d__y" has not been written before, so 200 passes as a first value.
  EXPECT_EQ(write("t", "d", "y", 200), R"("y":200)");
}

// What a point writes to the log: one line per skipped field, and the payload at debug level.
TEST_F(PointsTest, LogLines) {
  testsupport::JsonLogCapture logs(log::DebugLevel);
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1;
  // Four fields that are skipped for different reasons and one good one, so that the log order can
  // be compared with the field order.
  p.Fields = {F("n", nullptr), F(" ", 1.0), F("nan", std::numeric_limits<double>::quiet_NaN()),
              F("list", numeric::List{Any(1.0)}), F("ok", 2.5)};
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  // The time of each line blanked out.
  std::string text = logs.Text();
  // Blanks the text between the quotes, 8 being the length of the searched pattern. The payload's
  // own time is not touched: inside the message its quotes are escaped, and it is a number.
  for (size_t at = text.find(R"("time":")"); at != std::string::npos; at = text.find(R"("time":")", at + 1)) {
    const size_t from = at + 8;
    text.erase(from, text.find('"', from) - from);
  }
  EXPECT_EQ(text,
            R"({"time":"","level":"WARN","msg":"存数据点: 设备表=t1,设备=d1. 设备数据点值为空","table":"t1"})"
            "\n"
            R"({"time":"","level":"ERROR","msg":"存数据点: 设备表=t1,设备=d1. 设备数据点标识为空","table":"t1"})"
            "\n"
            R"({"time":"","level":"ERROR","msg":"存数据点: 设备表=t1,设备=d1,数据点=nan,值=NaN. 设备数据点值不合法",)"
            R"("table":"t1"})"
            "\n"
            R"({"time":"","level":"ERROR","msg":"存数据点: 设备表=t1,设备=d1,数据点=list. 设备数据点转类型失败",)"
            R"("table":"t1","detail":"数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, )"
            R"(float32, float64, string, bool"})"
            "\n"
            R"({"time":"","level":"DEBUG","msg":"存数据点: 设备表=t1,设备=d1,数据={\"id\":\"d1\",\"cid\":\"\",)"
            R"(\"source\":\"device\",\"fields\":{\"ok\":2.5},\"time\":1,\"fieldTypes\":null}. 保存数据成功",)"
            R"("table":"t1"})"
            "\n");
}

// Point writing as a tree of names and a map of whole keys would do it, from the same
// conversion functions: the payloads must be the same byte for byte.
class MapEncoder {
 public:
  // Encodes one point as an independent check on the app. It goes through the fields in order,
  // updating the remembered values as it goes, so a repeated tag can be judged against its earlier
  // value in the same point. An all-skipped point returns the error text in the form the comparing
  // test builds.
  std::string Encode(const std::string& table, const Point& p) {
    // The map sorts names by their bytes, and insert_or_assign lets a later value replace an
    // earlier one, which are the two naming rules the payload must follow.
    std::map<std::string, std::variant<double, std::string>> fields;
    for (const Field& f : p.Fields) {
      const std::string& id = f.Tag.ID;
      if (f.Value.is_null() || IsBlank(id)) continue;
      std::optional<numeric::Decimal> reading;
      if (const numeric::Bytes* b = f.Value.get_if<numeric::Bytes>()) {
        std::string hex = "hex__";
        // High half of the byte first, so 0x0A becomes "0a" and the leading zero is kept.
        for (uint8_t c : *b) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        fields.insert_or_assign(id, hex);
        continue;
      } else if (const double* d = f.Value.get_if<double>()) {
        // Not-a-number and infinity are dropped before the conversion to a decimal.
        if (!std::isfinite(*d)) continue;
        reading = numeric::Decimal::FromDouble(*d);
      } else if (const float* x = f.Value.get_if<float>()) {
        if (!std::isfinite(*x)) continue;
        reading = numeric::Decimal::FromFloat(*x);
      } else if (const int32_t* i = f.Value.get_if<int32_t>()) {
        reading = numeric::Decimal::FromInt(*i);
      } else if (const uint64_t* u = f.Value.get_if<uint64_t>()) {
        reading = numeric::Decimal::FromUint(*u);
      } else if (const bool* b = f.Value.get_if<bool>()) {
        // Booleans, like strings and bytes, skip scaling, range rules and the remembered values.
        fields.insert_or_assign(id, *b ? 1.0 : 0.0);
        continue;
      } else if (const std::string* s = f.Value.get_if<std::string>()) {
        fields.insert_or_assign(id, *s);
        continue;
      } else {
        // A kind without a branch here fails the test, so extending the random readings means
        // extending this chain too.
        ADD_FAILURE() << "no reference for this kind";
        continue;
      }
      numeric::Decimal val = convert::Value(f.Tag, *reading);
      // The parts are joined into one string, so different splits such as "t" with "x__d" and
      // "t__x" with "d" share a remembered value.
      const std::string key = table + "__" + p.ID + "__" + id;
      std::optional<numeric::Decimal> pre;
      if (auto it = cache_.find(key); it != cache_.end()) pre = numeric::Decimal::FromDouble(it->second);
      convert::RangeResult rr = convert::Range(f.Tag.Range, pre, std::optional<numeric::Decimal>(val));
      if (rr.newValue) {
        fields.insert_or_assign(id, *rr.newValue);
        // Only a result marked for saving updates the remembered value; a written value may leave
        // it unchanged.
        if (rr.isSave) cache_[key] = *rr.newValue;
      }
      // The raw reading and its type are written independently of the new value, so they can
      // appear when the plain name does not.
      if (rr.rawValue) fields.insert_or_assign(id + "__invalid", *rr.rawValue);
      if (!rr.invalidType.empty()) fields.insert_or_assign(id + "__invalid__type", rr.invalidType);
    }
    if (fields.empty()) return "error: 数据点为空值";
    std::string out;
    json::Writer w(&out);
    w.BeginObject();
    w.Key("id");
    w.String(p.ID);
    w.Key("cid");
    w.String(p.CID);
    w.Key("source");
    w.String("device");
    w.Key("fields");
    w.BeginObject();
    for (const auto& [k, v] : fields) {
      w.Key(k);
      if (const double* d = std::get_if<double>(&v)) {
        w.Double(*d);
      } else {
        w.String(std::get<std::string>(v));
      }
    }
    w.EndObject();
    w.Key("time");
    // The time is copied as it is, so callers must give a non-zero one; the app replaces zero with
    // the current time.
    w.Int(p.UnixTime);
    w.Key("fieldTypes");
    // Fixed to null, so the reference fits points that leave FieldTypes unset.
    w.Null();
    w.EndObject();
    return out;
  }

 private:
  // Previous values by whole key, kept between calls. One encoder has to see the same points in
  // the same order as the app, or the two histories drift apart.
  std::unordered_map<std::string, double> cache_;
};

TEST_F(PointsTest, SameAsAMapOfNames) {
  const char* const rules[] = {
      R"({})",
      R"({"tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2,"mod":10})",
      R"({"tagValue":{"minValue":-20,"maxValue":80,"minRaw":0,"maxRaw":27648},"range":{"method":"valid",)"
      R"("conditions":[{"mode":"delta","condition":"range","minValue":-5,"maxValue":5,"defaultCondition":true}],)"
      R"("active":"boundary","invalidAction":"save"}})",
      R"({"range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater","value":100,)"
      R"("invalidType":"high"},{"mode":"rate","condition":"less","value":-10,"invalidType":"drop"}],)"
      R"("active":"latest","invalidAction":"save"}})",
      R"({"fixed":1,"range":{"minValue":-50,"maxValue":50,"active":"latest"}})",
      R"({"mod":0.1,"range":{"method":"valid","conditions":[{"mode":"rate","condition":"range","minValue":-10,)"
      R"("maxValue":10,"defaultCondition":true}],"active":"boundary"}})",
      R"({"range":{"method":"valid","conditions":[{"mode":"number","condition":"less","value":0}],)"
      R"("active":"fixed","fixedValue":-1,"invalidAction":"save"}})",
  };
  // Chosen to collide: two names equal the suffixed names made for "a", the blank one must be
  // skipped, and "x__y" on device "d" shares its key with "y" on device "d__x".
  const char* const tagIds[] = {"a", "b", "a__invalid", "a__invalid__type", "B", "é", " ", "x__y", "_a", "y"};
  const char* const tables[] = {"t", "t__x", "t_"};
  const char* const devices[] = {"d", "x__d", "d__x", "_d", "device_100001"};
  std::vector<Tag> tags;
  for (const char* r : rules) tags.push_back(TagFrom(r));

  // The fixed seed gives the same sequence of engine values on each run, so a reported point
  // number can be reproduced.
  std::mt19937_64 rng(3);
  auto reading = [&rng]() -> Any {
    // The draw is made signed before 20000 is taken off, since an unsigned subtraction would wrap.
    // The result runs from -200.00 to 199.99, reaching both sides of the rules' limits.
    const double v = static_cast<double>(static_cast<int64_t>(rng() % 40000) - 20000) / 100.0;
    switch (rng() % 10) {
      case 0:
        return nullptr;
      case 1:
        return static_cast<float>(v);
      case 2:
        return static_cast<int32_t>(v);
      case 3:
        // Uses its own draw because v can be negative, and converting a negative double to an
        // unsigned type is undefined.
        return static_cast<uint64_t>(rng() % 300);
      case 4:
        return rng() % 2 == 0;
      case 5:
        return std::to_string(rng() % 100);
      case 6:
        return numeric::Bytes{static_cast<uint8_t>(rng()), 0x0f};
      case 7:
        // A quarter of these are NaN; the rest are divided by 3 to get values with long fractions.
        return rng() % 4 ? v / 3 : std::numeric_limits<double>::quiet_NaN();
      default:
        return v;
    }
  };
  MapEncoder reference;
  for (int i = 0; i < 5000; ++i) {
    Point p;
    p.Table = tables[rng() % std::size(tables)];
    p.ID = devices[rng() % std::size(devices)];
    // Starts at 1 because a zero time would be replaced by the clock and could not match the
    // reference.
    p.UnixTime = 1 + i;
    // One to six fields, so the empty-list error cannot occur and the single expected error is
    // that no field survived.
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < n; ++j) {
      Field f;
      f.Tag = tags[rng() % tags.size()];
      f.Tag.ID = tagIds[rng() % std::size(tagIds)];
      f.Value = reading();
      p.Fields.push_back(std::move(f));
    }
    const std::string want = reference.Encode(p.Table, p);
    const size_t before = Count();
    Error err = app_->WritePoints(Background(), p);
    const std::string got = err ? "error: " + err.Text() : Last().payload;
    // Stops at the first difference, because later points depend on the values remembered so far.
    ASSERT_EQ(got, want) << "point " << i;
    // A written point adds exactly one message and a refused one adds none.
    ASSERT_EQ(Count(), before + (err ? 0 : 1));
  }
}

TEST_F(PointsTest, ZeroTimeIsNow) {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {F("a", 1.0)};
  int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  std::string payload = Last().payload;
  auto at = payload.find("\"time\":");
  // The offset 7 skips the searched text, and stoll stops at the comma after the digits.
  int64_t t = std::stoll(payload.substr(at + 7));
  EXPECT_GE(t, before);
  // A one-minute margin tolerates a slow run while still showing that the time is in milliseconds
  // and current.
  EXPECT_LT(t, before + 60000);
}

TEST_F(PointsTest, WarningResolvedTableAndFixedTime) {
  Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  // The instant is 00:09:10 UTC; the offset of 8 hours must show as 08:09:10+08:00 in the payload.
  w.Time = ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1709597350)), 8 * 3600};
  WarnTag wt;
  wt.ID = "tag1";
  wt.Value = 3.5;
  w.Fields = std::vector<WarnTag>{wt};
  ASSERT_FALSE(app_->WriteWarning(Background(), w));
  Published got = Last();
  EXPECT_EQ(got.parts, (std::vector<std::string>{"warningStorage", "p1", "t1", "d1"}));
  // The expected tag text comes from the serializer itself. Dropping its closing brace lets the
  // value be appended as one more member of the same object.
  std::string tagJson = *json::Marshal(static_cast<const Tag&>(wt));
  tagJson.pop_back();
  EXPECT_EQ(got.payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
            R"("level":"high","ruleid":"","fields":[)" +
                tagJson +
                R"(,"value":3.5}],"type":null,"processed":"",)"
                R"("time":"2024-03-05T08:09:10+08:00","alert":false,"status":"","handle":false,"desc":""})");

  Warn none;
  EXPECT_EQ(app_->WriteWarning(Background(), none).Text(), "传入表id为空且未在配置中找到");
  // A given table id is not looked up: t9 is absent from the configuration, yet the check moves on
  // to the missing device id.
  none.TableId = "t9";
  EXPECT_EQ(app_->WriteWarning(Background(), none).Text(), "设备id为空");
}

TEST_F(PointsTest, WarningRecovery) {
  WarnRecovery r;
  EXPECT_EQ(app_->WriteWarningRecovery(Background(), "", "d", r).Text(), "表id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(Background(), "t", "", r).Text(), "设备id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(Background(), "t", "d", r).Text(), "报警id为空");
  // The three refusals above are checked in order: table, device, then warning ids. With ids set
  // the message goes out even though "unknown" is not a configured table, and the zero offset is
  // written as Z.
  r.ID = {"a", "b"};
  r.Data.Time = ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1709597350)), 0};
  ASSERT_FALSE(app_->WriteWarningRecovery(Background(), "unknown", "d", r));
  Published got = Last();
  EXPECT_EQ(got.parts, (std::vector<std::string>{"warningUpdate", "p1", "unknown", "d"}));
  EXPECT_EQ(got.payload, R"({"id":["a","b"],"data":{"recoveryTime":"2024-03-05T00:09:10Z","recoveryFields":null}})");
}

TEST_F(PointsTest, DeviceLogLine) {
  app_->LogInfo("t1", "d1", std::string("hello"));
  Published got = Last();
  EXPECT_EQ(got.parts, (std::vector<std::string>{"logs", "p1", "info", "t1", "d1"}));
  // A prefix check, since the rest holds the current time. It is fatal so that the slicing below
  // works on a payload of the expected shape.
  ASSERT_EQ(got.payload.rfind(R"({"message":"hello","time":")", 0), 0u) << got.payload;
  // "2006-01-02 15:04:05"
  std::string time = got.payload.substr(got.payload.find("\"time\":\"") + 8, 19);
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], ' ');
  EXPECT_EQ(time[13], ':');
  app_->LogError("t1", "d1", std::numeric_limits<double>::quiet_NaN());  // cannot be encoded: dropped
  // Still the one message from the first log call.
  EXPECT_EQ(Count(), 1u);
}

}  // namespace
}  // namespace morvanta::runtime
