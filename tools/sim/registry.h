// Registry entries: one JSON instance record per configured service under
// /microservices/<name>/<id>, attached to a lease that the simulator keeps alive, so that
// the entries vanish when it stops (removed at once on a clean exit, after the lease's TTL
// on a crash).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "config.h"
#include "etcd/client.h"

namespace sim {

class Registrar {
 public:
  // `grpc` and `http` are the "host:port" addresses written into the endpoints.
  Registrar(const Config& cfg, std::string grpc, std::string http);
  ~Registrar();

  // Starts registering in the background (retrying until etcd answers).
  morvanta::Error Start();
  // Removes the entries and revokes the lease.
  void Stop();
  bool Registered() const { return registered_.load(); }

  // Removes the entries of one service (the service moved away or went down) until
  // Register brings them back; returns how many entries that were.
  morvanta::Result<int> Deregister(const std::string& name);
  morvanta::Result<int> Register(const std::string& name);

 private:
  struct Entry {
    std::string name;
    std::string key;
    std::string value;
    bool active = true;
  };
  std::vector<Entry> Active();

  void Loop();
  morvanta::Error RegisterOnce();

  const Config& cfg_;
  std::vector<Entry> entries_;  // guarded by mu_ (active flags)
  std::shared_ptr<morvanta::etcd::Client> client_;
  std::unique_ptr<morvanta::etcd::Task> keepalive_;
  int64_t lease_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool lost_ = false;
  std::atomic<bool> registered_{false};
  std::thread thread_;
};

}  // namespace sim
