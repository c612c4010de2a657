// The service registry reader: the platform's services register one JSON instance record
// per instance under "/microservices/<name>...".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/kv.h"
#include "base/context.h"
#include "base/result.h"

namespace morvanta::apiclient {

inline constexpr const char* kRegistryNamespace = "/microservices";

struct ServiceInstance {
  std::string ID;                               // "id"
  std::string Name;                             // "name"
  std::string Version;                          // "version"
  std::map<std::string, std::string> Metadata;  // "metadata"
  std::vector<std::string> Endpoints;           // "endpoints": scheme://host:port

  // Encoded as the registry holds it (for logs).
  std::string ToJson() const;
};

// Decodes one registry value.
Result<ServiceInstance> UnmarshalInstance(const std::string& value);

class Registry {
 public:
  explicit Registry(std::shared_ptr<KvStore> kv, std::string ns = kRegistryNamespace);

  // The instances registered under the service's prefix whose name is exactly `name`.
  // A value that is not a valid record fails the whole read.
  Result<std::vector<ServiceInstance>> GetService(const Context& ctx, const std::string& name) const;
  // Watches the service's prefix; see KvStore::WatchPrefix.
  Result<std::unique_ptr<WatchHandle>> Watch(const Context& ctx, const std::string& name,
                                             std::function<void()> onChange) const;

  const std::shared_ptr<KvStore>& KV() const { return kv_; }

 private:
  std::string key(const std::string& name) const { return ns_ + "/" + name; }
  std::shared_ptr<KvStore> kv_;
  std::string ns_;
};

}  // namespace morvanta::apiclient
