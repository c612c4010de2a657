/*
 * Turns the configured entries into etcd keys and JSON records, and keeps them registered from a
 * background thread. Each attempt takes a new lease, writes the active entries under it and starts
 * a keep-alive; the thread then sleeps until the lease is lost or a stop is requested. Single
 * services can be taken out and brought back meanwhile by flipping their active flag, which later
 * attempts respect. The mutex guards flags, lease and wake-up state, and is released before etcd
 * is called. Start must succeed before there is a client to talk to.
 */
#include "registry.h"

#include <unistd.h>

#include "json/json.h"
#include "output.h"

namespace sim {

using morvanta::Error;
namespace json = morvanta::json;

namespace {

std::string Record(const RegistryEntry& e, const std::string& id, const std::vector<std::string>& endpoints) {
  std::map<std::string, std::string> md = e.metadata;
  // A configured weight replaces a metadata entry of the same name; the change is made on a copy,
  // so the configuration stays as it was.
  if (e.weight) md["weight"] = std::to_string(*e.weight);
  json::Map metadata;
  for (const auto& [k, v] : md) metadata[k] = json::Value(v);
  json::List eps;
  for (const auto& ep : endpoints) eps.emplace_back(ep);
  // Members in the order services write them.
  return "{\"id\":" + json::Quote(id) + ",\"name\":" + json::Quote(e.name) + ",\"version\":" + json::Quote(e.version) +
         ",\"metadata\":" + json::Encode(json::Value(std::move(metadata))) +
         ",\"endpoints\":" + json::Encode(json::Value(std::move(eps))) + "}";
}

}  // namespace

Registrar::Registrar(const Config& cfg, std::string grpc, std::string http) : cfg_(cfg) {
  for (const auto& e : cfg.registry) {
    // The process id keeps the default ids of two simulators on one host apart: name "a" in
    // process 42 gives id "a-sim-42" and key "/microservices/a/a-sim-42".
    std::string id = e.id.empty() ? e.name + "-sim-" + std::to_string(getpid()) : e.id;
    std::vector<std::string> endpoints = e.endpoints;
    if (endpoints.empty()) {
      // The simulator's own addresses are used only when the entry lists none. With neither flag
      // set, the record carries an empty endpoint list.
      if (e.grpc) endpoints.push_back("grpc://" + grpc);
      if (e.http) endpoints.push_back("http://" + http);
    }
    entries_.push_back({e.name, std::string("/microservices/") + e.name + "/" + id, Record(e, id, endpoints), true});
  }
}

std::vector<Registrar::Entry> Registrar::Active() {
  std::lock_guard lock(mu_);
  // Copies are returned so that callers can make slow etcd calls without holding the lock.
  std::vector<Entry> out;
  for (const auto& e : entries_)
    if (e.active) out.push_back(e);
  return out;
}

morvanta::Result<int> Registrar::Deregister(const std::string& name) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_)
      if (e.name == name && e.active) {
        // Flags change under the lock and the keys are collected for the calls below. Entries
        // already inactive are skipped, so a repeated call returns 0.
        e.active = false;
        keys.push_back(e.key);
      }
  }
  // Without a client nothing has been written yet; the cleared flags are enough, since
  // registration writes active entries only.
  if (!client_) return static_cast<int>(keys.size());
  for (const auto& key : keys) {
    auto [ctx, cancel] = morvanta::WithTimeout(morvanta::Background(), std::chrono::seconds(5));
    auto del = client_->Delete(ctx, key);
    cancel();
    if (!del.ok()) return del.error();
    Output::Get().Emit(std::move(Line("deregistered").Add("key", key)));
  }
  return static_cast<int>(keys.size());
}

morvanta::Result<int> Registrar::Register(const std::string& name) {
  std::vector<Entry> again;
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_)
      if (e.name == name && !e.active) {
        e.active = true;
        again.push_back(e);
      }
    // Read under the lock, because the loop stores a different lease after each new registration.
    lease = lease_;
  }
  if (!client_ || !registered_) return static_cast<int>(again.size());  // the loop writes them
  for (const auto& e : again) {
    auto [ctx, cancel] = morvanta::WithTimeout(morvanta::Background(), std::chrono::seconds(5));
    auto put = client_->Put(ctx, e.key, e.value, lease);
    cancel();
    if (!put.ok()) return put.error();
    Output::Get().Emit(std::move(Line("registered").Add("key", e.key).AddDocument("value", e.value)));
  }
  return static_cast<int>(again.size());
}

Registrar::~Registrar() { Stop(); }

Error Registrar::Start() {
  // With nothing to register, no client or thread is created, and Registered() stays false.
  if (entries_.empty()) return Error();
  if (cfg_.etcd_endpoints.empty()) return Error::New("registry entries need etcd.endpoints");
  morvanta::etcd::Config ec;
  ec.endpoints = cfg_.etcd_endpoints;
  ec.tls = cfg_.etcd_tls;
  ec.dial_timeout_seconds = 5;
  ec.username = cfg_.etcd_username;
  ec.password = cfg_.etcd_password;
  auto cli = morvanta::etcd::NewClient(ec);
  if (!cli.ok()) return Error::Wrap("etcd: " + cli.error().Text(), cli.error());
  client_ = *cli;
  // The thread uses client_ without a lock, so it may start only after the client is set.
  thread_ = std::thread([this] { Loop(); });
  return Error();
}

Error Registrar::RegisterOnce() {
  auto [ctx, cancel] = morvanta::WithTimeout(morvanta::Background(), std::chrono::seconds(5));
  // The lease must exist before the puts that name it. If a later step fails, nothing renews this
  // lease, so entries written under it lapse with its TTL unless a retry has moved them to a new
  // one.
  auto grant = client_->Grant(ctx, cfg_.lease_ttl);
  cancel();
  if (!grant.ok()) return grant.error();
  int64_t lease = grant->id;
  for (const auto& e : Active()) {
    auto [pctx, pcancel] = morvanta::WithTimeout(morvanta::Background(), std::chrono::seconds(5));
    auto put = client_->Put(pctx, e.key, e.value, lease);
    pcancel();
    if (!put.ok()) return put.error();
  }
  // The keep-alive has to outlast this call, hence the context without a deadline. Its callback
  // takes mu_, so the call is made with the lock free.
  auto ka = client_->KeepAlive(morvanta::Background(), lease, [this] {
    std::lock_guard lock(mu_);
    lost_ = true;
    cv_.notify_all();
  });
  if (!ka.ok()) return ka.error();
  std::lock_guard lock(mu_);
  // Stored only after every step has succeeded, so lease_ never names a half-finished
  // registration.
  lease_ = lease;
  keepalive_ = std::move(*ka);
  return Error();
}

void Registrar::Loop() {
  bool reported = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stop_) return;
    }
    Error err = RegisterOnce();
    if (!err) {
      registered_ = true;
      for (const auto& e : Active()) {
        Line line("registered");
        line.Add("key", e.key).AddDocument("value", e.value);
        Output::Get().Emit(std::move(line));
      }
      std::unique_lock lock(mu_);
      // The flags are tested before sleeping, so a loss reported between registration and this
      // wait is not missed.
      cv_.wait(lock, [&] { return stop_ || lost_; });
      if (stop_) return;
      // The cluster forgot the lease (restarted with fresh data): register again.
      lost_ = false;
      registered_ = false;
      Output::Note("registry lease lost; registering again");
      continue;
    }
    // Only the first failure is noted, so a long outage does not flood standard error.
    if (!reported) Output::Note("registering in etcd failed, retrying every second: " + err.Text());
    reported = true;
    std::unique_lock lock(mu_);
    // A stop request ends the pause early; otherwise the next attempt follows after a second.
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
  }
}

void Registrar::Stop() {
  {
    std::lock_guard lock(mu_);
    // Only the first call cleans up, so the destructor may follow an explicit Stop().
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  // Once the thread has ended, no attempt can store another lease or keep-alive behind the
  // clean-up.
  if (thread_.joinable()) thread_.join();
  if (!client_) return;
  std::unique_ptr<morvanta::etcd::Task> ka;
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the task is stopped without mu_, which its callback may be waiting for.
    ka = std::move(keepalive_);
    lease = lease_;
  }
  if (ka) ka->Stop();
  // One short deadline for the whole clean-up: when etcd is gone already (stopped before
  // us), the lease removes the entries after its TTL anyway.
  auto [ctx, cancel] = morvanta::WithTimeout(morvanta::Background(), std::chrono::seconds(2));
  for (const auto& e : Active()) {
    if (ctx.Done()) break;
    (void)client_->Delete(ctx, e.key);
  }
  // Zero means that no registration was ever completed, so there is no lease to revoke.
  if (lease && !ctx.Done()) (void)client_->Revoke(ctx, lease);
  cancel();
  client_->Close();
  client_.reset();
  registered_ = false;
}

}  // namespace sim
