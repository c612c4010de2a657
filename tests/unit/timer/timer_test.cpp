/*
 * Tests periodic jobs: when they run, what they log, how they fail, and how they are removed or
 * stopped. Jobs run on the executor while the test moves the fake clock with Advance, so start
 * times are exact and hardly any real time passes. Log lines are captured as JSON and taken out in
 * batches. Variables that a job uses are declared before the timer, because the timer's destructor
 * waits for runs that still use them.
 */
#include "timer/timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "timer/uuid.h"

namespace morvanta::timer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parts of a log line the tests compare. job stays empty when the line has no such field, and
// members counts all top-level fields, so an unexpected extra one is noticed.
struct Entry {
  std::string level, msg, job;
  size_t members = 0;
};

class TimerTest : public ::testing::Test {
 protected:
  // The log entries written so far (and forgets them).
  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    for (const json::Value& v : log_.Take()) {
      Entry e;
      e.level = v.find("level")->as_string();
      e.msg = v.find("msg")->as_string();
      if (const json::Value* job = v.find("job")) e.job = job->as_string();
      e.members = v.as_map().size();
      out.push_back(e);
    }
    return out;
  }

  // Seconds since the clock's start, for readable expectations.
  double Since(TimePoint t) const { return std::chrono::duration<double>(t - start_).count(); }

  testsupport::JsonLogCapture log_;
  FakeClock clock_;
  // Must come after clock_, from which it is initialised, since members are set up in order of
  // declaration.
  const TimePoint start_ = clock_.Now();
  Executor executor_;
};

// A timer on the fake clock that, when the test ends, lets runs still sleeping on the
// clock finish at once and waits for them. Declared after what its jobs use.
class TestTimer : public Timer {
 public:
  TestTimer(FakeClock& clock, Executor& executor) : Timer(clock, executor), clock_(clock) {}
  // The order matters: Stop waits for runs in progress, and one sleeping on the fake clock would
  // not end, as nobody advances the clock any more.
  ~TestTimer() override {
    clock_.ReleaseAll();
    Stop();
  }

 private:
  FakeClock& clock_;
};

// Records the start times of the runs of a job.
struct Runs {
  std::mutex mu;
  std::vector<double> starts;
  void Add(double t) {
    std::lock_guard<std::mutex> lock(mu);
    starts.push_back(t);
  }
  std::vector<double> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return starts;
  }
};

TEST_F(TimerTest, FirstRunOnePeriodAfterAddingThenOnTheGrid) {
  Runs runs;
  TestTimer timer(clock_, executor_);
  // Added at 0.5 s with a period of 2 s, the job first runs at 2.5 s. A grid counted from the
  // timer's creation would have given 2 s.
  ASSERT_TRUE(clock_.Advance(500ms));  // the grid starts at AddFunc, not at the timer
  timer.AddFunc(2s, [&] { runs.Add(Since(clock_.Now())); });
  ASSERT_TRUE(clock_.Advance(1999ms));
  EXPECT_TRUE(runs.Get().empty());
  ASSERT_TRUE(clock_.Advance(1ms));
  EXPECT_THAT(runs.Get(), ElementsAre(2.5));
  ASSERT_TRUE(clock_.Advance(4s));
  EXPECT_THAT(runs.Get(), ElementsAre(2.5, 4.5, 6.5));
}

// The run started at 2 s lasts until 7 s. Of the ticks missed at 4 s and 6 s one is held, which
// starts the next run at 7 s at once, and the other is dropped. The same pattern gives 12 s and 17
// s, so runs neither overlap nor pile up.
TEST_F(TimerTest, OverrunningJobRunsAtOnceOnTheHeldTickAndDropsTheRest) {
  Runs runs;
  TestTimer timer(clock_, executor_);
  timer.AddFunc(2s, [&] {
    runs.Add(Since(clock_.Now()));
    clock_.SleepFor(5s);
  });
  ASSERT_TRUE(clock_.Advance(13s));
  EXPECT_THAT(runs.Get(), ElementsAre(2, 7, 12));
  ASSERT_TRUE(clock_.Advance(5s));
  EXPECT_THAT(runs.Get(), ElementsAre(2, 7, 12, 17));
}

TEST_F(TimerTest, JobsRunIndependently) {
  Runs slow, fast;
  TestTimer timer(clock_, executor_);
  timer.AddFunc(3s, [&] {
    slow.Add(Since(clock_.Now()));
    // Lasts from 3 s to 13 s, beyond the end of the test; the timer's destructor releases it.
    clock_.SleepFor(10s);  // does not hold up the other job
  });
  timer.AddFunc(1s, [&] { fast.Add(Since(clock_.Now())); });
  ASSERT_TRUE(clock_.Advance(6s));
  EXPECT_THAT(slow.Get(), ElementsAre(3));
  EXPECT_THAT(fast.Get(), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_F(TimerTest, LogsDoJobAtDebugLevelWithTheJobId) {
  TestTimer timer(clock_, executor_);
  std::string id = timer.AddFunc(1s, [] {});
  ASSERT_TRUE(clock_.Advance(2s));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.level, "DEBUG");
    EXPECT_EQ(e.msg, "do job");
    EXPECT_EQ(e.job, id);
    EXPECT_EQ(e.members, 4u);  // time, level, msg, job: no other fields
  }
}

TEST_F(TimerTest, FailingJobIsLoggedWithItsStackAndKeepsRunning) {
  // Hides the "do job" debug line of each run, leaving just the three failures at 2, 4 and 6 s.
  log::SetLevel(log::InfoLevel);
  std::atomic<int> calls{0};
  TestTimer timer(clock_, executor_);
  std::string id = timer.AddFunc(2s, [&] {
    ++calls;
    throw std::runtime_error("division by zero");
  });
  ASSERT_TRUE(clock_.Advance(6s));
  EXPECT_EQ(calls.load(), 3);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_THAT(e.msg, StartsWith("job panic:division by zero\n"));
    EXPECT_GT(e.msg.size(), std::string("job panic:division by zero\n").size());  // the stack
    EXPECT_EQ(e.job, id);
  }
}

// A thrown string is logged as its text, and a value of another type as "unknown exception".
// Neither is followed by a stack, so the messages are compared whole.
TEST_F(TimerTest, FailuresOtherThanExceptionsAreLoggedAsText) {
  log::SetLevel(log::InfoLevel);
  std::atomic<int> calls{0};
  TestTimer timer(clock_, executor_);
  timer.AddFunc(1s, [&] {
    if (++calls == 1) throw std::string("bad value");
    throw 7;
  });
  ASSERT_TRUE(clock_.Advance(2s));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "job panic:bad value");
  EXPECT_EQ(entries[1].msg, "job panic:unknown exception");
}

TEST_F(TimerTest, RemoveStopsTheJobAndLogsStopJob) {
  Runs runs;
  TestTimer timer(clock_, executor_);
  std::string id = timer.AddFunc(1s, [&] { runs.Add(Since(clock_.Now())); });
  std::string other = timer.AddFunc(1s, [] {});
  ASSERT_TRUE(clock_.Advance(1s));
  // Debug lines from the first runs are already captured, so the checks below look at the last
  // entry instead of the number of entries.
  log::SetLevel(log::InfoLevel);
  timer.Remove(id);
  EXPECT_FALSE(timer.Has(id));
  EXPECT_TRUE(timer.Has(other));
  EXPECT_EQ(timer.Len(), 1u);
  auto entries = Entries();
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries.back().level, "INFO");
  EXPECT_EQ(entries.back().msg, "stop job");
  EXPECT_EQ(entries.back().job, id);
  ASSERT_TRUE(clock_.Advance(5s));
  // The one run at 1 s came before the removal; five more seconds add none.
  EXPECT_THAT(runs.Get(), ElementsAre(1));
}

// Neither unknown nor malformed ids may disturb the job that exists, and nothing is logged for
// them.
TEST_F(TimerTest, RemoveOfAnUnknownIdAndClearOfAnEmptyTimerDoNothing) {
  log::SetLevel(log::InfoLevel);
  TestTimer timer(clock_, executor_);
  timer.Clear();
  timer.Remove("7b0c2c1e-0000-4000-8000-000000000000");
  timer.Remove("");
  std::string id = timer.AddFunc(1s, [] {});
  timer.Remove("not-an-id");
  EXPECT_TRUE(timer.Has(id));
  EXPECT_EQ(timer.Len(), 1u);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(TimerTest, ClearIsImmediateWhileAStoppedJobsLastRunFinishes) {
  log::SetLevel(log::InfoLevel);
  Runs runs;
  std::atomic<bool> finished{false};
  TestTimer timer(clock_, executor_);
  std::string busy = timer.AddFunc(2s, [&] {
    runs.Add(Since(clock_.Now()));
    clock_.SleepFor(5s);
    finished = true;
  });
  std::string idle = timer.AddFunc(10s, [] {});
  ASSERT_TRUE(clock_.Advance(3s));  // the run started at 2 s lasts until 7 s
  // Returns without waiting for the busy run: its job no longer counts in Len, although the run
  // itself is still going.
  timer.Clear();
  EXPECT_EQ(timer.Len(), 0u);
  EXPECT_FALSE(finished.load());
  // The idle job stops at once; the busy one when its run has finished.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "stop job");
  EXPECT_EQ(entries[0].job, idle);
  // Brings the clock from 3 s to 7 s, just where the busy run ends and its stop is logged.
  ASSERT_TRUE(clock_.Advance(4s));
  EXPECT_TRUE(finished.load());
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "stop job");
  EXPECT_EQ(entries[0].job, busy);
  // The tick held back at 4 s does not start another run after the stop.
  ASSERT_TRUE(clock_.Advance(20s));
  EXPECT_THAT(runs.Get(), ElementsAre(2));
}

// AddFunc, Remove and Clear are called from inside a running job, which would hang if the timer
// held a lock during runs or waited for the calling job to end.
TEST_F(TimerTest, JobsMayCallTheTimer) {
  log::SetLevel(log::InfoLevel);
  Runs child_runs;
  // The job needs its own id, which is known only once AddFunc has returned. The promise hands it
  // over, and a run that came earlier would wait for it.
  std::promise<std::string> self_id;
  std::shared_future<std::string> self_future = self_id.get_future().share();
  std::atomic<int> parent_runs{0};
  std::atomic<int> clearer_runs{0};
  TestTimer timer(clock_, executor_);
  self_id.set_value(timer.AddFunc(1s, [&] {
    ++parent_runs;
    timer.AddFunc(1s, [&] { child_runs.Add(Since(clock_.Now())); });
    timer.Remove(self_future.get());  // removes itself while running
  }));
  ASSERT_TRUE(clock_.Advance(3s));
  EXPECT_EQ(parent_runs.load(), 1);
  // The parent ran at 1 s, so the child's own grid starts there and gives 2 s and 3 s.
  EXPECT_THAT(child_runs.Get(), ElementsAre(2, 3));
  EXPECT_EQ(timer.Len(), 1u);

  timer.AddFunc(1s, [&] {
    ++clearer_runs;
    // Clears the child as well as the calling job, so no job is left.
    timer.Clear();
  });
  ASSERT_TRUE(clock_.Advance(3s));
  EXPECT_EQ(clearer_runs.load(), 1);
  EXPECT_EQ(timer.Len(), 0u);
}

// A period of zero or less gives no grid to run on. The empty id returned is the sign of refusal,
// and each attempt logs one error.
TEST_F(TimerTest, NonPositivePeriodIsRefused) {
  TestTimer timer(clock_, executor_);
  EXPECT_EQ(timer.AddFunc(0s, [] {}), "");
  EXPECT_EQ(timer.AddFunc(-1s, [] {}), "");
  EXPECT_EQ(timer.Len(), 0u);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "ERROR");
}

TEST_F(TimerTest, StopWaitsForTheRunInProgress) {
  log::SetLevel(log::InfoLevel);
  // A plain Timer, because TestTimer's destructor would release the sleeping run and hide whether
  // Stop really waits.
  auto timer = std::make_unique<Timer>(clock_, executor_);
  std::atomic<bool> finished{false};
  timer->AddFunc(1s, [&] {
    clock_.SleepFor(5s);
    finished = true;
  });
  ASSERT_TRUE(clock_.Advance(2s));
  // Stop blocks until the run ends, and the run ends only when the clock moves, so Stop needs a
  // thread of its own while this one advances.
  auto stopped = std::async(std::launch::async, [&] { timer->Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // still running
  // The run started at 1 s and ends at 6 s; this moves the clock from 2 s to 7 s.
  ASSERT_TRUE(clock_.Advance(5s));
  stopped.get();
  EXPECT_TRUE(finished.load());
  timer.reset();
}

TEST(Uuid, VersionFourTextForm) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which mark
  // the standard variant. Hex digits must be lower case.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 1000 means that no id came up twice.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace morvanta::timer
