// The elements of long arrays read in one pass of 64-byte blocks (see CompositeElements in
// scan.h), compiled for AVX-512 and for AVX2 (element_scan.inc, once each); the widest one the
// processor has is used, and without either the portable loop in scan.h reads them. Only
// plain types cross between this code and the rest.
#include <cstddef>
#include <cstdint>

#include "jsonpath/scan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MORVANTA_ELEMENT_SCAN 1
#endif

namespace morvanta::jsonpath::detail {
namespace {

#if defined(MORVANTA_ELEMENT_SCAN)
struct Masks {
  uint64_t quote, slash, open, close;
};

// Bit k: parity of the bits 0..k of x.
__attribute__((target("pclmul"))) inline uint64_t Parity(uint64_t x) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

__attribute__((target("popcnt"))) inline int64_t Count(uint64_t x) { return static_cast<int64_t>(_mm_popcnt_u64(x)); }

namespace avx512 {
#define MORVANTA_TARGET __attribute__((target("avx512f,avx512bw,pclmul,bmi,bmi2,popcnt")))
MORVANTA_TARGET inline Masks Classify(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
  return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')), _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')),
          _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')), _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'))};
}
MORVANTA_TARGET inline uint64_t Separators(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(',')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' ')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\t')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r'));
}
#include "jsonpath/element_scan.inc"
#undef MORVANTA_TARGET
}  // namespace avx512

namespace avx2 {
#define MORVANTA_TARGET __attribute__((target("avx2,pclmul,bmi,bmi2,popcnt")))
MORVANTA_TARGET inline uint64_t Equal(__m256i lo, __m256i hi, char c) {
  const __m256i k = _mm256_set1_epi8(c);
  const uint64_t l = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, k)));
  const uint64_t h = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, k)));
  return l | (h << 32);
}
MORVANTA_TARGET inline Masks Classify(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i lower = _mm256_set1_epi8(0x20);  // '[' -> '{', ']' -> '}'
  const __m256i flo = _mm256_or_si256(lo, lower);
  const __m256i fhi = _mm256_or_si256(hi, lower);
  return {Equal(lo, hi, '"'), Equal(lo, hi, '\\'), Equal(flo, fhi, '{'), Equal(flo, fhi, '}')};
}
MORVANTA_TARGET inline uint64_t Separators(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return Equal(lo, hi, ',') | Equal(lo, hi, ' ') | Equal(lo, hi, '\t') | Equal(lo, hi, '\n') | Equal(lo, hi, '\r');
}
#include "jsonpath/element_scan.inc"
#undef MORVANTA_TARGET
}  // namespace avx2

#endif

}  // namespace

ElementsFn ElementScanner(BlockCode code) {
#if defined(MORVANTA_ELEMENT_SCAN)
  const BlockCode available = AvailableBlockCode();
  if (code == BlockCode::kBest) code = available;
  if (code == BlockCode::kAvx512 && available == BlockCode::kAvx512) return avx512::Elements;
  if (code == BlockCode::kAvx2 && available != BlockCode::kNone) return avx2::Elements;
#else
  (void)code;
#endif
  return nullptr;
}

}  // namespace morvanta::jsonpath::detail
