// Decoding of the `tls` block (base/tls.h) shared by every link's settings section:
//
//   tls: {enable: true, caFile: PATH, certFile: PATH, keyFile: PATH, serverName: NAME,
//         insecureSkipVerify: false}
//
// A record holding a TLSConfig member lists it as Field("TLS", "tls", &T::TLS, kOmitUnset)
// (so that the printed configuration of a plaintext link is what it always was); keys other
// than these six are faults naming the setting.
#pragma once

#include <string>
#include <tuple>

#include "base/tls.h"
#include "config/decode.h"
#include "config/value.h"

namespace morvanta::config {

template <>
struct Describe<TLSConfig> {
  static constexpr bool kClosed = true;
  static constexpr auto Fields() {
    using T = TLSConfig;
    return std::make_tuple(Field("Enable", "enable", &T::Enable), Field("CAFile", "caFile", &T::CAFile),
                           Field("CertFile", "certFile", &T::CertFile), Field("KeyFile", "keyFile", &T::KeyFile),
                           Field("ServerName", "serverName", &T::ServerName),
                           Field("InsecureSkipVerify", "insecureSkipVerify", &T::InsecureSkipVerify));
  }
};

// Decodes a `tls` block found on its own (a section decoded by other means): `name` is the
// setting's full key ("api.tls") and prefixes every fault; an absent or null block leaves
// `out` as it was.
Error DecodeTLS(const Value& block, const std::string& name, TLSConfig* out, DecodeOptions opts = {});

}  // namespace morvanta::config
