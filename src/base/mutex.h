// A mutex whose lock rules the compiler checks. Members a mutex protects are declared
// GUARDED_BY(mu_), functions that expect it held REQUIRES(mu_); clang's -Wthread-safety
// then rejects an access without the lock (the build treats it as an error). Other
// compilers see plain std::mutex code.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Add() { MutexLock lock(mu_); ++count_; }
//
// Waiting on a condition takes a UniqueLock and a loop written in the locked function
// itself (a predicate lambda is checked as a function of its own, which holds no lock):
//
//   UniqueLock lock(mu_);
//   while (!done_) cv_.wait(lock.Native());
#pragma once

#include <mutex>

// The lock library under the RPC runtime defines the same names with the same meaning.
#if defined(__clang__)
#define MORVANTA_TSA(x) __attribute__((x))
#else
#define MORVANTA_TSA(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) MORVANTA_TSA(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY MORVANTA_TSA(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) MORVANTA_TSA(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) MORVANTA_TSA(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) MORVANTA_TSA(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) MORVANTA_TSA(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) MORVANTA_TSA(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) MORVANTA_TSA(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) MORVANTA_TSA(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS MORVANTA_TSA(no_thread_safety_analysis)
#endif

namespace morvanta {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The mutex itself, for std::unique_lock and condition variables.
  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope, may let go of it and take it again, and gives the
// std::unique_lock a condition variable waits with.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.Native()) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace morvanta
