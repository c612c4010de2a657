// The process-wide structured logger: levels, context fields, JSON or text lines on
// stdout, stderr or a rotating gzip-compressed file.
//
//   log::WithContext(ctx).Infof("读取表数据: 设备表=%s. 调用数据接口失败", id);
//   log::Infof("启动服务: 版本=%s", VERSION);
//
// Before InitLogger the default logger writes plain text lines on stderr
// ("2006/01/02 15:04:05 INFO msg key=value", INFO and above).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "json/value.h"

namespace morvanta::log {

// The configured level number.
enum LogLevel : uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
};

// The level written with an entry, ordered DEBUG < INFO < WARN < ERROR.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Maps a level number to the written level (unknown numbers mean INFO).
Level getLevel(LogLevel level);
// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// Service identity added to context entries ("logType", "service", "projectId").
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;

  // "{ServiceName:a ProjectId:b}" with plus, "{a b}" without.
  std::string GoString(bool plus) const;
};

// The logger's settings (keys log.level, log.format, log.output, log.outputFile,
// log.maxAge, log.rotationTime, log.rotationSize, log.rotationCount).
struct Config {
  LogLevel Level = PanicLevel;
  std::string Format;  // "json" or anything else for text lines
  std::string Output;  // "file" (with OutputFile), "stderr", else stdout
  std::string OutputFile;
  int64_t MaxAge = 0;          // days to keep rotated files; 0 keeps them
  int64_t RotationTime = 0;    // carried, unused: rotation is by size
  int64_t RotationSize = 0;    // megabytes; 0 means 100
  uint32_t RotationCount = 0;  // rotated files kept; 0 keeps all
  log::Syslog Syslog;

  std::string GoString(bool plus) const;
};

// Advice for the operator carried by an error (see NewErrorContext).
enum Focus : int { FocusNotice = 1 };

struct LogError {
  std::string Suggest;
  log::Focus Focus = static_cast<log::Focus>(0);
  morvanta::Error ERR;

  // An Error carrying this record as its payload; its text is ERR's text
  // (or Suggest when there is no ERR).
  morvanta::Error ToError() const;
};

// A field value keeps its type: text, integer, floating, bool, any JSON value, error,
// duration (JSON: nanoseconds; text: "1.5s").
class FieldValue {
 public:
  using Rep = std::variant<std::string, int64_t, uint64_t, double, bool, json::Value, morvanta::Error, Duration>;

  FieldValue() = default;
  FieldValue(const char* s) : rep_(std::string(s ? s : "")) {}  // NOLINT: implicit by design
  FieldValue(std::string s) : rep_(std::move(s)) {}             // NOLINT
  FieldValue(std::string_view s) : rep_(std::string(s)) {}      // NOLINT
  FieldValue(bool b) : rep_(b) {}                               // NOLINT
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FieldValue(T v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  FieldValue(T v) : rep_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FieldValue(T v) : rep_(static_cast<int64_t>(v)) {}     // NOLINT
  FieldValue(float v) : rep_(static_cast<double>(v)) {}  // NOLINT
  FieldValue(double v) : rep_(v) {}                      // NOLINT
  FieldValue(json::Value v) : rep_(std::move(v)) {}      // NOLINT
  FieldValue(morvanta::Error e) : rep_(std::move(e)) {}  // NOLINT
  FieldValue(Duration d) : rep_(d) {}                    // NOLINT

  const Rep& rep() const { return rep_; }
  friend bool operator==(const FieldValue& a, const FieldValue& b);

 private:
  Rep rep_;
};

struct Field {
  std::string key;
  FieldValue value;
  friend bool operator==(const Field& a, const Field& b) { return a.key == b.key && a.value == b.value; }
};

// Where whole entries go. Write receives one complete line (with its line break) and
// writes it in one piece, so concurrent entries never interleave.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view entry) = 0;
};

// Collects entries in memory (tests).
class StringSink : public Writer {
 public:
  void Write(std::string_view entry) override;
  std::string Contents() const;
  // The contents so far, leaving the sink empty.
  std::string Take();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

using TimePoint = std::chrono::system_clock::time_point;

// Settings that do not come from the configuration: test seams and overrides.
struct Options {
  // Replaces the output chosen by Config::Output.
  std::shared_ptr<Writer> writer;
  // The clock; system_clock::now when empty.
  std::function<TimePoint()> now;
  // Fixed offset from UTC instead of the local zone.
  std::optional<std::chrono::seconds> utcOffset;
  // Rotation size of the log file in bytes instead of Config::RotationSize megabytes.
  int64_t rotationSizeBytes = 0;
};

class Handler;     // formats and writes entries (internal)
struct FieldNode;  // the fields of a derived logger (internal)
class LevelVar;    // the shared threshold (internal)

class Logger {
 public:
  // A logger over the initial default output (plain lines on stderr, INFO and above).
  Logger();

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    Logf(Level::Debug, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    Logf(Level::Info, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    Logf(Level::Warn, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Logf(Level::Error, format, args...);
  }
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    Logf(Level::Info, format, args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Write(Level::Error, morvanta::Sprintf(format, args...), nullptr);
    ExitFatal();
  }

  // The message is the arguments' text forms joined by single spaces.
  template <class... Args>
  void Debugln(const Args&... args) const {
    Logln(Level::Debug, args...);
  }
  template <class... Args>
  void Infoln(const Args&... args) const {
    Logln(Level::Info, args...);
  }
  template <class... Args>
  void Warnln(const Args&... args) const {
    Logln(Level::Warn, args...);
  }
  template <class... Args>
  void Errorln(const Args&... args) const {
    Logln(Level::Error, args...);
  }
  template <class... Args>
  void Println(const Args&... args) const {
    Logln(Level::Info, args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalln(const Args&... args) const {
    Write(Level::Error, JoinLn(args...), nullptr);
    ExitFatal();
  }

  // As the formatting methods, with the context's fields added to this one entry.
  template <class... Args>
  void DebugContext(const Context& ctx, std::string_view format, const Args&... args) const {
    LogContextf(ctx, Level::Debug, format, args...);
  }
  template <class... Args>
  void InfoContext(const Context& ctx, std::string_view format, const Args&... args) const {
    LogContextf(ctx, Level::Info, format, args...);
  }
  template <class... Args>
  void WarnContext(const Context& ctx, std::string_view format, const Args&... args) const {
    LogContextf(ctx, Level::Warn, format, args...);
  }
  template <class... Args>
  void ErrorContext(const Context& ctx, std::string_view format, const Args&... args) const {
    LogContextf(ctx, Level::Error, format, args...);
  }

  // A derived logger with the given key/value pairs as fields.
  template <class... Rest>
  Logger WithField(std::string key, FieldValue value, Rest&&... rest) const {
    static_assert(sizeof...(Rest) % 2 == 0, "WithField takes key/value pairs");
    std::vector<Field> fields;
    fields.reserve(1 + sizeof...(Rest) / 2);
    fields.push_back(Field{std::move(key), std::move(value)});
    AddPairs(fields, std::forward<Rest>(rest)...);
    return WithFields(std::move(fields));
  }
  Logger WithFields(std::vector<Field> fields) const;
  // A derived logger with the field "data".
  Logger NewData(FieldValue value) const;
  // A derived logger with the context's fields.
  Logger WithContext(const Context& ctx) const;

  // Sets the threshold shared by this logger and every logger derived from it.
  void SetLevel(LogLevel level) const;
  // Whether an entry at that level would be written.
  bool IsLevelEnabled(LogLevel level) const;
  bool Enabled(Level level) const;

  // Writes one entry (no threshold test beyond the output's own).
  void Write(Level level, std::string_view msg, const std::vector<Field>* extra) const;

  const log::Syslog& syslog() const { return *syslog_; }

 private:
  friend Logger NewLogger(const Config&, const Options&);
  friend void InitLogger(const Config&, const Options&);
  friend struct LoggerAccess;

  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) const {
    if (!Enabled(level)) return;
    Write(level, morvanta::Sprintf(format, args...), nullptr);
  }
  template <class... Args>
  void Logln(Level level, const Args&... args) const {
    if (!Enabled(level)) return;
    Write(level, JoinLn(args...), nullptr);
  }
  template <class... Args>
  void LogContextf(const Context& ctx, Level level, std::string_view format, const Args&... args) const {
    if (!Enabled(level)) return;
    WriteWithContext(ctx, level, morvanta::Sprintf(format, args...));
  }
  void WriteWithContext(const Context& ctx, Level level, std::string msg) const;

  template <class... Args>
  static std::string JoinLn(const Args&... args) {
    std::string out;
    [[maybe_unused]] bool first = true;
    ((out += first ? "" : " ", first = false, out += morvanta::Sprintf("%v", args)), ...);
    return out;
  }
  static void AddPairs(std::vector<Field>&) {}
  template <class... Rest>
  static void AddPairs(std::vector<Field>& out, std::string key, FieldValue value, Rest&&... rest) {
    out.push_back(Field{std::move(key), std::move(value)});
    AddPairs(out, std::forward<Rest>(rest)...);
  }
  [[noreturn]] static void ExitFatal();

  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const FieldNode> fields_;
  std::shared_ptr<const log::Syslog> syslog_;
  std::shared_ptr<LevelVar> level_;
};

// A logger over the output described by the configuration, not installed as default.
Logger NewLogger(const Config& config, const Options& options = {});

// Makes a logger built from `config` the process-wide default; plain lines
// (Plain()) become its INFO entries from then on.
void InitLogger(const Config& config);
void InitLogger(const Config& config, const Options& options);

// The default logger (a copy sharing its output and level).
Logger Default();
// The default logger derived with the context's fields.
Logger WithContext(const Context& ctx);
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);

namespace detail {
std::shared_ptr<const Logger> DefaultPtr();
}

template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  detail::DefaultPtr()->Debugf(format, args...);
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  detail::DefaultPtr()->Infof(format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  detail::DefaultPtr()->Warnf(format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  detail::DefaultPtr()->Errorf(format, args...);
}
template <class... Args>
void Debugln(const Args&... args) {
  detail::DefaultPtr()->Debugln(args...);
}
template <class... Args>
void Infoln(const Args&... args) {
  detail::DefaultPtr()->Infoln(args...);
}
template <class... Args>
void Warnln(const Args&... args) {
  detail::DefaultPtr()->Warnln(args...);
}
template <class... Args>
void Errorln(const Args&... args) {
  detail::DefaultPtr()->Errorln(args...);
}
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  detail::DefaultPtr()->Fatalf(format, args...);
}
template <class... Args>
[[noreturn]] void Fatalln(const Args&... args) {
  detail::DefaultPtr()->Fatalln(args...);
}

// The plain logging facility: before InitLogger a line "2006/01/02 15:04:05 text" on
// stderr, afterwards an INFO entry of the default output.
class PlainLogger {
 public:
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    Output(morvanta::Sprintf(format, args...));
  }
  // Arguments' text forms separated by blanks.
  template <class... Args>
  void Println(const Args&... args) const {
    std::string out;
    [[maybe_unused]] bool first = true;
    ((out += first ? "" : " ", first = false, out += morvanta::Sprintf("%v", args)), ...);
    Output(out);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Output(morvanta::Sprintf(format, args...));
    Exit();
  }
  template <class... Args>
  [[noreturn]] void Fatalln(const Args&... args) const {
    Println(args...);
    Exit();
  }
  // Writes one line (a line break is added when missing).
  void Output(std::string_view text) const;

 private:
  [[noreturn]] static void Exit();
};
const PlainLogger& Plain();

// Context setters: each returns a context derived from `ctx`.
Context NewTableContext(const Context& ctx, std::string table);
Context NewTableDataContext(const Context& ctx, std::string tableData);
Context NewModuleContext(const Context& ctx, std::string module);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewDetailContext(const Context& ctx, std::string detail);
Context NewFocusContext(const Context& ctx, Focus focus);
// Sets table, table data and module, in that order.
Context NewTDMContext(const Context& ctx, std::string table, std::string tableData, std::string module);
// Sets detail to the error's text (and suggest/focus for a LogError); no error: ctx itself.
Context NewErrorContext(const Context& ctx, const morvanta::Error& err);

// Getters: the stored value, or the fallback when missing or of another type.
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
morvanta::Error FromStackContext(const Context& ctx);
std::string FromServiceContext(const Context& ctx);  // fallback: default logger's ServiceName
std::string FromModuleContext(const Context& ctx);
std::string FromProjectContext(const Context& ctx);  // fallback: default logger's ProjectId
std::string FromTableContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
Focus FromFocusContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromFlowContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);

// The fields a context adds to an entry, in their fixed order.
std::vector<Field> getFields(const Context& ctx);

// Distributed-tracing ids of a call; all-zero ids are left out of entries.
struct SpanIds {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
};
// Reads the current span of a context. No tracing runs in this process, so none is set.
using TraceHook = std::function<SpanIds(const Context&)>;
void SetTraceHook(TraceHook hook);

// Keys of the read-only context values; only tests store values under them.
namespace keys {
extern const char kTraceID, kUserID, kTag, kStack, kService, kProject, kFlow;
}

namespace test_hooks {
// Back to the state before InitLogger; plain lines go to `writer` (stderr when null),
// stamped by `now` in the zone `utcOffset` (local when empty).
void Reset(std::shared_ptr<Writer> writer = nullptr, std::function<TimePoint()> now = nullptr,
           std::optional<std::chrono::seconds> utcOffset = std::nullopt);
}  // namespace test_hooks

}  // namespace morvanta::log
