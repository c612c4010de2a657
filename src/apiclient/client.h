// The platform API client: one sub-client per platform service, token handling, and
// the operations over them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apiclient/auth.h"
#include "apiclient/config.h"
#include "apiclient/kv.h"
#include "apiclient/registry.h"
#include "apiclient/subclient.h"
#include "base/context.h"
#include "base/result.h"
#include "json/value.h"

namespace morvanta::etcd {
class Client;
}
namespace morvanta::config {
class Store;
}

namespace morvanta::apiclient {

// The outcome of a data-interface call.
struct ProxyResult {
  int32_t Code = 0;     // HTTP status of the data interface's answer
  std::string Headers;  // headers as the platform sends them, unread
  std::string Body;     // body of the answer

  friend bool operator==(const ProxyResult&, const ProxyResult&) = default;
};

// ProxyResult as JSON: {"code":..,"headers":"<base64>","body":"<base64>"}.
std::string ProxyResultJson(const ProxyResult& r);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The current access token.
  Result<std::string> GetToken() { return AuthClient->Token(); }

  // Runs the data interface `key` with the request object `data` (absent: nullopt) in
  // project `projectId` ("default" when empty).
  Result<ProxyResult> DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                         const std::optional<json::Map>& data);

  // The completed configuration.
  const Config& config() const { return config_; }

  std::unique_ptr<apiclient::AuthClient> AuthClient;
  std::unique_ptr<apiclient::SpmClient> SpmClient;
  std::unique_ptr<apiclient::CoreClient> CoreClient;
  std::unique_ptr<apiclient::FlowClient> FlowClient;
  std::unique_ptr<apiclient::WarningClient> WarningClient;
  std::unique_ptr<apiclient::DriverClient> DriverClient;
  std::unique_ptr<apiclient::DataServiceClient> DataServiceClient;
  std::unique_ptr<apiclient::FlowEngineClient> FlowEngineClient;
  std::unique_ptr<apiclient::ReportClient> ReportClient;
  std::unique_ptr<apiclient::LiveClient> LiveClient;
  std::unique_ptr<apiclient::AlgorithmClient> AlgorithmClient;

 private:
  friend struct ClientBuilder;
  friend Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
      std::shared_ptr<KvStore>, const Config&, const struct NewClientOptions&);
  Client() = default;
  void close();

  Config config_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<CustomCredential> credential_;
};

using CloseFn = std::function<void()>;

struct NewClientOptions {
  // The configuration store the centre's document is merged into (default: the
  // process-wide one).
  config::Store* store = nullptr;
  // The environment as NAME=value texts (default: the process environment).
  std::optional<std::vector<std::string>> environ;
};

// Builds the client: completes `cfg` from the configuration centre, prepares discovery
// and tokens, and connects the algorithm sub-client. The KvStore stays the caller's.
Result<std::pair<std::shared_ptr<Client>, CloseFn>> NewClient(std::shared_ptr<KvStore> kv, const Config& cfg,
                                                              const NewClientOptions& opts = {});
// The same over an etcd client.
Result<std::pair<std::shared_ptr<Client>, CloseFn>> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& cfg,
                                                              const NewClientOptions& opts = {});

// A KvStore over an etcd client.
std::shared_ptr<KvStore> EtcdKv(std::shared_ptr<etcd::Client> etcd);

// The configuration-centre steps of NewClient, exposed for tests.
// Reads every key under `prefix` and the environment, merged, placeholders resolved.
Result<json::Map> LoadConfigCentre(KvStore& kv, const std::string& prefix, const std::vector<std::string>& environ);
// Resolves ${name} and ${name:default} in every text of `data`.
void ResolvePlaceholders(json::Map& data);
// Merges `section` into `dst` without overriding non-empty values.
void MergeFillOnly(json::Map& dst, const json::Map& section);

}  // namespace morvanta::apiclient
