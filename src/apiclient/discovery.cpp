/*
 * Turns registry records into a list of callable nodes, keeps that list current on a background
 * thread, and picks nodes by weight. Start launches Run, which opens the registry watch, reads the
 * list once and then waits; the watch callback goes through Signal to wake it for another Refresh.
 * Refresh drops instances without a usable endpoint, cuts the rest to a subset and publishes a new
 * list, which Nodes hands out. A failed read or an empty result leaves the last list in place. The
 * flags, the list pointer and the context are shared under mu_, and Stop ends the thread.
 */
#include "apiclient/discovery.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <set>

#include "apiclient/config.h"
#include "base/format.h"
#include "log/log.h"

namespace morvanta::apiclient {

namespace {

const Error& NoAvailableNodeError() {
  static const Error kErr = Error::New("no_available_node");
  return kErr;
}

// The seed enters the starting state, so different keys rank the same instances differently. The
// multiplications wrap modulo 2^64 by design of the hash.
uint64_t Fnv1a(uint64_t seed, std::string_view s) {
  uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Final mix so that close inputs spread.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::string InstancesJson(const std::vector<ServiceInstance>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += list[i].ToJson();
  }
  return out + "]";
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseEndpointUrl(const std::string& endpoint) {
  auto fail = [&](const std::string& why) { return Error::New(Sprintf("parse %q: %s", endpoint, why)); };
  for (unsigned char c : endpoint) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  // scheme
  size_t i = 0;
  std::string scheme;
  for (; i < endpoint.size(); ++i) {
    char c = endpoint[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = endpoint.substr(0, i);
      ++i;
    }
    break;
  }
  if (scheme.empty()) return std::pair<std::string, std::string>{"", ""};  // a path, no scheme
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = endpoint.substr(i);
  if (rest.rfind("//", 0) != 0) return std::pair<std::string, std::string>{scheme, ""};
  rest = rest.substr(2);
  size_t end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  // User information before the last '@' is not part of the address.
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // The port, if any, must be digits.
  std::string port;
  // Colons inside brackets belong to an IPv6 address, so the port is sought only after ']':
  // "[::1]:80" gives ":80".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon);
  }
  if (!port.empty()) {
    // Only the bracket form can get here without a colon, as in "[::1]80". A bare colon with no
    // digits passes.
    if (port[0] != ':') return fail(Sprintf("invalid port %q after host", port));
    for (size_t k = 1; k < port.size(); ++k) {
      if (port[k] < '0' || port[k] > '9') return fail(Sprintf("invalid port %q after host", port));
    }
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return fail(Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
    }
  }
  return std::pair<std::string, std::string>{scheme, host};
}

Result<std::string> EndpointFor(const std::vector<std::string>& endpoints, const std::string& scheme) {
  for (const auto& e : endpoints) {
    auto u = ParseEndpointUrl(e);
    if (!u.ok()) return u.error();
    // The parser lowercases the scheme, so `scheme` must be given in lower case. Endpoints after
    // the match are not parsed, and their errors do not surface.
    if (u->first == scheme) return u->second;
  }
  return std::string();
}

int64_t WeightOf(const std::map<std::string, std::string>& metadata) {
  auto it = metadata.find("weight");
  if (it == metadata.end()) return kDefaultWeight;
  const std::string& s = it->second;
  int64_t w = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // a decimal integer may carry its sign
  auto [p, ec] = std::from_chars(b, e, w);
  // On overflow from_chars leaves w untouched, so the sign decides: a huge positive number takes
  // the maximum, a huge negative one 0.
  if (ec == std::errc::result_out_of_range && p == e && b != e) return *s.data() == '-' ? 0 : kMaxWeight;
  // Text such as "50x" or an empty string falls back to the default, whereas a valid "-3" is
  // clamped to 0 below.
  if (ec != std::errc() || p != e || b == e) return kDefaultWeight;
  return std::clamp<int64_t>(w, 0, kMaxWeight);
}

std::vector<ServiceInstance> Subset(std::vector<ServiceInstance> instances, uint64_t key, size_t max) {
  if (instances.size() <= max) return instances;
  std::vector<std::pair<uint64_t, size_t>> ranked;
  ranked.reserve(instances.size());
  for (size_t i = 0; i < instances.size(); ++i) {
    // The endpoints are hashed along with the ID, so instances that share an ID still rank apart.
    std::string id = instances[i].ID;
    for (const auto& e : instances[i].Endpoints) id += "\n" + e;
    // Each hash depends on its own instance and the key alone, so one instance joining the list
    // displaces at most one of those kept.
    ranked.emplace_back(Fnv1a(key, id), i);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<size_t> keep;
  for (size_t i = 0; i < max; ++i) keep.push_back(ranked[i].second);
  // Back from hash order to list order.
  std::sort(keep.begin(), keep.end());
  std::vector<ServiceInstance> out;
  out.reserve(max);
  for (size_t i : keep) out.push_back(std::move(instances[i]));
  return out;
}

bool NodeMatches(const std::map<std::string, std::string>& nodeMetadata,
                 const std::map<std::string, std::string>& wanted) {
  if (wanted.empty()) return true;
  if (nodeMetadata.empty()) return false;
  // The test runs from the node to the filter: a node {"zone":"a"} passes {"zone":"a","env":"p"},
  // but {"zone":"a","weight":"50"} fails {"zone":"a"}.
  for (const auto& [k, v] : nodeMetadata) {
    auto it = wanted.find(k);
    if (it == wanted.end() || it->second != v) return false;
  }
  return true;
}

std::map<std::string, std::string> WantedMetadata(const Config& cfg, const std::string& service) {
  // The service's map replaces the global one; the two are not merged.
  if (auto it = cfg.Services.find(service); it != cfg.Services.end() && !it->second.Metadata.empty()) {
    return it->second.Metadata;
  }
  return cfg.Metadata;
}

Error NoAvailableNode() { return Error::Wrap("no_available_node", NoAvailableNodeError()); }
bool IsNoAvailableNode(const Error& err) { return Is(err, NoAvailableNodeError()); }

// Every node gains its weight, the highest score wins and pays back the total. With weights 2 and
// 1 the scores go (2,1), (1,2), (3,0) before payment, which picks the first, second and first node
// and ends at (0,0).
size_t WeightedRotation::Pick(const std::vector<const Node*>& nodes) {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  size_t best = 0;
  int64_t bestScore = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int64_t weight = std::clamp<int64_t>(nodes[i]->weight, 0, kMaxWeight);
    int64_t& score = scores_[nodes[i]->address];
    score += weight;
    total += weight;
    // The first node is taken unconditionally because all scores may be negative; on a tie the
    // earlier node wins.
    if (i == 0 || score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  scores_[nodes[best]->address] -= total;
  return best;
}

// The random subset key makes each resolver settle on its own choice of instances, which spreads
// clients over a large service. It stays fixed for the resolver's life, so that refreshes do not
// reshuffle the nodes.
Resolver::Resolver(std::shared_ptr<const Registry> registry, std::string service, ConnKind kind, bool debug,
                   UpdateFn onUpdate)
    : registry_(std::move(registry)),
      service_(std::move(service)),
      kind_(kind),
      debug_(debug),
      onUpdate_(std::move(onUpdate)),
      subsetKey_(std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)),
      scheme_(kind == ConnKind::Grpc ? "grpc" : "http"),
      nodes_(std::make_shared<const NodeList>()) {}

Resolver::~Resolver() { Stop(); }

// A published list is not changed afterwards, only replaced, so callers can read their copy of the
// pointer without the lock.
std::shared_ptr<const NodeList> Resolver::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

void Resolver::Signal() {
  std::lock_guard lock(mu_);
  // A flag, not a count: several notifications before the thread wakes lead to one Refresh.
  pending_ = true;
  cv_.notify_all();
}

Error Resolver::Start(Duration waitLimit, const Context& caller) {
  // Derived from Background and not from `caller`, whose end cuts short the wait below but not a
  // watch already running.
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::lock_guard lock(mu_);
    // Stored before the thread starts, since Run reads ctx_ first.
    ctx_ = ctx;
    cancel_ = cancel;
  }
  thread_ = std::thread([this] { Run(); });
  // Without a limit the call succeeds at once, and Run keeps trying to set up the watch.
  if (waitLimit <= Duration::zero()) return {};
  // Waited in slices, so that the caller's end is seen within one.
  const auto until = Clock::now() + waitLimit;
  bool ready = false;
  for (;;) {
    if (caller.Done()) break;
    auto now = Clock::now();
    if (now >= until) break;
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::min<Duration>(until - now, std::chrono::milliseconds(100)),
                     [&] { return started_ || stopping_; })) {
      ready = started_;
      break;
    }
  }
  // A last look, in case the watch came up just as the time ran out.
  if (!ready && !caller.Done()) {
    std::lock_guard lock(mu_);
    ready = started_;
  }
  if (!ready) {
    Stop();
    if (caller.Done()) return caller.Err();
    return Error::New("discovery create watcher overtime");
  }
  return {};
}

void Resolver::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // Never cleared again, so a stopped resolver cannot be put back to work.
    stopping_ = true;
    cancel = cancel_;
    cv_.notify_all();
  }
  // Called, like the join below, without mu_: Run and Signal need that lock to get finished.
  if (cancel) cancel();
  // onUpdate_ runs on the resolver's own thread, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Resolver::Run() {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  std::unique_ptr<WatchHandle> watch;
  while (!ctx.Done()) {
    if (!watch) {
      auto w = registry_->Watch(ctx, service_, [this] { Signal(); });
      if (!w.ok()) {
        if (ctx.Done()) break;
        if (kind_ == ConnKind::Grpc) {
          log::Errorf("[resolver] Failed to watch discovery endpoint: %v", w.error());
        } else {
          log::Errorf("http client watch service %v got unexpected error:=%v", service_, w.error());
        }
        SleepFor(ctx, std::chrono::seconds(1));
        continue;
      }
      watch = std::move(*w);
      // The first read of the list belongs to starting the watch.
      Refresh(ctx);
      // Set only after the first read, so a Start that waited normally finds the nodes loaded; if
      // that read failed or gave nothing, the list is still empty.
      std::lock_guard lock(mu_);
      started_ = true;
      cv_.notify_all();
      continue;
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_) break;
      // Cleared before the read, so that a change arriving during Refresh triggers another one.
      pending_ = false;
    }
    Refresh(ctx);
  }
  // The watch callback captures this, so the handle is released before the thread ends.
  watch.reset();
}

void Resolver::Refresh(const Context& ctx) {
  auto list = registry_->GetService(ctx, service_);
  if (!list.ok()) {
    if (ctx.Done()) return;
    if (kind_ == ConnKind::Grpc) {
      log::Errorf("[resolver] Failed to watch discovery endpoint: %v", list.error());
    } else {
      log::Errorf("http client watch service %v got unexpected error:=%v", service_, list.error());
    }
    // Keep the previous list; read again after a second.
    if (SleepFor(ctx, std::chrono::seconds(1))) Signal();
    return;
  }
  std::vector<ServiceInstance> usable;
  std::set<std::string> seen;
  for (auto& in : *list) {
    auto ept = EndpointFor(in.Endpoints, scheme_);
    if (!ept.ok()) {
      if (kind_ == ConnKind::Grpc) {
        log::Errorf("[resolver] Failed to parse discovery endpoint: %v", ept.error());
      } else {
        log::Errorf("Failed to parse (%v) discovery endpoint: %v error %v", in.ToJson(), in.Endpoints, ept.error());
      }
      // A malformed endpoint costs only this instance, not the whole update.
      continue;
    }
    if (ept->empty()) continue;
    // For gRPC an address is listed once and the first instance with it wins; REST keeps repeats.
    if (kind_ == ConnKind::Grpc && !seen.insert(*ept).second) continue;
    usable.push_back(std::move(in));
  }
  std::vector<ServiceInstance> keep = Subset(usable, subsetKey_, kMaxInstances);
  // `keep` is empty only when nothing was moved out of *list, so the log below still prints whole
  // records.
  if (keep.empty()) {
    if (kind_ == ConnKind::Grpc) {
      log::Warnf("Zero endpoint found,refused to write, instances: %v", InstancesJson(*list));
    } else {
      log::Warnf("Zero endpoint found,refused to write,set: %s", InstancesJson(*list));
    }
    return;
  }
  auto nodes = std::make_shared<NodeList>();
  for (const auto& in : keep) {
    Node n;
    n.scheme = scheme_;
    n.address = EndpointFor(in.Endpoints, scheme_).value_or("");
    n.metadata = in.Metadata;
    n.weight = WeightOf(in.Metadata);
    n.instanceJson = in.ToJson();
    nodes->push_back(std::move(n));
  }
  if (kind_ == ConnKind::Grpc && debug_) log::Infof("[resolver] update instances: %s", InstancesJson(keep));
  {
    std::lock_guard lock(mu_);
    nodes_ = nodes;
  }
  // Called without mu_, so the callback may use Nodes; a slow one delays the next Refresh.
  if (onUpdate_) onUpdate_(*nodes);
}

}  // namespace morvanta::apiclient
