// TLS settings of one link (a broker, etcd, the driver service, the platform services), the
// same block wherever a link is made:
//
//   tls: {enable: true, caFile: PATH, certFile: PATH, keyFile: PATH, serverName: NAME,
//         insecureSkipVerify: false}
//
// Plaintext is the default: a link uses TLS when `enable` is set or any of the files is
// given. The record is decoded by config/tls.h; the links read the files through the
// helpers here so that every link reports a missing file the same way.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace morvanta {

struct TLSConfig {
  bool Enable = false;
  std::string CAFile{};             // PEM roots the server's certificate is checked against; empty: the system's
  std::string CertFile{};           // PEM client certificate (chain) for mutual TLS, with KeyFile
  std::string KeyFile{};            // PEM private key of CertFile; its contents are never logged
  std::string ServerName{};         // name checked in the server's certificate; empty: the host dialled
  bool InsecureSkipVerify = false;  // for tests: the server's certificate is not checked

  // Whether the link uses TLS: `enable`, or any of the files given.
  bool Enabled() const { return Enable || !CAFile.empty() || !CertFile.empty() || !KeyFile.empty(); }

  // Checks the settings of the link named `link` (for messages: "mq.mqtt.tls"): certFile
  // and keyFile go together, and every file given can be read. Nothing to check when TLS
  // is off.
  Error Check(std::string_view link) const;

  // The warning a link logs at start when InsecureSkipVerify is set; empty otherwise.
  std::string InsecureWarning(std::string_view link) const;

  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

// The contents of the PEM files of a TLSConfig, for libraries that take them in memory
// (gRPC). Empty members for files not given. `key` is a secret: never log it.
struct TLSPem {
  std::string ca;
  std::string cert;
  std::string key;
};

// Reads one file of the link's TLS settings; the error names the link, the setting and
// the file ("mq.mqtt.tls: caFile /x/ca.pem cannot be read: No such file or directory").
Result<std::string> ReadTLSFile(std::string_view link, std::string_view setting, const std::string& path);

// Checks `cfg` (TLSConfig::Check) and reads every file it names.
Result<TLSPem> ReadTLSPem(const TLSConfig& cfg, std::string_view link);

}  // namespace morvanta
