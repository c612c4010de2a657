/*
 * Opens a service's gRPC channel and REST client on first use and hands out the shared instances
 * afterwards. GetStub goes through SingleFlight, so a slow dial holds no lock and each caller
 * waits on its own context; GetRestClient creates its client under mu_. Both publish the owning
 * pointer first and then an atomic raw pointer, which later calls read without locking. The
 * constructors at the end supply only registry names and stub lists.
 */
#include "apiclient/subclient.h"

#include <mutex>

#include "apiclient/errs.h"
#include "base/format.h"
#include "log/log.h"

namespace morvanta::apiclient {

SubClient::SubClient(std::string serviceName, std::vector<std::string> grpcServices, SubClientDeps deps)
    : serviceName_(std::move(serviceName)), grpcServices_(std::move(grpcServices)), deps_(std::move(deps)) {}

// The opening run uses this object's members from its own thread. connecting_ is destroyed first
// and joins that thread, so mu_ and grpcOwner_ outlive it.
SubClient::~SubClient() = default;

Result<std::shared_ptr<Stub>> SubClient::GetStub(size_t index, const Context& ctx) {
  const Connected* c = grpc_.load(std::memory_order_acquire);
  std::shared_ptr<const Connected> held;
  if (!c) {
    auto opened = connecting_.Get(
        ctx, [](const std::shared_ptr<const Connected>&) { return true; },
        [this](const Context& life) -> Result<std::shared_ptr<const Connected>> {
          log::Infof("%s grpc client cc, %+v", serviceName_, deps_.config);
          auto conn = CreateConn(serviceName_, deps_.registry, deps_.dialOptions, deps_.config, life);
          if (!conn.ok()) return errs::Msg(Sprintf("grpc.Dial error: %s", conn.error().Text()));
          auto made = std::make_shared<Connected>();
          made->conn = *conn;
          for (const auto& svc : grpcServices_) made->stubs.push_back(std::make_shared<Stub>(*conn, svc));
          // Taken only after the dial, so GetRestClient is not held up by a slow one.
          MutexLock lock(mu_);
          grpcOwner_ = made;
          // The release store comes last and pairs with the acquire load in GetStub: a reader that
          // sees the pointer also sees the finished stub list.
          grpc_.store(made.get(), std::memory_order_release);
          return std::shared_ptr<const Connected>(std::move(made));
        });
    if (!opened.ok()) return opened.error();
    held = std::move(*opened);
    c = held.get();
  }
  // Valid indexes follow grpcServices_: with two services, 0 and 1 pass and 2 is an error.
  if (index >= c->stubs.size() || !c->stubs[index]) return errs::Msg("客户端是空");
  return c->stubs[index];
}

Result<std::shared_ptr<RestClient>> SubClient::GetRestClient() {
  if (rest_.load(std::memory_order_acquire)) {
    // restOwner_ is set before rest_ and never replaced.
    return restOwner_;
  }
  MutexLock lock(mu_);
  // Checked again because another thread may have made the client while this one waited for the
  // lock.
  if (!rest_.load(std::memory_order_acquire)) {
    log::Infof("%s http client createConn, %+v", serviceName_, deps_.config);
    auto client = CreateRestConn(serviceName_, deps_.registry, deps_.middleware, deps_.config);
    // rest_ stays null after a failure, so the next call tries again at once, unlike GetStub,
    // which repeats a kept failure for a while.
    if (!client.ok()) return errs::Msg(Sprintf("rest error: %s", client.error().Text()));
    restOwner_ = *client;
    rest_.store(restOwner_.get(), std::memory_order_release);
  }
  return restOwner_;
}

void SubClient::Close() {
  // An opening in flight ends first, so that a channel it made is closed below.
  connecting_.Close();
  // Must not be taken before connecting_.Close(): the run needs mu_ to publish its channel, so
  // joining it with the lock held would deadlock.
  MutexLock lock(mu_);
  if (restOwner_) {
    if (Error err = restOwner_->Stop()) log::Errorf("rest close error: %s", err.Text());
  }
  if (grpcOwner_) {
    if (Error err = grpcOwner_->conn->Close()) log::Errorf("grpc close error: %s", err.Text());
  }
}

// The order here must match the getter indexes in the header: index 1 is "spm.UserService". The
// same holds for the clients below.
SpmClient::SpmClient(SubClientDeps deps)
    : SubClient("spm", {"spm.ProjectService", "spm.UserService", "spm.SettingService"}, std::move(deps)) {}

// Sixteen names for indexes 0 to 15; inserting one in the middle would shift every later getter to
// the wrong service.
CoreClient::CoreClient(SubClientDeps deps)
    : SubClient(
          "core",
          {"core.AppService", "core.UserService", "core.LogService", "core.TableSchemaService",
           "core.TableRecordService", "core.TableDataService", "core.MessageService", "core.DataQueryService",
           "core.RoleService", "core.CatalogService", "core.DeptService", "core.SettingService",
           "core.SystemVariableService", "core.BackupService", "core.TaskManagerService", "core.DashboardService"},
          std::move(deps)) {}

FlowClient::FlowClient(SubClientDeps deps)
    : SubClient("flow", {"flow.FlowTaskService", "flow.FlowService", "flow.FlowTriggerRecordService"},
                std::move(deps)) {}

WarningClient::WarningClient(SubClientDeps deps)
    : SubClient("warning", {"warning.WarnService", "warning.RuleService"}, std::move(deps)) {}

DriverClient::DriverClient(SubClientDeps deps)
    : SubClient("driver", {"driver.DriverService", "driver.DriverInstanceService"}, std::move(deps)) {}

// The registry name "data-service" finds the nodes, while "dataService." belongs to the gRPC call
// path; the two spellings are not interchangeable.
DataServiceClient::DataServiceClient(SubClientDeps deps)
    : SubClient("data-service",
                {"dataService.DataService", "dataService.DataGroupService", "dataService.DataInterfaceService"},
                std::move(deps)) {}

// Index 0 yields calls such as "/engine.EngineService/<method>", though its getter is named
// GetDataServiceClient.
FlowEngineClient::FlowEngineClient(SubClientDeps deps)
    : SubClient("flow-engine", {"engine.EngineService", "engine.PluginService"}, std::move(deps)) {}

ReportClient::ReportClient(SubClientDeps deps)
    : SubClient("report", {"report.ReportService", "report.ReportCopyService"}, std::move(deps)) {}

LiveClient::LiveClient(SubClientDeps deps) : SubClient("live", {"live.LiveService"}, std::move(deps)) {}

AlgorithmClient::AlgorithmClient(SubClientDeps deps)
    : SubClient("algorithm", {"algorithm.AlgorithmService"}, std::move(deps)) {}

}  // namespace morvanta::apiclient
