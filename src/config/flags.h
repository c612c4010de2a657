// Command-line flags: long form only ("--name value" or "--name=value"), each with a
// default and a help text. Arguments that are not flags are kept in order; "--" ends the
// flags.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvanta::config {

// Returned by Parse for "--help", "-h" and the like: the caller prints the usage.
const Error& ErrHelp();

class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    std::string value;
    bool changed = false;
  };

  // `name` is the program name printed by Usage.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a text flag.
  void String(const std::string& name, const std::string& def, const std::string& usage);

  // Parses the arguments that follow the program name. Errors read "unknown flag: --x",
  // "unknown shorthand flag: 'x' in -x", "bad flag syntax: ---x" or
  // "flag needs an argument: --x"; ErrHelp when help was asked for.
  Error Parse(const std::vector<std::string>& args);

  const Flag* Lookup(const std::string& name) const;
  // The value of a registered flag (its default when not given); empty when unknown.
  std::string Get(const std::string& name) const;
  bool Changed(const std::string& name) const;
  // Flags ordered by name.
  const std::map<std::string, Flag>& Flags() const { return flags_; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The flags' help lines, one per flag ordered by name, aligned like
  //       --config string      配置文件 (default "./etc/")
  std::string FlagUsages() const;
  // "Usage of NAME:\n" followed by FlagUsages().
  std::string Usage() const;

 private:
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace morvanta::config
