// Fuzzes path queries: the input is a path, a NUL byte, then a document (without a NUL the
// whole input is the document, queried with a few fixed paths). Every conversion of the
// result is taken; the document and path live in exactly sized buffers so that any read
// past their end is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"
#include "jsonpath/jsonpath.h"
#include "jsonpath/path.h"
#include "jsonpath/quick_walk.h"
#include "jsonpath/scan.h"

namespace {

void Use(const morvanta::jsonpath::Result& r) {
  (void)r.String();
  (void)r.Int();
  (void)r.Float();
  (void)r.Bool();
  (void)r.Str();
  std::string enc = morvanta::json::Encode(r.Value());
  (void)enc;
  if (r.Exists()) {
    morvanta::jsonpath::Result again = r.Get("@this");
    (void)again.Raw();
  }
}

void Query(std::string_view doc, std::string_view path) {
  // Heap copies of the exact size: reading past them is an error the sanitizer sees.
  std::unique_ptr<char[]> d(new char[doc.size() + 1]);
  std::memcpy(d.get(), doc.data(), doc.size());
  std::unique_ptr<char[]> p(new char[path.size() + 1]);
  std::memcpy(p.get(), path.data(), path.size());
  std::string_view dv(d.get(), doc.size()), pv(p.get(), path.size());
  const morvanta::jsonpath::Result r = morvanta::jsonpath::Get(dv, pv);
  Use(r);
  // The member walk answers what the general walk answers on any text; on a valid document so
  // do the block search (with each instruction set) and Get, whichever way it went.
  using morvanta::jsonpath::Result;
  using morvanta::jsonpath::detail::BlockCode;
  const Result walked = morvanta::jsonpath::detail::Eval(dv, pv);
  // The same value: the same text, and the same place when the walk's is in the document.
  auto same = [&](const Result& found) {
    const char* w = walked.Raw().data();
    const bool in_doc = w >= dv.data() && w < dv.data() + dv.size();
    return found.Exists() == walked.Exists() && found.Raw() == walked.Raw() && (!in_doc || found.Raw().data() == w);
  };
  const size_t member = morvanta::jsonpath::detail::WalkMembers(dv, pv);
  if (member == morvanta::jsonpath::detail::kMissing
          ? walked.Exists()
          : member != std::string_view::npos && !same(morvanta::jsonpath::detail::ValueAt(dv, member))) {
    __builtin_trap();
  }
  // The end of the first object or array, 64 bytes at a time (with the widest instruction set
  // the processor has), is where the byte-by-byte scan finds it, on any text.
  const size_t first = dv.find_first_of("{[");
  if (first != std::string_view::npos) {
    bool cut_blocks = false, cut_bytes = false;
    if (morvanta::jsonpath::detail::ScanComposite(dv, first, &cut_blocks) !=
            morvanta::jsonpath::detail::ScanCompositeBytes(dv, first, &cut_bytes) ||
        cut_blocks != cut_bytes) {
      __builtin_trap();
    }
  }
  // So does the quick walk Get takes for plain names and indexes, with either set of scanners.
  for (int kind = 0; kind < 2; ++kind) {
    Result quick;
    const int q =
        kind == 0
            ? (dv.size() < 64
                   ? morvanta::jsonpath::detail::QuickWalk<morvanta::jsonpath::detail::QuickShortScan>(quick, dv, pv)
                   : -1)
            : morvanta::jsonpath::detail::QuickWalk<morvanta::jsonpath::detail::QuickScan>(quick, dv, pv);
    if (q >= 0 && ((q > 0) != walked.Exists() || (q > 0 && !same(quick)))) __builtin_trap();
  }
  if (!morvanta::jsonpath::Valid(dv)) return;
  if ((pv.size() < 2 || pv[0] != '.' || pv[1] != '.') && !same(r)) __builtin_trap();
  for (BlockCode code : {BlockCode::kAvx512, BlockCode::kAvx2}) {
    const size_t at = morvanta::jsonpath::detail::SearchMembers(dv, pv, code);
    if (at == std::string_view::npos) continue;
    if (at == morvanta::jsonpath::detail::kMissing) {
      if (walked.Exists()) __builtin_trap();
      continue;
    }
    const Result found = morvanta::jsonpath::detail::ValueAt(dv, at);
    if (found.Exists() && !same(found)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  if (nul != std::string_view::npos) {
    Query(in.substr(nul + 1), in.substr(0, nul));
    return 0;
  }
  static const char* const kPaths[] = {"a.b.0",
                                       "a",
                                       "a.b",
                                       "a.b.c",
                                       "#",
                                       "#.id",
                                       "#(id==\"x\")#.v",
                                       "*.?",
                                       "@pretty",
                                       "@ugly",
                                       "@reverse",
                                       "@valid",
                                       "@flatten:{\"deep\":true}",
                                       "@join",
                                       "@keys|@values",
                                       "@group",
                                       "@dig:a",
                                       "@tostr|@fromstr",
                                       "[a,b.#,!true]",
                                       "{a,\"k\":b|0}",
                                       "..#",
                                       "..0.a",
                                       "a|@this.0"};
  for (const char* p : kPaths) Query(in, p);
  // Several plain paths at once answer as each alone, on any text.
  static const std::string_view kMany[] = {"a", "b", "a.b", "a.b.0", "a.b.c", "id", "values.t1", "a.0.b", "#"};
  constexpr size_t kCount = sizeof kMany / sizeof kMany[0];
  morvanta::jsonpath::Result many[kCount];
  // A valid text is also read as one the caller vouches for.
  const bool valid = morvanta::jsonpath::Valid(in);
  for (const bool vouched : {false, true}) {
    if (vouched && !valid) break;
    morvanta::jsonpath::GetMany(in, kMany, kCount, many, vouched);
    for (size_t k = 0; k < kCount; ++k) {
      const morvanta::jsonpath::Result one = morvanta::jsonpath::Get(in, kMany[k]);
      if (many[k].Exists() != one.Exists() || many[k].Raw() != one.Raw()) __builtin_trap();
    }
  }
  return 0;
}
