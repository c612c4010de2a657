// The driver-service client: keeps the process linked to the platform's DriverService. One
// background loop dials the service, opens the seven reverse-call streams and health-checks
// the link; when the link is judged broken it tears the connection down, waits and starts
// over. The same client carries the unary platform callbacks and the device-table cache
// filled by start requests.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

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
#include "driver/driver.grpc.pb.h"
#include "runtime/device_table_cache.h"
#include "runtime/driver.h"

namespace morvanta::runtime {

// The number of reverse-call streams a healthy link keeps open.
inline constexpr int32_t kStreamTotal = 7;

// One dialled connection: the channel, its stub, and the calls in flight on it. Closing it
// cancels every call still running on it, which ends the streams opened on it.
class DriverConnection {
 public:
  DriverConnection(std::shared_ptr<grpc::Channel> channel, std::string target);

  ::driver::DriverService::Stub& Stub() { return *stub_; }
  grpc::Channel& Channel() { return *channel_; }
  const std::string& Target() const { return target_; }

  // Registers a call so that Close cancels it; false (and the call cancelled) when the
  // connection is already closed.
  bool Track(grpc::ClientContext* cc);
  void Untrack(grpc::ClientContext* cc);

  // Cancels every tracked call; later calls are cancelled as they are tracked. Idempotent.
  void Close();
  bool Closed() const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  std::string target_;
  mutable Mutex mu_;
  bool closed_ = false;
  std::unordered_set<grpc::ClientContext*> calls_;
};

// Ties a call's grpc::ClientContext to a call context (its deadline and cancellation) and
// to the connection it runs on (closing the connection cancels the call). Lives on the
// stack beside the ClientContext, for the whole call.
class CallBinding {
 public:
  CallBinding(const Context& ctx, DriverConnection* conn, grpc::ClientContext* cc, bool applyDeadline = true);
  ~CallBinding();
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  struct Guard {
    Mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  Context ctx_;
  DriverConnection* conn_;
  grpc::ClientContext* cc_;
  std::shared_ptr<Guard> guard_;
  uint64_t onDone_ = 0;
  bool tracked_ = false;
};

// The error of a failed call, worded as "rpc error: code = Unavailable desc = ...". A call
// cut by its call context reports "context canceled" or "context deadline exceeded"; one
// cut by the connection closing reports "grpc: the client connection is closing".
Error CallError(const grpc::Status& status, const Context& ctx, const DriverConnection* conn);

// "rpc error: code = <name> desc = <message>".
Error StatusError(grpc::StatusCode code, const std::string& message);

// Checks the TLS settings of the driver-service link (driverGrpc.tls) at start and logs
// the warning of a link that skips verification: faulty settings end the start-up with the
// link's dial error, whereas a refused handshake later is a failed connection, tried again
// like any other.
Error CheckDriverLink();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `app` must outlive every request handler the client starts.
  static std::shared_ptr<Client> New(App& app, std::shared_ptr<Driver> driver,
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
  App& app() { return app_; }

  // Request handlers started and not yet finished (for tests and metrics).
  int64_t HandlersRunning() const { return static_cast<int64_t>(handlers_.Inside()); }
  // Dials made so far (for tests and metrics).
  int64_t Dials() const { return dials_.load(); }

  // A unary call on the current connection with the caller's context unchanged; fails
  // with a clear error before the first connection exists.
  template <class Req, class Resp>
  Error Call(const Context& ctx,
             grpc::Status (::driver::DriverService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
             const Req& request, Resp* response) {
    std::shared_ptr<DriverConnection> conn = Current();
    if (!conn) return Error::New("驱动管理连接未建立");
    grpc::ClientContext cc;
    grpc::Status status;
    {
      CallBinding bind(ctx, conn.get(), &cc);
      status = (conn->Stub().*method)(&cc, request, response);
    }
    if (status.ok()) return Error();
    return CallError(status, ctx, conn.get());
  }

 private:
  Client(App& app, std::shared_ptr<Driver> driver, std::shared_ptr<DeviceTableCache> tables);

  // Connection cycles, one after another, until the base context is cancelled.
  void loop(const Context& base);
  // One connection cycle: dial, open the streams, health-check until the link breaks.
  Error run(const Context& base);
  Error connDriver(const Context& base);
  void healthCheck(const Context& cycle);
  Result<::driver::HealthCheckResponse> healthRequest(const Context& cycle);
  void close();

  // Starts the seven stream supervisors of a cycle (streams.cpp).
  void startStreams(const Context& cycle, const std::shared_ptr<DriverConnection>& conn);

  // Background work the client waits for in Stop: the loop and the stream supervisors.
  void spawn(std::function<void()> fn);
  // A request handler, on the elastic executor; counted but not waited for.
  void submitHandler(std::function<void()> fn);
  // A start request's handler: they run one after another in the order submitted, so
  // that the configuration received last is the one left in force.
  void submitStart(std::function<void()> fn);

  friend struct StreamOps;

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
  int64_t cycles_ = 0;  // connections made to the driver service; only loop() touches it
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
