// Values that travel with a call context: outgoing gRPC metadata, the information about
// the call being made (read by the per-call credential) and the REST transport headers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace morvanta::apiclient {

// gRPC metadata: lower-case keys, each with its values.
using Metadata = std::map<std::string, std::vector<std::string>>;

// A context whose outgoing metadata is exactly `md` (keys lower-cased), replacing any.
Context NewOutgoingContext(const Context& ctx, const Metadata& md);
Context NewOutgoingContext(const Context& ctx, Metadata&& md);
// The outgoing metadata of the context; nullptr when none was set.
const Metadata* FromOutgoingContext(const Context& ctx);
// Pairs "k1", "v1", "k2", "v2" as metadata (keys lower-cased).
Metadata Pairs(std::initializer_list<std::pair<std::string, std::string>> kv);

// What a gRPC channel knows about the call in progress.
struct ClientCallInfo {
  std::string method;  // full method name, "/package.Service/Method"
};
Context NewClientCallContext(const Context& ctx, ClientCallInfo info);
const ClientCallInfo* FromClientCallContext(const Context& ctx);

// What a REST client knows about the request in progress.
struct RestCallInfo {
  std::string method;  // "GET", "POST", ...
  std::string path;    // path with query
};
Context NewRestCallContext(const Context& ctx, RestCallInfo info);
const RestCallInfo* FromRestCallContext(const Context& ctx);

// Request headers a REST operation asks to be sent (set by HttpToken).
struct Transport {
  std::map<std::string, std::string> ReqHeader;
};
Context NewTransportContext(const Context& ctx, Transport t);
const Transport* FromTransportContext(const Context& ctx);

}  // namespace morvanta::apiclient
