/*
 * Bounds the messages handed to a broker client and gives each one outcome. Add takes a ticket and
 * stores its completion; whichever of Finish, FailAll or the sweeper thread first moves that
 * completion out under the lock decides the outcome. Completions run without the lock held. Slots
 * and outcomes are counted apart: a timed-out or failed message stops being awaited, yet its
 * ticket stays taken until Answer or Expired returns it.
 */
#include "mq/inflight.h"
#include "base/mutex.h"

#include <utility>

namespace morvanta::mq {

const Error& InFlight::TimedOut() {
  static const Error kErr = Error::New("消息发送超时");
  return kErr;
}

// A max of 0 becomes 1, since Add could otherwise never find room. With max 1600 a waiting
// publisher is woken at 100 free tickets; below 64, at the first one.
InFlight::InFlight(size_t max) : max_(max == 0 ? 1 : max), refill_(max_ >= 64 ? max_ / 16 : 1) {
  sweeper_ = std::thread([this] { Sweep(); });
}

InFlight::~InFlight() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  sweep_.notify_all();
  sweeper_.join();
  FailAll(Error::New("connection closed"));
}

InFlight::Ticket* InFlight::Add(Clock::time_point deadline, Completion done) {
  UniqueLock lock(mu_);
  while (!closed_ && taken_ >= max_) {
    ++waiting_;
    bool in_time = true;
    if (deadline == Clock::time_point::max()) {
      room_.wait(lock.Native());
    } else {
      in_time = room_.wait_until(lock.Native(), deadline) != std::cv_status::timeout;
    }
    --waiting_;
    // A wait that timed out still goes on if room appeared or Close ran meanwhile.
    if (!in_time && !closed_ && taken_ >= max_) {
      lock.unlock();
      done(TimedOut());
      return nullptr;
    }
  }
  if (closed_) {
    Error err = close_err_;
    lock.unlock();
    done(err);
    return nullptr;
  }
  Ticket* t;
  if (!free_.empty()) {
    t = free_.back();
    free_.pop_back();
  } else {
    t = &tickets_.emplace_back();
    t->owner = this;
  }
  t->done = std::move(done);
  t->deadline = deadline;
  t->taken = true;
  ++taken_;
  // Room left for another waiting publisher: pass the wake-up on.
  if (waiting_ > 0 && taken_ < max_) room_.notify_one();
  // Counted before the ticket is handed out, so no answer can lower the count first.
  awaiting_.fetch_add(1, std::memory_order_relaxed);
  // The sweeper needs waking only for a deadline earlier than the one it sleeps towards.
  if (deadline < next_deadline_) {
    next_deadline_ = deadline;
    lock.unlock();
    sweep_.notify_one();
  }
  return t;
}

void InFlight::Answer(Ticket* t, const Error& err) { t->owner->Finish(t, err); }

bool InFlight::Expired(Ticket* t) {
  InFlight* self = t->owner;
  MutexLock lock(self->mu_);
  if (!t->taken || t->done) return false;
  t->taken = false;
  self->free_.push_back(t);
  --self->taken_;
  self->WakeForRoom();
  return true;
}

void InFlight::Finish(Ticket* t, const Error& err) {
  Completion done;
  {
    MutexLock lock(mu_);
    if (!t->taken) return;
    // An empty completion means the outcome was already given; a late answer then only frees the
    // ticket.
    if (t->done) {
      done = std::move(t->done);
      t->done = nullptr;
    }
    t->taken = false;
    free_.push_back(t);
    --taken_;
    WakeForRoom();
  }
  if (done) {
    done(err);
    Settled(1);
  }
}

void InFlight::Settled(size_t n) {
  // Counted once the completions ran, so that WaitEmpty returns after them.
  if (awaiting_.fetch_sub(n, std::memory_order_acq_rel) == n) {
    // Taking the lock keeps this wake-up from falling between a waiter's check of the count and
    // its sleep.
    MutexLock lock(mu_);
    empty_.notify_all();
  }
}

void InFlight::FailAll(const Error& err) {
  std::vector<Completion> failed;
  {
    MutexLock lock(mu_);
    for (Ticket& t : tickets_) {
      if (t.taken && t.done) {
        failed.push_back(std::move(t.done));
        t.done = nullptr;
      }
    }
  }
  for (auto& done : failed) done(err);
  if (!failed.empty()) Settled(failed.size());
}

size_t InFlight::Drain(Duration timeout, const Error& dropped) {
  if (WaitEmpty(timeout)) return 0;
  const size_t left = Pending();
  if (left > 0) FailAll(dropped);
  return left;
}

bool InFlight::WaitEmpty(Duration timeout) {
  UniqueLock lock(mu_);
  return empty_.wait_for(lock.Native(), timeout, [this] { return awaiting_.load(std::memory_order_acquire) == 0; });
}

void InFlight::Close(const Error& err) {
  MutexLock lock(mu_);
  closed_ = true;
  close_err_ = err;
  room_.notify_all();
}

size_t InFlight::Pending() const { return awaiting_.load(std::memory_order_acquire); }

void InFlight::Sweep() {
  UniqueLock lock(mu_);
  while (!stop_) {
    if (next_deadline_ == Clock::time_point::max()) {
      sweep_.wait(lock.Native());
      continue;
    }
    if (sweep_.wait_until(lock.Native(), next_deadline_) != std::cv_status::timeout && Clock::now() < next_deadline_) {
      continue;  // woken for an earlier deadline, or to stop
    }
    const auto now = Clock::now();
    std::vector<Completion> expired;
    Clock::time_point next = Clock::time_point::max();
    for (Ticket& t : tickets_) {
      if (!t.taken || !t.done) continue;
      if (t.deadline <= now) {
        expired.push_back(std::move(t.done));
        t.done = nullptr;
      } else if (t.deadline < next) {
        next = t.deadline;
      }
    }
    // Stored before unlocking, so that an Add during the completions can still lower it.
    next_deadline_ = next;
    // An answered message leaves its deadline behind, so a sweep may find nothing expired.
    if (expired.empty()) continue;
    lock.unlock();
    for (auto& done : expired) done(TimedOut());
    Settled(expired.size());
    lock.lock();
  }
}

}  // namespace morvanta::mq
