// The call context: cancellation, an optional deadline and values (log fields).
// Contexts are derived from one another; cancelling one cancels those derived from it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace morvanta {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The errors a done context reports (same identity every time, for Is()).
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class CancelState;

class Context {
 public:
  // The empty, never-cancelled root context.
  Context();

  // True once cancelled or past its deadline.
  bool Done() const;
  // Null while not done; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Blocks until done or until `timeout` passed; true when done.
  bool WaitDone(Duration timeout) const;
  // Blocks until done.
  void WaitDone() const;

  // Runs `fn` once when the context becomes done (at once when it already is).
  // Returns an id for RemoveOnDone; the callback must not block for long.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;

  friend Context WithValue(const Context&, const void*, std::any);
  friend struct CancelScope;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
};

// The root context.
Context Background();

// A derived context carrying `value` under `key` (keys compare by address).
Context WithValue(const Context& parent, const void* key, std::any value);

// A derived context and the function that cancels it (idempotent, thread-safe).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout);

// The values of `parent` without its cancellation or deadline.
Context WithoutCancel(const Context& parent);

// Sleeps for `d` unless the context is done first; true when the whole time passed.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace morvanta
