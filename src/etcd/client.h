// etcd v3 client: prefix reads and writes, resumable prefix watches, leases and
// user/password authentication, over the cluster's gRPC API.
//
//   auto cli = etcd::NewClient({.endpoints = {"127.0.0.1:2379"}, .dial_timeout_seconds = 5});
//   auto got = (*cli)->Get(ctx, "/microservices/core");          // every key with that prefix
//   auto w = (*cli)->Watch(ctx, "/microservices/core", got->revision + 1,
//                          [](const etcd::WatchResponse& r) { ... });
//
// Every call takes a Context: its deadline and cancellation end the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tls.h"

namespace morvanta::etcd {

// Connection settings.
struct Config {
  // "host:port", "http://host:port" or "https://host:port" (TLS: with `tls` when it is
  // set, the system's roots otherwise). With `tls` set, "host:port" uses TLS too and
  // "http://" is refused. Calls go to one endpoint at a time and move to the next one
  // when the current endpoint cannot be reached.
  std::vector<std::string> endpoints{};
  // How long to wait for a connection to an endpoint before trying the next one,
  // in seconds; 0 means no such wait (a refused connection fails at once).
  int64_t dial_timeout_seconds = 0;
  // Used only when both are set: the client authenticates and sends the token
  // with every call, renewing it when the cluster no longer accepts it.
  std::string username{};
  std::string password{};
  // Custom roots, a client certificate, the name checked ("etcd.tls").
  TLSConfig tls{};
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct GetResponse {
  // The store's revision when the read was served.
  int64_t revision = 0;
  // In key order.
  std::vector<KeyValue> kvs;
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  // For a delete: the key, and mod_revision is the revision of the deletion.
  KeyValue kv;
};

struct WatchResponse {
  // The store's revision that this response brings the watcher up to.
  int64_t revision = 0;
  // Changes, in revision order (empty for a snapshot).
  std::vector<Event> events;
  // True when changes could not be replayed (the revisions were compacted, or the
  // cluster's history went backwards): `kvs` then holds every key under the prefix
  // at `revision`, and replaces whatever the watcher knew.
  bool snapshot = false;
  std::vector<KeyValue> kvs;
};

using WatchCallback = std::function<void(const WatchResponse&)>;

struct LeaseGrant {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds, as granted
};

// A background job (watch, lease keep-alive). Stop ends it and waits for it; the
// destructor stops it too. Both are safe to call more than once and never throw.
class Task {
 public:
  explicit Task(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~Task() { Stop(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void Stop() noexcept {
    if (stop_) {
      auto stop = std::move(stop_);
      stop_ = nullptr;
      try {
        stop();
      } catch (...) {
      }
    }
  }

 private:
  std::function<void()> stop_;
};

class Client {
 public:
  virtual ~Client() = default;

  // The keys equal to `key` (prefix false) or beginning with it (prefix true), in
  // key order, with the revision at which they were read.
  virtual Result<GetResponse> Get(const Context& ctx, const std::string& key, bool prefix = true) = 0;

  // Stores a value, attached to a lease unless `lease` is 0; returns the new revision.
  // Like Delete, tried again on another endpoint when the connection breaks during
  // the call, so a watcher may see the same value stored twice.
  virtual Result<int64_t> Put(const Context& ctx, const std::string& key, const std::string& value,
                              int64_t lease = 0) = 0;

  // Removes the key (or every key with that prefix); returns how many were removed.
  virtual Result<int64_t> Delete(const Context& ctx, const std::string& key, bool prefix = false) = 0;

  // Watches every key beginning with `prefix` from `from_revision` on (0 or less:
  // changes made after this call returns). The callback runs on the watch's own
  // thread, one response at a time. The watch survives broken streams and cluster
  // restarts by resuming after the last revision seen; when that history is gone it
  // delivers a snapshot. It ends when the task is stopped, `ctx` is done, or the
  // client is closed. Fails only when the arguments are invalid, the client is
  // closed, or (with from_revision <= 0) the current revision cannot be read.
  virtual Result<std::unique_ptr<Task>> Watch(const Context& ctx, const std::string& prefix, int64_t from_revision,
                                              WatchCallback callback) = 0;

  // Leases, for registrations that vanish with their owner.
  virtual Result<LeaseGrant> Grant(const Context& ctx, int64_t ttl_seconds) = 0;
  virtual Error Revoke(const Context& ctx, int64_t lease) = 0;
  // The lease's remaining time in seconds; -1 when it no longer exists.
  virtual Result<int64_t> TimeToLive(const Context& ctx, int64_t lease) = 0;
  // Refreshes the lease once; an error when it no longer exists.
  virtual Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease) = 0;
  // Refreshes the lease in the background (every third of its TTL) until stopped,
  // across reconnections. `on_lost` (optional) runs once, on the task's thread, if the
  // cluster reports the lease gone; the task then ends.
  virtual Result<std::unique_ptr<Task>> KeepAlive(const Context& ctx, int64_t lease,
                                                  std::function<void()> on_lost = nullptr) = 0;

  // Stops every watch and keep-alive (waiting for their threads) and releases the
  // connections. Later calls fail with ErrClosed(). Idempotent, never throws.
  virtual void Close() noexcept = 0;
};

// Connects to the cluster. Fails when no endpoint is given or one cannot be parsed,
// and, when a user name and password are set, when authentication fails (an
// unreachable cluster included; the dial timeout bounds that wait).
Result<std::shared_ptr<Client>> NewClient(const Config& config);

// "etcdclient: no available endpoints"
const Error& ErrNoAvailableEndpoints();
// "etcdclient: client is closed"
const Error& ErrClosed();

// The end of the key range holding every key that begins with `prefix`: the prefix
// with its last byte below 0xff incremented and what follows dropped; "\0" (the
// whole key space) when there is no such byte.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace morvanta::etcd
