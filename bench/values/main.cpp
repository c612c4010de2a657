// bench_values [--doc FILE --path PATH] [benchmark flags]
// With --doc and --path, also measures that query on that document (BM_PathFile) and prints
// its result once. bench_values --path-cases prints the path benchmark matrix as JSON lines
// {"name","path","json"} and exits. bench_values --repeat CASE N runs the query of one case of
// the matrix N times and exits, without the benchmark library's timing loop: for counting
// instructions, e.g. valgrind --tool=callgrind --toggle-collect='*RepeatCase*'.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.h"
#include "path_docs.h"

namespace {

std::string file_doc;
std::string file_path;

void BM_PathFile(benchmark::State& state) {
  for (auto _ : state) {
    morvanta::jsonpath::Result r = morvanta::jsonpath::Get(file_doc, file_path);
    benchmark::DoNotOptimize(r.Raw().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_doc.size()));
}

// `s` as a JSON string.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// The query of `c` run `times` times.
__attribute__((noinline)) size_t RepeatCase(const bench::PathCase& c, long times) {
  size_t sum = 0;
  for (long k = 0; k < times; ++k) {
    morvanta::jsonpath::Result r = morvanta::jsonpath::Get(*c.doc, c.path);
    benchmark::DoNotOptimize(r.Raw().data());
    sum += r.Raw().size();
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string doc_file;
  bool have_path = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--path-cases") {
      for (const bench::PathCase& c : bench::PathCases()) {
        std::printf("{\"name\":%s,\"path\":%s,\"json\":%s}\n", Quoted(c.name).c_str(), Quoted(c.path).c_str(),
                    Quoted(*c.doc).c_str());
      }
      return 0;
    }
    if (a == "--repeat" && i + 2 < argc) {
      for (const bench::PathCase& c : bench::PathCases()) {
        if (c.name == argv[i + 1]) {
          std::printf("%zu\n", RepeatCase(c, std::atol(argv[i + 2])));
          return 0;
        }
      }
      std::fprintf(stderr, "bench_values: no case %s\n", argv[i + 1]);
      return 2;
    }
    if ((a == "--doc" || a == "--path") && i + 1 < argc) {
      (a == "--doc" ? doc_file : file_path) = argv[++i];
      have_path |= a == "--path";
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (!doc_file.empty() || have_path) {
    if (doc_file.empty() || !have_path) {
      std::fprintf(stderr, "bench_values: --doc and --path go together\n");
      return 2;
    }
    std::ifstream in(doc_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "bench_values: cannot read %s\n", doc_file.c_str());
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    file_doc = ss.str();
    morvanta::jsonpath::Result r = morvanta::jsonpath::Get(file_doc, file_path);
    std::fprintf(stderr, "%s: exists=%s raw=%.200s\n", file_path.c_str(), r.Exists() ? "true" : "false",
                 std::string(r.Raw()).c_str());
    benchmark::RegisterBenchmark("BM_PathFile", BM_PathFile);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
