// Stand-ins for the driver's surroundings: an App that records what it is handed, a data
// interface caller with canned answers, and the log entries written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dataservice/caller.h"
#include "json/json.h"
#include "log/log.h"
#include "numeric/any.h"
#include "runtime/driver.h"
#include "runtime/records.h"
#include "support/log_capture.h"
#include "mocks/runtime/null_app.h"

namespace morvanta::dataservice::fakes {

struct DeviceLog {
  std::string level, table, device, message;
  friend bool operator==(const DeviceLog&, const DeviceLog&) = default;
};

class RecordingApp : public runtime::fakes::NullApp {
 public:
  std::string GetProjectId() const override { return project; }
  Error WritePoints(const Context&, const runtime::Point& point) override {
    std::lock_guard<std::mutex> lock(mu);
    points.push_back(point);
    return writeError;
  }
  void LogDebug(const std::string& t, const std::string& d, const runtime::Any& m) override { Add("debug", t, d, m); }
  void LogInfo(const std::string& t, const std::string& d, const runtime::Any& m) override { Add("info", t, d, m); }
  void LogWarn(const std::string& t, const std::string& d, const runtime::Any& m) override { Add("warn", t, d, m); }
  void LogError(const std::string& t, const std::string& d, const runtime::Any& m) override { Add("error", t, d, m); }

  std::vector<runtime::Point> Points() {
    std::lock_guard<std::mutex> lock(mu);
    return points;
  }
  std::vector<DeviceLog> DeviceLogs() {
    std::lock_guard<std::mutex> lock(mu);
    return logs;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    points.clear();
    logs.clear();
  }

  std::string project = "p1";
  Error writeError;
  std::mutex mu;
  std::vector<runtime::Point> points;
  std::vector<DeviceLog> logs;

 private:
  void Add(const char* level, const std::string& t, const std::string& d, const runtime::Any& m) {
    std::string text;
    if (const std::string* s = m.get_if<std::string>()) text = *s;
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back({level, t, d, text});
  }
};

// One call the driver made.
struct Call {
  std::string project, key;
  std::optional<json::Map> data;
  bool hasDeadline = false;
};

class CannedCaller : public DataInterfaceCaller {
 public:
  using Answer = std::function<Result<apiclient::ProxyResult>(const Call&)>;

  Result<apiclient::ProxyResult> DataInterfaceProxy(const Context& ctx, const std::string& projectId,
                                                    const std::string& key,
                                                    const std::optional<json::Map>& data) override {
    Call c{projectId, key, data, ctx.Deadline().has_value()};
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(c);
    }
    return Respond(c);
  }

  // The canned answer to a call (not recorded).
  Result<apiclient::ProxyResult> Respond(const Call& c) {
    Answer fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = answers.find(c.key);
      if (it != answers.end()) fn = it->second;
    }
    // What the platform client refuses before any call.
    if (c.key.empty()) return Error::New("key为空");
    if (!c.data.has_value()) return Error::New("请求数据为空");
    if (!fn) return Error::New("请求错误, no answer for " + c.key);
    return fn(c);
  }

  // While holding, calls made without waiting are kept unanswered until Release, or until
  // their context ends (answered then with its error, as the platform client does).
  void DataInterfaceProxyAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                               const std::optional<json::Map>& data, Done done) override {
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (holding) {
        calls.push_back(Call{projectId, key, data, ctx.Deadline().has_value()});
        id = ++lastHeld;
        held[id] = HeldCall{ctx, projectId, key, data, std::move(done)};
      }
    }
    if (id != 0) {
      // Registered without the lock: an ended context runs the callback at once.
      const uint64_t hook = ctx.OnDone([this, id] {
        HeldCall h;
        {
          std::lock_guard<std::mutex> guard(mu);
          auto it = held.find(id);
          if (it == held.end()) return;
          h = std::move(it->second);
          held.erase(it);
        }
        h.done(Error::New("请求错误, rpc error: code = Canceled desc = " + h.ctx.Err().Text()));
      });
      std::lock_guard<std::mutex> lock(mu);
      if (auto it = held.find(id); it != held.end()) it->second.hook = hook;
      return;
    }
    done(DataInterfaceProxy(ctx, projectId, key, data));
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    holding = on;
  }
  size_t HeldCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return held.size();
  }
  // Answers every held call with its canned answer.
  void Release() {
    std::map<uint64_t, HeldCall> calls;
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.swap(held);
    }
    for (auto& [id, h] : calls) {
      h.ctx.RemoveOnDone(h.hook);
      h.done(Respond(Call{h.project, h.key, h.data, h.ctx.Deadline().has_value()}));
    }
  }

  // Answers `key` with this body.
  void Body(const std::string& key, std::string body) {
    std::lock_guard<std::mutex> lock(mu);
    answers[key] = [body = std::move(body)](const Call&) -> Result<apiclient::ProxyResult> {
      apiclient::ProxyResult r;
      r.Code = 200;
      r.Body = body;
      return r;
    };
  }
  void Fail(const std::string& key, std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    answers[key] = [text = std::move(text)](const Call&) -> Result<apiclient::ProxyResult> { return Error::New(text); };
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  struct HeldCall {
    Context ctx;
    std::string project, key;
    std::optional<json::Map> data;
    Done done;
    uint64_t hook = 0;
  };

  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<Call> calls;
  bool holding = false;
  uint64_t lastHeld = 0;
  std::map<uint64_t, HeldCall> held;
};

// One log entry: level, message and the fields the driver sets.
struct Entry {
  std::string level, msg, detail, table, tableData;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.level << " " << e.msg << " detail=" << e.detail << " table=" << e.table
            << " tableData=" << e.tableData << "}";
}
inline std::ostream& operator<<(std::ostream& os, const DeviceLog& e) {
  return os << "{" << e.level << " " << e.table << "/" << e.device << " " << e.message << "}";
}

// Sends the process-wide log to memory (JSON lines, debug level) while it lives.
class LogCapture {
 public:
  ~LogCapture() { log::test_hooks::Reset(); }

  // The entries written so far (and forgets them). Entries of the timer itself are left out.
  std::vector<Entry> Take() {
    std::vector<Entry> out;
    for (const json::Value& v : capture_.Take()) {
      if (v.find("job")) continue;
      auto str = [&](const char* k) {
        const json::Value* f = v.find(k);
        return f && f->is_string() ? f->as_string() : std::string();
      };
      out.push_back(Entry{str("level"), str("msg"), str("detail"), str("table"), str("tableData")});
    }
    return out;
  }

 private:
  testsupport::JsonLogCapture capture_;
};

}  // namespace morvanta::dataservice::fakes
