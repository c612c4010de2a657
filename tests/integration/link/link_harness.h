// Shared pieces of the driver-service link tests: a driver whose operations the test
// scripts, an App that only records, the logger captured in memory, and short periods.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "log/log.h"
#include "runtime/config.h"
#include "runtime/driver.h"
#include "support/log_capture.h"
#include "mocks/runtime/null_app.h"
#include "support/wait_for.h"

namespace morvanta::linktest {

using namespace std::chrono_literals;
using runtime::Any;
using runtime::App;
using runtime::BatchCommand;
using runtime::Bytes;
using runtime::Command;
using runtime::Headers;

// A driver whose operations are std::functions set by the test before the link starts;
// unset ones answer at once. Every call is counted.
class ScriptedDriver : public runtime::Driver {
 public:
  std::function<Result<std::string>(const Context&)> schema;
  std::function<Error(const Context&, const Bytes&)> start;
  std::function<Result<Any>(const Context&, const Command&)> run;
  std::function<Result<Any>(const Context&, const Command&)> writeTag;
  std::function<Result<Any>(const Context&, const BatchCommand&)> batchRun;
  std::function<Result<Any>(const Context&, const Bytes&)> debug;
  std::function<Result<Any>(const Context&, const std::string&, const Headers&, const Bytes&)> httpProxy;

  std::atomic<int> schemaCalls{0}, startCalls{0}, runCalls{0}, writeTagCalls{0}, batchRunCalls{0}, debugCalls{0},
      httpProxyCalls{0}, stopCalls{0};

  Result<std::string> Schema(const Context& ctx, App&) override {
    ++schemaCalls;
    return schema ? schema(ctx) : Result<std::string>(std::string(R"({"driver":"x"})"));
  }
  Error Start(const Context& ctx, App&, const Bytes& config) override {
    ++startCalls;
    return start ? start(ctx, config) : Error();
  }
  Result<Any> Run(const Context& ctx, App&, const Command& c) override {
    ++runCalls;
    return run ? run(ctx, c) : Result<Any>(Any());
  }
  Result<Any> WriteTag(const Context& ctx, App&, const Command& c) override {
    ++writeTagCalls;
    return writeTag ? writeTag(ctx, c) : Result<Any>(Any());
  }
  Result<Any> BatchRun(const Context& ctx, App&, const BatchCommand& c) override {
    ++batchRunCalls;
    return batchRun ? batchRun(ctx, c) : Result<Any>(Any());
  }
  Result<Any> Debug(const Context& ctx, App&, const Bytes& data) override {
    ++debugCalls;
    return debug ? debug(ctx, data) : Result<Any>(Any());
  }
  Result<Any> HttpProxy(const Context& ctx, App&, const std::string& type, const Headers& headers,
                        const Bytes& body) override {
    ++httpProxyCalls;
    return httpProxy ? httpProxy(ctx, type, headers, body) : Result<Any>(Any());
  }
  Error Stop(const Context&, App&) override {
    ++stopCalls;
    return Error();
  }
};

// The project of the link the tests set up.
inline constexpr char kProject[] = "p1";

// An App that offers nothing: the link tests only need something to hand to the driver.
class InertApp : public runtime::fakes::NullApp {
 public:
  std::string GetProjectId() const override { return kProject; }
};

// The process-wide logger writing JSON lines into memory.
class LogCapture : public testsupport::JsonLogCapture {
 public:
  using JsonLogCapture::JsonLogCapture;

  // Entries whose message is exactly `msg`.
  std::vector<json::Value> With(const std::string& msg) const {
    std::vector<json::Value> out;
    for (auto& e : Entries()) {
      const json::Value* m = e.find("msg");
      if (m && m->is_string() && m->as_string() == msg) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return With(msg).size(); }
  // Messages in order, for lines starting with `prefix`.
  std::vector<std::string> Messages(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (auto& e : Entries()) {
      const json::Value* m = e.find("msg");
      if (m && m->is_string() && m->as_string().rfind(prefix, 0) == 0) out.push_back(m->as_string());
    }
    return out;
  }
  bool WaitFor(const std::string& msg, size_t count = 1, Duration timeout = 20s) const {
    return testsupport::WaitFor([&] { return Count(msg) >= count; }, timeout);
  }
};

// The field `key` of a log entry as text ("" when missing).
inline std::string FieldOf(const json::Value& entry, const std::string& key) {
  const json::Value* v = entry.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Link settings for tests: a loopback service and short periods.
struct LinkSettings {
  Duration wait = 50ms;
  int64_t retry = 3;
  Duration requestTime = 500ms;
  Duration timeout = 10s;
};

// Clears the group id and gives the client settings of a link to the service on `port`.
inline runtime::ClientSettings ConfigureLink(int port, const LinkSettings& s = {}) {
  runtime::ClientSettings cs;
  cs.identity = {"svc-1", kProject, "drv-1", "数据接口"};
  cs.grpc.Host = "127.0.0.1";
  cs.grpc.Port = port;
  cs.grpc.WaitTime = s.wait;
  cs.grpc.Health.Retry = s.retry;
  cs.grpc.Health.RequestTime = s.requestTime;
  cs.grpc.Timeout = s.timeout;
  cs.grpc.Limit = 4;
  runtime::SetGroupID("");
  return cs;
}

// The reply envelope's members.
struct Envelope {
  int code = 0;
  std::string error;
  json::Value result;
  bool hasAllKeys = false;
};

inline Envelope ParseEnvelope(const std::string& text) {
  Envelope e;
  auto v = json::Parse(text);
  if (!v || !v->is_map()) return e;
  const json::Value* code = v->find("code");
  const json::Value* error = v->find("error");
  const json::Value* result = v->find("result");
  e.hasAllKeys = code && error && result;
  if (code && code->is_number()) e.code = static_cast<int>(code->as_number());
  if (error && error->is_string()) e.error = error->as_string();
  if (result) e.result = *result;
  return e;
}

}  // namespace morvanta::linktest
