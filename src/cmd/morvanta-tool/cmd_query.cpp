// morvanta-tool query: runs a path query on JSON documents read from standard input and
// prints each result's conversions as one JSON line.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "cmd/morvanta-tool/subcommand.h"
#include "json/json.h"
#include "jsonpath/jsonpath.h"

namespace morvanta::tool {
namespace {

// {"exists":..,"text":..,"int":..,"double":..,"value":..} (and "raw" when asked for).
std::string Describe(const jsonpath::Result& r, bool with_raw) {
  // The object is put together by hand, which fixes the order of its keys. Texts go through
  // AppendQuoted so that quotes and line breaks in them can't break the one-line output.
  std::string out = "{\"exists\":";
  out += r.Exists() ? "true" : "false";
  out += ",\"text\":";
  json::AppendQuoted(&out, r.String());
  out += ",\"int\":";
  out += std::to_string(r.Int());
  out += ",\"double\":";
  double d = r.Float();
  // JSON has no infinities or NaN: such a double form is written as null.
  if (std::isfinite(d)) {
    json::AppendNumber(&out, d);
  } else {
    out += "null";
  }
  out += ",\"value\":";
  // A missing result has its value written as null, so "exists" is the field to test for presence.
  if (r.Exists()) {
    json::AppendEncoded(&out, r.Value());
  } else {
    out += "null";
  }
  if (with_raw) {
    out += ",\"raw\":";
    json::AppendQuoted(&out, r.Raw());
  }
  out += "}";
  return out;
}

int Query(const std::vector<std::string>& args) {
  bool batch = false, with_raw = false;
  std::string path;
  bool have_path = false;
  // Flags may stand before or after PATH. The first argument that is no flag becomes the path, and
  // a second one ends the run with status 2.
  for (const std::string& a : args) {
    if (a == "--batch") {
      batch = true;
    } else if (a == "--raw") {
      with_raw = true;
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "usage: morvanta-tool query PATH        (one JSON document a line on stdin)\n"
          "       morvanta-tool query --batch     (one {\"json\": TEXT, \"path\": PATH} a line)\n"
          "Prints one line a document: {\"exists\",\"text\",\"int\",\"double\",\"value\"};\n"
          "--raw adds the matched JSON text as \"raw\".\n");
      return 0;
    } else if (!have_path) {
      path = a;
      have_path = true;
    } else {
      std::fprintf(stderr, "morvanta-tool query: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  // Exactly one of the two must be given: equal values mean either neither a path nor --batch, or
  // both at once.
  if (batch == have_path) {
    std::fprintf(stderr, "usage: morvanta-tool query PATH | morvanta-tool query --batch\n");
    return 2;
  }
  // Must come before the first read. Input uses only std::cin and output only C stdio, so the two
  // need no shared buffering.
  std::ios::sync_with_stdio(false);
  // Only batch mode changes this: a faulty line sets it to 1, and later good lines don't reset it.
  int status = 0;
  std::string line;
  size_t lineno = 0;
  while (std::getline(std::cin, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    jsonpath::Result r;
    if (batch) {
      if (!jsonpath::Valid(line)) {
        std::fprintf(stderr, "morvanta-tool query: line %zu: not a JSON object\n", lineno);
        status = 1;
      }
      jsonpath::Result doc = jsonpath::Get(line, "json");
      jsonpath::Result p = jsonpath::Get(line, "path");
      if (doc.type() != jsonpath::Type::String || p.type() != jsonpath::Type::String) {
        std::fprintf(stderr, "morvanta-tool query: line %zu: \"json\" and \"path\" must be texts\n", lineno);
        status = 1;
      }
      // In batch mode the document is itself a text inside JSON. For
      // {"json":"{\"a\":1}","path":"a"} the first lookups take out the inner document and the
      // path, and the second query runs on that inner document and finds 1.
      std::string text(doc.Str());
      r = jsonpath::Get(text, p.Str());
      std::string out = Describe(r, with_raw);  // before `text` goes away
      std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
      r = jsonpath::Get(line, path);
      std::string out = Describe(r, with_raw);
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    // Written once for each line read, in both modes, so output line N belongs to input line N.
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

MORVANTA_TOOL_SUBCOMMAND("query", "query PATH | --batch  runs a JSON path query on documents read from stdin", Query);

}  // namespace morvanta::tool
