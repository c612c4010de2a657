// The interval timer: runs functions repeatedly at a fixed period and can stop one of
// them or all at once. One scheduler thread keeps every job's next tick in a heap and
// hands due runs to an elastic executor, so no thread is tied to a job.
//
// Timing: the first run of a job starts one period after AddFunc; ticks stay on the grid
// of the job's creation time plus whole periods; runs of one job never overlap; a tick
// that falls due during a run is held back and starts one more run as soon as the run
// ends, and any further tick meanwhile is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "timer/clock.h"

namespace morvanta::timer {

class Timer {
  struct Job;

 public:
  // An empty timer on `clock` whose runs go to `executor`.
  explicit Timer(Clock& clock = RealClock(), Executor& executor = Executor::Default());
  // Stop().
  virtual ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Adds a job running `fn` every `period` and returns its id (a version 4 UUID). A
  // period that is not positive is refused: the error is logged and the id is empty.
  std::string AddFunc(Duration period, std::function<void()> fn);

  // The end of one run of a job added with AddAsyncFunc. Calling it (or destroying it
  // uncalled) ends the run; it may be moved to any thread. Only the first call counts.
  class RunDone {
   public:
    RunDone() = default;
    RunDone(RunDone&& o) noexcept : timer_(std::exchange(o.timer_, nullptr)), job_(std::move(o.job_)) {}
    RunDone& operator=(RunDone&& o) noexcept;
    RunDone(const RunDone&) = delete;
    RunDone& operator=(const RunDone&) = delete;
    ~RunDone() { (*this)(); }
    void operator()();

   private:
    friend class Timer;
    RunDone(Timer* timer, std::shared_ptr<Job> job) : timer_(timer), job_(std::move(job)) {}
    Timer* timer_ = nullptr;
    std::shared_ptr<Job> job_;
  };

  // Like AddFunc for a function that starts work and returns before it ends: a run lasts
  // until the function's RunDone is called, so no thread is held while the work waits.
  // The timing rules are those of AddFunc; Stop waits for runs until they end.
  std::string AddAsyncFunc(Duration period, std::function<void(RunDone)> fn);

  // Stops the job and forgets it; an unknown id does nothing. A run in progress is not
  // interrupted and is not waited for.
  void Remove(const std::string& id);

  // Stops and forgets every job; the timer is empty when this returns, even while
  // stopped jobs' last runs are still finishing.
  void Clear();

  // Clears, then waits for the runs in progress and ends the scheduler thread. Never
  // throws. Called from inside a run, it waits for all other runs.
  void Stop();

  // Number of jobs, and whether a job is present (for tests and diagnostics).
  size_t Len() const;
  bool Has(const std::string& id) const;

 private:
  // What the scheduler and the runs share about a job, under lock_.
  struct RunState {
    bool running = false;  // a run is in progress
    bool held = false;     // a tick came during the run
    bool stopped = false;
  };
  RunState& State(Job& job) REQUIRES(lock_);

  struct Tick {
    TimePoint due;
    std::shared_ptr<Job> job;
    bool operator>(const Tick& o) const { return due > o.due; }
  };

  std::shared_ptr<Job> NewJob(Duration period, std::function<void()> fn);
  std::string Add(std::shared_ptr<Job> job);
  void StartAsync(std::shared_ptr<Job> job);                         // one run of an asynchronous job
  void Finish(std::shared_ptr<Job> job);                             // the end of that run
  void saveTicker(const std::shared_ptr<Job>& job) REQUIRES(lock_);  // enters the job in jobs_
  void start(const std::shared_ptr<Job>& job) REQUIRES(lock_);       // plans its first tick; sets wake_
  void stop(Job& job) REQUIRES(lock_);                               // no further ticks or runs
  void Schedule();
  void Dispatch(std::vector<std::shared_ptr<Job>>& jobs);
  void Run(std::shared_ptr<Job> job);
  static void DoRun(const std::string& id, const std::function<void()>& fn);

  Clock& clock_;
  Executor& executor_;
  std::unique_ptr<Clock::Alarm> alarm_;  // the scheduler waits on it

  mutable Mutex lock_;
  std::unordered_map<std::string_view, std::shared_ptr<Job>> jobs_ GUARDED_BY(lock_);  // keys view Job::id
  std::priority_queue<Tick, std::vector<Tick>, std::greater<Tick>> ticks_ GUARDED_BY(lock_);
  std::optional<TimePoint> planned_ GUARDED_BY(lock_);  // the deadline the scheduler waits for
  size_t in_flight_ GUARDED_BY(lock_) = 0;              // runs handed out and not finished
  bool exit_ GUARDED_BY(lock_) = false;
  bool wake_ GUARDED_BY(lock_) = false;
  std::condition_variable idle_cv_;  // in_flight_ went down

  std::thread scheduler_;
};

// A new, empty timer on the real clock and the process-wide executor.
std::unique_ptr<Timer> NewTimer();

}  // namespace morvanta::timer
