// An elastic pool of threads. Submit never blocks. A queued task is taken by a waiting
// worker when there is one (waiting workers are woken one at a time, and a woken worker
// that sees more queued work wakes the next, so that a burst of short tasks does not
// wake every thread). Without a waiting worker a new one is started at once while the
// pool is small, and later by a monitor as soon as the queue stops moving (within about
// a millisecond), so a task that blocks (a slow network call) never holds up the others
// for long, up to a maximum of workers. While the workers are merely busy with short
// tasks the pool grows slowly instead of starting one thread per queued task. Workers
// idle for longer than the idle time retire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace morvanta {

class Executor {
 public:
  // Starts `min_threads` workers that stay until Stop; others retire after `idle`
  // without work. At most `max_threads` workers run at once (0: no limit); beyond that,
  // tasks wait in the queue.
  explicit Executor(size_t min_threads = 0, Duration idle = std::chrono::seconds(30), size_t max_threads = 0);
  // Stops (waits for the queued and running tasks).
  ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task` and returns at once. An exception escaping the task is reported on
  // standard error; the worker goes on.
  void Submit(std::function<void()> task);
  // Queues every task of `tasks` (moved from) under one lock, as Submit would one by one.
  void SubmitAll(std::vector<std::function<void()>>& tasks);

  // Waits until every queued and running task has finished (including tasks they submit
  // meanwhile) and joins all threads. Never throws. The executor stays usable: a later
  // Submit starts workers again (the minimum pool is not restarted). Called from one of
  // its own tasks it cannot wait for itself and returns at once.
  void Stop();

  // The process-wide executor (at most kDefaultMaxThreads workers); stopped (joined) at
  // exit.
  static constexpr size_t kDefaultMaxThreads = 32;
  static Executor& Default();

  // Live workers and those of them waiting for work (for tests and metrics).
  size_t Threads() const;
  size_t Idle() const;

 private:
  using ThreadList = std::list<std::thread>;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Task {
    std::function<void()> fn;
    TimePoint since;
  };
  bool NeedsWorker() const REQUIRES(mu_);
  void WakeOne() REQUIRES(mu_);
  void FindWorker() REQUIRES(mu_);  // a queued task needs a worker
  bool StartWorker() REQUIRES(mu_);
  void StartMonitor() REQUIRES(mu_);
  void Work(ThreadList::iterator self);
  void Monitor(uint64_t generation);
  // Joins the finished workers, letting go of mu_ meanwhile.
  void JoinFinished() REQUIRES(mu_);

  const size_t min_threads_;
  const size_t max_threads_;
  const Duration idle_time_;
  const size_t eager_limit_;  // below this many workers a new one starts without delay

  mutable Mutex mu_;
  std::condition_variable work_cv_;     // workers wait here for tasks
  std::condition_variable monitor_cv_;  // the monitor waits here for a stalled queue
  std::condition_variable stopped_cv_;  // Stop waits here for live_ == 0
  std::deque<Task> queue_ GUARDED_BY(mu_);
  ThreadList threads_ GUARDED_BY(mu_);   // live workers' handles
  ThreadList finished_ GUARDED_BY(mu_);  // handles of workers that ended, to be joined
  std::thread monitor_ GUARDED_BY(mu_);
  uint64_t monitor_generation_ GUARDED_BY(mu_) = 0;  // a monitor runs while this equals its own
  bool monitor_asleep_ GUARDED_BY(mu_) = false;      // waiting for a stalled queue, to be notified
  size_t live_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t starting_ GUARDED_BY(mu_) = 0;  // started workers that have not looked at the queue yet
  bool waking_ GUARDED_BY(mu_) = false;  // a waiting worker was woken and has not looked at the queue yet
  uint64_t taken_ GUARDED_BY(mu_) = 0;   // tasks taken from the queue so far
  int stopping_ GUARDED_BY(mu_) = 0;
};

}  // namespace morvanta
