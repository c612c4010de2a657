/*
 * Tests the fake clock, on which time moves only through Advance, and the alarm of the real one.
 * Threads announce their work with WorkStarted and WorkDone, and that count lets Advance and
 * Settle wait until the others sleep or have finished.
 */
#include "timer/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morvanta::timer {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceWakesSleepersInDeadlineOrder) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  std::atomic<int> order{0};
  int first = 0, second = 0;
  TimePoint woke_a, woke_b;
  // Counted before the threads exist, so Advance cannot run past one that has not yet gone to
  // sleep.
  clock.WorkStarted();
  clock.WorkStarted();
  std::thread a([&] {
    clock.SleepFor(3s);
    woke_a = clock.Now();
    second = ++order;
    clock.WorkDone();
  });
  std::thread b([&] {
    clock.SleepFor(1s);
    woke_b = clock.Now();
    first = ++order;
    clock.WorkDone();
  });
  ASSERT_TRUE(clock.Advance(10s));
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(woke_b - t0, 1s);
  EXPECT_EQ(woke_a - t0, 3s);
  EXPECT_EQ(clock.Now() - t0, 10s);
  EXPECT_EQ(clock.Busy(), 0);
}

TEST(FakeClock, WakeBeforeWaitIsKept) {
  FakeClock clock;
  auto alarm = clock.NewAlarm();
  alarm->Wake();
  // With no deadline, a lost wake would block here for good.
  alarm->WaitUntil(std::nullopt);  // returns at once
  SUCCEED();
}

TEST(FakeClock, SettleReportsWorkThatNeverSettles) {
  FakeClock clock;
  // Keeps the expected failure below short.
  clock.SetSettleLimit(10ms);
  clock.WorkStarted();
  EXPECT_FALSE(clock.Settle());
  clock.WorkDone();
  EXPECT_TRUE(clock.Settle());
}

TEST(RealClock, AlarmReturnsAtTheDeadlineOrOnWake) {
  Clock& clock = RealClock();
  auto alarm = clock.NewAlarm();
  TimePoint start = clock.Now();
  alarm->WaitUntil(start + 5ms);
  EXPECT_GE(clock.Now() - start, 5ms);
  // The wake may come before or after the wait begins; either must end it.
  std::thread waker([&] { alarm->Wake(); });
  alarm->WaitUntil(std::nullopt);
  waker.join();
}

}  // namespace
}  // namespace morvanta::timer
