// Pieces of the etcd client that are tested on their own: endpoint parsing and the
// reading of gRPC statuses. Only the client's .cpp files and tests include this.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "base/result.h"

namespace morvanta::etcd::internal {

struct Endpoint {
  std::string target;  // gRPC target, "host:port"
  bool tls = false;
};

// "host:port", "http://host:port", "https://host:port"; a trailing "/" is ignored.
Result<Endpoint> ParseEndpoint(std::string_view text);

// The status as an error: etcd's own messages ("etcdserver: ...", "mvcc: ...") as
// they are, anything else as "rpc error: code = Unavailable desc = ...".
Error StatusError(const grpc::Status& status);

// The cluster rejected the token (expired, forgotten after a restart, issued before
// an auth change) or got none while authentication is on: authenticate again.
bool IsTokenRejected(const grpc::Status& status);

// The call never reached a server (no connection could be made), so even a
// non-repeatable call may go to another endpoint.
bool IsNotSent(const grpc::Status& status);

// Worth another endpoint or another try for a repeatable call.
bool IsUnavailable(const grpc::Status& status);

// A watch cancelled by the server for this reason needs a fresh token.
bool IsWatchAuthFailure(std::string_view cancel_reason);

// A watch cancelled by the server for this reason lost its history (compaction).
bool IsWatchCompacted(std::string_view cancel_reason);

}  // namespace morvanta::etcd::internal
