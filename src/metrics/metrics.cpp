/*
 * Holds the process's metrics and renders them as Prometheus exposition text. Callers reach the
 * shared registry through accessor functions, which build the whole catalog on first use, and then
 * update counters, gauges and histograms directly. Registry::Expose walks the entries under the
 * registry's lock and turns each into HELP, TYPE and sample lines. Values that live elsewhere,
 * such as /proc figures and the bus state, are registered as reader functions and fetched during
 * Expose. The helpers at the end keep resolved counters per bus, table or call result, so frequent
 * updates can skip the lookup by label.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace morvanta::metrics {

namespace {

// NaN is tested first because it fails every comparison. Whole numbers below 1e15 print as
// integers, so 3.0 becomes 3, and that bound also keeps the cast within int64_t; the rest use the
// shortest form that reads back as the same double, such as 0.0025.
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    out += std::to_string(static_cast<int64_t>(v));
  } else {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// Label values stand in double quotes and need those escaped as well; help text is unquoted and
// passes false. A raw newline would end the line early in either place.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// name{a="x",b="y"[,extra]} value
void AppendSample(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, std::string_view extraName, std::string_view extraValue,
                  double v) {
  out += name;
  bool any = false;
  for (size_t i = 0; i < labels.size(); ++i) {
    // The first label opens the brace and later ones add a comma, so a sample with no labels gets
    // no braces at all.
    out += any ? ',' : '{';
    any = true;
    out += labels[i];
    out += "=\"";
    // A series with fewer values than labels shows the missing ones as empty strings instead of
    // reading past the end.
    AppendEscaped(out, i < values.size() ? values[i] : std::string(), true);
    out += '"';
  }
  if (!extraName.empty()) {
    out += any ? ',' : '{';
    any = true;
    out += extraName;
    out += "=\"";
    // Appended without escaping, so callers must pass text that needs none; here it is a formatted
    // bound or +Inf.
    out += extraValue;
    out += '"';
  }
  if (any) out += '}';
  out += ' ';
  AppendNumber(out, v);
  out += '\n';
}

const char* TypeName(Kind k) {
  switch (k) {
    case Kind::Counter:
      return "counter";
    case Kind::Gauge:
      return "gauge";
    case Kind::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// Keeps a pointer to the bounds and does not copy them, so they must outlive the histogram and
// keep their size. The extra bucket takes values above the last bound.
Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// The bounds must ascend, as the search stops at the first one not exceeded. With bounds 0.1 and
// 0.5, a value of 0.1 goes to bucket 0, 0.3 to bucket 1 and 2 to bucket 2, the overflow.
void Histogram::Observe(double seconds) noexcept {
  size_t i = 0;
  while (i < bounds_->size() && seconds > (*bounds_)[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is held as whole nanoseconds in an unsigned counter, so 0.25 adds 250000000. Zero and
  // negative values count in the first bucket but add nothing here.
  if (seconds > 0) sum_ns_.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e9)), std::memory_order_relaxed);
}

// Turns the separate buckets into running totals: 2, 3, 1 becomes 2, 5, 6. The count is the last
// total and not a counter of its own, so it agrees with the +Inf bucket even while other threads
// observe; the sum may be from a slightly different moment.
Histogram::Snapshot Histogram::Take() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

Registry::Entry& Registry::Add(const std::string& name, const std::string& help, Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[name];
  e.kind = kind;
  e.help = help;
  return e;
}

// Adding a name again returns the family made the first time: the new help text replaces the old,
// but the new label list is ignored. AddGauge and AddHistogram work the same way, the latter also
// ignoring new bounds.
Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels) {
  Entry& e = Add(name, help, Kind::Counter);
  if (!e.counters) e.counters = std::make_unique<Family<Counter>>(std::move(labels));
  return *e.counters;
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  Entry& e = Add(name, help, Kind::Gauge);
  if (!e.gauges) e.gauges = std::make_unique<Family<Gauge>>(std::move(labels));
  return *e.gauges;
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                                          std::vector<std::string> labels) {
  Entry& e = Add(name, help, Kind::Histogram);
  if (!e.histograms) e.histograms = std::make_unique<Family<Histogram>>(std::move(labels), std::move(bounds));
  return *e.histograms;
}

void Registry::AddReader(const std::string& name, const std::string& help, Kind kind, std::function<double()> read) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[name];
  e.kind = kind;
  e.help = help;
  e.read = std::move(read);
}

// Drops just the reader function. The entry itself stays, so references to families remain valid;
// Expose skips it when nothing else is set, though Names still lists it. Taking the lock also
// waits for an Expose in progress, which may be calling that function.
void Registry::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end() && it->second.read) it->second.read = nullptr;
}

std::vector<std::string> Registry::Names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

std::string Registry::Expose() const {
  std::string out;
  out.reserve(8192);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& item : entries_) {
    const std::string& name = item.first;  // plain names: clang 14 cannot capture a structured binding
    const Entry& e = item.second;
    if (!e.counters && !e.gauges && !e.histograms && !e.read) continue;
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, e.help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += TypeName(e.kind);
    out += '\n';
    if (e.read) {
      // The reader runs with mu_ held, so it must not call a registry method that locks it, or the
      // thread would deadlock. An entry that has a reader shows that value alone.
      AppendSample(out, name, {}, {}, {}, {}, e.read());
    } else if (e.counters) {
      e.counters->ForEach([&](const std::vector<std::string>& values, const Counter& c) {
        AppendSample(out, name, e.counters->Labels(), values, {}, {}, static_cast<double>(c.Value()));
      });
    } else if (e.gauges) {
      e.gauges->ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
        AppendSample(out, name, e.gauges->Labels(), values, {}, {}, static_cast<double>(g.Value()));
      });
    } else if (e.histograms) {
      const auto& labels = e.histograms->Labels();
      e.histograms->ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
        Histogram::Snapshot s = h.Take();
        size_t i = 0;
        for (double b : h.Bounds()) {
          std::string le;
          AppendNumber(le, b);
          // cumulative holds one element more than there are bounds, so the index stays in range;
          // the remaining last element is the count written as +Inf below.
          AppendSample(out, name + "_bucket", labels, values, "le", le, static_cast<double>(s.cumulative[i++]));
        }
        AppendSample(out, name + "_bucket", labels, values, "le", "+Inf", static_cast<double>(s.count));
        AppendSample(out, name + "_sum", labels, values, {}, {}, s.sum);
        AppendSample(out, name + "_count", labels, values, {}, {}, static_cast<double>(s.count));
      });
    }
  }
  return out;
}

// Upper limits in seconds, from 1 ms to 60 s. They must stay in ascending order for
// Histogram::Observe.
const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,      2.5,   5,    10,    30,   60};
  return kBuckets;
}

namespace {

struct ProcStat {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double threads = 0;
  double startSeconds = 0;
};

// Leaves all values at zero when /proc/self/stat cannot be read, so a scrape still gets its
// samples.
ProcStat ReadProcStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields count from after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // f[0] is field 3 (state): field N is f[N - 3].
  auto field = [&](size_t n) { return n - 3 < f.size() ? std::strtod(f[n - 3].c_str(), nullptr) : 0.0; };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // User and system time are counted in clock ticks: at 100 ticks a second, 250 and 50 make 3
  // seconds.
  st.cpuSeconds = (field(14) + field(15)) / ticks;
  st.threads = field(20);
  st.virtualBytes = field(23);
  st.residentBytes = field(24) * static_cast<double>(sysconf(_SC_PAGESIZE));
  double bootTime = 0;
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) {
      bootTime = std::strtod(line.c_str() + 6, nullptr);
      break;
    }
  }
  // Field 22 is the start time in ticks since boot, so the boot time from /proc/stat has to be
  // added to give Unix time.
  st.startSeconds = bootTime + field(22) / ticks;
  return st;
}

double OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

double MaxFds() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // An unlimited setting is shown as -1, whereas 0 means the limit could not be read.
  return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(rl.rlim_cur);
}

std::mutex busMu;
std::function<BusState()> busReader;

// Copies the function under the lock and calls it after release, so a slow reader does not block
// SetBusReader. A call already begun can therefore outlast a replacement, and what the old reader
// captured must live that long. With no reader set, a default BusState is returned.
BusState ReadBus() {
  std::function<BusState()> read;
  {
    std::lock_guard<std::mutex> lock(busMu);
    read = busReader;
  }
  return read ? read() : BusState{};
}

}  // namespace

namespace {

// One reading of /proc serves every process metric of a scrape: a reading younger than a
// scrape's length is reused.
ProcStat RecentProcStat() {
  static std::mutex mu;
  static ProcStat last;
  static std::chrono::steady_clock::time_point at;
  std::lock_guard<std::mutex> lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // A default time point marks that nothing has been read yet. The lock is held during the read,
  // so threads arriving together wait and share one result.
  if (at == std::chrono::steady_clock::time_point() || now - at > std::chrono::milliseconds(100)) {
    last = ReadProcStat();
    at = now;
  }
  return last;
}

}  // namespace

void AddProcessMetrics(Registry& r) {
  r.AddReader("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Kind::Counter,
              [] { return RecentProcStat().cpuSeconds; });
  r.AddReader("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::Gauge,
              [] { return RecentProcStat().residentBytes; });
  r.AddReader("process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::Gauge,
              [] { return RecentProcStat().virtualBytes; });
  r.AddReader("process_threads", "Number of OS threads in the process.", Kind::Gauge,
              [] { return RecentProcStat().threads; });
  r.AddReader("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Kind::Gauge,
              [] { return RecentProcStat().startSeconds; });
  // The two descriptor metrics are read afresh on each call and do not go through the shared /proc
  // reading above.
  r.AddReader("process_open_fds", "Number of open file descriptors.", Kind::Gauge, [] { return OpenFds(); });
  r.AddReader("process_max_fds", "Maximum number of open file descriptors.", Kind::Gauge, [] { return MaxFds(); });
}

namespace {

struct Catalog {
  // Owns the families and series that the pointers below refer to; declared first so that it
  // exists before the constructor body fills them in.
  Registry registry;
  Family<Counter>* pointsWritten;
  Family<Counter>* pointsFailed;
  Family<Counter>* alarms;
  Family<Counter>* polls;
  Family<Histogram>* calls;
  Family<Counter>* tokens;
  Gauge* linkUp;
  Counter* linkReconnects;
  Family<Counter>* streams;
  Family<Counter>* commands;

  Catalog() {
    Registry& r = registry;
    pointsWritten = &r.AddCounter("morvanta_points_written_total", "Points published on the bus.", {"bus"});
    // The order of the label names is the order in which values must be passed to With: bus first,
    // then reason, as PointCounters does.
    pointsFailed = &r.AddCounter("morvanta_points_failed_total", "Points that could not be published, by reason.",
                                 {"bus", "reason"});
    alarms = &r.AddCounter("morvanta_alarms_written_total", "Warnings and recoveries written, by result.",
                           {"kind", "result"});
    polls = &r.AddCounter("morvanta_polls_total", "Polls of the data interfaces, by table and result.",
                          {"table", "result"});
    calls = &r.AddHistogram("morvanta_data_interface_call_seconds", "Time of data-interface calls, by result.",
                            LatencyBuckets(), {"result"});
    tokens = &r.AddCounter("morvanta_token_fetches_total", "Service token fetches, by result.", {"result"});
    // Metrics without labels are resolved to their single series here, so the accessors can hand
    // out the gauge or counter itself.
    linkUp = &r.AddGauge("morvanta_driver_link_up", "1 while the link to the driver service is up.").With({});
    linkReconnects = &r.AddCounter("morvanta_driver_link_reconnects_total",
                                   "Times the link to the driver service was made again after a loss.")
                          .With({});
    streams =
        &r.AddCounter("morvanta_stream_requests_total",
                      "Requests taken on the driver-service streams, by stream and result.", {"stream", "result"});
    commands = &r.AddCounter("morvanta_commands_total", "Commands run, by result.", {"result"});
    // The three bus readers each ask for the state separately, so one scrape may show values from
    // slightly different moments. They run under the registry's lock, so the function given to
    // SetBusReader must not call the registry's locking methods.
    r.AddReader("morvanta_bus_connected", "1 while the message bus is connected.", Kind::Gauge,
                [] { return ReadBus().connected ? 1.0 : 0.0; });
    r.AddReader("morvanta_publishes_in_flight", "Messages handed to the bus and not yet answered.", Kind::Gauge,
                [] { return static_cast<double>(ReadBus().inFlight); });
    r.AddReader("morvanta_offline_buffer_messages", "Messages held while the bus is disconnected.", Kind::Gauge,
                [] { return static_cast<double>(ReadBus().offlineHeld); });
    AddProcessMetrics(r);
  }
};

Catalog& TheCatalog() {
  // Initialization of a local static is thread-safe, but the Catalog constructor must not reach
  // TheCatalog or an accessor built on it, as re-entering the initialization is undefined. That is
  // why it works on its own registry member.
  static Catalog* c = new Catalog();  // never destroyed: counted until the very end
  return *c;
}

}  // namespace

Registry& Default() { return TheCatalog().registry; }
Family<Counter>& PointsWritten() { return *TheCatalog().pointsWritten; }
Family<Counter>& PointsFailed() { return *TheCatalog().pointsFailed; }
Family<Counter>& AlarmsWritten() { return *TheCatalog().alarms; }
Family<Counter>& Polls() { return *TheCatalog().polls; }
Family<Histogram>& DataInterfaceCalls() { return *TheCatalog().calls; }
Family<Counter>& TokenFetches() { return *TheCatalog().tokens; }
Gauge& DriverLinkUp() { return *TheCatalog().linkUp; }
Counter& DriverLinkReconnects() { return *TheCatalog().linkReconnects; }
Family<Counter>& StreamRequests() { return *TheCatalog().streams; }
Family<Counter>& Commands() { return *TheCatalog().commands; }

BusState ReadBusState() { return ReadBus(); }

void SetBusReader(std::function<BusState()> read) {
  std::lock_guard<std::mutex> lock(busMu);
  busReader = std::move(read);
}

// Maps free error text to five fixed words, so that the reason label does not gain a new series
// with each distinct message. The first match wins: a text with both "within" and "connection
// closed" is a timeout. Matching is by exact substring, so rewording a message elsewhere moves it
// to "error", which is also the result for empty text.
std::string_view FailureReason(std::string_view text) {
  if (text.find("消息发送超时") != std::string_view::npos || text.find("within") != std::string_view::npos)
    return "timeout";
  // A low-priority message dropped to make room says the buffer is full too: dropped first.
  if (text.find("丢弃") != std::string_view::npos) return "dropped";
  if (text.find("离线缓冲已满") != std::string_view::npos) return "buffer_full";
  if (text.find("not Connected") != std::string_view::npos ||
      text.find("connection closed") != std::string_view::npos || text.find("未初始化") != std::string_view::npos)
    return "not_connected";
  return "error";
}

// The lookup reads bus_ and not the parameter, which has been moved from by then; this relies on
// bus_ being declared before written_. Resolving the counter once spares successful points a
// lookup.
PointCounters::PointCounters(std::string bus) : bus_(std::move(bus)), written_(&PointsWritten().With({bus_})) {}

void PointCounters::Count(bool ok, std::string_view errorText) {
  if (ok) {
    written_->Inc();
    return;
  }
  // Looked up each time because the reason varies with the error text.
  PointsFailed().With({bus_, FailureReason(errorText)}).Inc();
}

void PointCounters::Invalid() { PointsFailed().With({bus_, "invalid"}).Inc(); }

// Returns one object per bus name for the life of the process. The map is never destroyed and
// holds pointers, so the references stay valid as it grows and during shutdown.
PointCounters& PointCountersFor(const std::string& bus) {
  static std::mutex mu;
  static auto* byBus = new std::map<std::string, std::unique_ptr<PointCounters>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*byBus)[bus];
  if (!slot) slot = std::make_unique<PointCounters>(bus);
  return *slot;
}

PollCounters& PollCountersFor(const std::string& table) {
  // Counters are never removed: each thread keeps the last table's at hand, so that the
  // polls of one table take no lock.
  thread_local std::string lastTable;
  thread_local PollCounters* last = nullptr;
  // The null check matters for an empty table name, which would otherwise match the initial
  // lastTable and dereference a null pointer.
  if (last != nullptr && lastTable == table) return *last;
  static std::mutex mu;
  static auto* byTable = new std::map<std::string, std::unique_ptr<PollCounters>, std::less<>>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = byTable->find(table);
  if (it == byTable->end()) {
    auto c = std::make_unique<PollCounters>();
    c->ok = &Polls().With({table, "ok"});
    c->failed = &Polls().With({table, "failed"});
    c->skipped = &Polls().With({table, "skipped"});
    // Stored only after all three counters are set, so a failure while resolving them leaves no
    // half-filled entry for later callers.
    it = byTable->emplace(table, std::move(c)).first;
  }
  lastTable = table;
  last = it->second.get();
  return *last;
}

// start must be taken from the steady clock before the call; changes to the wall clock then do not
// distort the duration. Both histograms are resolved on the first call and reused afterwards.
void ObserveCall(std::chrono::steady_clock::time_point start, bool ok) {
  static Histogram* okCalls = &DataInterfaceCalls().With({"ok"});
  static Histogram* failedCalls = &DataInterfaceCalls().With({"failed"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (ok ? okCalls : failedCalls)->Observe(seconds);
}

}  // namespace morvanta::metrics
