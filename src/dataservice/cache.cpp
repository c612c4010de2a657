#include "dataservice/cache.h"

#include "base/mutex.h"

namespace morvanta::dataservice {

void cacheDevice::set(const std::string& tableId, const std::string& deviceId,
                      std::shared_ptr<const DeviceEntry> entry) {
  MutexLock lock(lock_);
  auto table = tables_.find(std::string_view(tableId));
  if (table == tables_.end()) table = tables_.emplace(tableId, Devices()).first;
  if (table->second.insert_or_assign(deviceId, std::move(entry)).second) ++count_;
}

std::shared_ptr<const DeviceEntry> cacheDevice::get(std::string_view tableId, std::string_view deviceId) const {
  MutexLock lock(lock_);
  auto table = tables_.find(tableId);
  if (table == tables_.end()) return nullptr;
  auto it = table->second.find(deviceId);
  if (it == table->second.end()) return nullptr;
  return it->second;
}

void cacheDevice::clear() {
  std::unordered_map<std::string, Devices, Hash, std::equal_to<>> old;
  {
    MutexLock lock(lock_);
    old.swap(tables_);
    count_ = 0;
  }
  // `old` is released here, outside the lock: a large cache takes a while to free.
}

size_t cacheDevice::size() const {
  MutexLock lock(lock_);
  return count_;
}

}  // namespace morvanta::dataservice
