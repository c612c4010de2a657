// Point, warning and device-log writing: what reaches the queue, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "json/record.h"
#include "runtime/app.h"
#include "runtime/config.h"

namespace morvanta::runtime {
namespace {

struct Published {
  std::vector<std::string> parts;
  std::string payload;
};

class RecordingMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override { return Error(); }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
  Error Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mu);
    published.push_back({parts, std::string(payload)});
    return Error();
  }
  std::mutex mu;
  std::vector<Published> published;
};

Tag TagFrom(const std::string& json) {
  Tag t;
  Error err = json::Unmarshal(json, &t);
  EXPECT_FALSE(err) << err.Text();
  return t;
}

Field F(const std::string& tagId, Any value) {
  Field f;
  f.Tag.ID = tagId;
  f.Value = std::move(value);
  return f;
}

class PointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg.Project = "p1";
    Cfg.MQ.Timeout = std::chrono::seconds(5);
    mq_ = std::make_shared<RecordingMQ>();
    app_ = std::make_shared<RuntimeApp>(mq_, [] {});
    Instance inst;
    Error err = json::Unmarshal(
        R"({"id":"i","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"both"}]},{"id":"t2","devices":[{"id":"both"}]}]})",
        &inst);
    ASSERT_FALSE(err) << err.Text();
    app_->DeviceTables().Rebuild(inst);
  }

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
  EXPECT_EQ(Count(), 0u);
}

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
  ASSERT_FALSE(write(100));
  ASSERT_FALSE(write(103));
  EXPECT_NE(Last().payload.find(R"("fields":{"v":103})"), std::string::npos) << Last().payload;
  ASSERT_FALSE(write(120));  // a jump of 17 from 103: replaced by the latest kept value
  EXPECT_NE(Last().payload.find(R"("fields":{"v":103})"), std::string::npos) << Last().payload;
}

TEST_F(PointsTest, ZeroTimeIsNow) {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {F("a", 1.0)};
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_FALSE(app_->WritePoints(Background(), p));
  std::string payload = Last().payload;
  auto at = payload.find("\"time\":");
  int64_t t = std::stoll(payload.substr(at + 7));
  EXPECT_GE(t, before);
  EXPECT_LT(t, before + 60000);
}

TEST_F(PointsTest, WarningResolvedTableAndFixedTime) {
  Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Time = ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1709597350)), 8 * 3600};
  WarnTag wt;
  wt.ID = "tag1";
  wt.Value = 3.5;
  w.Fields = std::vector<WarnTag>{wt};
  ASSERT_FALSE(app_->WriteWarning(Background(), w));
  Published got = Last();
  EXPECT_EQ(got.parts, (std::vector<std::string>{"warningStorage", "p1", "t1", "d1"}));
  std::string tagJson = *json::Marshal(static_cast<const Tag&>(wt));
  tagJson.pop_back();
  EXPECT_EQ(got.payload, R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
                         R"("level":"high","ruleid":"","fields":[)" +
                             tagJson + R"(,"value":3.5}],"type":null,"processed":"",)"
                         R"("time":"2024-03-05T08:09:10+08:00","alert":false,"status":"","handle":false,"desc":""})");

  Warn none;
  EXPECT_EQ(app_->WriteWarning(Background(), none).Text(), "传入表id为空且未在配置中找到");
  none.TableId = "t9";
  EXPECT_EQ(app_->WriteWarning(Background(), none).Text(), "设备id为空");
}

TEST_F(PointsTest, WarningRecovery) {
  WarnRecovery r;
  EXPECT_EQ(app_->WriteWarningRecovery(Background(), "", "d", r).Text(), "表id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(Background(), "t", "", r).Text(), "设备id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(Background(), "t", "d", r).Text(), "报警id为空");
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
  ASSERT_EQ(got.payload.rfind(R"({"message":"hello","time":")", 0), 0u) << got.payload;
  // "2006-01-02 15:04:05"
  std::string time = got.payload.substr(got.payload.find("\"time\":\"") + 8, 19);
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], ' ');
  EXPECT_EQ(time[13], ':');
  app_->LogError("t1", "d1", std::numeric_limits<double>::quiet_NaN());  // cannot be encoded: dropped
  EXPECT_EQ(Count(), 1u);
}

}  // namespace
}  // namespace morvanta::runtime
