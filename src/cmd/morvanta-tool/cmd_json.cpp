// morvanta-tool json: reads JSON documents, one a line, from standard input and writes
// each back as the service encodes it after a generic decode (numbers through doubles,
// object keys sorted, HTML-safe escapes), or the decoder's error text for that line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/morvanta-tool/subcommand.h"
#include "json/json.h"

namespace morvanta::tool {
namespace {

int RunJson(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: morvanta-tool json < documents\n");
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF input
    out.clear();
    auto v = json::Parse(line);
    if (!v.ok()) {
      out = v.error().Text();
    } else if (auto text = json::Marshal(*v); text.ok()) {
      out = std::move(*text);
    } else {
      out = text.error().Text();
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

MORVANTA_TOOL_SUBCOMMAND("json", "json  reads JSON documents, one a line, and writes each back encoded (or its error)",
                         RunJson);

}  // namespace morvanta::tool
