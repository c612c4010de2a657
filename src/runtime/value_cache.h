// The previous-value cache of point writing: "table__device__tag" → the last value a range
// rule kept. A concurrent map: lookups and replacements are each atomic; it is never pruned.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace morvanta::runtime {

class ValueCache {
 public:
  std::optional<double> Load(const std::string& key) const {
    const Shard& s = shard(key);
    std::shared_lock<std::shared_mutex> lock(s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }

  void Store(const std::string& key, double value) {
    Shard& s = shard(key);
    std::unique_lock<std::shared_mutex> lock(s.mu);
    s.values.insert_or_assign(key, value);
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, double> values;
  };
  static constexpr size_t kShards = 32;

  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace morvanta::runtime
