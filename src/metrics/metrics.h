// Counters, gauges and histograms kept in memory and written in the Prometheus text
// exposition format (version 0.0.4).
//
// Counting is a relaxed atomic add on a metric the caller resolved once (Family::With
// takes a lock; keep the pointer it returns). Label values must come from a bounded set
// (a bus, a table, a result), never from device ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations in seconds, counted in fixed buckets; the sum is kept in nanoseconds.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double seconds) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Take() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_->size() + 1
  std::atomic<uint64_t> sum_ns_{0};
};

enum class Kind { Counter, Gauge, Histogram };

// One metric name with its label names; a child per set of label values.
template <class M>
class Family {
 public:
  Family(std::vector<std::string> labels, std::vector<double> bounds = {})
      : labels_(std::move(labels)), bounds_(std::move(bounds)) {}

  // The child for these label values (as many as the family has label names), made on
  // first use. The reference stays valid for the life of the process.
  M& With(std::initializer_list<std::string_view> values) {
    std::vector<std::string> key(values.begin(), values.end());
    key.resize(labels_.size());
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = children_[key];
    if (!slot) slot = Make();
    return *slot;
  }

  const std::vector<std::string>& Labels() const { return labels_; }
  // Every child with its label values, in label order.
  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, m] : children_) f(key, *m);
  }

 private:
  std::unique_ptr<M> Make() {
    if constexpr (std::is_same_v<M, Histogram>) {
      return std::make_unique<M>(&bounds_);
    } else {
      return std::make_unique<M>();
    }
  }

  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

// The metrics of a process, each registered once by name.
class Registry {
 public:
  Family<Counter>& AddCounter(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                                  std::vector<std::string> labels = {});
  // A value read when the metrics are written (kind Counter or Gauge, no labels). A later
  // registration under the same name replaces the earlier reader; Remove drops it.
  void AddReader(const std::string& name, const std::string& help, Kind kind, std::function<double()> read);
  void Remove(const std::string& name);

  // Every metric in the text exposition format, by name.
  std::string Expose() const;
  // The names of every metric registered (for the dashboard check).
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    Kind kind;
    std::string help;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
    std::function<double()> read;
  };
  Entry& Add(const std::string& name, const std::string& help, Kind kind);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process's registry, with every metric of morvanta registered in it.
Registry& Default();

// Buckets for call latencies, in seconds (1 ms to 60 s).
const std::vector<double>& LatencyBuckets();

// Adds the process metrics (CPU, resident memory, open files, threads, start time) read
// from /proc when the metrics are written.
void AddProcessMetrics(Registry& r);

}  // namespace morvanta::metrics

namespace morvanta::metrics {

// morvanta's own metrics (all registered in Default()).
// Points published: morvanta_points_written_total{bus}.
Family<Counter>& PointsWritten();
// Points not published: morvanta_points_failed_total{bus,reason}, reason one of "timeout",
// "buffer_full", "dropped", "not_connected", "invalid", "error".
Family<Counter>& PointsFailed();
// Warnings and recoveries: morvanta_alarms_written_total{kind="warning"|"recovery",result="ok"|"failed"}.
Family<Counter>& AlarmsWritten();
// Polls: morvanta_polls_total{table,result="ok"|"failed"|"skipped"}.
Family<Counter>& Polls();
// Data-interface calls: morvanta_data_interface_call_seconds{result="ok"|"failed"}.
Family<Histogram>& DataInterfaceCalls();
// Token fetches: morvanta_token_fetches_total{result="ok"|"failed"}.
Family<Counter>& TokenFetches();
// The driver-service link: morvanta_driver_link_up (1 or 0) and
// morvanta_driver_link_reconnects_total.
Gauge& DriverLinkUp();
Counter& DriverLinkReconnects();
// Requests on the driver-service streams: morvanta_stream_requests_total{stream,result}.
Family<Counter>& StreamRequests();
// Commands run: morvanta_commands_total{result="ok"|"failed"}.
Family<Counter>& Commands();

// What the bus reports when the metrics are written: morvanta_bus_connected,
// morvanta_publishes_in_flight, morvanta_offline_buffer_messages.
struct BusState {
  bool connected = false;
  int64_t inFlight = 0;
  int64_t offlineHeld = 0;
};
// The reader of the bus's state (replaced by each new connection; null: no bus).
void SetBusReader(std::function<BusState()> read);
// The bus's state now (all zero without a bus).
BusState ReadBusState();

// The reason label of a publish that failed, from its error text.
std::string_view FailureReason(std::string_view errorText);

// The point counters of one bus; lives as long as the process, so that a completion that
// comes late can still count.
class PointCounters {
 public:
  explicit PointCounters(std::string bus);
  // Counts a publish's outcome: written, or failed with the reason its text gives.
  void Count(bool ok, std::string_view errorText);
  // Counts a point refused before publishing (no device, nothing to write...).
  void Invalid();

 private:
  const std::string bus_;
  Counter* written_;
};
PointCounters& PointCountersFor(const std::string& bus);

// The poll counters of one table (lives as long as the process).
struct PollCounters {
  Counter* ok;
  Counter* failed;
  Counter* skipped;
};
PollCounters& PollCountersFor(const std::string& table);
// Times one data-interface call (seconds since `start`) by its result.
void ObserveCall(std::chrono::steady_clock::time_point start, bool ok);

}  // namespace morvanta::metrics
