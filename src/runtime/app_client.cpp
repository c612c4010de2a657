// The driver-service link of the App: Start creates the driver-service client holding this
// App and the driver and starts its run loop in the background; the stop sequence stops it.
#include "runtime/app.h"

namespace morvanta::runtime {

// The driver-service client and its run loop are added with the driver-service connection;
// until then the App runs the driver without a link to the platform.
void RuntimeApp::startClient(const std::shared_ptr<Driver>& /*driver*/) {}

void RuntimeApp::stopClient() { cli_.reset(); }

}  // namespace morvanta::runtime
