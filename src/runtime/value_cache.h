// The previous-value cache of point writing: "table__device__tag" → the last value a range
// rule kept. A concurrent map: lookups and replacements are each atomic; it is never pruned.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace morvanta::runtime {

class ValueCache {
 public:
  // Which shard a key lives in, found once for a lookup and the replacement after it.
  struct Slot {
    size_t hash;
  };
  static Slot SlotOf(const std::string& key) { return Slot{std::hash<std::string>{}(key)}; }

  std::optional<double> Load(const std::string& key) const { return Load(SlotOf(key), key); }
  std::optional<double> Load(Slot slot, const std::string& key) const {
    const Shard& s = shards_[slot.hash % kShards];
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }

  void Store(const std::string& key, double value) { Store(SlotOf(key), std::string(key), value); }
  void Store(Slot slot, std::string key, double value) {
    Shard& s = shards_[slot.hash % kShards];
    std::lock_guard<std::mutex> lock(s.mu);
    s.values.insert_or_assign(std::move(key), value);
  }

 private:
  // A plain mutex per shard: every hold is a single lookup or replacement.
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, double> values;
  };
  static constexpr size_t kShards = 32;

  std::array<Shard, kShards> shards_;
};

}  // namespace morvanta::runtime
