// What the simulator saw: one JSON line per received item on standard output, and the
// same items kept in memory for the control interface (GET /received).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

namespace sim {

// One output line under construction: members are written in the order they are added.
class Line {
 public:
  explicit Line(std::string kind);

  Line& Add(const std::string& key, const morvanta::json::Value& value);
  Line& Add(const std::string& key, const std::string& text);
  Line& Add(const std::string& key, const char* text) { return Add(key, std::string(text)); }
  Line& Add(const std::string& key, int64_t number);
  Line& Add(const std::string& key, int number) { return Add(key, static_cast<int64_t>(number)); }
  Line& Add(const std::string& key, bool flag);
  // A JSON document received as bytes: its natural value when it parses, else the text;
  // {"bytes": size} for a document over kDocumentLimit.
  Line& AddDocument(const std::string& key, const std::string& bytes);
  static constexpr size_t kDocumentLimit = 1 << 20;

  const std::string& kind() const { return kind_; }
  // The members as a map (for GET /received).
  const morvanta::json::Map& members() const { return members_; }
  std::string Text() const;

 private:
  std::string kind_;
  std::vector<std::pair<std::string, std::string>> encoded_;
  morvanta::json::Map members_;
};

class Output {
 public:
  static Output& Get();

  // Kinds that are kept and counted but not printed (for example "health", "proxy").
  void SetQuiet(std::set<std::string> kinds);

  // Prints the line (unless its kind is quiet) and keeps it.
  void Emit(Line line);

  // Kept items of one kind (all kinds when empty) with a sequence number above `since`,
  // as a JSON list of objects, each with its "seq".
  morvanta::json::List Received(const std::string& kind, int64_t since) const;
  // Count of items of each kind since the start.
  morvanta::json::Map Counts() const;
  int64_t LastSeq() const;

  // A diagnostic line on standard error.
  static void Note(const std::string& text);

 private:
  Output() = default;
  static constexpr size_t kKeep = 10000;

  mutable std::mutex mu_;
  std::set<std::string> quiet_;
  int64_t seq_ = 0;
  std::deque<std::pair<int64_t, morvanta::json::Map>> kept_;
  std::map<std::string, int64_t> counts_;
};

// Current wall-clock time as RFC 3339 text with milliseconds, UTC.
std::string NowText();
int64_t NowMillis();

}  // namespace sim
