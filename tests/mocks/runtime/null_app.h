// An App that accepts everything and keeps nothing; fakes override what they observe.
// Header only, for the tests and benchmarks that link the runtime.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/driver.h"
#include "runtime/records.h"

namespace morvanta::runtime::fakes {

// Implements the App calls as stateless no-ops. Calls that report an Error return a
// default-constructed one, meaning success, so code under test follows its success path unless a
// derived fake overrides the call. Start drops the driver pointer it is given, so this class does
// not extend the driver's lifetime, and GetProjectId returns the same non-empty id.
class NullApp : public runtime::App {
 public:
  void Start(std::shared_ptr<runtime::Driver>) override {}
  std::string GetProjectId() const override { return "p"; }
  Error WritePoints(const Context&, const runtime::Point&) override { return Error(); }
  Error WriteWarning(const Context&, const runtime::Warn&) override { return Error(); }
  Error WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                             const runtime::WarnRecovery&) override {
    return Error();
  }
  Error WriteEvent(const Context&, const runtime::Event&) override { return Error(); }
  Error RunLog(const Context&, const runtime::Log&) override { return Error(); }
  Error UpdateTableData(const Context&, const std::string&, const std::string&,
                        const std::map<std::string, runtime::Any>&) override {
    return Error();
  }
  // Reports success without calling the DecodeInto, so nothing is decoded for the caller; a test
  // that needs a device found must override this.
  Error FindDevice(const Context&, const std::string&, const std::string&, const runtime::DecodeInto&) override {
    return Error();
  }
  void LogDebug(const std::string&, const std::string&, const runtime::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const runtime::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const runtime::Any&) override {}
  void LogError(const std::string&, const std::string&, const runtime::Any&) override {}
};

}  // namespace morvanta::runtime::fakes
