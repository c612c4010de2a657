// The process-wide configuration store: dotted keys compared without regard to case, each
// key held at four levels, highest first: a flag given on the command line, an environment
// variable, the configuration file, the defaults (a flag's own default counts as a default).
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace morvanta::config {

class FlagSet;

class Store {
 public:
  // Looks up an environment variable; nullopt when it is not set.
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the environment through `lookup` instead of the process environment (tests).
  void SetEnvLookup(EnvLookup lookup);
  // Switches on environment overrides: a variable named by the upper-cased key (dots kept)
  // overrides a key the store already knows from its defaults, flags or file. Empty
  // variables count as unset.
  void AutomaticEnv();

  void SetDefault(std::string_view key, Value value);
  // Binds every flag of `flags` as a key of the same name: a flag given on the command line
  // sits at the flag level, an unchanged flag's default at the default level.
  Error BindFlags(const FlagSet& flags);
  // Replaces the file level with `settings` (keys lower-cased, dotted keys nested).
  void SetFileSettings(const Value::Map& settings);
  // Merges `settings` into the file level: keys lower-cased at every level, maps merged
  // recursively, any other value replaces the existing one, new keys added.
  void MergeFileSettings(const Value::Map& settings);

  // The value of the highest level that has `key`; nullopt when none has it (a null value
  // counts as absent). A section key yields that level's whole map.
  std::optional<Value> Get(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key).has_value(); }

  // Every leaf key known from the defaults, the flags and the file, lower-cased, sorted.
  std::vector<std::string> AllKeys() const;
  // All known keys with the value each resolves to, as nested maps.
  Value::Map AllSettings() const;

 private:
  struct FlagEntry {
    std::string value;
    std::string def;
    bool changed = false;
  };

  std::optional<Value> GetLocked(const std::string& key, bool known) const;
  std::vector<std::string> AllKeysLocked() const;
  std::optional<std::string> Env(const std::string& key) const;

  mutable std::shared_mutex mu_;
  Value::Map defaults_;
  Value::Map file_;
  std::map<std::string, FlagEntry> flags_;
  bool automaticEnv_ = false;
  EnvLookup envLookup_;
};

// The process-wide store, filled at start-up and living for the whole process.
Store& Default();

}  // namespace morvanta::config
