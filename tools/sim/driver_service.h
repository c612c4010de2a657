// The driver service as the platform runs it: answers health checks, keeps the driver's
// seven reverse-call streams, sends schema and start requests when the driver's streams
// open and run (and other) requests on demand, logs every result, and serves the driver's
// unary callbacks (Event, CommandLog, UpdateTableData, FindTableData) from an in-memory
// device store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/result.h"
#include "config.h"
#include "driver/driver.grpc.pb.h"
#include "json/value.h"

namespace sim {

// The streams, by the names used in output and on the control interface.
enum class Stream { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };
const char* StreamName(Stream s);
std::optional<Stream> StreamByName(const std::string& name);
inline constexpr int kStreamCount = 7;

// Open streams of one method; requests go down the most recently opened one.
template <class Req, class Res>
class StreamHub {
 public:
  struct Open {
    ::grpc::ServerContext* ctx;
    ::grpc::ServerReaderWriter<Req, Res>* rw;
    std::mutex write_mu;
  };

  std::shared_ptr<Open> Add(::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<Req, Res>* rw) {
    auto o = std::make_shared<Open>();
    o->ctx = ctx;
    o->rw = rw;
    std::lock_guard lock(mu_);
    open_.push_back(o);
    return o;
  }
  void Remove(const std::shared_ptr<Open>& o) {
    std::lock_guard lock(mu_);
    std::erase(open_, o);
  }
  static bool Write(Open& o, const Req& req) {
    std::lock_guard lock(o.write_mu);
    return o.rw->Write(req);
  }
  bool Send(const Req& req) {
    std::shared_ptr<Open> o;
    {
      std::lock_guard lock(mu_);
      if (open_.empty()) return false;
      o = open_.back();
    }
    return Write(*o, req);
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(open_.size());
  }
  // Ends every open stream of this method (the driver sees it end and opens it again).
  int CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& o : open_) o->ctx->TryCancel();
    return static_cast<int>(open_.size());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Open>> open_;
};

// In-memory device records, keyed by table and device id.
class DeviceStore {
 public:
  // Replaces the records with the devices of an instance configuration and the extra
  // records of the simulator's file.
  void Load(const std::string& instance, const std::vector<morvanta::json::Map>& extra);
  // Tables searched in order when `table` is empty.
  std::optional<morvanta::json::Map> Find(const std::string& table, const std::string& id) const;
  // Merges `data` into the record; the updated record, or nothing when unknown.
  std::optional<morvanta::json::Map> Update(const std::string& table, const std::string& id,
                                            const morvanta::json::Map& data);
  morvanta::json::Value All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, morvanta::json::Map> records_;
};

class DriverService final : public ::driver::DriverService::Service {
 public:
  explicit DriverService(const Config& cfg);

  // --- control ---
  // Sets the health status (UNKNOWN, SERVING, NOT_SERVING, SERVICE_UNKNOWN) and the
  // errors reported with it.
  morvanta::Error SetHealth(const std::string& status, std::vector<std::pair<std::string, std::string>> errors);
  std::string Health() const;
  // The instance configuration sent by start requests from now on.
  void SetInstance(const std::string& bytes);
  std::string Instance() const;

  struct Reply {
    std::string request;  // the request id
    std::string message;  // the GrpcResult JSON exactly as received
  };
  // Sends a request down a stream and waits for its result. `body` is what the control
  // interface received: for run/writeTag {"table","id","serialNo","command"}, batchRun
  // {"table","ids","serialNo","command"}, debug {"data"}, httpProxy {"type","headers",
  // "data"}, start {"config"} (or the current instance), schema nothing.
  morvanta::Result<Reply> Send(Stream stream, const morvanta::json::Value& body, std::chrono::milliseconds wait);
  // Ends every wait of Send at once (shutting down).
  void Abort();
  int OpenStreams(Stream stream) const;
  int CloseStreams(Stream stream);
  int64_t HealthChecks() const { return health_checks_.load(); }
  DeviceStore& Devices() { return devices_; }

  // --- DriverService ---
  ::grpc::Status HealthCheck(::grpc::ServerContext*, const ::driver::HealthCheckRequest*,
                             ::driver::HealthCheckResponse*) override;
  ::grpc::Status Event(::grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  ::grpc::Status CommandLog(::grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  ::grpc::Status UpdateTableData(::grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  ::grpc::Status FindTableData(::grpc::ServerContext*, const ::driver::TableDataRequest*, ::driver::Response*) override;

  ::grpc::Status SchemaStream(::grpc::ServerContext*,
                              ::grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>*) override;
  ::grpc::Status StartStream(::grpc::ServerContext*,
                             ::grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>*) override;
  ::grpc::Status RunStream(::grpc::ServerContext*,
                           ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>*) override;
  ::grpc::Status WriteTagStream(::grpc::ServerContext*,
                                ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>*) override;
  ::grpc::Status BatchRunStream(
      ::grpc::ServerContext*,
      ::grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>*) override;
  ::grpc::Status DebugStream(::grpc::ServerContext*,
                             ::grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>*) override;
  ::grpc::Status HttpProxyStream(
      ::grpc::ServerContext*,
      ::grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>*) override;

 private:
  template <class Req, class Res>
  ::grpc::Status Serve(Stream stream, StreamHub<Req, Res>& hub, ::grpc::ServerContext* ctx,
                       ::grpc::ServerReaderWriter<Req, Res>* rw);
  template <class Req, class Res>
  void OnOpen(Stream stream, StreamHub<Req, Res>& hub, typename StreamHub<Req, Res>::Open& open);

  std::string NextId(Stream stream);
  void Deliver(Stream stream, const std::string& request, const std::string& message);

  const Config& cfg_;
  std::atomic<int64_t> next_id_{0};
  std::atomic<int64_t> health_checks_{0};

  mutable std::mutex mu_;
  std::string health_ = "SERVING";
  std::vector<std::pair<std::string, std::string>> health_errors_;
  std::string instance_;

  // Waiters for results, by request id.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  std::map<std::string, std::optional<std::string>> waiting_;
  bool aborted_ = false;

  DeviceStore devices_;

  StreamHub<::driver::SchemaRequest, ::driver::SchemaResult> schema_;
  StreamHub<::driver::StartRequest, ::driver::StartResult> start_;
  StreamHub<::driver::RunRequest, ::driver::RunResult> run_;
  StreamHub<::driver::RunRequest, ::driver::RunResult> write_tag_;
  StreamHub<::driver::BatchRunRequest, ::driver::BatchRunResult> batch_run_;
  StreamHub<::driver::Debug, ::driver::Debug> debug_;
  StreamHub<::driver::HttpProxyRequest, ::driver::HttpProxyResult> http_proxy_;
};

}  // namespace sim
