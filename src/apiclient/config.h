// The platform API client's configuration record: filled by the caller (the driver's
// `api` section) and completed from the configuration centre by NewClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/tls.h"
#include "json/value.h"

namespace morvanta::apiclient {

// How the access key pair is exchanged for a token.
using KeyType = std::string;
inline constexpr const char* kKeyTypeTenant = "tenant";    // spm, /spm.UserService/GetToken
inline constexpr const char* kKeyTypeProject = "project";  // core, /core.AppService/GetToken

inline constexpr const char* kDefaultEtcdConfig = "/tavrin/config/pro.json";

struct Service {
  std::map<std::string, std::string> Metadata;  // "metadata"

  std::string GoString(bool plus) const;
  friend bool operator==(const Service&, const Service&) = default;
};

struct Config {
  std::string EtcdConfig;                       // "etcdConfig"
  std::map<std::string, std::string> Metadata;  // "metadata": node filter
  std::map<std::string, Service> Services;      // "services": per-service node filter
  KeyType Type;                                 // "type"
  std::string ProjectId;                        // "projectId"
  std::string AK;                               // "ak"
  std::string SK;                               // "sk": never logged in clear
  uint64_t Timeout = 0;                         // "timeout": seconds
  int64_t Limit = 0;                            // "limit": MiB
  bool Debug = false;                           // "debug"
  TLSConfig TLS;                                // "tls": the channels to the platform services

  // Go-style "%v" / "%+v" text with the secret key masked.
  std::string GoString(bool plus) const;
  friend bool operator==(const Config&, const Config&) = default;
};

// The record as a generic map under its JSON keys (what CopyByJson would give).
json::Map ConfigToMap(const Config& c);
// Decodes a generic map into a record: keys matched without regard to case, where two
// keys name one field the later one in byte order wins; a value of the wrong type fails
// with a decoding error.
Result<Config> ConfigFromMap(const json::Map& m);

// The masked form of a secret.
std::string MaskSecret(const std::string& secret);

// The longest call time limit honoured: a larger "timeout" is taken as this (ten years),
// so that a deadline computed from it stays within what the clocks hold.
inline constexpr uint64_t kMaxTimeoutSeconds = uint64_t{10} * 365 * 24 * 3600;
// The call time limit `timeout` seconds give (0: `fallback` seconds), at most
// kMaxTimeoutSeconds.
std::chrono::nanoseconds CallTimeout(uint64_t timeout, uint64_t fallback);
// The message size limit in bytes `limit` MiB give (0: 100 MiB), at most INT_MAX; a
// negative limit lifts it (-1).
int MessageLimitBytes(int64_t limit);

}  // namespace morvanta::apiclient
