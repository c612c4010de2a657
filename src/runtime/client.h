// The driver-service client: keeps the process linked to the platform's DriverService. One
// background loop dials the service, opens the seven reverse-call streams and health-checks
// the link; when the link is judged broken it tears the connection down, waits and starts
// over. The same client carries the unary platform callbacks and the device-table cache
// filled by start requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "base/gate.h"
#include "base/mutex.h"
#include "base/result.h"
#include "runtime/config.h"
#include "runtime/device_table_cache.h"
#include "runtime/driver.h"

namespace driver {
class HealthCheckResponse;
}

namespace morvanta::runtime {

// One dialled connection (driver_connection.h).
class DriverConnection;

// The number of reverse-call streams a healthy link keeps open.
inline constexpr int32_t kStreamTotal = 7;

// Checks the TLS settings of the driver-service link (driverGrpc.tls) at start and logs
// the warning of a link that skips verification: faulty settings end the start-up with the
// link's dial error, whereas a refused handshake later is a failed connection, tried again
// like any other.
Error CheckDriverLink(const DriverGrpcConfig& cfg);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `app` must outlive every request handler the client starts.
  static std::shared_ptr<Client> New(ClientSettings settings, App& app, std::shared_ptr<Driver> driver,
                                     std::shared_ptr<DeviceTableCache> tables = nullptr);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the stream count to 0 and starts the run loop in the background; returns at once.
  void Start();
  // Cancels the run loop (and through it the current cycle), closes the connection and
  // waits for the loop and the stream supervisors to end. Handlers still running finish on
  // their own deadlines. Idempotent.
  void Stop();

  // The current connection, or null before the first dial.
  std::shared_ptr<DriverConnection> Current() const;
  // Streams open right now.
  int32_t StreamCount() const { return streamCount_.load(); }
  DeviceTableCache& Tables() { return *tables_; }
  // The identity and link settings the client was built with.
  const ClientSettings& Settings() const { return settings_; }
  App& app() { return app_; }

  // Request handlers started and not yet finished (for tests and metrics).
  int64_t HandlersRunning() const { return static_cast<int64_t>(handlers_.Inside()); }
  // Dials made so far (for tests and metrics).
  int64_t Dials() const { return dials_.load(); }

 private:
  Client(ClientSettings settings, App& app, std::shared_ptr<Driver> driver, std::shared_ptr<DeviceTableCache> tables);

  // Connection cycles, one after another, until the base context is cancelled.
  void Loop(const Context& base);
  // One connection cycle: dial, open the streams, health-check until the link breaks.
  Error run(const Context& base);
  Error connDriver(const Context& base);
  void healthCheck(const Context& cycle);
  Result<::driver::HealthCheckResponse> healthRequest(const Context& cycle);
  void close();

  // Starts the seven stream supervisors of a cycle (streams.cpp).
  void startStreams(const Context& cycle, const std::shared_ptr<DriverConnection>& conn);

  // Background work the client waits for in Stop: the loop and the stream supervisors.
  void Spawn(std::function<void()> fn);
  // A request handler, on the elastic executor; counted but not waited for.
  void SubmitHandler(std::function<void()> fn);
  // A start request's handler: they run one after another in the order submitted, so
  // that the configuration received last is the one left in force.
  void SubmitStart(std::function<void()> fn);

  friend struct StreamOps;

  const ClientSettings settings_;
  App& app_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<DeviceTableCache> tables_;

  mutable std::shared_mutex lock_;  // exclusive while dialling and closing
  std::shared_ptr<DriverConnection> conn_;

  Mutex startMu_;
  std::function<void()> clean_;  // cancels the run loop
  bool started_ = false;
  bool stopped_ = false;

  std::atomic<int32_t> streamCount_{0};
  int64_t cycles_ = 0;  // connections made to the driver service; only Loop() touches it
  std::atomic<int64_t> dials_{0};

  // Cancelled by Stop: request handlers derive their contexts from it.
  Context life_;
  std::function<void()> cancelLife_;
  Gate handlers_;  // request handlers queued or running
  Gate tasks_;     // the run loop and the stream supervisors

  Mutex startQueueMu_;
  std::deque<std::function<void()>> startQueue_ GUARDED_BY(startQueueMu_);
  bool startDraining_ GUARDED_BY(startQueueMu_) = false;  // a task runs the queue
};

}  // namespace morvanta::runtime
