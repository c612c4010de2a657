// App operations offered to a driver. Point and warning writing, platform calls and device
// log lines arrive with their own features; until then each reports that it is unavailable.
#include "runtime/app.h"

namespace morvanta::runtime {

namespace {
Error Unavailable(const char* op) { return Error::New(std::string(op) + ": not available in this build"); }
}  // namespace

Error RuntimeApp::WritePoints(const Context&, const Point&) { return Unavailable("WritePoints"); }
Error RuntimeApp::WriteWarning(const Context&, const Warn&) { return Unavailable("WriteWarning"); }
Error RuntimeApp::WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                                       const WarnRecovery&) {
  return Unavailable("WriteWarningRecovery");
}
void RuntimeApp::LogDebug(const std::string&, const std::string&, const Any&) {}
void RuntimeApp::LogInfo(const std::string&, const std::string&, const Any&) {}
void RuntimeApp::LogWarn(const std::string&, const std::string&, const Any&) {}
void RuntimeApp::LogError(const std::string&, const std::string&, const Any&) {}

}  // namespace morvanta::runtime
