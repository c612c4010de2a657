/*
 * Turns log calls into finished lines and passes each line to a writer in one call. A Logger is a
 * cheap value holding shared pointers to a Handler, a chain of FieldNode entries, a Syslog
 * identity and a LevelVar, so derived loggers share output and threshold with the one they came
 * from. An entry passes the handler's level test, is built in a local buffer from message, chained
 * fields and extra fields, and then goes to the Writer. Two process-wide atomic pointers, the
 * default Logger and the PlainConfig, start out writing plain lines to stderr and are replaced
 * whole by InitLogger, so running calls keep the snapshot they loaded. Several statics are heap
 * objects that are not freed, which keeps them usable while the process exits.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/duration.h"
#include "log/encode.h"
#include "log/log.h"
#include "log/rotating_file.h"

namespace morvanta::log {

// ---------------------------------------------------------------------------
// Levels

Level getLevel(LogLevel level) {
  // Larger configured numbers mean more output, while larger Level values mean more severe, so the
  // scale is reversed here. Panic and Fatal collapse into Error; as a threshold they therefore
  // still let Error entries through. A default Config holds PanicLevel and so writes Error entries
  // only.
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Level::Error;
    case WarnLevel:
      return Level::Warn;
    case InfoLevel:
      return Level::Info;
    case DebugLevel:
      return Level::Debug;
  }
  // Reached for numbers outside 0 to 5, which the enum can hold because its underlying type is
  // fixed as uint32_t.
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The threshold cell shared between a FormatHandler and the loggers over it. Relaxed ordering is
// enough because the number stands alone and publishes no other data; a thread may see a change
// slightly late.
class LevelVar {
 public:
  explicit LevelVar(Level level) : level_(static_cast<int>(level)) {}
  int Get() const { return level_.load(std::memory_order_relaxed); }
  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// ---------------------------------------------------------------------------
// Records

std::string Syslog::GoString(bool plus) const {
  if (plus) return "{ServiceName:" + ServiceName + " ProjectId:" + ProjectId + "}";
  return "{" + ServiceName + " " + ProjectId + "}";
}

std::string Config::GoString(bool plus) const {
  std::string out = "{";
  // Appends one member. Each but the first is preceded by a blank, and the name is written only
  // with plus: Format "json" gives " Format:json" or " json". An empty value still gets its blank,
  // so positions stay countable in the short form.
  auto field = [&](const char* name, const std::string& value, bool first = false) {
    if (!first) out += ' ';
    if (plus) {
      out += name;
      out += ':';
    }
    out += value;
  };
  field("Level", std::to_string(static_cast<uint32_t>(Level)), true);
  field("Format", Format);
  field("Output", Output);
  field("OutputFile", OutputFile);
  field("MaxAge", std::to_string(MaxAge));
  field("RotationTime", std::to_string(RotationTime));
  field("RotationSize", std::to_string(RotationSize));
  field("RotationCount", std::to_string(RotationCount));
  field("Syslog", Syslog.GoString(plus));
  out += '}';
  return out;
}

// Copies the whole record into the payload, which is how NewErrorContext later finds Suggest and
// Focus again through As<LogError>. ERR is also handed over separately as the third argument.
morvanta::Error LogError::ToError() const {
  return morvanta::Error::WithPayload(ERR ? ERR.Text() : Suggest, *this, ERR);
}

bool operator==(const FieldValue& a, const FieldValue& b) {
  // The held type counts as part of the value: a field built from int 1 differs from one built
  // from 1u or 1.0. The test must come first, because std::get below throws when b holds another
  // alternative.
  if (a.rep_.index() != b.rep_.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.rep_);
        // Errors are compared through SameAs, the other types with ==, so a double NaN is unequal
        // even to itself.
        if constexpr (std::is_same_v<T, morvanta::Error>) {
          return x.SameAs(y);
        } else {
          return x == y;
        }
      },
      a.rep_);
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// Writes whole entries to a file descriptor, one write(2) per entry.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view entry) override {
    // Held across the whole loop, so an entry that needs several write calls is not mixed with
    // entries of other threads using this writer.
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal interrupted the call before any byte was written, so the same remainder is
        // tried again. Any other error drops the rest of the entry.
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      // write may accept only part: if 60 of 100 bytes were taken, the next round starts at byte
      // 60 with 40 left.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Shared so that every logger on one stream uses one lock; never destroyed, so
// that logging during exit still works.
const std::shared_ptr<Writer>& StdoutWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

const std::shared_ptr<Writer>& StderrWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

}  // namespace

// Held through a shared_ptr, so copies of a StringSink collect into the same text under the same
// lock. A test can keep one copy and give another to the logger.
struct StringSink::State {
  mutable std::mutex mu;
  std::string text;
};

std::shared_ptr<StringSink::State> StringSink::MakeState() { return std::make_shared<State>(); }

void StringSink::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->text.append(entry);
}

std::string StringSink::Contents() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->text;
}

std::string StringSink::Take() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string out;
  // Reading and clearing happen under one lock, so an entry written concurrently lands either in
  // this result or in the next one and is not lost between them.
  out.swap(state_->text);
  return out;
}

// ---------------------------------------------------------------------------
// Context keys and fields

namespace keys {
// Only the addresses serve as keys; the values are irrelevant. Distinct objects have distinct
// addresses, so the keys cannot collide although all hold 0.
const char kTraceID = 0, kUserID = 0, kTag = 0, kStack = 0, kService = 0, kProject = 0, kFlow = 0;
}

namespace {
const char kModuleKey = 0, kTableKey = 0, kGroupKey = 0, kSuggestKey = 0, kFocusKey = 0, kTableDataKey = 0,
           kDetailKey = 0;

std::string StringValue(const Context& ctx, const void* key) {
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}

// Unlike StringValue, this keeps a missing value (null) apart from a stored empty string, which
// the service and project lookups depend on.
const std::string* StringPtr(const Context& ctx, const void* key) { return ctx.ValueAs<std::string>(key); }

// Null while no hook is set. Points into the list kept by SetTraceHook, so a loaded pointer stays
// valid without a lock.
std::atomic<const TraceHook*> g_traceHook{nullptr};

// Two lowercase digits per byte, high half first: 0x1f becomes "1f". A 16-byte trace id gives 32
// digits and an 8-byte span id 16.
void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

// The context's fields; `fallback` gives the service name and project id when the
// context has none.
std::vector<Field> FieldsOf(const Context& ctx, const log::Syslog& fallback) {
  std::vector<Field> out;
  out.reserve(8);
  // Missing and empty strings are both left out, so entries carry no empty context fields. The
  // order of the calls below is the order in the output.
  auto addString = [&](const char* key, const void* ctxKey) {
    const std::string* v = StringPtr(ctx, ctxKey);
    if (v && !v->empty()) out.push_back(Field{key, *v});
  };
  addString("trace_id", &keys::kTraceID);
  addString("user_id", &keys::kUserID);
  addString("tag", &keys::kTag);
  if (const morvanta::Error* stack = ctx.ValueAs<morvanta::Error>(&keys::kStack); stack && *stack) {
    out.push_back(Field{"stack", morvanta::Sprintf("%+v", *stack)});
  }
  // The acquire load pairs with the release store in SetTraceHook, so the function object is seen
  // fully built. The hook runs on the logging thread while the entry's fields are gathered.
  if (const TraceHook* hook = g_traceHook.load(std::memory_order_acquire); hook && *hook) {
    SpanIds ids = (*hook)(ctx);
    if (!AllZero(ids.traceId)) {
      std::string hex;
      AppendHex(hex, ids.traceId.data(), ids.traceId.size());
      out.push_back(Field{"traceId", std::move(hex)});
    }
    if (!AllZero(ids.spanId)) {
      std::string hex;
      AppendHex(hex, ids.spanId.data(), ids.spanId.size());
      out.push_back(Field{"spanId", std::move(hex)});
    }
  }
  const std::string* service = StringPtr(ctx, &keys::kService);
  // The fallback applies only when the context has no value at all. A service stored as an empty
  // string wins over it and so suppresses both logType and service; projectId below follows the
  // same rule.
  const std::string& serviceName = service ? *service : fallback.ServiceName;
  if (!serviceName.empty()) {
    out.push_back(Field{"logType", "__syslog__"});
    out.push_back(Field{"service", serviceName});
  }
  addString("module", &kModuleKey);
  const std::string* project = StringPtr(ctx, &keys::kProject);
  const std::string& projectId = project ? *project : fallback.ProjectId;
  if (!projectId.empty()) out.push_back(Field{"projectId", projectId});
  addString("table", &kTableKey);
  addString("group", &kGroupKey);
  addString("suggest", &kSuggestKey);
  // Zero is what FromFocusContext returns for "not set", so only positive values are written. The
  // lookup asks for the type Focus, the type NewFocusContext stores.
  if (const Focus* focus = ctx.ValueAs<Focus>(&kFocusKey); focus && static_cast<int>(*focus) > 0) {
    out.push_back(Field{"focus", static_cast<int64_t>(*focus)});
  }
  addString("tableData", &kTableDataKey);
  addString("flow", &keys::kFlow);
  addString("detail", &kDetailKey);
  return out;
}

}  // namespace

void SetTraceHook(TraceHook hook) {
  // Set at most a few times per process; a replaced hook may still be running on
  // another thread, so every hook is kept for the life of the process.
  static std::mutex mu;
  // The list holds unique_ptrs so that growing it moves only pointers; the hook objects themselves
  // keep the addresses that g_traceHook may have handed out.
  static auto* kept = new std::vector<std::unique_ptr<TraceHook>>();
  std::lock_guard<std::mutex> lock(mu);
  const TraceHook* next = nullptr;
  // An empty function leaves next null, which switches the hook off.
  if (hook) {
    kept->push_back(std::make_unique<TraceHook>(std::move(hook)));
    next = kept->back().get();
  }
  g_traceHook.store(next, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Field lists of derived loggers

struct FieldNode {
  std::shared_ptr<const FieldNode> parent;
  std::vector<Field> fields;
  // A WithContext node: the context's fields are collected when an entry is written
  // (context values never change, so this gives the same fields).
  bool fromContext = false;
  Context ctx;
  std::shared_ptr<const log::Syslog> fallback;
};

namespace {

// Calls fn for each field from the oldest node to the newest. The links run the other way, so the
// nodes are first collected and then walked backwards. The raw pointers stay valid because the
// caller's logger owns the newest node and each node owns its parent.
template <class F>
void ForEachField(const FieldNode* node, F&& fn) {
  if (node == nullptr) return;
  const FieldNode* chain[32];
  std::vector<const FieldNode*> longChain;
  size_t n = 0;
  for (const FieldNode* p = node; p; p = p->parent.get()) {
    if (n < 32) {
      chain[n++] = p;
    } else {
      // Up to 32 nodes need no allocation. On the 33rd, the 32 gathered so far are copied over and
      // the vector then holds the complete chain, so exactly one of the two containers is walked
      // below.
      if (longChain.empty()) longChain.assign(chain, chain + n);
      longChain.push_back(p);
    }
  }
  auto visit = [&](const FieldNode* p) {
    if (p->fromContext) {
      for (const Field& f : FieldsOf(p->ctx, *p->fallback)) fn(f);
    } else {
      for (const Field& f : p->fields) fn(f);
    }
  };
  if (!longChain.empty()) {
    for (auto it = longChain.rbegin(); it != longChain.rend(); ++it) visit(*it);
  } else {
    for (size_t i = n; i > 0; --i) visit(chain[i - 1]);
  }
}

// Keeps the line well formed when a number has no JSON form by writing a string in its place: NaN
// becomes "!ERROR:json: unsupported value: NaN".
void AppendUnsupported(std::string& out, double bad, bool json) {
  std::string text = "!ERROR:json: unsupported value: ";
  encode::AppendFloatG(text, bad);
  if (json) {
    encode::AppendQuotedJSONString(out, text);
  } else {
    encode::AppendTextString(out, text);
  }
}

void AppendValue(std::string& out, const FieldValue& value, bool json) {
  const auto& rep = value.rep();
  // The case numbers are the positions of the types in FieldValue::Rep. Reordering that variant or
  // inserting a type means renumbering here, otherwise std::get throws.
  switch (rep.index()) {
    case 0: {  // text
      const auto& s = std::get<std::string>(rep);
      json ? encode::AppendQuotedJSONString(out, s) : encode::AppendTextString(out, s);
      return;
    }
    case 1:
      encode::AppendInt(out, std::get<int64_t>(rep));
      return;
    case 2:
      encode::AppendUint(out, std::get<uint64_t>(rep));
      return;
    case 3: {
      double f = std::get<double>(rep);
      if (!json) {
        encode::AppendFloatG(out, f);
      } else if (!encode::AppendJSONFloat(out, f)) {
        AppendUnsupported(out, f, true);
      }
      return;
    }
    case 4:
      out.append(std::get<bool>(rep) ? "true" : "false");
      return;
    case 5: {
      const json::Value& v = std::get<json::Value>(rep);
      // Scalars are unwrapped and sent through this function again, so a JSON string or number
      // looks the same as a plain field of that type. The recursion is one level deep, because the
      // new FieldValue no longer holds a json::Value.
      switch (v.kind()) {
        case json::Value::Kind::String:
          AppendValue(out, FieldValue(v.as_string()), json);
          return;
        case json::Value::Kind::Number:
          AppendValue(out, FieldValue(v.as_number()), json);
          return;
        case json::Value::Kind::Bool:
          AppendValue(out, FieldValue(v.as_bool()), json);
          return;
        default:
          break;
      }
      if (json) {
        // Built apart from the line, because AppendJSONValue leaves unspecified output when it
        // fails; a partial value must not reach out.
        std::string tmp;
        double bad = 0;
        if (encode::AppendJSONValue(tmp, v, &bad)) {
          out.append(tmp);
        } else {
          AppendUnsupported(out, bad, true);
        }
      } else {
        std::string tmp;
        // The Go form is completed first so that quoting is decided on the whole text: [1 2]
        // contains a blank and is written as "[1 2]" with quotes.
        encode::AppendGoValue(tmp, v);
        encode::AppendTextString(out, tmp);
      }
      return;
    }
    case 6: {
      const auto& err = std::get<morvanta::Error>(rep);
      if (!err) {
        // An absent error is written bare, so in JSON it is a real null and not the string "null".
        out.append(json ? "null" : "<nil>");
      } else if (json) {
        encode::AppendQuotedJSONString(out, err.Text());
      } else {
        encode::AppendTextString(out, morvanta::Sprintf("%+v", err));
      }
      return;
    }
    case 7: {
      const Duration d = std::get<Duration>(rep);
      // A duration of 1.5 seconds is the number 1500000000 in JSON and 1.5s in text.
      if (json) {
        encode::AppendInt(out, d.count());
      } else {
        out.append(FormatDuration(d));
      }
      return;
    }
    default:
      return;
  }
}

// Writes the separator before the field, which works because a message precedes the fields in each
// format. Repeated keys are not merged: a key set by two derived loggers appears twice, older
// value first.
void AppendField(std::string& out, const Field& f, bool json) {
  if (json) {
    out.push_back(',');
    encode::AppendQuotedJSONString(out, f.key);
    out.push_back(':');
  } else {
    out.push_back(' ');
    encode::AppendTextString(out, f.key);
    out.push_back('=');
  }
  AppendValue(out, f.value, json);
}

// The time source of one output. An empty now means the system clock, and an empty utcOffset means
// the local zone's offset at the moment being written, so it follows daylight saving changes.
struct EntryClock {
  std::function<TimePoint()> now;
  std::optional<std::chrono::seconds> utcOffset;

  TimePoint Now() const { return now ? now() : std::chrono::system_clock::now(); }
  int Offset(TimePoint t) const { return utcOffset ? static_cast<int>(utcOffset->count()) : encode::LocalOffset(t); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Handlers

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(Level level, std::string_view msg, const FieldNode* fields,
                      const std::vector<Field>* extra) const = 0;
};

namespace {

// JSON lines or key=value text lines, filtered by a shared level.
class FormatHandler : public Handler {
 public:
  FormatHandler(bool json, std::shared_ptr<Writer> writer, std::shared_ptr<LevelVar> level, EntryClock clock)
      : json_(json), writer_(std::move(writer)), level_(std::move(level)), clock_(std::move(clock)) {}

  // With the threshold at Warn (4), Error (8) passes and Info (0) does not. The value is read on
  // each call, so SetLevel affects the next entry.
  bool Enabled(Level level) const override { return static_cast<int>(level) >= level_->Get(); }

  void Handle(Level level, std::string_view msg, const FieldNode* fields,
              const std::vector<Field>* extra) const override {
    // The clock is read once, so the offset belongs to the very instant that is printed.
    const TimePoint t = clock_.Now();
    const int offset = clock_.Offset(t);
    std::string buf;
    buf.reserve(256 + msg.size());
    if (json_) {
      buf.append("{\"time\":\"");
      encode::AppendRFC3339Nano(buf, t, offset);
      buf.append("\",\"level\":\"");
      // Appended without escaping, since LevelName returns only fixed uppercase words. The message
      // is arbitrary text and must be escaped.
      buf.append(LevelName(level));
      buf.append("\",\"msg\":");
      encode::AppendQuotedJSONString(buf, msg);
    } else {
      buf.append("time=");
      encode::AppendRFC3339Millis(buf, t, offset);
      buf.append(" level=");
      buf.append(LevelName(level));
      buf.append(" msg=");
      encode::AppendTextString(buf, msg);
    }
    ForEachField(fields, [&](const Field& f) { AppendField(buf, f, json_); });
    if (extra) {
      for (const Field& f : *extra) AppendField(buf, f, json_);
    }
    if (json_) buf.push_back('}');
    buf.push_back('\n');
    // The line is complete, closing brace and line break included, before the single Write, which
    // is what lets the writer keep entries whole.
    writer_->Write(buf);
  }

  const std::shared_ptr<Writer>& writer() const { return writer_; }

 private:
  bool json_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<LevelVar> level_;
  EntryClock clock_;
};

// The output before InitLogger: "LEVEL msg key=value" through the plain facility,
// INFO and above.
class InitialHandler : public Handler {
 public:
  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(Level::Info); }
  void Handle(Level level, std::string_view msg, const FieldNode* fields,
              const std::vector<Field>* extra) const override {
    std::string buf;
    buf.reserve(128 + msg.size());
    buf.append(LevelName(level));
    buf.push_back(' ');
    // The message goes in unquoted, unlike in FormatHandler; only field keys and values are quoted
    // when needed. A result looks like "WARN disk low table=t1", and the plain facility puts the
    // time in front.
    buf.append(msg);
    ForEachField(fields, [&](const Field& f) { AppendField(buf, f, false); });
    if (extra) {
      for (const Field& f : *extra) AppendField(buf, f, false);
    }
    // After InitLogger, a logger created earlier still arrives here. Its finished text then
    // becomes the message of an INFO entry in the new output, whatever its own level was. This
    // does not loop back, because InitLogger installs a FormatHandler as the redirect.
    Plain().Output(buf);
  }
};

const std::shared_ptr<const Handler>& TheInitialHandler() {
  static auto* h = new std::shared_ptr<const Handler>(std::make_shared<InitialHandler>());
  return *h;
}

// Gives default-built loggers a non-null identity, so syslog() can dereference without a test.
const std::shared_ptr<const log::Syslog>& EmptySyslog() {
  static auto* s = new std::shared_ptr<const log::Syslog>(std::make_shared<const log::Syslog>());
  return *s;
}

// The plain facility's state: where lines go before InitLogger, and the handler that
// takes them afterwards.
struct PlainConfig {
  std::shared_ptr<const Handler> redirect;
  std::shared_ptr<Writer> writer;
  EntryClock clock;
};

std::atomic<std::shared_ptr<const PlainConfig>>& PlainState() {
  static auto* s = new std::atomic<std::shared_ptr<const PlainConfig>>(
      std::make_shared<const PlainConfig>(PlainConfig{nullptr, StderrWriter(), EntryClock{}}));
  return *s;
}

// Built on first use, so logging from another file's static initialisation does not depend on
// initialisation order.
std::atomic<std::shared_ptr<const Logger>>& DefaultHolder() {
  static auto* h = new std::atomic<std::shared_ptr<const Logger>>(std::make_shared<const Logger>());
  return *h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Logger

Logger::Logger()
    : handler_(TheInitialHandler()), syslog_(EmptySyslog()), level_(std::make_shared<LevelVar>(Level::Info)) {}

bool Logger::Enabled(Level level) const { return handler_->Enabled(level); }

void Logger::Write(Level level, std::string_view msg, const std::vector<Field>* extra) const {
  // Logf and its relatives already test this to avoid formatting unwanted text. The test is
  // repeated for callers that come here directly, such as Fatalf.
  if (!handler_->Enabled(level)) return;
  handler_->Handle(level, msg, fields_.get(), extra);
}

void Logger::WriteWithContext(const Context& ctx, Level level, std::string msg) const {
  // The fallback identity comes from the process-wide default logger, not from this one. The
  // temporary pointer lives to the end of the statement and keeps the Syslog alive during the
  // call.
  std::vector<Field> extra = FieldsOf(ctx, *detail::DefaultPtr()->syslog_);
  Write(level, msg, &extra);
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  // The copy shares handler, level and identity. Only its field pointer changes, so the original
  // logger does not gain the new fields.
  Logger out = *this;
  auto node = std::make_shared<FieldNode>();
  node->parent = fields_;
  node->fields = std::move(fields);
  out.fields_ = std::move(node);
  return out;
}

Logger Logger::NewData(FieldValue value) const {
  std::vector<Field> fields;
  fields.push_back(Field{"data", std::move(value)});
  return WithFields(std::move(fields));
}

Logger Logger::WithContext(const Context& ctx) const {
  Logger out = *this;
  auto node = std::make_shared<FieldNode>();
  node->parent = fields_;
  node->fromContext = true;
  node->ctx = ctx;
  // Fixed at the moment of derivation: a later InitLogger does not alter the service or project
  // fallback of this logger.
  node->fallback = detail::DefaultPtr()->syslog_;
  out.fields_ = std::move(node);
  return out;
}

// Can be const because it changes the shared LevelVar, not the Logger.
void Logger::SetLevel(LogLevel level) const { level_->Set(getLevel(level)); }

bool Logger::IsLevelEnabled(LogLevel level) const { return Enabled(getLevel(level)); }

void Logger::ExitFatal() {
  // _Exit flushes no stdio buffers and runs no atexit handlers or static destructors, so buffered
  // stdio output is pushed out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger NewLogger(const Config& config, const Options& options) {
  auto level = std::make_shared<LevelVar>(getLevel(config.Level));
  std::shared_ptr<Writer> writer = options.writer;
  // A writer given in the options wins over the configured output. "file" without a path falls
  // through to stdout.
  if (!writer) {
    if (config.Output == "file" && !config.OutputFile.empty()) {
      RotatingFile::Settings s;
      s.path = config.OutputFile;
      const int64_t megabytes = config.RotationSize > 0 ? config.RotationSize : 100;
      // The byte override comes first, then the configured megabytes, then 100: a RotationSize of
      // 5 gives 5 * 1024 * 1024 = 5242880 bytes. Negative sizes count as unset.
      s.maxSizeBytes = options.rotationSizeBytes > 0 ? options.rotationSizeBytes : megabytes * 1024 * 1024;
      s.maxAgeDays = config.MaxAge;
      s.maxBackups = config.RotationCount;
      s.now = options.now;
      writer = std::make_shared<RotatingFile>(std::move(s));
    } else if (config.Output == "stderr") {
      writer = StderrWriter();
    } else {
      writer = StdoutWriter();
    }
  }
  Logger out;
  // The handler receives a copy of the level pointer, and the logger takes over the original
  // below. Both must refer to the same LevelVar, or SetLevel would not reach the filter.
  out.handler_ = std::make_shared<FormatHandler>(config.Format == "json", std::move(writer), level,
                                                 EntryClock{options.now, options.utcOffset});
  out.syslog_ = std::make_shared<const log::Syslog>(config.Syslog);
  out.level_ = std::move(level);
  return out;
}

void InitLogger(const Config& config) { InitLogger(config, Options{}); }

void InitLogger(const Config& config, const Options& options) {
  Logger logger = NewLogger(config, options);
  auto plain = PlainState().load();
  // Done before the default is replaced, while logger still owns its handler. A thread that logs
  // between the two stores uses the old default, and if that is the initial one its line already
  // reaches the new output through the redirect.
  PlainState().store(std::make_shared<const PlainConfig>(PlainConfig{logger.handler_, plain->writer, plain->clock}));
  DefaultHolder().store(std::make_shared<const Logger>(std::move(logger)));
}

namespace detail {
// Returns an owning pointer, so a call in progress keeps its logger even if InitLogger replaces
// the default meanwhile.
std::shared_ptr<const Logger> DefaultPtr() { return DefaultHolder().load(); }
}  // namespace detail

Logger Default() { return *detail::DefaultPtr(); }
Logger WithContext(const Context& ctx) { return detail::DefaultPtr()->WithContext(ctx); }
void SetLevel(LogLevel level) { detail::DefaultPtr()->SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return detail::DefaultPtr()->IsLevelEnabled(level); }

// ---------------------------------------------------------------------------
// Plain facility

void PlainLogger::Output(std::string_view text) const {
  std::shared_ptr<const PlainConfig> cfg = PlainState().load();
  if (cfg->redirect) {
    // Plain lines count as INFO, so a threshold of Warn or Error silences them.
    if (!cfg->redirect->Enabled(Level::Info)) return;
    // The handler ends the line itself; a kept break would show up as an escape inside the
    // message. Only one is removed.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    cfg->redirect->Handle(Level::Info, text, nullptr, nullptr);
    return;
  }
  const TimePoint t = cfg->clock.Now();
  std::string buf;
  // 19 characters of date and time, one blank and one line break make 21.
  buf.reserve(21 + text.size());
  encode::AppendDateTime(buf, t, cfg->clock.Offset(t));
  buf.push_back(' ');
  buf.append(text);
  if (text.empty() || text.back() != '\n') buf.push_back('\n');
  cfg->writer->Write(buf);
}

void PlainLogger::Exit() {
  std::fflush(nullptr);
  std::_Exit(1);
}

const PlainLogger& Plain() {
  static const PlainLogger kPlain;
  return kPlain;
}

// ---------------------------------------------------------------------------
// Context setters and getters

Context NewTableContext(const Context& ctx, std::string table) { return WithValue(ctx, &kTableKey, std::move(table)); }
Context NewTableDataContext(const Context& ctx, std::string tableData) {
  return WithValue(ctx, &kTableDataKey, std::move(tableData));
}
Context NewModuleContext(const Context& ctx, std::string module) {
  return WithValue(ctx, &kModuleKey, std::move(module));
}
Context NewGroupContext(const Context& ctx, std::string group) { return WithValue(ctx, &kGroupKey, std::move(group)); }
Context NewSuggestContext(const Context& ctx, std::string suggest) {
  return WithValue(ctx, &kSuggestKey, std::move(suggest));
}
Context NewDetailContext(const Context& ctx, std::string detail) {
  return WithValue(ctx, &kDetailKey, std::move(detail));
}
Context NewFocusContext(const Context& ctx, Focus focus) { return WithValue(ctx, &kFocusKey, focus); }

Context NewTDMContext(const Context& ctx, std::string table, std::string tableData, std::string module) {
  Context out = NewTableContext(ctx, std::move(table));
  out = NewTableDataContext(out, std::move(tableData));
  return NewModuleContext(out, std::move(module));
}

Context NewErrorContext(const Context& ctx, const morvanta::Error& err) {
  // Without an error, the context comes back with any earlier detail untouched.
  if (!err) return ctx;
  Context out = NewDetailContext(ctx, err.Text());
  if (const LogError* le = morvanta::As<LogError>(err)) {
    // Both are stored even when empty or zero; FieldsOf leaves such values out of the entry.
    out = NewSuggestContext(out, le->Suggest);
    out = NewFocusContext(out, le->Focus);
  }
  return out;
}

std::string FromTraceIDContext(const Context& ctx) { return StringValue(ctx, &keys::kTraceID); }
std::string FromUserIDContext(const Context& ctx) { return StringValue(ctx, &keys::kUserID); }
std::string FromTagContext(const Context& ctx) { return StringValue(ctx, &keys::kTag); }
morvanta::Error FromStackContext(const Context& ctx) {
  const morvanta::Error* e = ctx.ValueAs<morvanta::Error>(&keys::kStack);
  return e ? *e : morvanta::Error();
}
std::string FromServiceContext(const Context& ctx) {
  // A stored empty string is returned as it is, matching what FieldsOf does with the service; only
  // a missing value uses the default logger's name.
  if (const std::string* v = StringPtr(ctx, &keys::kService)) return *v;
  return detail::DefaultPtr()->syslog().ServiceName;
}
std::string FromModuleContext(const Context& ctx) { return StringValue(ctx, &kModuleKey); }
std::string FromProjectContext(const Context& ctx) {
  if (const std::string* v = StringPtr(ctx, &keys::kProject)) return *v;
  return detail::DefaultPtr()->syslog().ProjectId;
}
std::string FromTableContext(const Context& ctx) { return StringValue(ctx, &kTableKey); }
std::string FromGroupContext(const Context& ctx) { return StringValue(ctx, &kGroupKey); }
std::string FromSuggestContext(const Context& ctx) { return StringValue(ctx, &kSuggestKey); }
Focus FromFocusContext(const Context& ctx) {
  const Focus* f = ctx.ValueAs<Focus>(&kFocusKey);
  return f ? *f : static_cast<Focus>(0);
}
std::string FromTableDataContext(const Context& ctx) { return StringValue(ctx, &kTableDataKey); }
std::string FromFlowContext(const Context& ctx) { return StringValue(ctx, &keys::kFlow); }
std::string FromDetailContext(const Context& ctx) { return StringValue(ctx, &kDetailKey); }

std::vector<Field> getFields(const Context& ctx) {
  // The named pointer keeps the default logger, and with it the Syslog passed by reference, alive
  // until the fields are built.
  std::shared_ptr<const Logger> def = detail::DefaultPtr();
  return FieldsOf(ctx, def->syslog());
}

// ---------------------------------------------------------------------------

namespace test_hooks {

void Reset(std::shared_ptr<Writer> writer, std::function<TimePoint()> now,
           std::optional<std::chrono::seconds> utcOffset) {
  // Clearing the redirect comes with a fresh initial logger below, whose entries pass through this
  // plain state and so reach the given writer and clock. Loggers obtained earlier keep their own
  // handlers.
  PlainState().store(std::make_shared<const PlainConfig>(
      PlainConfig{nullptr, writer ? std::move(writer) : StderrWriter(), EntryClock{std::move(now), utcOffset}}));
  DefaultHolder().store(std::make_shared<const Logger>());
}

}  // namespace test_hooks

}  // namespace morvanta::log
