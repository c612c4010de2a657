// Sustained publishing from several threads, shared by the bus benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Run {
  uint64_t sent = 0;
  uint64_t errors = 0;
  double seconds = 0;
};

// Calls publish(payload) from `threads` threads for `seconds`, each with a 300-byte payload
// of its own; counts successes and failures.
template <class PublishFn>
Run Drive(int threads, double seconds, PublishFn publish) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, errors{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::string payload(300, 'a' + t);
      while (!stop.load(std::memory_order_relaxed)) {
        if (publish(payload)) {
          sent.fetch_add(1, std::memory_order_relaxed);
        } else {
          errors.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  Run r;
  r.sent = sent;
  r.errors = errors;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace bench
