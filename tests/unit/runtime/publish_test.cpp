// The runtime's publishing of points, warnings and device logs: which deadline each publish
// gets from the publish time-out, and what an asynchronous point write reports.
#include <gtest/gtest.h>

#include <mutex>

#include "json/record.h"
#include "runtime/app.h"
#include "runtime/config.h"
#include "runtime/publish.h"
#include "support/log_capture.h"

namespace morvanta::runtime {
namespace {

// Records the deadline of every asynchronous publish and answers with `answer`.
class DeadlineMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override { return Error(); }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
  Error Publish(const Context&, const std::vector<std::string>&, std::string_view) override {
    ADD_FAILURE() << "the blocking publish is not used by the runtime";
    return Error();
  }
  void PublishAsync(const Context&, const std::vector<std::string>& parts, std::string payload,
                    Clock::time_point deadline, mq::Completion done) override {
    Take(parts, std::move(payload), deadline, false, std::move(done));
  }
  void PublishLowPriority(const Context&, const std::vector<std::string>& parts, std::string payload,
                          Clock::time_point deadline, mq::Completion done) override {
    Take(parts, std::move(payload), deadline, true, std::move(done));
  }
  void Take(const std::vector<std::string>& parts, std::string payload, Clock::time_point deadline, bool is_low,
            mq::Completion done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      deadlines.push_back(deadline);
      topics.push_back(mq::MQTTTopic(parts));
      payloads.push_back(std::move(payload));
      low.push_back(is_low);
    }
    done(answer);
  }
  std::mutex mu;
  std::vector<Clock::time_point> deadlines;
  std::vector<std::string> topics, payloads;
  std::vector<bool> low;
  Error answer;
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mq_ = std::make_shared<DeadlineMQ>();
    app_ = AppWithTimeout(Duration::zero());
  }

  std::shared_ptr<RuntimeApp> AppWithTimeout(Duration publishTimeout) {
    return std::make_shared<RuntimeApp>(AppSettings{.project = "p1", .publishTimeout = publishTimeout}, mq_, [] {});
  }

  static Point OnePoint() {
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = 1700000000000;
    Field f;
    f.Tag.ID = "v";
    f.Value = Any(1.5);
    p.Fields.push_back(f);
    return p;
  }

  std::shared_ptr<DeadlineMQ> mq_;
  std::shared_ptr<RuntimeApp> app_;
};

// The publish time-out bounds every point, warning and device log; a time-out that is not
// positive sets no bound.
TEST_F(PublishTest, TimeoutBecomesEachPublishsDeadline) {
  struct Case {
    Duration timeout;
    bool bounded;
  };
  for (const Case& c :
       {Case{std::chrono::seconds(7), true}, Case{Duration::zero(), false}, Case{-std::chrono::seconds(1), false}}) {
    app_ = AppWithTimeout(c.timeout);
    mq_->deadlines.clear();
    const auto before = Clock::now();
    ASSERT_FALSE(app_->WritePoints(Background(), OnePoint()));
    Warn w;
    w.TableId = "t1";
    w.TableDataId = "d1";
    ASSERT_FALSE(app_->WriteWarning(Background(), w));
    app_->LogInfo("t1", "d1", Any(std::string("x")));
    bool async_done = false;
    app_->WritePointsAsync(Background(), OnePoint(), [&](const Error& err) {
      EXPECT_FALSE(err);
      async_done = true;
    });
    EXPECT_TRUE(async_done);
    const auto after = Clock::now();
    ASSERT_EQ(mq_->deadlines.size(), 4u);
    for (Clock::time_point d : mq_->deadlines) {
      if (c.bounded) {
        EXPECT_GE(d, before + c.timeout);
        EXPECT_LE(d, after + c.timeout);
      } else {
        EXPECT_EQ(d, Clock::time_point::max());
      }
    }
  }
}

// An asynchronous write reports what the blocking one returns: the checks at once, the
// queue's outcome once it has one; both publish the same bytes.
TEST_F(PublishTest, AsyncWriteReportsWhatTheBlockingOneReturns) {
  Point bad = OnePoint();
  bad.ID.clear();
  Error got;
  app_->WritePointsAsync(Background(), bad, [&](const Error& err) { got = err; });
  EXPECT_EQ(got.Text(), "设备id为空");
  EXPECT_EQ(app_->WritePoints(Background(), bad).Text(), "设备id为空");
  EXPECT_TRUE(mq_->payloads.empty());

  mq_->answer = Error::New("消息发送超时");
  app_->WritePointsAsync(Background(), OnePoint(), [&](const Error& err) { got = err; });
  EXPECT_EQ(got.Text(), "消息发送超时");
  EXPECT_EQ(app_->WritePoints(Background(), OnePoint()).Text(), "消息发送超时");
  ASSERT_EQ(mq_->payloads.size(), 2u);
  EXPECT_EQ(mq_->payloads[0], mq_->payloads[1]);
  EXPECT_EQ(mq_->topics[0], "data/p1/t1/d1");
}

// Device log lines give way to points and warnings (they are published with low priority);
// error lines whose publish fails are counted in the log at warn level, not one line each.
TEST_F(PublishTest, DeviceLogLinesAreLowPriorityAndFailedErrorLinesAreCounted) {
  testsupport::JsonLogCapture logs;
  ASSERT_FALSE(app_->WritePoints(Background(), OnePoint()));
  Warn w;
  w.TableId = "t1";
  w.TableDataId = "d1";
  ASSERT_FALSE(app_->WriteWarning(Background(), w));
  app_->LogDebug("t1", "d1", Any(std::string("x")));
  app_->LogInfo("t1", "d1", Any(std::string("x")));
  app_->LogWarn("t1", "d1", Any(std::string("x")));
  app_->LogError("t1", "d1", Any(std::string("x")));
  EXPECT_EQ(mq_->low, (std::vector<bool>{false, false, true, true, true, true}));
  EXPECT_EQ(mq_->topics[2], "logs/p1/debug/t1/d1");

  mq_->answer = Error::New("MQTT 发布: 主题=logs/p1/error/t1/d1. 离线缓冲过半, 低优先级消息丢弃");
  for (int i = 0; i < 5; ++i) app_->LogError("t1", "d1", Any(std::string("x")));
  app_->LogDebug("t1", "d1", Any(std::string("x")));
  std::vector<std::string> warnings;
  for (const auto& e : logs.Entries()) {
    const json::Value* level = e.find("level");
    const json::Value* msg = e.find("msg");
    if (level && level->is_string() && level->as_string() == "WARN" && msg && msg->is_string()) {
      warnings.push_back(msg->as_string());
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"发送设备错误日志失败: 未发送=1条, 错误=MQTT 发布: "
                                                "主题=logs/p1/error/t1/d1. 离线缓冲过半, 低优先级消息丢弃"}))
      << logs.Text();
}

}  // namespace
}  // namespace morvanta::runtime
