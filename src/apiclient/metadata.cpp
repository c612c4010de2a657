/*
 * Puts call values into a Context and reads them back: outgoing metadata, gRPC call information,
 * REST call information and REST transport headers. Each setter returns a new context holding the
 * value under the address of its own constant, and the matching getter looks that address up.
 * Metadata keys are brought to lower case on the way in, so readers can look them up without
 * folding case.
 */
#include "apiclient/metadata.h"

#include <algorithm>
#include <cctype>

namespace morvanta::apiclient {

namespace {
// Only the addresses matter: the equal values do no harm, since distinct objects have distinct
// addresses.
const char kOutgoingKey = 0;
const char kCallKey = 0;
const char kRestCallKey = 0;
const char kTransportKey = 0;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

Context NewOutgoingContext(const Context& ctx, Metadata&& md) {
  // Already lower case (as Pairs makes it): taken as it is.
  const bool lower = std::all_of(md.begin(), md.end(), [](const auto& kv) {
    return std::none_of(kv.first.begin(), kv.first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  });
  if (!lower) return NewOutgoingContext(ctx, static_cast<const Metadata&>(md));
  return WithValue(ctx, &kOutgoingKey, std::move(md));
}

Context NewOutgoingContext(const Context& ctx, const Metadata& md) {
  Metadata lowered;
  for (const auto& [k, v] : md) {
    // Keys that differ only in case merge, in map order: {"A": ["1"]} and {"a": ["2"]} become
    // {"a": ["1", "2"]}.
    auto& dst = lowered[Lower(k)];
    dst.insert(dst.end(), v.begin(), v.end());
  }
  return WithValue(ctx, &kOutgoingKey, std::move(lowered));
}

const Metadata* FromOutgoingContext(const Context& ctx) { return ctx.ValueAs<Metadata>(&kOutgoingKey); }

Metadata Pairs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Metadata md;
  for (const auto& [k, v] : kv) md[Lower(k)].push_back(v);
  return md;
}

Context NewClientCallContext(const Context& ctx, ClientCallInfo info) {
  return WithValue(ctx, &kCallKey, std::move(info));
}
const ClientCallInfo* FromClientCallContext(const Context& ctx) { return ctx.ValueAs<ClientCallInfo>(&kCallKey); }

Context NewRestCallContext(const Context& ctx, RestCallInfo info) {
  return WithValue(ctx, &kRestCallKey, std::move(info));
}
const RestCallInfo* FromRestCallContext(const Context& ctx) { return ctx.ValueAs<RestCallInfo>(&kRestCallKey); }

Context NewTransportContext(const Context& ctx, Transport t) { return WithValue(ctx, &kTransportKey, std::move(t)); }
const Transport* FromTransportContext(const Context& ctx) { return ctx.ValueAs<Transport>(&kTransportKey); }

}  // namespace morvanta::apiclient
