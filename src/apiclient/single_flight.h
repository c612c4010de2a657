// One run of a slow fetch (a token, the first connection to a service) shared by every
// caller that needs it while it runs. The run has a thread of its own and no lock is held
// across it: each caller waits on its own context, so none waits past its deadline, and
// a failed run is kept for a short while so that callers fail at once with its error
// instead of each starting a run of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace morvanta::apiclient {

// How long a failed fetch is answered from memory.
inline constexpr Duration kFailureHold = std::chrono::seconds(3);

template <class T>
class SingleFlight {
 public:
  using Fetch = std::function<Result<T>(const Context&)>;
  using Usable = std::function<bool(const T&)>;

  explicit SingleFlight(Duration failureHold = kFailureHold) : state_(std::make_shared<State>()) {
    state_->hold = failureHold;
    auto [life, cancel] = WithCancel(Background());
    life_ = life;
    cancel_ = cancel;
  }
  ~SingleFlight() { Close(); }
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The value of the last successful run while `usable` accepts it; else the outcome of
  // the run in flight, or of a new run of `fetch` (given a context that Close cancels).
  // A failure kept from the last run is returned as it is. When `ctx` is done first, its
  // error is returned and the run goes on for the others.
  Result<T> Get(const Context& ctx, const Usable& usable, const Fetch& fetch) {
    std::shared_ptr<Run> run;
    {
      MutexLock lock(state_->mu);
      if (state_->value && usable(*state_->value)) return *state_->value;
      if (!state_->running) {
        if (state_->failure && Clock::now() < state_->failedUntil) return state_->failure;
        Begin(fetch);
      }
      run = state_->running;
    }
    if (ctx.Done()) return ctx.Err();
    // Woken when the caller's context ends; the flag, not ctx.Done(), is read under the
    // lock, since Done() may run this very callback.
    auto woken = std::make_shared<bool>(false);
    std::shared_ptr<State> st = state_;
    uint64_t id = ctx.OnDone([st, woken] {
      MutexLock lock(st->mu);
      *woken = true;
      st->cv.notify_all();
    });
    std::optional<Result<T>> outcome;
    {
      UniqueLock lock(st->mu);
      while (!run->outcome.has_value() && !*woken) st->cv.wait(lock.Native());
      if (run->outcome) outcome = *run->outcome;
    }
    ctx.RemoveOnDone(id);
    if (outcome) return std::move(*outcome);
    return ctx.Err();
  }

  // Keeps a failure this long (tests).
  void SetFailureHold(Duration d) {
    MutexLock lock(state_->mu);
    state_->hold = d;
  }

  // Cancels the run in flight and waits for it; a later run starts already cancelled.
  void Close() {
    cancel_();
    std::thread t;
    {
      MutexLock lock(state_->mu);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  struct Run {
    std::optional<Result<T>> outcome;  // set once, under State::mu
  };
  struct State {
    Mutex mu;
    std::condition_variable cv;
    std::optional<T> value GUARDED_BY(mu);  // from the last successful run
    Error failure GUARDED_BY(mu);           // of the last run, kept until failedUntil
    Clock::time_point failedUntil GUARDED_BY(mu);
    Duration hold GUARDED_BY(mu){0};
    std::shared_ptr<Run> running GUARDED_BY(mu);
  };

  // Starts a run.
  void Begin(const Fetch& fetch) REQUIRES(state_->mu) {
    // The previous run has published its outcome: its thread is ending or has ended.
    if (thread_.joinable()) thread_.join();
    auto run = std::make_shared<Run>();
    state_->running = run;
    std::shared_ptr<State> st = state_;
    thread_ = std::thread([st, run, fetch, life = life_] {
      Result<T> r = fetch(life);
      MutexLock lock(st->mu);
      if (r.ok()) {
        st->value = *r;
        st->failure = Error();
      } else {
        st->failure = r.error();
        st->failedUntil = Clock::now() + st->hold;
      }
      run->outcome = std::move(r);
      st->running = nullptr;
      st->cv.notify_all();
    });
  }

  std::shared_ptr<State> state_;
  std::thread thread_ GUARDED_BY(state_->mu);  // the last run's
  Context life_;
  std::function<void()> cancel_;
};

}  // namespace morvanta::apiclient
