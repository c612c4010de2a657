/*
 * Resolves dotted settings from flags, environment, file and defaults. Setters lower-case their
 * keys and, for the file and default levels, nest them into maps; flags stay in a flat map under
 * their full name. Readers take a shared lock and writers an exclusive one on `mu_`. GetLocked,
 * AllKeysLocked and Env take no lock themselves and rely on the caller holding it. Get and
 * AllSettings both resolve through GetLocked, so they follow the same precedence.
 */
#include "config/store.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "config/flags.h"

namespace morvanta::config {

namespace {

// Returns at least one part, even for an empty key; Put relies on this when it takes path.back().
// "db.port" gives "db" and "port", and "a..b" has an empty middle part.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The value at `path` in nested maps; nullptr when a step is missing or not a map.
const Value* Find(const Value::Map& root, const std::vector<std::string>& path) {
  const Value::Map* m = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = m->find(path[i]);
    if (it == m->end()) return nullptr;
    if (i + 1 == path.size()) return &it->second;
    if (!it->second.is_map()) return nullptr;
    m = &it->second.as_map();
  }
  return nullptr;
}

// Stores `v` at `path`, creating maps on the way (a non-map on the way is replaced).
void Put(Value::Map& root, const std::vector<std::string>& path, Value v) {
  Value::Map* m = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*m)[path[i]];
    // With a = 1 stored, putting a.b drops the 1 and turns a into a map holding b.
    if (!next.is_map()) next = Value(Value::Map{});
    m = &next.as_map();
  }
  (*m)[path.back()] = std::move(v);
}

// Lower-cases keys at every level and turns dotted keys into nested maps.
Value Normalise(const Value& v);

Value::Map NormaliseMap(const Value::Map& in) {
  Value::Map out;
  for (const auto& [k, e] : in) {
    Value nv = Normalise(e);
    std::vector<std::string> path = SplitKey(Lower(k));
    const Value* existing = Find(out, path);
    // Two spellings can name one section: {"DB": {"Host": "x"}, "db.port": 5432} becomes db with
    // both host and port, whichever entry comes first.
    if (existing && existing->is_map() && nv.is_map()) {
      Value merged = *existing;
      for (auto& [mk, mv] : nv.as_map()) merged.as_map()[mk] = std::move(mv);
      Put(out, path, std::move(merged));
    } else {
      Put(out, path, std::move(nv));
    }
  }
  return out;
}

Value Normalise(const Value& v) {
  if (v.is_map()) return Value(NormaliseMap(v.as_map()));
  if (v.is_list()) {
    Value::List l;
    for (const auto& e : v.as_list()) l.push_back(Normalise(e));
    return Value(std::move(l));
  }
  return v;
}

// Both maps must already be normalised, since keys are compared exactly. A null in `src` replaces
// the old value too, after which GetLocked falls through to the defaults.
void MergeInto(Value::Map& dst, const Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.is_map() && v.is_map()) {
      MergeInto(it->second.as_map(), v.as_map());
    } else {
      dst[k] = v;
    }
  }
}

// Lists and nulls count as leaves; an empty map contributes no key.
void Leaves(const Value::Map& m, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.is_map()) {
      Leaves(v.as_map(), key, out);
    } else {
      out.insert(key);
    }
  }
}

}  // namespace

Store::Store()
    : envLookup_([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        // Copies the text, because the buffer getenv returns may change with later changes to the
        // environment.
        return std::string(v);
      }) {}

void Store::SetEnvLookup(EnvLookup lookup) {
  std::unique_lock lock(mu_);
  envLookup_ = std::move(lookup);
}

void Store::AutomaticEnv() {
  std::unique_lock lock(mu_);
  automaticEnv_ = true;
}

void Store::SetDefault(std::string_view key, Value value) {
  std::unique_lock lock(mu_);
  Put(defaults_, SplitKey(Lower(key)), Normalise(value));
}

// Copies each flag's current state, so it has to run after FlagSet::Parse; later changes to
// `flags` do not reach the store.
Error Store::BindFlags(const FlagSet& flags) {
  std::unique_lock lock(mu_);
  for (const auto& [name, f] : flags.Flags()) {
    // The empty name sorts first in the flag map, so this error comes before any flag has been
    // bound.
    if (name.empty()) return Error::New("flag has no name");
    flags_[Lower(name)] = FlagEntry{f.value, f.def, f.changed};
  }
  return Error();
}

void Store::SetFileSettings(const Value::Map& settings) {
  std::unique_lock lock(mu_);
  file_ = NormaliseMap(settings);
}

void Store::MergeFileSettings(const Value::Map& settings) {
  // Normalising before taking the lock keeps readers blocked only for the merge itself.
  Value::Map norm = NormaliseMap(settings);
  std::unique_lock lock(mu_);
  MergeInto(file_, norm);
}

std::optional<std::string> Store::Env(const std::string& key) const {
  if (!automaticEnv_ || !envLookup_) return std::nullopt;
  // Dots stay in the name: db.port is looked up as DB.PORT.
  auto v = envLookup_(Upper(key));
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Suppose flag port defaults to "80", the file says 8080 and PORT is 9000. A flag given on the
// command line wins; otherwise the text "9000" if automatic environment is on and `known` is set,
// otherwise 8080. The flag's own default comes last, even after a value from SetDefault.
std::optional<Value> Store::GetLocked(const std::string& key, bool known) const {
  if (auto it = flags_.find(key); it != flags_.end() && it->second.changed) {
    return Value(it->second.value);
  }
  if (known) {
    if (auto e = Env(key)) return Value(*e);
  }
  std::vector<std::string> path = SplitKey(key);
  if (const Value* v = Find(file_, path); v && !v->is_null()) return *v;
  if (const Value* v = Find(defaults_, path); v && !v->is_null()) return *v;
  if (auto it = flags_.find(key); it != flags_.end()) return Value(it->second.def);
  return std::nullopt;
}

std::vector<std::string> Store::AllKeysLocked() const {
  // The set removes duplicates across the levels and yields the keys in sorted order.
  std::set<std::string> keys;
  Leaves(defaults_, "", keys);
  Leaves(file_, "", keys);
  for (const auto& [name, f] : flags_) keys.insert(name);
  return {keys.begin(), keys.end()};
}

std::optional<Value> Store::Get(std::string_view key) const {
  std::string k = Lower(key);
  std::shared_lock lock(mu_);
  bool known = false;
  // `known` matters only for the environment, so the walk over all keys is skipped when that is
  // off. A section key such as db is not a leaf and so is not overridden by a variable, unless a
  // flag has that name.
  if (automaticEnv_) {
    for (const auto& leaf : AllKeysLocked()) {
      if (leaf == k) {
        known = true;
        break;
      }
    }
  }
  return GetLocked(k, known);
}

std::vector<std::string> Store::AllKeys() const {
  std::shared_lock lock(mu_);
  return AllKeysLocked();
}

Value::Map Store::AllSettings() const {
  std::shared_lock lock(mu_);
  Value::Map out;
  for (const auto& key : AllKeysLocked()) {
    auto v = GetLocked(key, true);
    // A key whose value is null at the file and default levels, with no flag or variable to supply
    // one, is left out.
    if (!v) continue;
    Put(out, SplitKey(key), std::move(*v));
  }
  return out;
}

Store& Default() {
  // Initialisation of a local static runs once, even if several threads make the first call
  // together.
  static Store* store = new Store();  // lives for the process, never destroyed
  return *store;
}

}  // namespace morvanta::config
