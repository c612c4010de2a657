// DriverDataService, the data-interface driver: takes in instance configurations, polls
// data interfaces per table and per device on an interval timer, maps the answers to
// points, and runs commands through data interfaces.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/gate.h"
#include "base/mutex.h"
#include "base/result.h"
#include "dataservice/cache.h"
#include "dataservice/caller.h"
#include "dataservice/element_encoder.h"
#include "dataservice/entity.h"
#include "dataservice/plan.h"
#include "json/value.h"
#include "runtime/driver.h"
#include "timer/clock.h"
#include "timer/timer.h"

namespace morvanta::jsonpath {
class Result;
}  // namespace morvanta::jsonpath

namespace morvanta::config {
class Store;
}

namespace morvanta::dataservice {

class DriverDataService : public runtime::Driver {
 public:
  struct Options {
    // Makes every data-interface call (required).
    std::shared_ptr<DataInterfaceCaller> api;
    // Releases what `api` holds; run once by Stop.
    std::function<void()> clean;
    // The timer's clock and executor (default: the real clock and a small pool of its
    // own; table polls' answers are then mapped on the process-wide pool).
    timer::Clock* clock = nullptr;
    Executor* executor = nullptr;
    // The current time in Unix milliseconds (default: the system clock).
    std::function<int64_t()> now;
    // Device polls' data-interface calls in flight (including the mapping of their
    // answers) at most; a poll falling due beyond it is skipped. 0: the default.
    size_t maxCallsInFlight = 0;
    // Workers that map the answers of device polls; 0: one per core (at least 2).
    size_t workers = 0;
  };

  static constexpr size_t kDefaultMaxCallsInFlight = 4096;
  // Threads of the timer's own pool.
  static constexpr size_t kStarters = 4;

  explicit DriverDataService(Options options);
  // Stops the polls and waits for the runs in progress; does not run `clean`.
  ~DriverDataService() override;

  DriverDataService(const DriverDataService&) = delete;
  DriverDataService& operator=(const DriverDataService&) = delete;

  // runtime::Driver. Start and Stop are serialised: a Start waits for one in progress.
  Result<std::string> Schema(const Context& ctx, runtime::App& app) override;
  Error Start(const Context& ctx, runtime::App& app, const runtime::Bytes& config) override;
  Result<runtime::Any> Run(const Context& ctx, runtime::App& app, const runtime::Command& command) override;
  Result<runtime::Any> WriteTag(const Context& ctx, runtime::App& app, const runtime::Command& command) override;
  Result<runtime::Any> BatchRun(const Context& ctx, runtime::App& app, const runtime::BatchCommand& command) override;
  Result<runtime::Any> Debug(const Context& ctx, runtime::App& app, const runtime::Bytes& data) override;
  Result<runtime::Any> HttpProxy(const Context& ctx, runtime::App& app, const std::string& type,
                                 const runtime::Headers& headers, const runtime::Bytes& body) override;
  Error Stop(const Context& ctx, runtime::App& app) override;

  // The body of Start after decoding: completes every level's settings, fills the device
  // cache and schedules the polls.
  Error handle(const Context& ctx, Config& config);

  // Checks a table's completed settings and schedules its poll; failures are logged.
  void readTableCron(const Context& ctx, const Table& table);
  // Checks a device's completed settings and schedules its poll; failures are logged.
  void readTableDataCron(const Context& ctx, const std::string& tableId, const TableData& device);

  // Maps one data element of a table poll's answer.
  Error table(const Context& ctx, const std::string& tableId, std::string_view idPath, std::string_view timePath,
              const json::Value& element);
  // Builds one device's point from a JSON document and writes it.
  Error data(const Context& ctx, const std::string& tableId, const std::string& deviceId, int64_t unixTime,
             std::string_view document);
  // Maps a device poll's answer, queried as received.
  Error tableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                  std::string_view timePath, std::string_view body);

  // The cached device, or null (diagnostics and tests).
  std::shared_ptr<const DeviceEntry> CachedDevice(const std::string& tableId, const std::string& deviceId) const {
    return device_.get(tableId, deviceId);
  }
  size_t CachedDevices() const { return device_.size(); }
  // Number of scheduled polls.
  size_t Polls() const { return c_->Len(); }
  // Device polls skipped so far because too many calls were in flight.
  uint64_t SkippedPolls() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  // The outcomes of one table poll's point writes (poll_table.cpp).
  struct WriteBatch;

  // Starts a table poll's call; `done` ends the run once every point's outcome is in.
  void RunTablePoll(const Context& ctx, const std::shared_ptr<const TablePoll>& poll, timer::Timer::RunDone done);
  // Maps a table poll's answer; its points go to `batch`.
  void MapAnswer(const Context& ctx, const TablePoll& poll, const std::string& body,
                 const std::shared_ptr<WriteBatch>& batch);
  // Maps the elements of a plain answer (ElementEncoder::Plain), each read in place where
  // that answers as its encoding (with `duplicates`) would, else encoded first.
  void MapPlain(const Context& ctx, const TablePoll& poll, const jsonpath::Result& array,
                ElementEncoder::Duplicates duplicates, const std::shared_ptr<WriteBatch>& batch);
  // `table`, writing to `batch` when there is one.
  Error TableElement(const Context& ctx, const std::string& tableId, std::string_view idPath, std::string_view timePath,
                     const json::Value& element, WriteBatch* batch);
  // `table` after the element is encoded; with a batch the point is written without waiting
  // and its outcome goes to the batch.
  // With `declined`, `encoded` is instead an element of a plain answer read in place (its
  // id and time paths plain member paths): when a value found in it may differ from the
  // one found in its encoding, *declined is set and nothing is done.
  Error TableEncoded(const Context& ctx, const std::string& tableId, std::string_view idPath, std::string_view timePath,
                     std::string_view encoded, WriteBatch* batch, bool* declined = nullptr);
  // `data`, writing to `batch` when there is one.
  // Without a batch, `done` (when given) gets the point's outcome instead of a wait for
  // it; it is not called when the function fails or writes no point.
  // `encoded`: the document is this service's own encoding (so valid JSON). `declined`:
  // as for TableEncoded.
  Error WriteDocument(const Context& ctx, const std::string& tableId, const std::string& deviceId, int64_t unixTime,
                      std::string_view document, bool encoded, WriteBatch* batch,
                      std::function<void(const Error&)> done = {}, bool* declined = nullptr);
  // The sample time of a device poll's answer: the time path's value when it is a
  // positive integer, else now.
  int64_t SampleTime(std::string_view timePath, std::string_view body) const;
  // Starts a device poll's call; `done` ends the run once the answer is mapped.
  void RunDevicePoll(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll, timer::Timer::RunDone done);
  // Maps a device poll's answer, or logs its failure; `run` is held until the point's
  // outcome is in.
  void FinishDevicePoll(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
                        Result<apiclient::ProxyResult>& answer, const std::shared_ptr<timer::Timer::RunDone>& run);
  // A device poll due while every call slot is taken, waiting for one in turn.
  struct WaitingPoll {
    Context ctx;
    std::shared_ptr<const DevicePoll> poll;
    std::shared_ptr<timer::Timer::RunDone> run;
    std::chrono::steady_clock::time_point since;
  };
  // Makes the call of a poll that holds a slot.
  void StartDeviceCall(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
                       std::shared_ptr<timer::Timer::RunDone> run);
  // Gives a finished call's slot to the next waiting poll, or frees it.
  void ReleaseSlot();
  // Takes the waiting polls that have waited a whole period.
  void TakeStale(std::chrono::steady_clock::time_point now, std::vector<WaitingPoll>* stale) REQUIRES(waitMu_);
  // Counts polls skipped for the bound on calls in flight; logs at most once a second.
  void SkipPolls(std::vector<WaitingPoll>& skipped);
  // Stops the polls, cancels the calls in flight and waits for them.
  void Halt();

  // Counts a command's call in flight so that Stop can wait for it.

  std::atomic<runtime::App*> app_{nullptr};
  std::shared_ptr<DataInterfaceCaller> api_;
  std::function<void()> clean_;
  cacheDevice device_;
  std::function<int64_t()> now_;

  // Cancelled by Stop: every data-interface call derives from it.
  Context life_;
  std::function<void()> cancelLife_;

  Mutex startMu_;  // serialises Start and Stop
  bool stopped_ = false;

  Gate calls_;  // commands' data-interface calls

  // Device polls' calls in flight and their bound; polls skipped, and when that was last
  // logged (steady clock, nanoseconds).
  const size_t maxCalls_;
  Mutex waitMu_;
  size_t deviceCalls_ GUARDED_BY(waitMu_) = 0;
  std::deque<WaitingPoll> waiting_ GUARDED_BY(waitMu_);  // at most one per device poll
  bool halted_ GUARDED_BY(waitMu_) = false;
  std::condition_variable waitCv_;  // wakes the sweeper at a halt
  std::thread sweeper_;             // skips polls that waited a whole period
  void Sweep();
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> skippedLogged_{0};
  std::atomic<int64_t> skipLoggedAt_{0};

  // Maps table polls' answers (the timer's executor).
  Executor& tableWork_;
  // Runs the timer's jobs when no executor is given: they only start calls, so a few
  // threads serve any number of polls falling due together.
  std::unique_ptr<Executor> starters_;
  // Maps device polls' answers; its tasks end before the timer's runs do.
  std::unique_ptr<Executor> workers_;

  // Last: its jobs use the members above, and it is stopped first.
  std::unique_ptr<timer::Timer> c_;
};

// Builds the driver from the `etcd` and `api` sections of the process-wide configuration:
// an etcd client, the platform API client over it. Ends the process with a fatal error
// ("etcd配置错误,%v", "创建etcd客户端错误,%v", "api配置错误,%v", "创建api客户端错误,%v").
std::shared_ptr<DriverDataService> NewDriverDataService();

// The same from a given store, returning the failure instead of ending the process.
Result<std::shared_ptr<DriverDataService>> NewDriverDataServiceFrom(config::Store& store);

}  // namespace morvanta::dataservice
