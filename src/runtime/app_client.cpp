// The driver-service link of the App: Start creates the driver-service client holding this
// App and the driver and starts its run loop in the background; the stop sequence stops it.
#include "runtime/app.h"
#include "runtime/client.h"
#include "runtime/driver_connection.h"

namespace morvanta::runtime {

void RuntimeApp::StartClient(const std::shared_ptr<Driver>& driver) {
  if (!driver) return;
  auto client = Client::New(settings_.link, *this, driver, deviceTables_);
  cli_ = client;
  client->Start();
}

// The client object stays: callbacks of requests still being handled may reach it and
// then fail on the closed connection instead of finding no client.
void RuntimeApp::StopClient() {
  if (cli_) static_cast<Client*>(cli_.get())->Stop();
}

}  // namespace morvanta::runtime
