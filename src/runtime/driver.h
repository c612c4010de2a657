// The contract between the runtime and a driver: Driver is what a driver implements and the
// runtime calls; App is what the runtime offers back to the driver.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "runtime/records.h"

namespace morvanta::runtime {

class App;
struct Point;
struct Warn;
struct WarnRecovery;

// HTTP headers of a proxied request: name -> values.
using Headers = std::map<std::string, std::vector<std::string>>;

// Implemented by a driver. The runtime calls these concurrently, from one task per request,
// in no particular order (Run may come before the first Start; requests may arrive while Stop
// runs). Failures are returned, never thrown.
class Driver {
 public:
  virtual ~Driver() = default;

  // The driver's configuration schema text, returned to the platform as a JSON string.
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  // A start request: `config` is the instance configuration exactly as received.
  virtual Error Start(const Context& ctx, App& app, const Bytes& config) = 0;
  virtual Result<Any> Run(const Context& ctx, App& app, const Command& command) = 0;
  virtual Result<Any> WriteTag(const Context& ctx, App& app, const Command& command) = 0;
  virtual Result<Any> BatchRun(const Context& ctx, App& app, const BatchCommand& command) = 0;
  // `data` is the debug request's data as received.
  virtual Result<Any> Debug(const Context& ctx, App& app, const Bytes& data) = 0;
  virtual Result<Any> HttpProxy(const Context& ctx, App& app, const std::string& type, const Headers& headers,
                                const Bytes& body) = 0;
  // Called once at the start of the stop sequence; the context has no deadline.
  virtual Error Stop(const Context& ctx, App& app) = 0;
};

// Where FindDevice puts the device record: called with the record's JSON text, it decodes it
// into the caller's holder and returns the decoder's error.
using DecodeInto = std::function<Error(std::string_view json)>;

// Offered by the runtime to a driver. Every operation is safe to call from any task.
class App {
 public:
  virtual ~App() = default;

  // Runs `driver` until a termination signal arrives, then runs the stop sequence. The
  // runtime's App ends the process here with exit status 0.
  virtual void Start(std::shared_ptr<Driver> driver) = 0;

  virtual std::string GetProjectId() const = 0;
  virtual Error WritePoints(const Context& ctx, const Point& point) = 0;
  // WritePoints without waiting for the queue: `done` gets what WritePoints would return,
  // at once for a point that is not published, else once the queue has the publish's
  // outcome. Points of one task keep their order. `done` must not block. This default
  // writes with WritePoints.
  virtual void WritePointsAsync(const Context& ctx, const Point& point, std::function<void(const Error&)> done) {
    done(WritePoints(ctx, point));
  }
  virtual Error WriteWarning(const Context& ctx, const Warn& warn) = 0;
  virtual Error WriteWarningRecovery(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                     const WarnRecovery& recovery) = 0;
  virtual Error WriteEvent(const Context& ctx, const Event& event) = 0;
  virtual Error RunLog(const Context& ctx, const Log& log) = 0;
  virtual Error UpdateTableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                const std::map<std::string, Any>& data) = 0;
  virtual Error FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                           const DecodeInto& result) = 0;

  // Per-device log lines published on the queue; failures are dropped.
  virtual void LogDebug(const std::string& tableId, const std::string& deviceId, const Any& message) = 0;
  virtual void LogInfo(const std::string& tableId, const std::string& deviceId, const Any& message) = 0;
  virtual void LogWarn(const std::string& tableId, const std::string& deviceId, const Any& message) = 0;
  virtual void LogError(const std::string& tableId, const std::string& deviceId, const Any& message) = 0;
};

}  // namespace morvanta::runtime
