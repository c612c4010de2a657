// An in-test DriverService on a loopback port, playing the platform's side of the link: it
// answers health checks as told (any status, silence, or an error), refuses or closes
// streams, sends requests down every stream and records the replies, and answers the unary
// callbacks with a response the test chooses.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.grpc.pb.h"

namespace morvanta::linktest {

// Stream method names as the fake knows them.
inline const char* const kSchemaStream = "SchemaStream";
inline const char* const kStartStream = "StartStream";
inline const char* const kRunStream = "RunStream";
inline const char* const kWriteTagStream = "WriteTagStream";
inline const char* const kBatchRunStream = "BatchRunStream";
inline const char* const kDebugStream = "DebugStream";
inline const char* const kHttpProxyStream = "HttpProxyStream";
const std::vector<std::string>& AllStreams();

// One reply the driver sent up a stream.
struct Reply {
  std::string stream;
  std::string request;  // the request id it repeats
  std::string message;  // the GrpcResult JSON
};

class FakeDriverService final : public ::driver::DriverService::Service {
 public:
  enum class HealthMode { Answer, Silent, Fail };

  FakeDriverService();
  ~FakeDriverService() override;

  // Starts listening on 127.0.0.1:port (0 picks a free port). Returns the port.
  int Start(int port = 0);
  // Shuts the server down (open streams end); Start may be called again, on the same port.
  void Shutdown();
  int port() const { return port_; }

  // ---- health ----
  void SetHealth(HealthMode mode,
                 ::driver::HealthCheckResponse::ServingStatus status = ::driver::HealthCheckResponse::SERVING);
  void SetHealthErrors(std::vector<std::pair<::driver::Error::ErrorCode, std::string>> errors);
  int healthCalls() const { return healthCalls_.load(); }
  ::driver::HealthCheckRequest lastHealthRequest() const;

  // ---- streams ----
  // Streams named here are answered with an error status as soon as they are opened.
  void Refuse(const std::string& stream, bool refuse = true);
  // Ends the open stream of that name from the platform's side.
  bool Close(const std::string& stream);
  // Streams open right now, and how often each was opened.
  int OpenCount() const;
  bool IsOpen(const std::string& stream) const;
  int Opened(const std::string& stream) const;
  // The metadata the last stream of that name was opened with.
  std::multimap<std::string, std::string> Metadata(const std::string& stream) const;

  // Sends a request down the open stream; false when it is not open or the send failed.
  bool SendSchema(const ::driver::SchemaRequest& req) { return Send(kSchemaStream, req); }
  bool SendStart(const ::driver::StartRequest& req) { return Send(kStartStream, req); }
  bool SendRun(const ::driver::RunRequest& req) { return Send(kRunStream, req); }
  bool SendWriteTag(const ::driver::RunRequest& req) { return Send(kWriteTagStream, req); }
  bool SendBatchRun(const ::driver::BatchRunRequest& req) { return Send(kBatchRunStream, req); }
  bool SendDebug(const ::driver::Debug& req) { return Send(kDebugStream, req); }
  bool SendHttpProxy(const ::driver::HttpProxyRequest& req) { return Send(kHttpProxyStream, req); }

  std::vector<Reply> Replies() const;
  // The first reply on `stream` for request id `id`, waiting up to `timeout` for it.
  std::optional<Reply> WaitReply(const std::string& stream, const std::string& id,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  size_t ReplyCount() const;
  // Called on the server's thread for every reply (benchmarks).
  void OnReply(std::function<void(const Reply&)> fn);

  // ---- unary callbacks ----
  void SetResponse(const std::string& method, ::driver::Response resp);
  // Requests received by Event, CommandLog and UpdateTableData, in order.
  std::vector<::driver::Request> Requests(const std::string& method) const;
  std::vector<::driver::TableDataRequest> FindRequests() const;

  // ---- DriverService ----
  grpc::Status HealthCheck(grpc::ServerContext*, const ::driver::HealthCheckRequest*,
                           ::driver::HealthCheckResponse*) override;
  grpc::Status Event(grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  grpc::Status CommandLog(grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  grpc::Status UpdateTableData(grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  grpc::Status FindTableData(grpc::ServerContext*, const ::driver::TableDataRequest*, ::driver::Response*) override;
  grpc::Status SchemaStream(grpc::ServerContext*,
                            grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>*) override;
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>*) override;
  grpc::Status RunStream(grpc::ServerContext*,
                         grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>*) override;
  grpc::Status WriteTagStream(grpc::ServerContext*,
                              grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>*) override;
  grpc::Status BatchRunStream(grpc::ServerContext*,
                              grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>*) override;
  grpc::Status DebugStream(grpc::ServerContext*, grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>*) override;
  grpc::Status HttpProxyStream(
      grpc::ServerContext*, grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>*) override;

 private:
  struct Session {
    std::string name;
    grpc::ServerContext* ctx = nullptr;
    std::function<bool(const google::protobuf::Message&)> write;
    std::mutex mu;  // serialises writes; guards `open`
    bool open = true;
  };

  template <class Out, class In>
  grpc::Status Serve(const std::string& name, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Out, In>* rw);
  bool Send(const std::string& stream, const google::protobuf::Message& msg);
  grpc::Status Unary(const std::string& method, const ::driver::Request* req, ::driver::Response* resp);

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  HealthMode healthMode_ = HealthMode::Answer;
  ::driver::HealthCheckResponse::ServingStatus healthStatus_ = ::driver::HealthCheckResponse::SERVING;
  std::vector<std::pair<::driver::Error::ErrorCode, std::string>> healthErrors_;
  ::driver::HealthCheckRequest lastHealth_;
  std::atomic<int> healthCalls_{0};
  std::atomic<bool> shuttingDown_{false};

  std::set<std::string> refused_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // open stream by name
  std::map<std::string, int> opened_;
  std::map<std::string, std::multimap<std::string, std::string>> metadata_;
  std::vector<Reply> replies_;
  std::function<void(const Reply&)> onReply_;

  std::map<std::string, ::driver::Response> responses_;
  std::map<std::string, std::vector<::driver::Request>> requests_;
  std::vector<::driver::TableDataRequest> finds_;
};

}  // namespace morvanta::linktest
