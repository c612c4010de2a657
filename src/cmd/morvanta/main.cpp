// The morvanta driver process: reads its configuration, builds the runtime and the driver,
// and runs until a termination signal.
#include <memory>

#include "dataservice/service.h"
#include "log/log.h"
#include "rpc/runtime.h"
#include "runtime/app.h"
#include "runtime/client.h"
#include "runtime/config.h"
#include "runtime/driver.h"

namespace {

// The driver plugged into the runtime: the data-interface driver.
std::shared_ptr<morvanta::runtime::Driver> NewDriver() { return morvanta::dataservice::NewDriverDataService(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace morvanta;
  // Before any thread starts, so that only the signal wait receives SIGINT and SIGTERM.
  runtime::BlockTerminationSignals();
  rpc::QuietLockTracking();
  runtime::Init(argc, argv);
  log::Infof("启动服务: 版本=%s", runtime::VERSION);

  auto app = runtime::NewApp(runtime::Cfg);
  if (!app) runtime::FatalStartup(app.error().Text());
  if (Error err = runtime::CheckDriverLink(runtime::Cfg.DriverGrpc)) runtime::FatalStartup(err.Text());

  std::shared_ptr<runtime::Driver> driver = NewDriver();
  (*app)->Start(driver);
  return 0;
}
