// Service discovery shared by gRPC channels and REST clients: the instance list of one
// service kept current by a registry watch, the node filter and the smooth weighted
// rotation that picks a node per call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace morvanta::apiclient {

inline constexpr size_t kMaxInstances = 25;
inline constexpr int64_t kDefaultWeight = 100;
// The largest weight honoured: the rotation sums the weights of up to kMaxInstances
// nodes into scores, which must stay far from overflowing.
inline constexpr int64_t kMaxWeight = int64_t{1} << 32;

// One usable instance as seen by selection.
struct Node {
  std::string scheme;
  std::string address;  // host:port of the chosen endpoint
  std::map<std::string, std::string> metadata;
  int64_t weight = kDefaultWeight;
  std::string instanceJson;  // the registry record, for logs

  friend bool operator==(const Node&, const Node&) = default;
};

using NodeList = std::vector<Node>;

// Parses scheme://host:port the way a URL parser would; the error text names the URL.
Result<std::pair<std::string, std::string>> ParseEndpointUrl(const std::string& endpoint);

// The host:port of the first endpoint of `scheme`; empty when there is none; an error
// when an endpoint before it is not a URL.
Result<std::string> EndpointFor(const std::vector<std::string>& endpoints, const std::string& scheme);

// The weight an instance's metadata gives ("weight", a decimal integer, taken within 0 to
// kMaxWeight), else 100.
int64_t WeightOf(const std::map<std::string, std::string>& metadata);

// At most `max` instances: when more qualify, the subset chosen by `key` (stable for a
// given key and list; the kept instances keep their order).
std::vector<ServiceInstance> Subset(std::vector<ServiceInstance> instances, uint64_t key, size_t max);

// True when `node` passes the filter `wanted`: everything passes an empty filter; else a
// node needs metadata, every entry of which the filter has with an equal value.
bool NodeMatches(const std::map<std::string, std::string>& nodeMetadata,
                 const std::map<std::string, std::string>& wanted);

// The wanted metadata for `service`: the service's own non-empty map, else the global one.
struct Config;
std::map<std::string, std::string> WantedMetadata(const Config& cfg, const std::string& service);

// The error of a call for which no node passes.
Error NoAvailableNode();
// True for that error.
bool IsNoAvailableNode(const Error& err);

// Smooth weighted rotation with scores kept by address for the connection's lifetime.
// Weights are taken within 0 to kMaxWeight.
class WeightedRotation {
 public:
  // Index into `nodes` of the pick; `nodes` must not be empty.
  size_t Pick(const std::vector<const Node*>& nodes);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> scores_;
};

enum class ConnKind { Grpc, Rest };

// Keeps the instance list of one service current from the registry.
class Resolver {
 public:
  using UpdateFn = std::function<void(const NodeList&)>;

  Resolver(std::shared_ptr<const Registry> registry, std::string service, ConnKind kind, bool debug,
           UpdateFn onUpdate = nullptr);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Starts watching. With `waitLimit` > 0, waits that long for the watch to be
  // established and fails with "discovery create watcher overtime" if it is not; when
  // `ctx` ends first, fails with its error.
  Error Start(Duration waitLimit, const Context& ctx = Background());
  void Stop();

  // The current list (never null; empty until the first non-empty list arrives).
  std::shared_ptr<const NodeList> Nodes() const;

 private:
  void Run();
  void Refresh(const Context& ctx);
  void Signal();

  const std::shared_ptr<const Registry> registry_;
  const std::string service_;
  const ConnKind kind_;
  const bool debug_;
  const UpdateFn onUpdate_;
  const uint64_t subsetKey_;
  const std::string scheme_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool started_ = false;
  bool stopping_ = false;
  std::shared_ptr<const NodeList> nodes_;
  std::function<void()> cancel_;
  Context ctx_;
  std::thread thread_;
};

}  // namespace morvanta::apiclient
