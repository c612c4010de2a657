// What the API client needs of etcd: prefix reads (configuration centre, service
// registry) and prefix watches (service registry). EtcdKv adapts the etcd client; tests
// may plug in their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace morvanta::apiclient {

struct KeyValue {
  std::string key;
  std::string value;
};

// A running watch; destroying it stops the watch and waits for its callbacks to end.
class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
};

class KvStore {
 public:
  virtual ~KvStore() = default;
  // Every key beginning with `prefix`, in key order.
  virtual Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, const std::string& prefix) = 0;
  // Watches every key beginning with `prefix`. `onChange` runs (on the watch's own thread)
  // after each batch of changes, and also after the watch had to be re-established, since
  // changes may have been missed meanwhile. Returns once the watch is established, or an
  // error when it could not be established before `ctx` is done.
  virtual Result<std::unique_ptr<WatchHandle>> WatchPrefix(const Context& ctx, const std::string& prefix,
                                                           std::function<void()> onChange) = 0;
};

}  // namespace morvanta::apiclient
