// Work in flight, and the one way to stop it: each piece of work enters the gate before it
// starts and leaves when it is done; the owner closes the gate (nothing new enters) and waits
// for what is inside to leave.
//
//   if (!gate_.Enter()) return;   // closed: stopping
//   ... the work ...
//   gate_.Leave();
//
//   gate_.Close();
//   gate_.Wait();                 // everything that entered has left
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "base/mutex.h"

namespace morvanta {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Lets one piece of work in; false (and nothing counted) once the gate is closed.
  bool Enter() {
    MutexLock lock(mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }

  // The work that entered is done.
  void Leave() {
    MutexLock lock(mu_);
    if (--inside_ == 0) empty_.notify_all();
  }

  // Nothing enters from now on.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
  }

  // Waits until nothing is inside; false when `limit` passed first.
  bool Wait(std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max()) {
    const auto until = limit == std::chrono::steady_clock::duration::max()
                           ? std::chrono::steady_clock::time_point::max()
                           : std::chrono::steady_clock::now() + limit;
    UniqueLock lock(mu_);
    while (inside_ != 0) {
      if (until == std::chrono::steady_clock::time_point::max()) {
        empty_.wait(lock.Native());
      } else if (empty_.wait_until(lock.Native(), until) == std::cv_status::timeout) {
        return inside_ == 0;
      }
    }
    return true;
  }

  // Pieces of work inside now.
  size_t Inside() const {
    MutexLock lock(mu_);
    return inside_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable empty_;
  size_t inside_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace morvanta
