/*
 * Provides clocks whose alarms a thread can sleep on and be woken from early: one over the steady
 * clock, and one moved by hand through Advance. The manual clock guards its time, its alarms and a
 * count of busy threads with one mutex. Waiting on an alarm lowers the count and waking it raises
 * the count again. Advance lets the count fall to zero, steps to the nearest deadline, wakes the
 * alarms due and repeats until its target.
 */
#include "timer/clock.h"

#include <algorithm>

namespace morvanta::timer {

void Clock::SleepFor(Duration d) {
  auto alarm = NewAlarm();
  alarm->WaitUntil(Now() + d);
}

namespace {

class RealAlarm : public Clock::Alarm {
 public:
  void WaitUntil(std::optional<TimePoint> deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [this] { return woken_; });
    } else {
      cv_.wait(lock, [this] { return woken_; });
    }
    // A Wake that comes before the wait leaves woken_ set, so it is not lost; clearing it here
    // makes it end one wait only.
    woken_ = false;
  }
  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> NewAlarm() override { return std::make_unique<RealAlarm>(); }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

// The owner of an alarm counts as busy while it is not waiting on it; whoever wakes a
// waiting alarm counts the owner busy again at once, so that Advance never sees a
// settled state while a woken thread has yet to run.
class FakeClock::FakeAlarm : public Clock::Alarm {
 public:
  explicit FakeAlarm(FakeClock* clock) : clock_(clock) {
    std::lock_guard<std::mutex> lock(clock_->mu_);
    clock_->alarms_.insert(this);
  }
  // The destructor locks the clock's mutex, so the clock must outlive its alarms.
  ~FakeAlarm() override {
    std::lock_guard<std::mutex> lock(clock_->mu_);
    clock_->alarms_.erase(this);
  }

  void WaitUntil(std::optional<TimePoint> deadline) override {
    std::unique_lock<std::mutex> lock(clock_->mu_);
    // This wake came while nobody was waiting, so WakeLocked left busy_ alone and it needs no
    // correction here.
    if (woken_) {
      woken_ = false;
      return;
    }
    if (clock_->released_ || (deadline && *deadline <= clock_->now_)) return;
    deadline_ = deadline;
    waiting_ = true;
    // The deadline and waiting_ are set before the count drops, all under one lock, so a settled
    // Advance finds this alarm complete.
    --clock_->busy_;
    clock_->settled_cv_.notify_all();
    // No timeout is used: a deadline takes effect when Advance reaches it and sets woken_.
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
    waiting_ = false;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(clock_->mu_);
    WakeLocked();
  }

  // Requires clock_->mu_.
  void WakeLocked() {
    // A second wake before the owner has run must not raise busy_ again, because the owner lowers
    // it once per wait.
    if (woken_) return;
    woken_ = true;
    if (waiting_) {
      ++clock_->busy_;
      cv_.notify_one();
    }
  }
  // waiting_ stays true until the owner runs, so woken_ is tested too; otherwise Advance could
  // pick the same deadline again.
  bool Waiting() const { return waiting_ && !woken_; }
  const std::optional<TimePoint>& Deadline() const { return deadline_; }

 private:
  FakeClock* clock_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool waiting_ = false;
  std::optional<TimePoint> deadline_;
};

FakeClock::FakeClock(TimePoint start) : now_(start) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::unique_ptr<Clock::Alarm> FakeClock::NewAlarm() { return std::make_unique<FakeAlarm>(this); }

void FakeClock::WorkStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  ++busy_;
}

void FakeClock::WorkDone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--busy_ == 0) settled_cv_.notify_all();
}

int FakeClock::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

bool FakeClock::SettleLocked(std::unique_lock<std::mutex>& lock) {
  // The limit is real time, so a thread that stays busy yields false instead of blocking forever.
  return settled_cv_.wait_for(lock, settle_limit_, [this] { return busy_ <= 0; });
}

bool FakeClock::Settle() {
  std::unique_lock<std::mutex> lock(mu_);
  return SettleLocked(lock);
}

void FakeClock::ReleaseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // The flag stays set, so later waits return at once as well.
  released_ = true;
  for (FakeAlarm* a : alarms_) {
    if (a->Waiting()) a->WakeLocked();
  }
}

// With an alarm set again every 4 units, advancing from 0 by 10 stops at 4 and 8, sees 12 beyond
// the target and ends at 10. On false from inside the loop, the time stays at the last step
// reached.
bool FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    // Settling gives up the mutex while it waits, so woken threads can run and set new deadlines,
    // which the scan below then picks up.
    if (!SettleLocked(lock)) return false;
    std::optional<TimePoint> next;
    for (FakeAlarm* a : alarms_) {
      if (a->Waiting() && a->Deadline() && (!next || *a->Deadline() < *next)) next = a->Deadline();
    }
    if (!next || *next > target) break;
    now_ = std::max(now_, *next);
    for (FakeAlarm* a : alarms_) {
      if (a->Waiting() && a->Deadline() && *a->Deadline() <= now_) a->WakeLocked();
    }
  }
  now_ = target;
  return SettleLocked(lock);
}

}  // namespace morvanta::timer
