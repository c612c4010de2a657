// gRPC credentials from a link's `tls` block (base/tls.h): plaintext when TLS is off, SSL
// credentials from the PEM files otherwise. Every gRPC client and server of this program
// takes its credentials here.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/tls.h"

namespace morvanta::rpc {

// Channel credentials for the link named `link` ("driverGrpc.tls"): insecure ones when TLS
// is off. With TLS, caFile gives the roots (the system's when empty), certFile and keyFile
// a client certificate, serverName the name checked in the server's certificate (set on
// `args`), insecureSkipVerify skips checking the server's certificate (the warning is the
// caller's to log). An error names the link and the file at fault.
Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const TLSConfig& tls, std::string_view link,
                                                                     grpc::ChannelArguments* args);

// Server credentials from the same block as a server reads it: certFile and keyFile are
// the server's certificate and key (required with TLS); caFile, when given, is the CA
// clients must present a certificate from (mutual TLS). Insecure ones when TLS is off.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const TLSConfig& tls, std::string_view link);

// The message of a failed call on a TLS link: the link's name before it when the
// handshake is what failed ("driverGrpc.tls: failed to connect ...: Ssl handshake failed
// ..."), with a word on the client certificate when the server closed the connection at
// once (how a refused client certificate shows), the message as it is otherwise.
std::string TLSCallMessage(std::string_view link, const std::string& message);

}  // namespace morvanta::rpc
