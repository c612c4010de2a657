// Time as the interval timer sees it: the real steady clock, or a fake clock that tests
// move by hand, so that schedules can be checked without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/context.h"

namespace morvanta::timer {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // One thread's wait point. WaitUntil returns once the deadline has passed on this
  // clock or Wake was called; a Wake while nobody waits makes the next wait return at
  // once. Without a deadline it waits for Wake only.
  class Alarm {
   public:
    virtual ~Alarm() = default;
    virtual void WaitUntil(std::optional<TimePoint> deadline) = 0;
    virtual void Wake() = 0;
  };
  virtual std::unique_ptr<Alarm> NewAlarm() = 0;

  // Sleeps for `d` on this clock (a job "taking" time in tests).
  void SleepFor(Duration d);

  // Work handed to another thread starts and ends. A fake clock waits for such work to
  // finish or to wait on one of its alarms before it moves time on; the real clock
  // ignores these calls.
  virtual void WorkStarted() {}
  virtual void WorkDone() {}
};

// The process's steady clock.
Clock& RealClock();

// A clock that only moves when told to. Threads that take part (the timer's scheduler
// and the runs it hands out) tell it when they start and end work; Advance moves time
// from one alarm deadline to the next and, at each, lets everything settle first.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint() + std::chrono::hours(1));
  ~FakeClock() override;

  TimePoint Now() const override;
  std::unique_ptr<Alarm> NewAlarm() override;
  void WorkStarted() override;
  void WorkDone() override;

  // Moves time forward by `d`, stopping at every alarm deadline on the way. False when
  // the work did not settle within `settle_limit` of real time at some step.
  bool Advance(Duration d);
  // Waits until all work has finished or waits on an alarm; false after `settle_limit`.
  bool Settle();

  // From now on every wait on this clock returns at once (ends a test whose jobs still
  // sleep, so that the timer can be stopped).
  void ReleaseAll();

  void SetSettleLimit(Duration d) { settle_limit_ = d; }
  // Threads currently at work (for tests of the clock itself).
  int Busy() const;

 private:
  class FakeAlarm;
  bool SettleLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable settled_cv_;
  TimePoint now_;
  int busy_ = 0;
  bool released_ = false;
  std::set<FakeAlarm*> alarms_;
  Duration settle_limit_ = std::chrono::seconds(30);
};

}  // namespace morvanta::timer
