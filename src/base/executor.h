// An elastic pool of threads. Submit never blocks and never waits for a free thread: when
// no idle worker is there, a new one is started, so a task that blocks (a slow network
// call) never delays the others. Workers idle for longer than the idle time retire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace morvanta {

class Executor {
 public:
  // Starts `min_threads` workers that stay until Stop; others retire after `idle`
  // without work.
  explicit Executor(size_t min_threads = 0, Duration idle = std::chrono::seconds(30));
  // Stops (waits for the queued and running tasks).
  ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task` and returns at once. An exception escaping the task is reported on
  // standard error; the worker goes on.
  void Submit(std::function<void()> task);

  // Waits until every queued and running task has finished (including tasks they submit
  // meanwhile) and joins all workers. Never throws. The executor stays usable: a later
  // Submit starts workers again (the minimum pool is not restarted). Called from one of
  // its own tasks it cannot wait for itself and returns at once.
  void Stop();

  // The process-wide executor; stopped (joined) at exit.
  static Executor& Default();

  // Live workers and those of them waiting for work (for tests and metrics).
  size_t threads() const;
  size_t idle() const;

 private:
  using ThreadList = std::list<std::thread>;
  void StartWorker();  // requires mu_
  void Work(ThreadList::iterator self);
  void JoinFinished(std::unique_lock<std::mutex>* lock);

  const size_t min_threads_;
  const Duration idle_time_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // workers wait here for tasks
  std::condition_variable stopped_cv_;  // Stop waits here for live_ == 0
  std::deque<std::function<void()>> queue_;
  ThreadList threads_;   // live workers' handles
  ThreadList finished_;  // handles of workers that ended, to be joined
  size_t live_ = 0;
  size_t idle_ = 0;
  int stopping_ = 0;
};

}  // namespace morvanta
