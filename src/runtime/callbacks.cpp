// Platform callbacks of the App: events, command logs, device record updates and device
// lookups, unary calls on the driver-service link.
#include "runtime/app.h"

namespace morvanta::runtime {

namespace {
Error NotLinked() { return Error::New("驱动管理连接未建立"); }
}  // namespace

Error RuntimeApp::WriteEvent(const Context&, const Event&) { return NotLinked(); }
Error RuntimeApp::RunLog(const Context&, const Log&) { return NotLinked(); }
Error RuntimeApp::UpdateTableData(const Context&, const std::string&, const std::string&,
                                  const std::map<std::string, Any>&) {
  return NotLinked();
}
Error RuntimeApp::FindDevice(const Context&, const std::string&, const std::string&, const DecodeInto&) {
  return NotLinked();
}

}  // namespace morvanta::runtime
