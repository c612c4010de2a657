/*
 * Checks the metrics registry through the text that Expose returns. The first tests build a
 * Registry of their own, so the whole output can be compared exactly. The last one uses the
 * registry shared by the process and therefore looks only for single lines in it.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace morvanta::metrics {
namespace {

// Output is sorted, not in order of registration: t_depth comes first though added second, and
// kafka comes before mqtt. Help text has backslash and line break escaped, label values the double
// quote too. A metric without labels is written without braces.
TEST(Metrics, CountersAndGaugesAreWrittenWithEscapedLabels) {
  Registry r;
  auto& c = r.AddCounter("t_points_total", "Points \\ written.\nSecond line.", {"bus", "reason"});
  c.With({"mqtt", "a\"b\\c\nd"}).Inc(3);
  c.With({"kafka", "ok"}).Inc();
  r.AddGauge("t_depth", "Depth.").With({}).Set(-7);
  r.AddReader("t_read", "Read.", Kind::Counter, [] { return 1.5; });
  EXPECT_EQ(r.Expose(),
            "# HELP t_depth Depth.\n"
            "# TYPE t_depth gauge\n"
            "t_depth -7\n"
            "# HELP t_points_total Points \\\\ written.\\nSecond line.\n"
            "# TYPE t_points_total counter\n"
            "t_points_total{bus=\"kafka\",reason=\"ok\"} 1\n"
            "t_points_total{bus=\"mqtt\",reason=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP t_read Read.\n"
            "# TYPE t_read counter\n"
            "t_read 1.5\n");
}

// A bound includes its own value, so 0.005 and 0.01 both count for le="0.01". Each bucket also
// contains the smaller ones, giving 2, 3, 4 and, with 2.0 above the last bound, 5 for +Inf.
TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  Registry r;
  auto& h = r.AddHistogram("t_call_seconds", "Calls.", {0.01, 0.1, 1}, {"result"});
  Histogram& ok = h.With({"ok"});
  for (double v : {0.005, 0.01, 0.05, 0.5, 2.0}) ok.Observe(v);
  EXPECT_EQ(r.Expose(),
            "# HELP t_call_seconds Calls.\n"
            "# TYPE t_call_seconds histogram\n"
            "t_call_seconds_bucket{result=\"ok\",le=\"0.01\"} 2\n"
            "t_call_seconds_bucket{result=\"ok\",le=\"0.1\"} 3\n"
            "t_call_seconds_bucket{result=\"ok\",le=\"1\"} 4\n"
            "t_call_seconds_bucket{result=\"ok\",le=\"+Inf\"} 5\n"
            "t_call_seconds_sum{result=\"ok\"} 2.565\n"
            "t_call_seconds_count{result=\"ok\"} 5\n");
}

// The buffer messages overlap: a full buffer alone gives buffer_full, but a text that also says a
// low-priority message was discarded gives dropped. Unrecognised text falls back to error.
TEST(Metrics, FailureReasonsComeFromTheErrorText) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"消息发送超时", "timeout"},
      {"publish was not sent within 30s", "timeout"},
      {"MQTT 发布: 主题=a/b. 离线缓冲已满(100条), 消息未发送", "buffer_full"},
      {"MQTT 发布: 主题=a/b. 离线缓冲过半, 低优先级消息丢弃", "dropped"},
      {"MQTT 发布: 主题=a/b. 离线缓冲已满, 低优先级消息丢弃", "dropped"},
      {"not Connected", "not_connected"},
      {"消息队列未初始化", "not_connected"},
      {"NOT_AUTHORIZED", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureReason(c.text), c.reason) << c.text;
}

// Counts add up for the life of the process, so the exact 1s need a bus label that other tests
// don't use.
TEST(Metrics, DefaultRegistryHoldsTheProcessAndDriverMetrics) {
  PointCountersFor("testbus").Count(true, "");
  PointCountersFor("testbus").Count(false, "消息发送超时");
  PointCountersFor("testbus").Invalid();
  const std::string text = Default().Expose();
  for (const char* want : {"morvanta_points_written_total{bus=\"testbus\"} 1\n",
                           "morvanta_points_failed_total{bus=\"testbus\",reason=\"timeout\"} 1\n",
                           "morvanta_points_failed_total{bus=\"testbus\",reason=\"invalid\"} 1\n",
                           "# TYPE process_cpu_seconds_total counter\n", "# TYPE morvanta_bus_connected gauge\n",
                           "morvanta_bus_connected 0\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  for (const char* name :
       {"process_resident_memory_bytes ", "process_open_fds ", "process_threads ", "process_start_time_seconds "}) {
    // The line break in front and the space at the end of the name pick the sample line, not the
    // HELP or TYPE line that also contains the name.
    size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(std::stod(text.substr(at + 1 + std::string(name).size())), 0) << name;
  }
}

}  // namespace
}  // namespace morvanta::metrics
