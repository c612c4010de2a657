#include "base/executor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

namespace morvanta {

namespace {

using namespace std::chrono_literals;

// How long a queued task may wait for a worker before the monitor steps in.
constexpr auto kGrace = 1ms;
// While workers keep taking tasks (busy, not blocked), at most one new worker this often.
constexpr auto kBusyGrowth = 20ms;
// Workers the monitor starts at once for a stalled queue.
constexpr size_t kStallBatch = 16;

// The executor whose task the current thread is running, to refuse a self-wait in Stop.
thread_local const Executor* t_current = nullptr;

}  // namespace

Executor::Executor(size_t min_threads, Duration idle, size_t max_threads)
    : min_threads_(min_threads),
      max_threads_(max_threads == 0 ? std::numeric_limits<size_t>::max() : std::max(max_threads, min_threads)),
      idle_time_(idle),
      eager_limit_(std::max<size_t>(8, 2 * std::thread::hardware_concurrency())) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) StartWorker();
}

Executor::~Executor() { Stop(); }

Executor& Executor::Default() {
  static Executor executor(0, std::chrono::seconds(30), kDefaultMaxThreads);
  return executor;
}

// More queued tasks than workers about to look at the queue, and nobody waiting.
bool Executor::NeedsWorker() const { return idle_ == 0 && queue_.size() > starting_ && live_ < max_threads_; }

void Executor::WakeOne() {
  if (waking_ || idle_ == 0) return;
  waking_ = true;
  work_cv_.notify_one();
}

bool Executor::StartWorker() {
  if (live_ >= max_threads_) return false;
  auto it = threads_.emplace(threads_.end());
  try {
    // The new thread takes mu_ before touching its handle, and we hold mu_ until the
    // handle is in place.
    *it = std::thread([this, it] { Work(it); });
  } catch (const std::exception& e) {
    threads_.erase(it);
    std::fprintf(stderr, "executor: cannot start a worker: %s\n", e.what());
    return false;
  }
  ++live_;
  ++starting_;
  return true;
}

void Executor::StartMonitor() {
  if (monitor_.joinable()) return;
  uint64_t generation = monitor_generation_;
  try {
    monitor_ = std::thread([this, generation] { Monitor(generation); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "executor: cannot start the monitor: %s\n", e.what());
  }
}

void Executor::FindWorker() {
  if (idle_ > 0) {
    WakeOne();
  } else if (!NeedsWorker()) {
    // a starting worker will take it
  } else if ((live_ < eager_limit_ || live_ == 0) && StartWorker()) {
    // a new worker will take it
  } else {
    StartMonitor();
    if (monitor_asleep_) {
      monitor_asleep_ = false;
      monitor_cv_.notify_one();
    }
  }
}

void Executor::Submit(std::function<void()> task) {
  UniqueLock lock(mu_);
  queue_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
  FindWorker();
  JoinFinished();
}

void Executor::SubmitAll(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  UniqueLock lock(mu_);
  const TimePoint now = std::chrono::steady_clock::now();
  for (auto& task : tasks) queue_.push_back(Task{std::move(task), now});
  FindWorker();
  JoinFinished();
}

void Executor::JoinFinished() {
  if (finished_.empty()) return;
  ThreadList done;
  done.swap(finished_);
  mu_.unlock();
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  mu_.lock();
}

void Executor::Work(ThreadList::iterator self) {
  t_current = this;
  UniqueLock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front().fn);
      queue_.pop_front();
      ++taken_;
      if (!queue_.empty()) FindWorker();  // more work: the next worker joins in
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "executor: task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "executor: task failed with an unknown exception\n");
      }
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      continue;
    }
    if (stopping_ > 0) break;
    ++idle_;
    const TimePoint retire_at = std::chrono::steady_clock::now() + idle_time_;
    bool timed_out = false;
    while (queue_.empty() && stopping_ == 0 && !timed_out) {
      timed_out = work_cv_.wait_until(lock.Native(), retire_at) == std::cv_status::timeout;
      // Whoever the wake was meant for, this worker looks at the queue now; clearing the
      // flag on every return (not only for the notified worker) can cost an extra wake
      // but never leaves queued work without one.
      waking_ = false;
    }
    --idle_;
    if (timed_out && queue_.empty() && stopping_ == 0 && live_ > min_threads_) break;  // idle too long
  }
  --live_;
  finished_.splice(finished_.end(), threads_, self);
  if (live_ == 0) stopped_cv_.notify_all();
}

void Executor::Monitor(uint64_t generation) {
  UniqueLock lock(mu_);
  uint64_t seen = taken_;
  TimePoint last_growth{};
  while (monitor_generation_ == generation) {
    if (!NeedsWorker()) {
      monitor_asleep_ = true;
      monitor_cv_.wait(lock.Native());
      monitor_asleep_ = false;
      seen = taken_;
      continue;
    }
    TimePoint now = std::chrono::steady_clock::now();
    TimePoint due = queue_.front().since + kGrace;
    if (now < due) {
      monitor_cv_.wait_until(lock.Native(), due);
      continue;
    }
    if (taken_ == seen) {
      // Nothing was taken for a while: the workers block. Give the waiting tasks
      // workers of their own.
      size_t want = std::min(queue_.size() - idle_ - starting_, kStallBatch);
      for (size_t i = 0; i < want; ++i) {
        if (!StartWorker()) break;
      }
      last_growth = now;
    } else if (now - last_growth >= kBusyGrowth) {
      StartWorker();
      last_growth = now;
    }
    seen = taken_;
    monitor_cv_.wait_for(lock.Native(), kGrace);
  }
}

void Executor::Stop() {
  UniqueLock lock(mu_);
  if (t_current == this) return;
  ++stopping_;
  work_cv_.notify_all();
  while (live_ != 0) stopped_cv_.wait(lock.Native());
  --stopping_;
  ThreadList done;
  done.swap(finished_);
  std::thread monitor;
  if (stopping_ == 0) {
    ++monitor_generation_;
    monitor_asleep_ = false;
    monitor.swap(monitor_);
    monitor_cv_.notify_all();
  }
  lock.unlock();
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  if (monitor.joinable()) monitor.join();
}

size_t Executor::Threads() const {
  MutexLock lock(mu_);
  return live_;
}

size_t Executor::Idle() const {
  MutexLock lock(mu_);
  return idle_;
}

}  // namespace morvanta
