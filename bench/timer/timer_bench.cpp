// The interval timer under a driver-sized schedule: many jobs of one period that do
// nothing. Reports the CPU the timer costs (scheduler, executor and runs together, as a
// share of one core), the memory per job, and how late runs start against their grid.
//
//   build/bin/bench_timer            (100000 jobs, period 10 s, measured for 30 s)
//   MORVANTA_TIMER_JOBS=20000 MORVANTA_TIMER_SECONDS=15 build/bin/bench_timer
//
// Two ways of adding the jobs: all at once (every job on nearly the same grid, the way a
// driver starts its polls) and spread evenly over one period.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "log/log.h"
#include "timer/timer.h"

namespace morvanta::timer {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

size_t RssBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t HeapBytes() { return mallinfo2().uordblks; }

// Lateness of each run against its job's grid, collected without locks.
struct Samples {
  explicit Samples(size_t capacity) : ns(capacity) {}
  std::vector<int64_t> ns;
  std::atomic<size_t> count{0};
  void Add(int64_t v) {
    size_t i = count.fetch_add(1, std::memory_order_relaxed);
    if (i < ns.size()) ns[i] = v;
  }
};

void BM_TimerJobs(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  const long jobs = EnvLong("MORVANTA_TIMER_JOBS", 100000);
  const long seconds = EnvLong("MORVANTA_TIMER_SECONDS", 30);
  const Duration period = std::chrono::seconds(EnvLong("MORVANTA_TIMER_PERIOD", 10));
  const auto window = std::chrono::seconds(seconds);

  for (auto _ : state) {
    Executor executor;
    auto timer = std::make_unique<Timer>(RealClock(), executor);
    Samples samples(static_cast<size_t>(jobs) *
                    (static_cast<size_t>(seconds / std::max<long>(1, period.count() / 1000000000)) + 2));

    malloc_trim(0);
    const size_t heap0 = HeapBytes();
    const size_t rss0 = RssBytes();
    const auto wall0 = Steady::now();

    auto add = [&](long n) {
      for (long i = 0; i < n; ++i) {
        const auto grid = Steady::now() + period;  // the job's first tick, within a few µs
        timer->AddFunc(period, [&samples, grid, period] {
          auto late = (Steady::now() - grid) % period;
          samples.Add(late.count());
        });
      }
    };
    if (!spread) {
      add(jobs);
    } else {
      // A hundred batches over one period.
      const auto step = period / 100;
      for (int b = 0; b < 100; ++b) {
        add(jobs / 100);
        std::this_thread::sleep_until(wall0 + step * (b + 1));
      }
    }
    const double add_seconds = std::chrono::duration<double>(Steady::now() - wall0).count();
    const size_t heap1 = HeapBytes();
    const size_t rss1 = RssBytes();

    // Steady state: from the end of the adding for the whole window.
    const double cpu0 = CpuSeconds();
    const auto steady0 = Steady::now();
    size_t max_threads = 0;
    while (Steady::now() < steady0 + window) {
      std::this_thread::sleep_for(100ms);
      max_threads = std::max(max_threads, executor.Threads());
    }
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Steady::now() - steady0).count();
    timer.reset();
    executor.Stop();

    size_t n = std::min(samples.count.load(), samples.ns.size());
    std::vector<int64_t> late(samples.ns.begin(), samples.ns.begin() + static_cast<long>(n));
    std::sort(late.begin(), late.end());
    auto pct = [&](double p) {
      if (late.empty()) return 0.0;
      return late[std::min(late.size() - 1, static_cast<size_t>(p * late.size()))] / 1e6;
    };
    state.SetIterationTime(wall);
    state.counters["jobs"] = static_cast<double>(jobs);
    state.counters["runs"] = static_cast<double>(n);
    state.counters["add_s"] = add_seconds;
    state.counters["cpu_pct_core"] = 100.0 * cpu / wall;
    state.counters["heap_B_per_job"] = static_cast<double>(heap1 - heap0) / static_cast<double>(jobs);
    state.counters["rss_B_per_job"] = static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / static_cast<double>(jobs);
    state.counters["late_p50_ms"] = pct(0.50);
    state.counters["late_p99_ms"] = pct(0.99);
    state.counters["late_max_ms"] = late.empty() ? 0.0 : late.back() / 1e6;
    state.counters["threads_max"] = static_cast<double>(max_threads);
  }
}

BENCHMARK(BM_TimerJobs)->ArgName("spread")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace morvanta::timer

int main(int argc, char** argv) {
  // The timer logs "stop job" for each of its jobs when it stops: keep the output to
  // the figures.
  morvanta::log::Config config;
  config.Level = morvanta::log::WarnLevel;
  morvanta::log::InitLogger(config);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
