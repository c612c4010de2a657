// The previous-value cache of point writing: "table__device__tag" → the last value a range
// rule kept. A concurrent map: lookups and replacements are each atomic; it is never pruned.
//
// A table poll looks up every tag of every device once a period, most of them long gone from
// the processor's caches, so the layout is about memory reads: each shard keeps its records
// (hashes, value, key bytes) one after another in one array, and an open-addressed index of
// (hash bits, record) beside them. A lookup reads index slots and the record they name.
// Equal keys must meet whatever table, device and tag names made them, so everything is
// derived from the whole key, split at its last "__" into a group (the table and device, for
// an ordinary tag name) and the rest: a group's keys share a shard, their records lie side by
// side, and their searches start next to each other in the index.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::runtime {

class ValueCache {
 public:
  // Where a key lives, found once for a lookup and the replacement after it.
  struct Slot {
    uint64_t hash = 0;   // of the whole key
    uint64_t place = 0;  // where its search starts in the index
    uint32_t shard = 0;
    uint32_t record = kNoRecord;  // set by Load when the key is there
  };

  static Slot SlotOf(std::string_view key) {
    const size_t cut = key.rfind("__");
    if (cut == std::string_view::npos) return MakeSlot(HashBytes(key), std::string_view());
    return MakeSlot(HashBytes(key.substr(0, cut)), key.substr(cut + 2));
  }

  // The keys of one table and device, "table__device__" + tag, built in one buffer; the hash
  // of the part before the tag is taken once.
  class DeviceKeys {
   public:
    DeviceKeys(std::string_view table, std::string_view device) {
      key_.reserve(table.size() + device.size() + 4 + 24);
      key_.append(table).append("__").append(device);
      groupHash_ = HashBytes(key_);
      key_.append("__");
      prefix_ = key_.size();
    }

    // The tag's key (valid until the next call) and its slot.
    std::string_view Key(std::string_view tag, Slot* slot) {
      key_.resize(prefix_);
      key_.append(tag);
      // Past a tag name with no "__" and no leading '_', the last "__" is the one before it.
      if ((!tag.empty() && tag[0] == '_') || tag.find("__") != std::string_view::npos) {
        *slot = SlotOf(key_);
      } else {
        *slot = MakeSlot(groupHash_, tag);
      }
      return key_;
    }

   private:
    std::string key_;
    size_t prefix_ = 0;
    uint64_t groupHash_ = 0;
  };

  std::optional<double> Load(std::string_view key) const {
    Slot slot = SlotOf(key);
    return Load(slot, key);
  }
  // Remembers in `slot` where the key was found.
  std::optional<double> Load(Slot& slot, std::string_view key) const {
    const Shard& s = shards_[slot.shard];
    std::lock_guard<std::mutex> lock(s.mu);
    const uint32_t r = s.Find(slot, key);
    if (r == kNoRecord) return std::nullopt;
    slot.record = r;
    double v;
    std::memcpy(&v, &s.records[r + kValue], sizeof v);
    return v;
  }

  void Store(std::string_view key, double value) { Store(SlotOf(key), key, value); }
  void Store(const Slot& slot, std::string_view key, double value) {
    Shard& s = shards_[slot.shard];
    std::lock_guard<std::mutex> lock(s.mu);
    // A record, once there, stays at its place: the one Load found needs no second search.
    uint32_t r = slot.record != kNoRecord ? slot.record : s.Find(slot, key);
    if (r == kNoRecord) r = s.Insert(slot, key);
    std::memcpy(&s.records[r + kValue], &value, sizeof value);
  }

 private:
  static constexpr uint32_t kNoRecord = UINT32_MAX;
  // Words of a record.
  static constexpr size_t kHash = 0, kPlace = 1, kValue = 2, kLength = 3, kKey = 4;
  static constexpr size_t kGroupProbes = 32;
  static constexpr int kShardBits = 5;

  static uint64_t Mix(uint64_t a, uint64_t b) {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }

  static uint64_t Word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }

  static uint64_t HashBytes(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = Mix(n ^ 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL);
    for (; n > 8; n -= 8, p += 8) h = Mix(Word(p) ^ 0x8ebc6af09c88c6e3ULL, h ^ 0x589965cc75374cc3ULL);
    uint64_t tail = 0;
    if (s.size() >= 8) {
      tail = Word(s.data() + s.size() - 8);  // the last eight bytes, overlapping
    } else {
      for (size_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return Mix(tail ^ 0x1d8e4e27c47d124fULL, h ^ 0x9e3779b97f4a7c15ULL);
  }

  // The keys of one group (one device's tags) start their searches within 16 index slots of
  // each other: a point's lookups read a cache line or two of the index, not one per tag.
  // A key that finds no free slot among the kGroupProbes slots from there goes to a place of
  // its own (by its hash), so that a device with many tags makes no long searches.
  static Slot MakeSlot(uint64_t groupHash, std::string_view rest) {
    const uint64_t restHash = HashBytes(rest);
    Slot slot;
    slot.hash = Mix(groupHash ^ 0x2d358dccaa6c78a5ULL, restHash ^ 0x8bb84b93962eacc9ULL);
    slot.place = groupHash + (restHash & 15);
    slot.shard = static_cast<uint32_t>(groupHash >> (64 - kShardBits));
    return slot;
  }

  // A plain mutex per shard: every hold is a single lookup or replacement.
  struct Shard {
    mutable std::mutex mu;
    // Records of 8-byte words: hash, place, value, key length, key bytes (zero-padded).
    std::vector<uint64_t> records;
    // Slots of (hash >> 32) << 32 | (record + 1); 0 is free. At most half full, and at least
    // kGroupProbes long.
    std::vector<uint64_t> index;
    size_t count = 0;

    // Slots are never emptied: a free slot on the way means the key was never placed past it.
    uint32_t Find(const Slot& slot, std::string_view key) const {
      if (index.empty()) return kNoRecord;
      const size_t mask = index.size() - 1;
      size_t i = slot.place & mask;
      for (size_t n = 0; n < kGroupProbes; ++n, i = (i + 1) & mask) {
        if (index[i] == 0) return kNoRecord;
        if (Holds(index[i], slot.hash, key)) return static_cast<uint32_t>(index[i]) - 1;
      }
      for (i = slot.hash & mask;; i = (i + 1) & mask) {
        if (index[i] == 0) return kNoRecord;
        if (Holds(index[i], slot.hash, key)) return static_cast<uint32_t>(index[i]) - 1;
      }
    }

    bool Holds(uint64_t entry, uint64_t hash, std::string_view key) const {
      if ((entry >> 32) != (hash >> 32)) return false;
      const uint32_t r = static_cast<uint32_t>(entry) - 1;
      return records[r + kLength] == key.size() && std::memcmp(records.data() + r + kKey, key.data(), key.size()) == 0;
    }

    uint32_t Insert(const Slot& slot, std::string_view key) {
      if ((count + 1) * 2 > index.size()) Grow();
      const uint32_t r = static_cast<uint32_t>(records.size());
      records.push_back(slot.hash);
      records.push_back(slot.place);
      records.push_back(0);
      records.push_back(key.size());
      records.resize(records.size() + (key.size() + 7) / 8, 0);
      std::memcpy(records.data() + r + kKey, key.data(), key.size());
      Place(slot.hash, slot.place, r);
      ++count;
      return r;
    }

    void Place(uint64_t hash, uint64_t place, uint32_t r) {
      const size_t mask = index.size() - 1;
      const uint64_t entry = (hash >> 32) << 32 | (uint64_t{r} + 1);
      size_t i = place & mask;
      for (size_t n = 0; n < kGroupProbes; ++n, i = (i + 1) & mask) {
        if (index[i] == 0) {
          index[i] = entry;
          return;
        }
      }
      for (i = hash & mask; index[i] != 0;) i = (i + 1) & mask;
      index[i] = entry;
    }

    void Grow() {
      index.assign(index.empty() ? 64 : index.size() * 2, 0);
      for (size_t r = 0; r < records.size(); r += kKey + (records[r + kLength] + 7) / 8) {
        Place(records[r + kHash], records[r + kPlace], static_cast<uint32_t>(r));
      }
    }
  };

  std::array<Shard, size_t{1} << kShardBits> shards_;
};

}  // namespace morvanta::runtime
