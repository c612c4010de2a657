// The runtime's App: built once at start-up by NewApp, it owns the queue connection and runs
// a driver until a termination signal arrives.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "metrics/metrics.h"
#include "mq/drop_count.h"
#include "mq/mq.h"
#include "runtime/config.h"
#include "runtime/device_table_cache.h"
#include "runtime/driver.h"
#include "runtime/value_cache.h"
#include "runtime/warn.h"

namespace morvanta::runtime {

class Profiler;
class MetricsServer;

class RuntimeApp : public App {
 public:
  RuntimeApp(AppSettings settings, std::shared_ptr<mq::MQ> queue, std::function<void()> clean);
  ~RuntimeApp() override;

  // Runs `driver` until SIGINT or SIGTERM, runs the stop sequence and ends the process with
  // status 0. A null driver only waits for the signal.
  void Start(std::shared_ptr<Driver> driver) override;

  // Start without ending the process: `waitSignal` blocks until a termination signal and
  // returns its number. Returns after the stop sequence.
  void Serve(std::shared_ptr<Driver> driver, const std::function<int()>& waitSignal);

  std::string GetProjectId() const override;
  Error WritePoints(const Context& ctx, const Point& point) override;
  void WritePointsAsync(const Context& ctx, const Point& point, std::function<void(const Error&)> done) override;
  Error WriteWarning(const Context& ctx, const Warn& warn) override;
  Error WriteWarningRecovery(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                             const WarnRecovery& recovery) override;
  Error WriteEvent(const Context& ctx, const Event& event) override;
  Error RunLog(const Context& ctx, const Log& log) override;
  Error UpdateTableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                        const std::map<std::string, Any>& data) override;
  Error FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                   const DecodeInto& result) override;
  void LogDebug(const std::string& tableId, const std::string& deviceId, const Any& message) override;
  void LogInfo(const std::string& tableId, const std::string& deviceId, const Any& message) override;
  void LogWarn(const std::string& tableId, const std::string& deviceId, const Any& message) override;
  void LogError(const std::string& tableId, const std::string& deviceId, const Any& message) override;

  std::shared_ptr<mq::MQ> Queue() const { return mq_; }

  // The device-table cache, rebuilt by every start request of the driver-service link; read
  // when a point or warning names no table.
  DeviceTableCache& DeviceTables() const { return *deviceTables_; }

  // Starts the profiling endpoint in the background (start-up step 3.8).
  void StartProfiler(const std::string& host, const std::string& port);
  // Serves the metrics and health endpoints; an address that cannot be bound is the error.
  Error StartMetrics(const std::string& host, const std::string& port);

 private:
  // The driver-service link (its client and run loop); see app_client.cpp.
  void StartClient(const std::shared_ptr<Driver>& driver);
  void StopClient();
  // The stop sequence: the driver's Stop, the driver-service link, the queue.
  void stop(const std::shared_ptr<Driver>& driver);
  // Resolves the point's table and checks the point (points.cpp).
  Error ResolvePoint(const Point& point, std::string* tableId);
  // Converts and publishes a point whose table is resolved (points.cpp).
  Error writePoints(const Context& ctx, const std::string& tableId, const Point& point);
  // Converts a point whose table is resolved into its WritePoint JSON text. Its log lines
  // carry the fields of `ctx`, the table and the group.
  Error EncodePoint(const Context& ctx, const std::string& tableId, const Point& point, std::string* out);
  // Publishes a device log line under "logs", project, level, table, device.
  void LogLine(const char* level, const std::string& tableId, const std::string& deviceId, const Any& message);

  const AppSettings settings_;
  std::shared_ptr<mq::MQ> mq_;
  std::shared_ptr<void> cli_;  // the driver-service client, set by Start
  std::function<void()> clean_;
  std::unique_ptr<Profiler> profiler_;
  std::unique_ptr<MetricsServer> metricsServer_;
  metrics::PointCounters* points_ = nullptr;  // of this bus
  std::shared_ptr<DeviceTableCache> deviceTables_ = std::make_shared<DeviceTableCache>();
  ValueCache cacheValue_;  // "table__device__tag" → the last value a range rule kept
  // Device error-log lines whose publish failed, logged at most once per interval; shared
  // with the outcomes, which may come after the App is gone.
  std::shared_ptr<mq::DropCount> logFailures_ = std::make_shared<mq::DropCount>(std::chrono::seconds(10));
};

// Start-up step 3: validates the identity of `cfg`, sets up the logger, dumps the
// configuration at debug level, creates the queue connection and builds the App with the
// settings drawn from `cfg`. Errors carry the texts "服务id不能为空", "驱动id或name不能为空"
// and "初始化消息队列错误,%s".
Result<std::shared_ptr<RuntimeApp>> NewApp(Config cfg);

// Creates the queue connection from the `mq` settings (start-up step 3.6).
Result<mq::Connection> NewQueue(const mq::Config& cfg);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later, so that
// the signal wait of Start receives them. Call first thing in main.
void BlockTerminationSignals();

// "interrupt", "terminated", "killed" or "signal N".
std::string SignalName(int sig);

// "host:port", with the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace morvanta::runtime
