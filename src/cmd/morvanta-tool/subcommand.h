// morvanta-tool subcommands register themselves here; one .cpp file per subcommand.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morvanta::tool {

// Runs the subcommand with its own arguments (argv after the subcommand name);
// returns the process exit status.
using SubcommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Subcommand {
  std::string name;
  std::string usage;  // one line: "json  reads JSON documents, one a line, ..."
  SubcommandFn run;
};

// Registers a subcommand; used through MORVANTA_TOOL_SUBCOMMAND at namespace scope.
bool RegisterSubcommand(Subcommand cmd);

}  // namespace morvanta::tool

#define MORVANTA_TOOL_CONCAT2(a, b) a##b
#define MORVANTA_TOOL_CONCAT(a, b) MORVANTA_TOOL_CONCAT2(a, b)
#define MORVANTA_TOOL_SUBCOMMAND(NAME, USAGE, FN)                               \
  static const bool MORVANTA_TOOL_CONCAT(morvanta_tool_registered_, __LINE__) = \
      ::morvanta::tool::RegisterSubcommand({NAME, USAGE, FN})
