// Looks up a chain of plain member names ("response.device.status") by searching each name
// in 64-byte blocks of the text instead of walking every member before it. The quotes (with
// escapes resolved) give the inside of strings by a carry-less multiply; brackets outside
// strings give the depth of a candidate key by counting; a candidate must be at the object's
// own level, equal to the name, after '{' or ',' and before ':'. Only the keys that start like
// the name or with a backslash are looked at, and strings with escapes among them only as far
// as the name's length. Whatever this cannot decide exactly (a key with escapes that may equal
// the name, a name found twice where the first does not lead on, a missing member, malformed
// text around a candidate) is left to the member walk. A member missing from
// valid text is reported as such.
//
// The block code is compiled for AVX-512 and for AVX2 (member_search.inc, once each), function
// by function, and the widest one the processor has is used; without either the walk answers.
// Only plain types cross between those functions and the rest, so that no code shared with the
// rest of the program is emitted with these instructions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "jsonpath/scan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MORVANTA_MEMBER_SEARCH 1
#endif

namespace morvanta::jsonpath::detail {
namespace {

constexpr size_t kNone = ~size_t{0};

#if defined(MORVANTA_MEMBER_SEARCH)
// Bits 0..k-1.
inline uint64_t LowBits(size_t k) { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }

// Bit k: parity of the bits 0..k of x (both block codes have these instructions).
__attribute__((target("pclmul"))) inline uint64_t Parity(uint64_t x) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

__attribute__((target("popcnt"))) inline int Count(uint64_t x) { return static_cast<int>(_mm_popcnt_u64(x)); }

// No empty name in a path of `plen` bytes with these dots: no dot first, last or next to another.
inline bool NoEmptyName(uint64_t dots, size_t plen) {
  return (dots & 1) == 0 && ((dots >> (plen - 1)) & 1) == 0 && (dots & (dots >> 1)) == 0;
}

// The masks of one 64-byte block: quotes, backslashes, opening and closing brackets (inside
// strings or not), and the bytes equal to a name's first byte.
struct BlockBits {
  uint64_t quote, slash, open, close, first;
};

// The string at b[p] (p < n) may be a key with escapes that equals the name once they are
// resolved. Resolving copies the bytes before the first backslash as they are, so it starts
// with the name's first bytes and a backslash at most len bytes into it.
inline bool KeyResolvesTo(const char* b, size_t n, size_t p, const char* name, size_t len) {
  const size_t end = n - p - 1 < len + 1 ? n - p - 1 : len + 1;
  for (size_t k = 0; k < end; ++k) {
    const char c = b[p + 1 + k];
    if (c == '\\') return SameBytes(b + p + 1, name, k);
    if (c == '"') return false;
  }
  return false;
}

// The string at b[p] is followed by a ':'.
inline bool BeforeColon(const char* b, size_t n, size_t p) {
  const size_t k = SkipSpace(std::string_view(b, n), ScanString(std::string_view(b, n), p, nullptr));
  return k < n && b[k] == ':';
}

// Index of the last byte before b[p] that is not white space (from `from` on), or `from`.
inline size_t Before(const char* b, size_t from, size_t p) {
  while (p > from) {
    if (!IsSpace(b[--p])) return p;
  }
  return from;
}

// The key starting at b[p] follows '{', or ',' after a member's value: not a string that stood
// alone in a key's place, which the walk reads differently.
__attribute__((noinline)) bool AfterSeparator(const char* b, size_t from, size_t p) {
  const size_t sep = Before(b, from, p);
  if (sep == from) return b[sep] == '{';
  if (b[sep] != ',') return false;
  size_t k = Before(b, from, sep);
  if (b[k] != '"') return true;  // a number, literal or bracket ends the value before
  // Back to the opening quote of that string (a quote after an odd run of backslashes is
  // inside it), then to what stands before it.
  while (k > from) {
    --k;
    if (b[k] != '"') continue;
    size_t slashes = 0;
    while (k - slashes > from && b[k - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return b[Before(b, from, k)] == ':';
  }
  return false;
}

// AfterSeparator(b, from, p) for a key at p = base + t, with the quotes that no backslash
// escapes of its block (bit k: byte base + k) and of the block before: when a string ends right
// before the comma before the key, its opening quote is the last of those before its closing
// one, found without a walk back over its bytes. (A run of backslashes never reaches back past
// `from`, a bracket or the byte after one, so the escapes counted forward are those the walk
// counts back.)
MORVANTA_JSONPATH_INLINE bool AfterSeparatorIn(const char* b, size_t from, size_t base, unsigned t, uint64_t quotes,
                                               uint64_t last_quotes) {
  const size_t p = base + t;
  // The object's first key, right after its '{'.
  if (p - 1 == from) return b[from] == '{';
  if (t >= 2 && p - 2 > from && b[p - 1] == ',') {
    if (b[p - 2] != '"') return !IsSpace(b[p - 2]) || AfterSeparator(b, from, p);
    const uint64_t below = quotes & ((uint64_t{1} << (t - 2)) - 1);
    size_t open = 0;
    bool known = true;
    if (below != 0) {
      open = base + static_cast<size_t>(63 - __builtin_clzll(below));
    } else if (last_quotes != 0 && base >= 64) {
      open = base - 64 + static_cast<size_t>(63 - __builtin_clzll(last_quotes));
    } else {
      known = false;
    }
    if (known && open >= from) return b[Before(b, from, open)] == ':';
  }
  return AfterSeparator(b, from, p);
}

namespace avx512 {
#define MORVANTA_TARGET __attribute__((target("avx512f,avx512bw,pclmul,bmi,bmi2,popcnt")))

// The block at b[base] (fewer than 64 bytes at the end of the text read as zeros; masked
// loads touch no memory past the text).
MORVANTA_TARGET inline __m512i Load(const char* b, size_t n, size_t base) {
  return _mm512_maskz_loadu_epi8(LowBits(n - base), b + base);
}

MORVANTA_TARGET inline uint64_t BytesEqual(__m512i v, char c) { return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)); }

MORVANTA_TARGET inline BlockBits Classify(__m512i v, char first) {
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
  BlockBits m;
  m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  m.slash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  m.open = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
  m.close = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
  m.first = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(first));
  return m;
}

// The bytes of a path (at most 64) that are member names ([A-Za-z0-9_-]) separated by single
// dots, as a mask of the dots; false for any other path.
MORVANTA_TARGET inline bool PlainNames(const char* path, size_t plen, uint64_t* dots) {
  const uint64_t valid = LowBits(plen);
  const __m512i v = _mm512_maskz_loadu_epi8(valid, path);
  const __m512i lower = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  const uint64_t letter = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')), _mm512_set1_epi8(26));
  const uint64_t digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
  const uint64_t dot = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.')) & valid;
  const uint64_t other =
      _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('_')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-'));
  if (((letter | digit | dot | other) & valid) != valid || !NoEmptyName(dot, plen)) return false;
  *dots = dot;
  return true;
}

#include "jsonpath/member_search.inc"
#undef MORVANTA_TARGET
}  // namespace avx512

namespace avx2 {
#define MORVANTA_TARGET __attribute__((target("avx2,pclmul,bmi,bmi2,popcnt")))

// The two halves of the block at b[base]; the last bytes of the text are copied into a
// zeroed buffer first, so that nothing past the text is read.
struct Halves {
  __m256i lo, hi;
};

MORVANTA_TARGET inline Halves Load(const char* b, size_t n, size_t base) {
  const char* p = b + base;
  alignas(32) char tail[64];
  if (n - base < 64) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, n - base);
    p = tail;
  }
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
}

MORVANTA_TARGET inline uint64_t Equal(const Halves& h, char c) {
  const __m256i k = _mm256_set1_epi8(c);
  const uint64_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(h.lo, k)));
  const uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(h.hi, k)));
  return lo | (hi << 32);
}

MORVANTA_TARGET inline uint64_t BytesEqual(const Halves& h, char c) { return Equal(h, c); }

MORVANTA_TARGET inline BlockBits Classify(const Halves& h, char first) {
  const __m256i lower = _mm256_set1_epi8(0x20);  // '[' -> '{', ']' -> '}'
  const Halves folded = {_mm256_or_si256(h.lo, lower), _mm256_or_si256(h.hi, lower)};
  BlockBits m;
  m.quote = Equal(h, '"');
  m.slash = Equal(h, '\\');
  m.open = Equal(folded, '{');
  m.close = Equal(folded, '}');
  m.first = Equal(h, first);
  return m;
}

// The bytes of x below `limit` (unsigned).
MORVANTA_TARGET inline __m256i Below(__m256i x, char limit) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(static_cast<char>(limit - 1))), x);
}

// Of 32 bytes: those of names ([A-Za-z0-9_-]) or dots, and the dots.
MORVANTA_TARGET inline uint32_t NameBytes(__m256i v, uint32_t* dots) {
  const __m256i lower = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
  const __m256i letter = Below(_mm256_sub_epi8(lower, _mm256_set1_epi8('a')), 26);
  const __m256i digit = Below(_mm256_sub_epi8(v, _mm256_set1_epi8('0')), 10);
  const __m256i dot = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('.'));
  const __m256i other =
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('_')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('-')));
  *dots = static_cast<uint32_t>(_mm256_movemask_epi8(dot));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_or_si256(dot, other))));
}

// The bytes of a path (at most 64) that are member names ([A-Za-z0-9_-]) separated by single
// dots, as a mask of the dots; false for any other path. The path is read from a zeroed copy,
// so that nothing past it is read.
MORVANTA_TARGET inline bool PlainNames(const char* path, size_t plen, uint64_t* dots) {
  alignas(32) char copy[64] = {};
  std::memcpy(copy, path, plen);
  uint32_t dot_lo, dot_hi;
  const uint64_t lo = NameBytes(_mm256_load_si256(reinterpret_cast<const __m256i*>(copy)), &dot_lo);
  const uint64_t hi = NameBytes(_mm256_load_si256(reinterpret_cast<const __m256i*>(copy + 32)), &dot_hi);
  const uint64_t valid = LowBits(plen);
  const uint64_t dot = (dot_lo | (uint64_t{dot_hi} << 32)) & valid;
  if (((lo | (hi << 32)) & valid) != valid || !NoEmptyName(dot, plen)) return false;
  *dots = dot;
  return true;
}

#include "jsonpath/member_search.inc"
#undef MORVANTA_TARGET
}  // namespace avx2

#endif

}  // namespace

BlockCode AvailableBlockCode() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const BlockCode kWidest = [] {
    __builtin_cpu_init();
    const bool base = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    if (base && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return BlockCode::kAvx512;
    if (base && __builtin_cpu_supports("avx2")) return BlockCode::kAvx2;
    return BlockCode::kNone;
  }();
  return kWidest;
#else
  return BlockCode::kNone;
#endif
}

size_t SearchMembers(std::string_view doc, std::string_view path, BlockCode code, size_t* used) {
#if defined(MORVANTA_MEMBER_SEARCH)
  const BlockCode available = AvailableBlockCode();
  if (code == BlockCode::kBest) code = available;
  if (path.empty() || path.size() > 64) return kNone;
  if (code == BlockCode::kAvx512 && available == BlockCode::kAvx512) {
    return avx512::SearchBlocks(doc.data(), doc.size(), path.data(), path.size(), used);
  }
  if (code == BlockCode::kAvx2 && available != BlockCode::kNone) {
    return avx2::SearchBlocks(doc.data(), doc.size(), path.data(), path.size(), used);
  }
#else
  (void)doc;
  (void)path;
  (void)code;
  (void)used;
#endif
  return kNone;
}

}  // namespace morvanta::jsonpath::detail
