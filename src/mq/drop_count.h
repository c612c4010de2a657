// Counts messages dropped (or failed) so that they are logged together at most once per
// interval rather than one line each: the first at once, those after it with the next
// report.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace morvanta::mq {

class DropCount {
 public:
  explicit DropCount(Duration interval) : interval_(interval) {}

  // Counts one; returns how many to report now (0: not yet, the interval has not passed).
  size_t Add() {
    MutexLock lock(mu_);
    ++count_;
    const auto now = Clock::now();
    if (reported_ != Clock::time_point() && now - reported_ < interval_) return 0;
    reported_ = now;
    return std::exchange(count_, 0);
  }

  // The ones not reported yet, to be reported now (at the end of an outage, at clean-up).
  size_t Take() {
    MutexLock lock(mu_);
    if (count_ > 0) reported_ = Clock::now();
    return std::exchange(count_, 0);
  }

 private:
  const Duration interval_;
  Mutex mu_;
  size_t count_ GUARDED_BY(mu_) = 0;
  Clock::time_point reported_ GUARDED_BY(mu_);
};

}  // namespace morvanta::mq
