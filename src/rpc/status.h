// Failed gRPC calls in the words other platform services use for them.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace morvanta::rpc {

// The usual name of a status code ("Unavailable", "DeadlineExceeded", ...).
std::string_view CodeName(grpc::StatusCode code);

// "rpc error: code = Unavailable desc = <message>".
std::string StatusText(grpc::StatusCode code, std::string_view message);

}  // namespace morvanta::rpc
