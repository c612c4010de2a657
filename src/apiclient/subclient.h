// The common shape of the per-service sub-clients: the gRPC channel and its stubs, and the
// REST client, all made on first use. The channel is made once, by a single run that
// every caller needing it shares (see single_flight.h).
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/config.h"
#include "apiclient/grpc_conn.h"
#include "apiclient/registry.h"
#include "apiclient/rest.h"
#include "apiclient/single_flight.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace morvanta::apiclient {

// One gRPC service over a sub-client's channel.
class Stub {
 public:
  Stub(std::shared_ptr<GrpcConn> conn, std::string service) : conn_(std::move(conn)), service_(std::move(service)) {}

  // Calls "/<service>/<method>".
  Error Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
             google::protobuf::Message* response) const {
    std::string full;
    full.reserve(service_.size() + method.size() + 2);
    full += '/';
    full += service_;
    full += '/';
    full += method;
    return conn_->Invoke(ctx, full, request, response);
  }
  // Streaming calls to "/<service>/<method>".
  Result<std::unique_ptr<ClientStream>> OpenClientStream(const Context& ctx, std::string_view method,
                                                         google::protobuf::Message* response) const {
    return conn_->OpenClientStream(ctx, FullName(method), response);
  }
  Result<std::unique_ptr<ServerStream>> OpenServerStream(const Context& ctx, std::string_view method,
                                                         const google::protobuf::Message& request) const {
    return conn_->OpenServerStream(ctx, FullName(method), request);
  }
  // "/<service>/<method>".
  std::string FullName(std::string_view method) const { return "/" + service_ + "/" + std::string(method); }
  const std::string& service() const { return service_; }
  const std::shared_ptr<GrpcConn>& conn() const { return conn_; }

 private:
  std::shared_ptr<GrpcConn> conn_;
  std::string service_;
};

struct SubClientDeps {
  Config config;
  std::shared_ptr<const Registry> registry;
  DialOptions dialOptions;
  std::vector<RestMiddleware> middleware;
};

class SubClient {
 public:
  // `serviceName` is the registry name; `grpcServices` the full gRPC service names
  // ("dataService.DataService", ...) whose stubs are made with the channel.
  SubClient(std::string serviceName, std::vector<std::string> grpcServices, SubClientDeps deps);
  virtual ~SubClient();
  SubClient(const SubClient&) = delete;
  SubClient& operator=(const SubClient&) = delete;

  Result<std::shared_ptr<RestClient>> GetRestClient();
  // The stub of grpcServices[index]; opens the channel on first use. A caller waits for
  // the opening at most until `ctx` ends; a failed opening is answered from memory for a
  // few seconds.
  Result<std::shared_ptr<Stub>> GetStub(size_t index, const Context& ctx = Background());

  // Keeps a failed opening this long (tests; default kFailureHold).
  void SetFailureHold(Duration d) { connecting_.SetFailureHold(d); }

  // Stops the REST client and closes the channel (failures are logged).
  void Close();

  const std::string& ServiceName() const { return serviceName_; }
  const Config& config() const { return deps_.config; }

 private:
  struct Connected {
    std::shared_ptr<GrpcConn> conn;
    std::vector<std::shared_ptr<Stub>> stubs;
  };

  const std::string serviceName_;
  const std::vector<std::string> grpcServices_;
  const SubClientDeps deps_;

  Mutex mu_;  // serialises REST client creation and Close
  // Set once, by the opening run, and never replaced: readers load it without a lock.
  std::atomic<const Connected*> grpc_{nullptr};
  std::shared_ptr<const Connected> grpcOwner_ GUARDED_BY(mu_);
  std::atomic<RestClient*> rest_{nullptr};
  std::shared_ptr<RestClient> restOwner_;
  SingleFlight<std::shared_ptr<const Connected>> connecting_;  // declared last: closed first
};

#define MORVANTA_STUB_GETTER(NAME, INDEX) \
  Result<std::shared_ptr<Stub>> NAME(const Context& ctx = Background()) { return GetStub(INDEX, ctx); }

class SpmClient : public SubClient {
 public:
  explicit SpmClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetProjectServiceClient, 0)
  MORVANTA_STUB_GETTER(GetUserServiceClient, 1)
  MORVANTA_STUB_GETTER(GetSettingServiceClient, 2)
};

class CoreClient : public SubClient {
 public:
  explicit CoreClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetAppServiceClient, 0)
  MORVANTA_STUB_GETTER(GetUserServiceClient, 1)
  MORVANTA_STUB_GETTER(GetLogServiceClient, 2)
  MORVANTA_STUB_GETTER(GetTableSchemaServiceClient, 3)
  MORVANTA_STUB_GETTER(GetTableRecordServiceClient, 4)
  MORVANTA_STUB_GETTER(GetTableDataServiceClient, 5)
  MORVANTA_STUB_GETTER(GetMessageServiceClient, 6)
  MORVANTA_STUB_GETTER(GetDataQueryServiceClient, 7)
  MORVANTA_STUB_GETTER(GetRoleServiceClient, 8)
  MORVANTA_STUB_GETTER(GetCatalogServiceClient, 9)
  MORVANTA_STUB_GETTER(GetDeptServiceClient, 10)
  MORVANTA_STUB_GETTER(GetSettingServiceClient, 11)
  MORVANTA_STUB_GETTER(GetSystemVariableServiceClient, 12)
  MORVANTA_STUB_GETTER(GetBackupServiceClient, 13)
  MORVANTA_STUB_GETTER(GetTaskManagerServiceClient, 14)
  MORVANTA_STUB_GETTER(GetDashboardServiceClient, 15)
};

class FlowClient : public SubClient {
 public:
  explicit FlowClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetFlowTaskServiceClient, 0)
  MORVANTA_STUB_GETTER(GetFlowServiceClient, 1)
  MORVANTA_STUB_GETTER(GetFlowTriggerRecordServiceClient, 2)
};

class WarningClient : public SubClient {
 public:
  explicit WarningClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetWarnServiceClient, 0)
  MORVANTA_STUB_GETTER(GetRuleServiceClient, 1)
};

class DriverClient : public SubClient {
 public:
  explicit DriverClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetDriverServiceClient, 0)
  MORVANTA_STUB_GETTER(GetDriverInstanceServiceClient, 1)
};

class DataServiceClient : public SubClient {
 public:
  explicit DataServiceClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetDataServiceClient, 0)
  MORVANTA_STUB_GETTER(GetDataGroupServiceClient, 1)
  MORVANTA_STUB_GETTER(GetDataInterfaceServiceClient, 2)
};

class FlowEngineClient : public SubClient {
 public:
  explicit FlowEngineClient(SubClientDeps deps);
  // engine.EngineService
  MORVANTA_STUB_GETTER(GetDataServiceClient, 0)
  MORVANTA_STUB_GETTER(GetPluginServiceClient, 1)
};

class ReportClient : public SubClient {
 public:
  explicit ReportClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetReportServiceClient, 0)
  MORVANTA_STUB_GETTER(GetReportCopyServiceClient, 1)
};

class LiveClient : public SubClient {
 public:
  explicit LiveClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetLiveServiceClient, 0)
};

class AlgorithmClient : public SubClient {
 public:
  explicit AlgorithmClient(SubClientDeps deps);
  MORVANTA_STUB_GETTER(GetAlgorithmServiceClient, 0)
};

#undef MORVANTA_STUB_GETTER

}  // namespace morvanta::apiclient
