/*
 * Fills two maps in one walk over an instance's tables and reads them back under a single shared
 * mutex. Writers hold it exclusively; readers share it and return copies, so no reference into the
 * maps outlives the lock.
 */
#include "runtime/device_table_cache.h"

#include <mutex>

namespace morvanta::runtime {

void DeviceTableCache::Rebuild(const Instance& instance) {
  std::unique_lock lock(mu_);
  cacheConfig_.clear();
  cacheConfigNum_.clear();
  for (const auto& table : instance.Tables) {
    for (const auto& device : table.Devices) {
      // The set gathers distinct tables while the assignment below overwrites: a device under T1
      // and then T2 leaves {T1, T2} and T2, which Lookup reports as T2 with a count of 2.
      cacheConfigNum_[device.Id].insert(table.Id);
      cacheConfig_[device.Id] = table.Id;
    }
  }
}

DeviceTableCache::Entry DeviceTableCache::Lookup(const std::string& deviceId) const {
  std::shared_lock lock(mu_);
  Entry entry;
  auto it = cacheConfig_.find(deviceId);
  if (it == cacheConfig_.end()) return entry;
  entry.found = true;
  entry.tableId = it->second;
  auto sets = cacheConfigNum_.find(deviceId);
  entry.tableCount = sets == cacheConfigNum_.end() ? 1 : sets->second.size();
  return entry;
}

void DeviceTableCache::Clear() {
  std::unique_lock lock(mu_);
  cacheConfig_.clear();
  cacheConfigNum_.clear();
}

std::map<std::string, std::string> DeviceTableCache::Tables() const {
  std::shared_lock lock(mu_);
  return {cacheConfig_.begin(), cacheConfig_.end()};
}

std::map<std::string, std::set<std::string>> DeviceTableCache::TableSets() const {
  std::shared_lock lock(mu_);
  return {cacheConfigNum_.begin(), cacheConfigNum_.end()};
}

}  // namespace morvanta::runtime
