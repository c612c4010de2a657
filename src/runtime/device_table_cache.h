// The device-table cache: which table lists a device, filled from every start request. Points
// and warnings that come without a table id find their table here.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "runtime/records.h"

namespace morvanta::runtime {

class DeviceTableCache {
 public:
  struct Entry {
    bool found = false;     // the device is listed by some table
    std::string tableId;    // the last table listing it, in configuration order
    size_t tableCount = 0;  // how many tables list it; above 1 the device is ambiguous
  };

  // Replaces the whole mapping with the tables and devices of `instance`. A concurrent
  // Lookup sees either the old or the new mapping, never a mixture.
  void Rebuild(const Instance& instance);

  // The table of `deviceId`: not found when no table lists it, ambiguous (tableCount > 1)
  // when several do.
  Entry Lookup(const std::string& deviceId) const;

  // Empties both maps.
  void Clear();

  // Copies of the two maps, for diagnostics and tests.
  std::map<std::string, std::string> Tables() const;
  std::map<std::string, std::set<std::string>> TableSets() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> cacheConfig_;               // device -> table
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum_;  // device -> all tables
};

}  // namespace morvanta::runtime
