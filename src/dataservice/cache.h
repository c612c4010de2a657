// The device cache: every configured device under its table and its own id, with its merged
// tags and commands. Polls and commands read it; every Start refills it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "dataservice/entity.h"
#include "json/value.h"

namespace morvanta::dataservice {

// A device as the cache keeps it: its record with the merged tag and command lists in
// place of its own. The settings are the device's own, as delivered (no reader uses
// them). Entries never change once stored; lists are shared between entries where they
// are the same (devices without tags or commands of their own share their table's).
struct DeviceEntry {
  std::string ID;
  std::string Name;
  dataservice::Settings Settings;
  std::shared_ptr<const std::vector<Tag>> Tags;
  // Every tag's path is a plain member path (ElementEncoder::PlainPath).
  bool PlainTagPaths = false;
  std::shared_ptr<const std::vector<RunCMD>> Commands;
  std::map<std::string, json::Value> Custom;
};

// The cache; each operation holds the lock for the whole of it, except a view's lookups
// while nothing has changed.
class cacheDevice {
  // Looked up by views: no key is built for a lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Devices = std::unordered_map<std::string, std::shared_ptr<const DeviceEntry>, Hash, std::equal_to<>>;

 public:
  // One table's devices as they stood when the view was taken, read without the lock for
  // as long as the cache does not change; after a change every lookup goes to the cache.
  // A table poll takes one for the lookups of all its elements.
  class TableView {
   public:
    // The entry, or null when there is none; `*hold` keeps an entry that had to be looked
    // up in the cache alive.
    const DeviceEntry* Find(std::string_view deviceId, std::shared_ptr<const DeviceEntry>* hold) const;

   private:
    friend class cacheDevice;
    const cacheDevice* cache_ = nullptr;
    std::string table_;
    std::shared_ptr<const Devices> devices_;  // null: the table has none
    uint64_t version_ = 0;
  };
  TableView View(std::string_view tableId) const;

  // Stores the entry under (table, device), replacing what was there.
  void set(const std::string& tableId, const std::string& deviceId, std::shared_ptr<const DeviceEntry> entry);
  // The entry, or null when there is none. The entry is immutable, so holding it is as
  // good as holding a copy.
  std::shared_ptr<const DeviceEntry> get(std::string_view tableId, std::string_view deviceId) const;
  // Removes every entry.
  void clear();
  size_t size() const;

 private:
  mutable Mutex lock_;
  // Table id, then device id: a table and a device whose ids join with "_" into another
  // pair's are two entries. A table's map is copied before a change while a view holds it.
  std::unordered_map<std::string, std::shared_ptr<Devices>, Hash, std::equal_to<>> tables_ GUARDED_BY(lock_);
  // Moved on by every change, under the lock.
  std::atomic<uint64_t> version_{0};
  size_t count_ GUARDED_BY(lock_) = 0;
};

}  // namespace morvanta::dataservice
