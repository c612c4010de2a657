// Path query benchmarks: one BM_Path/<case> per case of the matrix in path_docs.h.
#include <benchmark/benchmark.h>

#include <string>

#include "jsonpath/jsonpath.h"
#include "path_docs.h"

namespace {

// Times one jsonpath::Get per iteration; throughput counts the whole document, even where the
// match comes early.
void BM_Path(benchmark::State& state, const bench::PathCase* c) {
  const std::string& doc = *c->doc;
  for (auto _ : state) {
    morvanta::jsonpath::Result r = morvanta::jsonpath::Get(doc, c->path);
    benchmark::DoNotOptimize(r.Raw().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Registers during static initialization, before main runs the benchmarks; &c stays valid because
// PathCases() returns a static vector.
const bool registered = [] {
  for (const bench::PathCase& c : bench::PathCases()) {
    benchmark::RegisterBenchmark(("BM_Path/" + c.name).c_str(), BM_Path, &c);
  }
  return true;
}();

}  // namespace
