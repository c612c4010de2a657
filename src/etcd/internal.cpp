/*
 * Turns endpoint strings into gRPC targets and sorts failed calls and watch cancel reasons into
 * the cases that decide on a retry or a new login. The functions keep no state and share just the
 * two text helpers at the top. Except in IsUnavailable, the sorting rests on exact English message
 * texts, so a message worded differently makes a test return false without any error.
 */
#include "etcd/internal.h"

#include "base/format.h"
#include "rpc/status.h"

namespace morvanta::etcd::internal {

namespace {
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view rest = text;
  if (StartsWith(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWith(rest, "https://")) {
    rest.remove_prefix(8);
    ep.tls = true;
  } else if (Contains(rest, "://")) {
    return Errorf("etcdclient: unsupported endpoint %q", text);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last colon splits off the port, so "[::1]:2379" gives the port 2379 although the host has
  // colons of its own.
  size_t colon = rest.rfind(':');
  // One trailing slash is gone by now, so a slash still here means a path, as in "h:1/v3", or a
  // doubled slash.
  if (rest.empty() || Contains(rest, "/") || colon == std::string_view::npos || colon == 0 ||
      colon + 1 == rest.size()) {
    return Errorf("etcdclient: invalid endpoint %q (want host:port)", text);
  }
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return Errorf("etcdclient: invalid endpoint %q (want host:port)", text);
  }
  ep.target = std::string(rest);
  return ep;
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error();
  const std::string& msg = status.error_message();
  // Messages with the "auth: " prefix also pass through without the rpc error wrapping.
  if (StartsWith(msg, "etcdserver: ") || StartsWith(msg, "mvcc: ") || StartsWith(msg, "auth: ")) {
    return Error::New(msg);
  }
  return Error::New(rpc::StatusText(status.error_code(), msg));
}

bool IsTokenRejected(const grpc::Status& status) {
  const std::string& msg = status.error_message();
  return msg == "etcdserver: invalid auth token" || msg == "etcdserver: revision of auth store is old" ||
         msg == "etcdserver: user name is empty";
}

bool IsNotSent(const grpc::Status& status) {
  // UNAVAILABLE alone can also mean a connection lost after sending, so the text must show that
  // connecting failed.
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& msg = status.error_message();
  // The search is case-sensitive, hence both spellings of "failed to connect".
  return Contains(msg, "failed to connect to all addresses") || Contains(msg, "Failed to connect") ||
         Contains(msg, "Connection refused") || Contains(msg, "DNS resolution failed") ||
         Contains(msg, "no address available");
}

bool IsUnavailable(const grpc::Status& status) { return status.error_code() == grpc::StatusCode::UNAVAILABLE; }

bool IsWatchAuthFailure(std::string_view reason) {
  return Contains(reason, "permission denied") || Contains(reason, "invalid auth token") ||
         Contains(reason, "user name is empty") || Contains(reason, "revision of auth store is old");
}

bool IsWatchCompacted(std::string_view reason) { return Contains(reason, "required revision has been compacted"); }

}  // namespace morvanta::etcd::internal
