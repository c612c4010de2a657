#include "base/executor.h"

#include <cstdio>
#include <exception>

namespace morvanta {

namespace {
// The executor whose task the current thread is running, to refuse a self-wait in Stop.
thread_local const Executor* t_current = nullptr;
}  // namespace

Executor::Executor(size_t min_threads, Duration idle) : min_threads_(min_threads), idle_time_(idle) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) StartWorker();
}

Executor::~Executor() { Stop(); }

Executor& Executor::Default() {
  static Executor executor;
  return executor;
}

void Executor::StartWorker() {
  auto it = threads_.emplace(threads_.end());
  ++live_;
  // The new thread takes mu_ before touching its handle, and we hold mu_ until the
  // handle is in place.
  *it = std::thread([this, it] { Work(it); });
}

void Executor::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // Every queued task needs a worker of its own: a waiting one, or a new one.
  if (queue_.size() > idle_) {
    try {
      StartWorker();
    } catch (const std::exception& e) {
      // Out of threads: the task stays queued for the next free worker.
      threads_.pop_back();
      --live_;
      std::fprintf(stderr, "executor: cannot start a worker: %s\n", e.what());
    }
  } else {
    work_cv_.notify_one();
  }
  JoinFinished(&lock);
}

void Executor::JoinFinished(std::unique_lock<std::mutex>* lock) {
  if (finished_.empty()) return;
  ThreadList done;
  done.swap(finished_);
  lock->unlock();
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  lock->lock();
}

void Executor::Work(ThreadList::iterator self) {
  t_current = this;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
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
    bool got = work_cv_.wait_for(lock, idle_time_, [this] { return !queue_.empty() || stopping_ > 0; });
    --idle_;
    if (!got && live_ > min_threads_) break;  // idle for too long
  }
  --live_;
  finished_.splice(finished_.end(), threads_, self);
  if (live_ == 0) stopped_cv_.notify_all();
}

void Executor::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (t_current == this) return;
  ++stopping_;
  work_cv_.notify_all();
  stopped_cv_.wait(lock, [this] { return live_ == 0; });
  --stopping_;
  ThreadList done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

size_t Executor::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

size_t Executor::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

}  // namespace morvanta
