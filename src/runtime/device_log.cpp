// Per-device log lines, published on the queue under "logs", project, level, table, device.
#include <ctime>
#include <string_view>

#include "base/format.h"
#include "json/writer.h"
#include "log/log.h"
#include "runtime/app.h"
#include "runtime/publish.h"

namespace morvanta::runtime {

void RuntimeApp::LogLine(const char* level, const std::string& tableId, const std::string& deviceId,
                         const Any& message) {
  // The local time to the second, formatted once a second on each thread (every device
  // poll writes a line).
  thread_local std::time_t shownAt = -1;
  thread_local std::string time;
  const std::time_t now = std::time(nullptr);
  if (now != shownAt) {
    std::tm tm{};
    localtime_r(&now, &tm);
    time = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
    shownAt = now;
  }
  std::string payload;
  json::Writer w(&payload);
  w.BeginObject();
  w.Key("message");
  message.ToJson(w);
  w.Key("time");
  w.String(time);
  w.EndObject();
  if (w.error() || !mq_) return;  // a line that cannot be encoded is dropped
  // The line is handed over without waiting for its outcome, and gives way to points and
  // warnings when the queue is short of room. Failed error lines are counted in the log.
  mq::Completion done = [](const Error&) {};
  if (std::string_view(level) == "error") {
    done = [failures = logFailures_](const Error& err) {
      if (!err) return;
      if (size_t n = failures->Add()) log::Warnf("发送设备错误日志失败: 未发送=%d条, 错误=%s", n, err.Text());
    };
  }
  mq_->PublishLowPriority(Background(), {"logs", settings_.project, level, tableId, deviceId}, std::move(payload),
                          PublishDeadline(settings_.publishTimeout), std::move(done));
}

void RuntimeApp::LogDebug(const std::string& t, const std::string& d, const Any& m) { LogLine("debug", t, d, m); }
void RuntimeApp::LogInfo(const std::string& t, const std::string& d, const Any& m) { LogLine("info", t, d, m); }
void RuntimeApp::LogWarn(const std::string& t, const std::string& d, const Any& m) { LogLine("warn", t, d, m); }
void RuntimeApp::LogError(const std::string& t, const std::string& d, const Any& m) { LogLine("error", t, d, m); }

}  // namespace morvanta::runtime
