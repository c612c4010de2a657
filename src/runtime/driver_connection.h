// The gRPC side of the driver-service link, for the parts of the client that make calls:
// the dialled connection with its calls in flight, the binding of a call to its context,
// the wording of failed calls and the unary call on the client's current connection.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "driver/driver.grpc.pb.h"
#include "runtime/client.h"

namespace morvanta::runtime {

// One dialled connection: the channel, its stub, and the calls in flight on it. Closing it
// cancels every call still running on it, which ends the streams opened on it.
class DriverConnection {
 public:
  // `secure`: the channel was dialled with the TLS settings (driverGrpc.tls).
  DriverConnection(std::shared_ptr<grpc::Channel> channel, std::string target, bool secure);

  ::driver::DriverService::Stub& Stub() { return *stub_; }
  grpc::Channel& Channel() { return *channel_; }
  const std::string& Target() const { return target_; }
  bool Secure() const { return secure_; }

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
  bool secure_;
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
// cut by the connection closing reports "grpc: the client connection is closing". On a TLS
// connection, an unavailable service names the link when the handshake is what failed.
Error CallError(const grpc::Status& status, const Context& ctx, const DriverConnection* conn);

// "rpc error: code = <name> desc = <message>".
Error StatusError(grpc::StatusCode code, const std::string& message);

// A unary call on the client's current connection with the caller's context unchanged;
// fails with a clear error before the first connection exists.
template <class Req, class Resp>
Error CallDriver(Client& client, const Context& ctx,
                 grpc::Status (::driver::DriverService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                 const Req& request, Resp* response) {
  std::shared_ptr<DriverConnection> conn = client.Current();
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

}  // namespace morvanta::runtime
