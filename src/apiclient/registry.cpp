/*
 * Reads service instance records from the key-value store and converts them between JSON text and
 * ServiceInstance. GetService fetches what lies under a service's key prefix, decodes each value
 * with UnmarshalInstance and filters by name, while Watch reports changes under the same prefix.
 * Nothing is cached here, so each GetService call asks the store again.
 */
#include "apiclient/registry.h"

#include "base/format.h"
#include "json/json.h"

namespace morvanta::apiclient {

// The object is joined by hand to fix the member order. Empty metadata or endpoints are written as
// null, not {} or [], and UnmarshalInstance reads null back as empty.
std::string ServiceInstance::ToJson() const {
  json::Map md;
  for (const auto& [k, v] : Metadata) md[k] = v;
  json::List eps;
  for (const auto& e : Endpoints) eps.emplace_back(e);
  // Members in the order the registry writes them.
  return "{\"id\":" + json::Encode(json::Value(ID)) + ",\"name\":" + json::Encode(json::Value(Name)) +
         ",\"version\":" + json::Encode(json::Value(Version)) +
         ",\"metadata\":" + (Metadata.empty() ? std::string("null") : json::Encode(json::Value(md))) +
         ",\"endpoints\":" + (Endpoints.empty() ? std::string("null") : json::Encode(json::Value(eps))) + "}";
}

Result<ServiceInstance> UnmarshalInstance(const std::string& value) {
  auto parsed = json::Parse(value);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  if (!v.is_map())
    return Error::New("json: cannot unmarshal non-object into Go value of type registry.ServiceInstance");
  ServiceInstance in;
  // An absent or null member leaves the field empty and counts as success; only a value of another
  // type fails. So {"id":null,"name":"core"} decodes to an empty ID and the name "core".
  auto text = [](const json::Value* m, std::string* out) -> bool {
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    *out = m->as_string();
    return true;
  };
  if (!text(v.find("id"), &in.ID)) return Error::New("json: cannot unmarshal id of registry.ServiceInstance");
  if (!text(v.find("name"), &in.Name)) return Error::New("json: cannot unmarshal name of registry.ServiceInstance");
  if (!text(v.find("version"), &in.Version)) {
    return Error::New("json: cannot unmarshal version of registry.ServiceInstance");
  }
  if (const json::Value* md = v.find("metadata"); md && !md->is_null()) {
    if (!md->is_map()) return Error::New("json: cannot unmarshal metadata of registry.ServiceInstance");
    for (const auto& [k, e] : md->as_map()) {
      if (!e.is_string()) return Error::New("json: cannot unmarshal metadata of registry.ServiceInstance");
      in.Metadata[k] = e.as_string();
    }
  }
  if (const json::Value* eps = v.find("endpoints"); eps && !eps->is_null()) {
    if (!eps->is_list()) return Error::New("json: cannot unmarshal endpoints of registry.ServiceInstance");
    for (const auto& e : eps->as_list()) {
      if (!e.is_string()) return Error::New("json: cannot unmarshal endpoints of registry.ServiceInstance");
      in.Endpoints.push_back(e.as_string());
    }
  }
  return in;
}

Registry::Registry(std::shared_ptr<KvStore> kv, std::string ns) : kv_(std::move(kv)), ns_(std::move(ns)) {}

Result<std::vector<ServiceInstance>> Registry::GetService(const Context& ctx, const std::string& name) const {
  auto kvs = kv_->GetPrefix(ctx, key(name));
  if (!kvs.ok()) return kvs.error();
  std::vector<ServiceInstance> out;
  for (const auto& kv : *kvs) {
    // Decoding comes before the name check, so a malformed record of "core-x" also fails a read of
    // "core".
    auto in = UnmarshalInstance(kv.value);
    if (!in.ok()) return in.error();
    // The prefix of "core" also covers "core-x": keep only this service's own records.
    if (in->Name != name) continue;
    out.push_back(std::move(*in));
  }
  return out;
}

// The prefix is not filtered by name here, so a change to "core-x" can also signal a watcher of
// "core". The callback carries no data: the caller must read again to learn the new state.
Result<std::unique_ptr<WatchHandle>> Registry::Watch(const Context& ctx, const std::string& name,
                                                     std::function<void()> onChange) const {
  return kv_->WatchPrefix(ctx, key(name), std::move(onChange));
}

}  // namespace morvanta::apiclient
