/*
 * Registers text flags, fills them from the command line and prints their help. Flags must be
 * registered before Parse runs, because Parse refuses names it does not find in `flags_`. Parse
 * writes each given value into its entry and marks it changed, and Lookup, Get and Changed then
 * read those entries. The map's ordering by name also gives the help lines their order.
 */
#include "config/flags.h"

namespace morvanta::config {

const Error& ErrHelp() {
  static const Error kErr = Error::New("pflag: help requested");
  return kErr;
}

void FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  // The value starts out as the default, so Get works before Parse. Registering a name again
  // replaces the earlier entry.
  flags_[name] = Flag{name, usage, def, def, false};
}

const FlagSet::Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

std::string FlagSet::Get(const std::string& name) const {
  const Flag* f = Lookup(name);
  return f ? f->value : std::string();
}

bool FlagSet::Changed(const std::string& name) const {
  const Flag* f = Lookup(name);
  return f && f->changed;
}

// Stops at the first error; flags handled before it keep their new values, and later arguments are
// not looked at.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);  // not a flag ("-" alone included)
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return Error();
      }
      std::string body = s.substr(2);
      // `body` has at least one character here, since a bare "--" was handled above.
      if (body[0] == '-' || body[0] == '=') return Error::New("bad flag syntax: " + s);
      std::string name = body;
      std::string value;
      bool hasValue = false;
      // Splits at the first '=' only: "--a=b=c" sets a to "b=c", and "--a=" sets it to the empty
      // string without taking the next argument.
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        hasValue = true;
      }
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        // Checked only after the lookup, so a registered flag named help takes precedence.
        if (name == "help") return ErrHelp();
        return Error::New("unknown flag: --" + name);
      }
      if (!hasValue) {
        if (i + 1 >= args.size()) return Error::New("flag needs an argument: " + s);
        // The next argument is taken whatever it looks like: in "--config --x" the value is "--x".
        value = args[++i];
      }
      it->second.value = value;
      it->second.changed = true;
      continue;
    }
    // No flag has a short form: "-h" asks for help, anything else is unknown.
    char c = s[1];
    if (c == 'h') return ErrHelp();
    return Error::New(std::string("unknown shorthand flag: '") + c + "' in " + s);
  }
  return Error();
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, std::string>> lines;  // (left part, usage)
  // The width has to be known before a line can be padded, hence two passes. For "config" the left
  // part has 21 characters and for "ab" 17, so `maxlen` is 22; they get 3 and 7 blanks, and both
  // help texts start after 24 characters.
  size_t maxlen = 0;
  for (const auto& [name, f] : flags_) {
    std::string left = "      --" + name + " string";
    maxlen = std::max(maxlen, left.size() + 1);
    std::string usage = f.usage;
    if (!f.def.empty()) usage += " (default \"" + f.def + "\")";
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    // The help texts start in one column, three blanks after the longest left part.
    out += left + " " + std::string(maxlen - left.size(), ' ') + " " + usage + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + FlagUsages(); }

}  // namespace morvanta::config
