/*
 * Hands the command line to one of the functions registered by MORVANTA_TOOL_SUBCOMMAND during
 * static initialisation. The first argument picks the function, the rest become its arguments, and
 * its result is the exit status. A missing or unknown name prints the list to stderr and gives 2.
 */
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmd/morvanta-tool/subcommand.h"

namespace morvanta::tool {

// The map is a local static, built on first use, because registrations run from static
// initialisers in several files, whose relative order is unspecified.
static std::map<std::string, Subcommand>& Registry() {
  static std::map<std::string, Subcommand> registry;
  return registry;
}

bool RegisterSubcommand(Subcommand cmd) {
  std::string name = cmd.name;
  Registry()[name] = std::move(cmd);
  return true;
}

static void Usage(FILE* out) {
  std::fprintf(out, "usage: morvanta-tool SUBCOMMAND [ARGS]\n\nsubcommands:\n");
  for (const auto& [name, cmd] : Registry()) std::fprintf(out, "  %s\n", cmd.usage.c_str());
}

}  // namespace morvanta::tool

int main(int argc, char** argv) {
  using namespace morvanta::tool;
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    Usage(stdout);
    return 0;
  }
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    std::fprintf(stderr, "morvanta-tool: unknown subcommand %s\n\n", name.c_str());
    Usage(stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.run(args);
}
