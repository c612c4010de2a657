// Looks up a chain of plain member names ("response.device.status") by searching each name
// in 64-byte blocks of the text instead of walking every member before it. The quotes (with
// escapes resolved) give the inside of strings by a carry-less multiply; brackets outside
// strings give the depth of a candidate key by counting; a candidate must be at the object's
// own level, equal to the name, after '{' or ',' and before ':'. Whatever this cannot decide
// exactly (a key with escapes, a name found twice where the first does not lead on, a missing
// member, malformed text around a candidate) is left to the member walk.
//
// The block code needs AVX-512 (byte compares into bit masks, masked loads that never touch
// memory past the text); it is compiled for it function by function and used only when the
// processor has it. Only plain types are used in those functions, so that no code shared with
// the rest of the program is emitted with these instructions.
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
#define MORVANTA_BLOCKS __attribute__((target("avx512f,avx512bw,pclmul,bmi,bmi2,popcnt")))

// Bits 0..k-1.
inline uint64_t LowBits(size_t k) { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }

inline bool White(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bit k: parity of the bits 0..k of x.
MORVANTA_BLOCKS inline uint64_t Parity(uint64_t x) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

MORVANTA_BLOCKS inline int Count(uint64_t x) { return static_cast<int>(_mm_popcnt_u64(x)); }

// The depth at bit t of a block, from the depth at its start and its brackets.
MORVANTA_BLOCKS inline int64_t DepthAt(int64_t depth, uint64_t opens, uint64_t closes, unsigned t) {
  const uint64_t below = (uint64_t{1} << t) - 1;
  return depth + Count(opens & below) - Count(closes & below);
}

// The bytes escaped by a backslash, given the backslashes of a block; *carry tells that the
// first byte of the block is escaped (in) or of the next one (out).
MORVANTA_BLOCKS inline uint64_t EscapedBytes(uint64_t slash, uint64_t* carry) {
  const uint64_t even = 0x5555555555555555ULL;
  slash &= ~*carry;
  const uint64_t follows = (slash << 1) | *carry;
  const uint64_t odd_starts = slash & ~even & ~follows;
  unsigned long long runs;
  *carry = _addcarry_u64(0, odd_starts, slash, &runs);
  return (even ^ (static_cast<uint64_t>(runs) << 1)) & follows;
}

// The block at b[base] (fewer than 64 bytes at the end of the text read as zeros).
MORVANTA_BLOCKS inline __m512i Block(const char* b, size_t n, size_t base) {
  return _mm512_maskz_loadu_epi8(LowBits(n - base), b + base);
}

// One past the closing quote of the string holding the backslash at b[k].
inline size_t StringEndFrom(const char* b, size_t n, size_t k) {
  while (k < n) {
    if (b[k] == '\\') {
      k += 2;
    } else if (b[k] == '"') {
      return k + 1;
    } else {
      ++k;
    }
  }
  return n;
}

// Names are short: a loop costs less than a library call.
inline bool SameBytes(const char* a, const char* b, size_t len) {
  for (size_t k = 0; k < len; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

inline size_t SkipWhite(const char* b, size_t n, size_t i) {
  while (i < n && White(b[i])) ++i;
  return i;
}

// The last byte before b[p] that is not white space (from `from` on) is '{' or ','.
inline bool AfterSeparator(const char* b, size_t from, size_t p) {
  while (p > from) {
    const char c = b[--p];
    if (!White(c)) return c == ',' || c == '{';
  }
  return false;
}

// The bytes of a path (at most 64) that are member names ([A-Za-z0-9_-]) separated by single
// dots, as a mask of the dots; false for any other path.
MORVANTA_BLOCKS inline bool PlainNames(const char* path, size_t plen, uint64_t* dots) {
  const uint64_t valid = LowBits(plen);
  const __m512i v = _mm512_maskz_loadu_epi8(valid, path);
  const __m512i lower = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  const uint64_t letter = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')), _mm512_set1_epi8(26));
  const uint64_t digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
  const uint64_t dot = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.')) & valid;
  const uint64_t other = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('_')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-'));
  if (((letter | digit | dot | other) & valid) != valid) return false;
  // No empty name: no dot first, last or next to another.
  if ((dot & 1) != 0 || ((dot >> (plen - 1)) & 1) != 0 || (dot & (dot >> 1)) != 0) return false;
  *dots = dot;
  return true;
}

MORVANTA_BLOCKS size_t SearchBlocks(const char* b, size_t n, const char* path, size_t plen) {
  uint64_t dots;
  if (!PlainNames(path, plen, &dots)) return kNone;
  // The walk starts at the first object or array of the text; so does the search.
  size_t open = 0;
  while (open < n && b[open] != '{' && b[open] != '[') ++open;
  if (open >= n || b[open] != '{') return kNone;
  const char* name = path;
  size_t len = dots != 0 ? static_cast<size_t>(__builtin_ctzll(dots)) : plen;
  size_t start = open;        // the '{' of the object searched
  int64_t depth = 0;          // depth at the start of the block, from that '{' (0 before it)
  uint64_t in_carry = 0;      // all ones when the block starts inside a string
  uint64_t escape_carry = 0;  // the block's first byte is escaped
  size_t checked = 0;         // strings with escapes are checked up to here
  __m512i first_byte = _mm512_set1_epi8(name[0]);
  for (size_t base = open & ~size_t{63}; base < n; base += 64) {
    const __m512i v = Block(b, n, base);
    // Text before the object (in its first block) is not read as part of it.
    const uint64_t from = base < open ? ~uint64_t{0} << (open - base) : ~uint64_t{0};
    uint64_t quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) & from;
    const uint64_t slash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) & from;
    uint64_t escaped = 0;
    if ((slash | escape_carry) != 0) {
      escaped = EscapedBytes(slash, &escape_carry);
      quote &= ~escaped;
    }
    const uint64_t inside = Parity(quote) ^ in_carry;  // opening quote included, closing not
    in_carry = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
    const uint64_t opens = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) & ~inside;
    const uint64_t closes = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}')) & ~inside;
    const uint64_t starts = quote & inside;
    const uint64_t escapes = slash & ~escaped & inside;
    // Once for each object level that is searched from this block on.
    while (start < base + 64) {
      const uint64_t above = start > base ? ~uint64_t{0} << (start - base) : ~uint64_t{0};
      const uint64_t op = opens & above;
      const uint64_t cl = closes & above;
      // The object's end, when the depth may come back to zero in this block.
      uint64_t before = ~uint64_t{0};
      bool ends = false;
      if (depth - Count(cl) <= 0) {
        int64_t d = depth;
        for (uint64_t all = op | cl; all != 0; all &= all - 1) {
          const uint64_t bit = all & (0 - all);
          if ((op & bit) != 0) {
            ++d;
          } else if (--d <= 0) {
            before = bit - 1;
            ends = true;
            break;
          }
        }
      }
      // A key with escapes at the object's level may equal the name once resolved: the
      // search stops there.
      for (uint64_t e = escapes & above & before; e != 0; e &= e - 1) {
        const unsigned t = static_cast<unsigned>(__builtin_ctzll(e));
        const size_t p = base + t;
        if (p < checked || DepthAt(depth, op, cl, t) != 1) continue;
        checked = StringEndFrom(b, n, p);
        const size_t k = SkipWhite(b, n, checked);
        if (k < n && b[k] == ':') {
          before &= (uint64_t{1} << t) - 1;
          ends = true;
          break;
        }
      }
      // Opening quotes followed by the name's first byte.
      const uint64_t next_first = base + 64 < n && b[base + 64] == name[0] ? uint64_t{1} << 63 : 0;
      uint64_t cand = starts & above & before &
                      ((_mm512_cmpeq_epi8_mask(v, first_byte) >> 1) | next_first);
      bool next_level = false;
      for (; cand != 0; cand &= cand - 1) {
        const unsigned t = static_cast<unsigned>(__builtin_ctzll(cand));
        const size_t p = base + t;
        if (p + len + 1 >= n || b[p + len + 1] != '"' || !SameBytes(b + p + 1, name, len)) continue;
        if (DepthAt(depth, op, cl, t) != 1) continue;
        if (!AfterSeparator(b, start, p)) return kNone;
        size_t i = SkipWhite(b, n, p + len + 2);
        if (i >= n || b[i] != ':') return kNone;
        i = SkipWhite(b, n, i + 1);
        if (i >= n) return kNone;
        if (dots == 0) return i;  // the last name
        if (b[i] != '{') return kNone;
        const size_t next = static_cast<size_t>(__builtin_ctzll(dots)) + 1;
        dots &= dots - 1;
        name = path + next;
        len = (dots != 0 ? static_cast<size_t>(__builtin_ctzll(dots)) : plen) - next;
        first_byte = _mm512_set1_epi8(name[0]);
        start = i;
        depth = 0;
        next_level = true;
        break;
      }
      if (next_level) continue;
      if (ends) return kNone;
      depth += Count(op) - Count(cl);
      break;
    }
  }
  return kNone;
}
#endif

}  // namespace

size_t SearchMembers(std::string_view doc, std::string_view path) {
#if defined(MORVANTA_MEMBER_SEARCH)
  static const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("popcnt");
  if (usable && !path.empty() && path.size() <= 64) {
    return SearchBlocks(doc.data(), doc.size(), path.data(), path.size());
  }
#else
  (void)doc;
  (void)path;
#endif
  return kNone;
}

}  // namespace morvanta::jsonpath::detail
