// An in-memory KvStore whose watches fire on every change.
#pragma once

#include <map>
#include <mutex>

#include "apiclient/kv.h"

namespace morvanta::apiclient::fakes {

// Keeps keys in a sorted map and calls the matching watch callbacks in the thread that makes the
// change. Put and Delete change the data and copy the watch list under `mu_`, then notify after
// releasing it, so a callback may read the store again without deadlock. Destroying a watch handle
// unregisters it, so the store must outlive its handles.
class FakeKv : public KvStore {
 public:
  Result<std::vector<KeyValue>> GetPrefix(const Context&, const std::string& prefix) override {
    std::lock_guard lock(mu_);
    if (fail_) return Error::New("etcd unreachable");
    std::vector<KeyValue> out;
    // Keys with a common prefix are adjacent in the sorted map: with "a/1", "a/2" and "b", prefix
    // "a/" starts at "a/1" and stops at "b".
    for (auto it = data_.lower_bound(prefix); it != data_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      out.push_back({it->first, it->second});
    }
    return out;
  }

  Result<std::unique_ptr<WatchHandle>> WatchPrefix(const Context&, const std::string& prefix,
                                                   std::function<void()> onChange) override {
    struct Handle : WatchHandle {
      FakeKv* kv;
      uint64_t id;
      ~Handle() override {
        std::lock_guard lock(kv->mu_);
        kv->watches_.erase(id);
      }
    };
    std::lock_guard lock(mu_);
    auto h = std::make_unique<Handle>();
    h->kv = this;
    h->id = ++next_;
    watches_[h->id] = {prefix, std::move(onChange)};
    return std::unique_ptr<WatchHandle>(std::move(h));
  }

  // notify false: the change is only seen by the next read (several changes made as one).
  void Put(const std::string& k, const std::string& v, bool notify = true) {
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> w;
    {
      std::lock_guard lock(mu_);
      data_[k] = v;
      w = watches_;
    }
    if (notify) Notify(w, k);
  }
  void Delete(const std::string& k) {
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> w;
    {
      std::lock_guard lock(mu_);
      // Erasing a key that does not exist still notifies the watches on its prefix.
      data_.erase(k);
      w = watches_;
    }
    Notify(w, k);
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    // Affects GetPrefix only; watches can still be added and changes still fire them.
    fail_ = f;
  }
  size_t WatchCount() {
    std::lock_guard lock(mu_);
    return watches_.size();
  }

 private:
  static void Notify(const std::map<uint64_t, std::pair<std::string, std::function<void()>>>& w, const std::string& k) {
    for (const auto& [id, pw] : w) {
      if (k.rfind(pw.first, 0) == 0) pw.second();
    }
  }
  std::mutex mu_;
  std::map<std::string, std::string> data_;
  std::map<uint64_t, std::pair<std::string, std::function<void()>>> watches_;
  uint64_t next_ = 0;
  bool fail_ = false;
};

}  // namespace morvanta::apiclient::fakes
