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
#include "apiclient/json_args.h"
#include "apiclient/kv.h"
#include "apiclient/operations.h"
#include "apiclient/proxy_result.h"
#include "apiclient/registry.h"
#include "apiclient/subclient.h"
#include "base/context.h"
#include "base/result.h"
#include "json/value.h"

namespace engine {
class RunResponse;
}
namespace morvanta::etcd {
class Client;
}
namespace morvanta::config {
class Store;
}

namespace morvanta::apiclient {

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
  // The same without waiting: `done` gets the outcome once, on a gRPC thread (or on this
  // thread when the call does not start). Same errors and texts as the waiting call.
  using ProxyDone = std::function<void(Result<ProxyResult>)>;
  void DataInterfaceProxyAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                               const std::optional<json::Map>& data, ProxyDone done);

  // The completed configuration.
  const Config& config() const { return config_; }

  // ---- Resource operations (operations.h lists them; operations.cpp makes them).
  MORVANTA_RESOURCE_OPERATIONS(MORVANTA_OP_DECLARE)

  // The operations that carry the caller's token as "Authorization".
  Error GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                           const JsonOut& result);
  Error AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                       const JsonOut& result);
  Error GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                            const JsonOut& result);
  // Devices of a driver instance group.
  Error QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                               const std::string& driverId, const std::string& groupId,
                                               const JsonOut& result);
  Error QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                   const std::string& driverId, const std::string& groupId,
                                                   const JsonOut& result);
  Error FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId,
                   const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                   const JsonOut& result);
  Error FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const JsonIn& ids,
                                   const JsonOut& result);
  // Backups: the query writes the total into *count.
  Error QueryBackup(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result,
                    int64_t* count);
  // Sends `size` bytes of `reader` in pieces of at most 1024 bytes.
  Error UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, int64_t size,
                     ByteReader& reader);
  // Writes the backup `id` to `writer` piece by piece.
  Error DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                       const std::string& password, ByteWriter& writer);
  // An HTTP request made by the driver service for a driver instance group.
  Error HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                  const std::string& groupId, const JsonIn& headers, const JsonIn& data, const JsonOut& result);
  Error UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, const JsonIn& query,
                             const JsonIn& updateData);
  // The flow engine: `projectId` is sent as it is, also when empty.
  Result<engine::RunResponse> Run(const Context& ctx, const std::string& projectId, const std::string& flowConfig,
                                  const std::string& elementB, const JsonIn& variables);
  Error Resume(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
               const JsonIn& variables);
  Error Fail(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
             const std::string& errMessage);
  // Warnings: `token` is always sent as "Authorization", also when empty.
  CountResult QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token,
                        const std::string& archive, const JsonIn& query, const JsonOut& result);
  Result<std::string> GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                              const std::string& id, const JsonOut& result);
  // Runs algorithm `id` on `data`; the answer's result bytes.
  Result<std::string> AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id,
                                       const JsonIn& data);
  // REST queries: GET "/core/t/schema" and "/spm/project".
  Error RestQueryTableSchema(const Context& ctx, const std::string& projectId, const JsonIn& query,
                             const JsonOut& result);
  Error RestQueryProject(const Context& ctx, const JsonIn& query, const JsonOut& result);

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
  friend Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(std::shared_ptr<KvStore>,
                                                                                     const Config&,
                                                                                     const struct NewClientOptions&);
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
