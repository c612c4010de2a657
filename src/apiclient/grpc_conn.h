// gRPC connections to a platform service found through the registry: one channel per
// instance (plaintext, message limits, standard health watch), the node filter and the
// smooth weighted rotation per call, the call time limit and the per-call credential.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Only the status codes: the gRPC and protobuf types stay in grpc_conn.cpp, so that the
// modules above the API client do not compile their headers.
#include <grpcpp/support/status_code_enum.h>

#include "apiclient/config.h"
#include "apiclient/discovery.h"
#include "apiclient/metadata.h"
#include "apiclient/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class Channel;
class ChannelCredentials;
class ClientContext;
}  // namespace grpc

namespace morvanta::apiclient {

// Adds metadata to every call; a failure fails the call.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // `ctx` carries the call's ClientCallInfo (see metadata.h).
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                        const std::vector<std::string>& uri) = 0;
  virtual bool RequireTransportSecurity() const = 0;
};

struct DialOptions {
  std::shared_ptr<PerRPCCredentials> credentials;
};

// The status of a failed call, attached to its Error.
struct CallStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
};

// "rpc error: code = Unavailable desc = ..." for a failed status.
Error StatusError(grpc::StatusCode code, const std::string& message);
// The status code of a call error (UNKNOWN when it carries none).
grpc::StatusCode CodeOf(const Error& err);

// A client-streaming call: messages out, one answer at the end.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // Sends one message; a broken stream gives the call's status.
  virtual Error Send(const google::protobuf::Message& msg) = 0;
  // Half-closes the stream: no more messages.
  virtual Error CloseSend() = 0;
  // Waits for the end of the call; the answer is in the response given when opening.
  virtual Error Finish() = 0;
};

// A server-streaming call: one request, messages back until the end.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // The next message: true, false at the end of the stream, or the call's failure.
  virtual Result<bool> Recv(google::protobuf::Message* msg) = 0;
  // Ends the call early (if it is still running) and waits for it.
  virtual void Close() = 0;
};

class GrpcConn : public std::enable_shared_from_this<GrpcConn> {
 public:
  // Use CreateConn.
  GrpcConn(std::string service, std::shared_ptr<const Registry> registry, DialOptions opts, Config cfg);
  ~GrpcConn();

  const std::string& service() const { return service_; }
  std::string Target() const { return "discovery:///" + service_; }

  // One unary call by full method name. The context gives the caller's deadline,
  // cancellation and outgoing metadata.
  Error Invoke(const Context& ctx, const std::string& method, const google::protobuf::Message& request,
               google::protobuf::Message* response);

  // The same call without waiting: `done` gets its outcome once, on one of the few threads
  // that read the answers (or on this thread when the call cannot start). No thread waits
  // for the answer; the answers behind one wait while its `done` runs.
  // `request` and `response` must stay alive until `done` runs.
  using Done = std::function<void(Error)>;
  void InvokeAsync(const Context& ctx, const std::string& method, const google::protobuf::Message& request,
                   google::protobuf::Message* response, Done done);

  // Streaming calls by full method name, with the same node choice, time limit, metadata
  // and credential as unary calls. A failure here means the call could not be started.
  Result<std::unique_ptr<ClientStream>> OpenClientStream(const Context& ctx, const std::string& method,
                                                         google::protobuf::Message* response);
  Result<std::unique_ptr<ServerStream>> OpenServerStream(const Context& ctx, const std::string& method,
                                                         const google::protobuf::Message& request);

  // The instance channel a call would use now (tests), or null when none passes.
  std::shared_ptr<grpc::Channel> PickChannel(const Context& ctx, std::string* address);

  // Ends the registry watch and the instance connections; later calls fail.
  Error Close();

 private:
  friend Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string&, std::shared_ptr<const Registry>,
                                                      const DialOptions&, const Config&, const Context&);
  Error Start(const Context& ctx);
  void OnUpdate(const NodeList& nodes);
  // Picks the instance and fills `cc`: deadline, the caller's metadata, the credential's.
  Result<std::shared_ptr<grpc::Channel>> Prepare(const Context& ctx, const std::string& method,
                                                 grpc::ClientContext* cc);
  Error InvokeImpl(const Context& ctx, const std::string& method, const google::protobuf::Message& request,
                   google::protobuf::Message* response);

  const std::string service_;
  const std::shared_ptr<const Registry> registry_;
  const DialOptions opts_;
  const Config cfg_;
  const std::map<std::string, std::string> wanted_;
  const Duration timeout_;
  const int limitBytes_;                    // -1: no limit
  const std::vector<std::string> targets_;  // what the per-call credential is told it calls
  // Set by Start, before any channel is made.
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::string serverName_;  // checked in the instances' certificates instead of their addresses

  std::unique_ptr<Resolver> resolver_;
  WeightedRotation rotation_;

  using ChannelMap = std::map<std::string, std::shared_ptr<grpc::Channel>>;
  mutable std::mutex mu_;                                                              // guards channels_ and closed_
  std::shared_ptr<const ChannelMap> channels_ = std::make_shared<const ChannelMap>();  // replaced, never changed
  bool closed_ = false;
};

// Opens a connection to `service`: starts its registry watch (waiting at most 10 s for
// it, and no longer than `ctx` lasts) and connects to every instance found.
Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string& service, std::shared_ptr<const Registry> registry,
                                             const DialOptions& opts, const Config& cfg,
                                             const Context& ctx = Background());

}  // namespace morvanta::apiclient
