/*
 * Builds JSON lines member by member and passes them to one process-wide sink. A line encodes each
 * member as it is added and also keeps the value itself, so the same item can be printed as text
 * and later returned as an object. The sink numbers, counts, optionally prints and stores every
 * line under one mutex, which the query methods take as well, so they see whole items only.
 * Diagnostics bypass all this and go straight to standard error.
 */
#include "output.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "json/json.h"

namespace sim {

namespace json = morvanta::json;

std::string NowText() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  // The remainder keeps only the part below a second: 1700000000123 ms gives 123, printed as
  // ".123Z".
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Line::Line(std::string kind) : kind_(std::move(kind)) {
  Add("time", NowText());
  Add("kind", kind_);
}

Line& Line::Add(const std::string& key, const json::Value& value) {
  // The encoded list keeps the order of the calls, the map gives access by key. A key added twice
  // therefore appears twice in the text, but only with its last value in the map.
  encoded_.emplace_back(key, json::Encode(value));
  members_[key] = value;
  return *this;
}

Line& Line::Add(const std::string& key, const std::string& text) { return Add(key, json::Value(text)); }
Line& Line::Add(const std::string& key, int64_t number) { return Add(key, json::Value(number)); }
Line& Line::Add(const std::string& key, bool flag) { return Add(key, json::Value(flag)); }

Line& Line::AddDocument(const std::string& key, const std::string& bytes) {
  // A large document (a table of many devices) is not worth its parse and copy on every
  // call: only its size is kept.
  if (bytes.size() > kDocumentLimit) {
    // The limit itself still passes: 1048576 bytes are parsed, 1048577 become {"bytes":1048577}.
    json::Map size;
    size["bytes"] = json::Value(static_cast<int64_t>(bytes.size()));
    return Add(key, json::Value(std::move(size)));
  }
  auto parsed = json::Parse(bytes);
  if (parsed.ok()) return Add(key, *parsed);
  return Add(key, json::Value(bytes));
}

std::string Line::Text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : encoded_) {
    if (!first) out += ',';
    first = false;
    out += json::Quote(k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

Output& Output::Get() {
  // Never deleted, so threads and destructors that run late in process exit can still emit.
  static Output* out = new Output();
  return *out;
}

void Output::SetQuiet(std::set<std::string> kinds) {
  std::lock_guard lock(mu_);
  quiet_ = std::move(kinds);
}

void Output::Emit(Line line) {
  std::lock_guard lock(mu_);
  ++seq_;
  counts_[line.kind()]++;
  if (!quiet_.count(line.kind())) {
    // Text and newline go out in one write while the lock is held, so lines from several threads
    // cannot mix and appear in sequence order.
    std::string text = line.Text();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  json::Map m = line.members();
  // The number is added to the stored copy only, after printing, so the printed line does not
  // carry it.
  m["seq"] = json::Value(seq_);
  kept_.emplace_back(seq_, std::move(m));
  while (kept_.size() > kKeep) kept_.pop_front();
}

json::List Output::Received(const std::string& kind, int64_t since) const {
  std::lock_guard lock(mu_);
  json::List out;
  for (const auto& [seq, m] : kept_) {
    // The bound is exclusive: with items 5, 6 and 7 kept, since = 5 returns 6 and 7, so a caller
    // can pass the last number it saw.
    if (seq <= since) continue;
    if (!kind.empty()) {
      const json::Value* k = nullptr;
      if (auto it = m.find("kind"); it != m.end()) k = &it->second;
      if (!k || !k->is_string() || k->as_string() != kind) continue;
    }
    out.emplace_back(m);
  }
  return out;
}

json::Map Output::Counts() const {
  std::lock_guard lock(mu_);
  json::Map out;
  for (const auto& [k, n] : counts_) out[k] = json::Value(n);
  return out;
}

int64_t Output::LastSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

void Output::Note(const std::string& text) {
  std::string line = NowText() + " morvanta-sim: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace sim
