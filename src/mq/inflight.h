// The messages a connector has handed to its broker client and whose outcome has not come
// back yet. Each message gets a ticket that travels with it through the client (as the
// client's per-message context) and comes back with the client's answer. A message whose
// deadline passes first is failed with a time-out there and then; its ticket stays taken
// until the client lets go of the message, so that a late answer finds it and is ignored,
// and every message has exactly one outcome. The tickets taken at once are bounded: a
// publisher waits for room instead of growing memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "mq/mq.h"

namespace morvanta::mq {

// The outcome of one message, for a publish that waits for it.
class Outcome {
 public:
  void Set(const Error& err) {
    MutexLock lock(mu_);
    err_ = err;
    done_ = true;
    cv_.notify_all();
  }
  Error Wait() {
    UniqueLock lock(mu_);
    while (!done_) cv_.wait(lock.Native());
    return err_;
  }
  // True with the outcome when there is one already.
  bool Done(Error* err) {
    MutexLock lock(mu_);
    if (done_) *err = err_;
    return done_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

class InFlight {
 public:
  struct Ticket;

  explicit InFlight(size_t max);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Takes a ticket for one message whose outcome must come before `deadline`
  // (time_point::max(): no limit). Waits for room while `max` tickets are taken. Returns
  // nullptr when the deadline passed or Close ran before there was room; `done` has then
  // been called with that failure.
  Ticket* Add(Clock::time_point deadline, Completion done);

  // The client's answer for the message of `ticket`: its outcome, unless it had one
  // already (timed out, failed by FailAll), and the ticket is free again. Called once per
  // ticket; a ticket whose message the client never took is answered at once.
  static void Answer(Ticket* ticket, const Error& err);

  // True when the message of `ticket` already had its outcome (timed out, failed by
  // FailAll) before its client took it; the ticket is free again then, and the message
  // is not to be sent.
  static bool Expired(Ticket* ticket);

  // Fails every message still waiting for its outcome with `err`.
  void FailAll(const Error& err);

  // Waits up to `timeout` for the outcomes still awaited, then fails the rest with
  // `dropped`; returns how many it failed (the caller reports them).
  size_t Drain(Duration timeout, const Error& dropped);

  // Waits until no message waits for its outcome, at most `timeout`; true when none does.
  bool WaitEmpty(Duration timeout);

  // From now on Add fails at once with `err`; publishers waiting for room are released.
  void Close(const Error& err);

  // Messages waiting for their outcome.
  size_t Pending() const;

  // The failure given to a message whose deadline passed: "消息发送超时".
  static const Error& TimedOut();

  struct Ticket {
    InFlight* owner = nullptr;
    void* client = nullptr;  // the connector's own use
    Completion done;         // empty once the outcome was given
    Clock::time_point deadline;
    bool taken = false;
  };

 private:
  void Finish(Ticket* t, const Error& err);
  // Wakes a publisher waiting for room once there is room for a run of messages, not at
  // every ticket freed: a publisher that got room goes on without a wake-up per message.
  void WakeForRoom() REQUIRES(mu_) {
    if (waiting_ > 0 && max_ - taken_ >= refill_) room_.notify_one();
  }
  // `n` completions have run.
  void Settled(size_t n);
  void Sweep();

  const size_t max_;
  const size_t refill_;  // free tickets that wake a waiting publisher
  mutable Mutex mu_;
  std::condition_variable room_;                // a ticket was freed
  std::condition_variable empty_;               // the last outcome was given
  std::condition_variable sweep_;               // a deadline to watch, or stop
  std::deque<Ticket> tickets_ GUARDED_BY(mu_);  // stable addresses
  std::vector<Ticket*> free_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> awaiting_{0};     // outcomes not given yet, or whose completion still runs
  size_t waiting_ GUARDED_BY(mu_) = 0;  // publishers waiting for room
  Clock::time_point next_deadline_ GUARDED_BY(mu_) = Clock::time_point::max();
  bool closed_ GUARDED_BY(mu_) = false;
  Error close_err_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread sweeper_;
};

}  // namespace morvanta::mq
