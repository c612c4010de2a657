#include "dataservice/cache.h"
#include "base/mutex.h"

namespace morvanta::dataservice {

std::string cacheDevice::Key(const std::string& tableId, const std::string& deviceId) {
  std::string key;
  key.reserve(tableId.size() + 1 + deviceId.size());
  key.append(tableId).push_back('_');
  key.append(deviceId);
  return key;
}

void cacheDevice::set(const std::string& tableId, const std::string& deviceId,
                      std::shared_ptr<const DeviceEntry> entry) {
  std::string key = Key(tableId, deviceId);
  MutexLock lock(lock_);
  device_.insert_or_assign(std::move(key), std::move(entry));
}

std::shared_ptr<const DeviceEntry> cacheDevice::get(const std::string& tableId, const std::string& deviceId) const {
  const std::string key = Key(tableId, deviceId);
  MutexLock lock(lock_);
  auto it = device_.find(key);
  if (it == device_.end()) return nullptr;
  return it->second;
}

void cacheDevice::clear() {
  std::unordered_map<std::string, std::shared_ptr<const DeviceEntry>> old;
  {
    MutexLock lock(lock_);
    old.swap(device_);
  }
  // `old` is released here, outside the lock: a large cache takes a while to free.
}

size_t cacheDevice::size() const {
  MutexLock lock(lock_);
  return device_.size();
}

}  // namespace morvanta::dataservice
