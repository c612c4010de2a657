/*
 * Stores device entries in one shared map per table, and hands out views that can search a table's
 * map without the lock. A view keeps the map it was given and the version at that moment; set and
 * clear raise the version, which sends older views back to the locked lookup. Writers leave a map
 * held by a view unmodified.
 */
#include "dataservice/cache.h"

#include "base/mutex.h"

namespace morvanta::dataservice {

void cacheDevice::set(const std::string& tableId, const std::string& deviceId,
                      std::shared_ptr<const DeviceEntry> entry) {
  MutexLock lock(lock_);
  version_.fetch_add(1, std::memory_order_release);
  auto table = tables_.find(std::string_view(tableId));
  if (table == tables_.end()) {
    table = tables_.emplace(tableId, std::make_shared<Devices>()).first;
  } else if (table->second.use_count() > 1) {
    table->second = std::make_shared<Devices>(*table->second);  // a view reads the old one
  }
  // The second member is true for a new device id, so replacing an entry leaves the count alone.
  if (table->second->insert_or_assign(deviceId, std::move(entry)).second) ++count_;
}

std::shared_ptr<const DeviceEntry> cacheDevice::get(std::string_view tableId, std::string_view deviceId) const {
  MutexLock lock(lock_);
  auto table = tables_.find(tableId);
  if (table == tables_.end()) return nullptr;
  auto it = table->second->find(deviceId);
  if (it == table->second->end()) return nullptr;
  return it->second;
}

cacheDevice::TableView cacheDevice::View(std::string_view tableId) const {
  TableView view;
  view.cache_ = this;
  view.table_.assign(tableId);
  MutexLock lock(lock_);
  // Relaxed order is enough: writers change the version under this same lock, so it matches the
  // map taken below.
  view.version_ = version_.load(std::memory_order_relaxed);
  auto table = tables_.find(tableId);
  if (table != tables_.end()) view.devices_ = table->second;
  return view;
}

// On the unchanged path `*hold` is left untouched and the view itself keeps the entry alive, so
// the pointer must not outlive the view.
const DeviceEntry* cacheDevice::TableView::Find(std::string_view deviceId,
                                                std::shared_ptr<const DeviceEntry>* hold) const {
  if (cache_ == nullptr) return nullptr;
  if (cache_->version_.load(std::memory_order_acquire) != version_) {
    *hold = cache_->get(table_, deviceId);
    return hold->get();
  }
  if (!devices_) return nullptr;
  auto it = devices_->find(deviceId);
  return it == devices_->end() ? nullptr : it->second.get();
}

void cacheDevice::clear() {
  std::unordered_map<std::string, std::shared_ptr<Devices>, Hash, std::equal_to<>> old;
  {
    MutexLock lock(lock_);
    version_.fetch_add(1, std::memory_order_release);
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
