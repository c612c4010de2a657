// Path query benchmarks on fixed documents (see path_docs.h).
#include <benchmark/benchmark.h>

#include <string>

#include "jsonpath/jsonpath.h"
#include "path_docs.h"

namespace {

using morvanta::jsonpath::Get;
using morvanta::jsonpath::Result;

// A member three levels down in a 1 KiB object.
void BM_PathMember(benchmark::State& state) {
  const std::string& doc = bench::MemberDoc();
  for (auto _ : state) {
    Result r = Get(doc, "response.device.status.temperature");
    benchmark::DoNotOptimize(r.Float());
  }
}
BENCHMARK(BM_PathMember);

// One member of every element of a 1,000-element array.
void BM_PathHashMap(benchmark::State& state) {
  const std::string& doc = bench::ListDoc();
  for (auto _ : state) {
    Result r = Get(doc, "list.#.v");
    benchmark::DoNotOptimize(r.Raw().data());
  }
}
BENCHMARK(BM_PathHashMap);

// The first element matching a condition, near the end of the same array.
void BM_PathQuery(benchmark::State& state) {
  const std::string& doc = bench::ListDoc();
  for (auto _ : state) {
    Result r = Get(doc, "list.#(id==\"d900\").v");
    benchmark::DoNotOptimize(r.Int());
  }
}
BENCHMARK(BM_PathQuery);

// A chain of a mapping, a modifier and an index.
void BM_PathModifiers(benchmark::State& state) {
  const std::string& doc = bench::ListDoc();
  for (auto _ : state) {
    Result r = Get(doc, "list.#.v|@reverse|0");
    benchmark::DoNotOptimize(r.Int());
  }
}
BENCHMARK(BM_PathModifiers);

}  // namespace
