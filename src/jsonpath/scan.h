// Low-level scanning of JSON text shared by the path engine's parts. Every function takes
// the text as a string_view and never reads past its end; malformed or truncated text makes
// the scan stop at the end of the text.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "jsonpath/jsonpath.h"

namespace morvanta::jsonpath {

// Builds results; the one place that touches Result's representation.
struct Access {
  // A result viewing `raw` (which must outlive it).
  static Result View(Type type, std::string_view raw, bool escaped) {
    Result r;
    Fill(r, type, raw, escaped);
    return r;
  }
  // Makes the missing result `r` view `raw`.
  static void Fill(Result& r, Type type, std::string_view raw, bool escaped) {
    r.exists_ = true;
    r.type_ = type;
    r.raw_ = raw;
    if (escaped && type == Type::String) Escaped(r);
  }
  // A result owning a copy of `raw`.
  static Result Own(Type type, std::string raw, bool escaped);
  // Makes `r` own its text if it points into `base`'s owned buffer (base is going away).
  static void Detach(Result& r, const Result& base);
  static bool Owned(const Result& r) { return r.owned_; }

 private:
  // Resolves the escapes of the string r views into its own buffer.
  static void Escaped(Result& r);
  // Places `text` in r's buffer (inline when it fits).
  static void Store(Result& r, std::string&& text);
};

namespace detail {

#if defined(__GNUC__)
#define MORVANTA_JSONPATH_INLINE inline __attribute__((always_inline))
#else
#define MORVANTA_JSONPATH_INLINE inline
#endif

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes at p as one word.
template <class Word>
MORVANTA_JSONPATH_INLINE Word LoadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The `len` bytes at a equal those at b. Keys and names are short: they are compared in words
// of 8, 4 or 2 bytes (the last word overlapping the one before), without a loop over their
// bytes or a library call; nothing outside the two ranges is read.
MORVANTA_JSONPATH_INLINE bool SameBytes(const char* a, const char* b, size_t len) {
  if (len < 4) {
    if (len < 2) return len == 0 || a[0] == b[0];
    return ((LoadWord<uint16_t>(a) ^ LoadWord<uint16_t>(b)) |
            (LoadWord<uint16_t>(a + len - 2) ^ LoadWord<uint16_t>(b + len - 2))) == 0;
  }
  if (len < 8) {
    return ((LoadWord<uint32_t>(a) ^ LoadWord<uint32_t>(b)) |
            (LoadWord<uint32_t>(a + len - 4) ^ LoadWord<uint32_t>(b + len - 4))) == 0;
  }
  for (size_t k = 0; k + 8 < len; k += 8) {
    if (LoadWord<uint64_t>(a + k) != LoadWord<uint64_t>(b + k)) return false;
  }
  return LoadWord<uint64_t>(a + len - 8) == LoadWord<uint64_t>(b + len - 8);
}

inline size_t SkipSpace(std::string_view s, size_t i) {
  // Most calls land on a non-space byte: anything above ' ' is one.
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ' && IsSpace(s[i])) ++i;
  return i;
}

// From just past a member's key to its value: the ':' (when there is one, as the walk has
// always been lenient about it) and the white space around it.
inline size_t SkipToValue(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == ':') {
    ++i;
  } else {
    i = SkipSpace(s, i);
    if (i < s.size() && s[i] == ':') ++i;
  }
  return SkipSpace(s, i);
}

// A set of bytes, for the scanners' inner loops.
struct ByteSet {
  bool has[256] = {};
  constexpr ByteSet(std::string_view members) {
    for (char c : members) has[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return has[static_cast<unsigned char>(c)]; }
};

// The bytes that end a scalar: white space, ',', ']' and '}'.
inline constexpr ByteSet kScalarEnd(" \t\n\r,]}");

// s[i] is '"': returns one past the closing quote (or s.size() when unterminated) and tells
// whether the string holds escapes (when `escaped` is given).
inline size_t ScanString(std::string_view s, size_t i, bool* escaped) {
  const char* b = s.data();
  const size_t n = s.size();
  size_t k = i + 1;
#if defined(__SSE2__)
  // 16 bytes at a time; a backslash takes the byte after it along.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (n - k >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const unsigned bs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
    if (bs != 0) {
      // The first quote ends the string when no backslash comes before it.
      if (q != 0 && __builtin_ctz(q) < __builtin_ctz(bs)) return k + __builtin_ctz(q) + 1;
      if (escaped) *escaped = true;
      k += static_cast<size_t>(__builtin_ctz(bs)) + 2;
      if (k >= n) return n;  // the text ends in the escape
      continue;
    }
    if (q != 0) return k + __builtin_ctz(q) + 1;
    k += 16;
  }
#endif
  // A backslash takes the byte after it along, so a quote ends the string unless an odd run of
  // backslashes stands before it.
  while (k < n) {
    const char c = b[k];
    if (c == '"') return k + 1;
    if (c == '\\') {
      if (escaped) *escaped = true;
      k += 2;
      continue;
    }
    ++k;
  }
  return n;
}

// A scalar (number, literal) ends at white space, ',', ']', '}' or the end of the text.
inline size_t ScanScalar(std::string_view s, size_t i) {
  const char* b = s.data();
  const size_t n = s.size();
  while (i < n && !kScalarEnd[b[i]]) ++i;
  return i;
}

// Bit masks of one 64-byte block: quotes, backslashes, opening and closing brackets.
struct BlockMasks {
  uint64_t quote = 0, slash = 0, open = 0, close = 0;
};

#if defined(__SSE2__)
inline BlockMasks Classify(const char* p) {
  BlockMasks m;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, lower);  // '[' -> '{', ']' -> '}'
    const int shift = 16 * k;
    m.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
    m.slash |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)))) << shift;
    m.open |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open)))) << shift;
    m.close |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close)))) << shift;
  }
  return m;
}

// Commas and bytes up to ' ' (white space among them) of 64 bytes.
inline uint64_t CommasAndLow(const char* p) {
  uint64_t m = 0;
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i space = _mm_set1_epi8(' ');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
  }
  return m;
}
#else
inline BlockMasks Classify(const char* p) {
  BlockMasks m;
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    switch (p[k]) {
      case '"':
        m.quote |= bit;
        break;
      case '\\':
        m.slash |= bit;
        break;
      case '{':
      case '[':
        m.open |= bit;
        break;
      case '}':
      case ']':
        m.close |= bit;
        break;
      default:
        break;
    }
  }
  return m;
}

inline uint64_t CommasAndLow(const char* p) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k) {
    if (p[k] == ',' || static_cast<unsigned char>(p[k]) <= ' ') m |= uint64_t{1} << k;
  }
  return m;
}
#endif

// Number of set bits (the builtin is a library call without -mpopcnt).
inline int64_t PopCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int64_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit k of the result is the parity of the bits 0..k of x.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Follows the brackets of one block (bit k: byte k) in order from `depth`: true, with the
// closing bracket's index in *at, when the depth comes back to zero.
// The depth moves by arithmetic, not by a branch on the kind of bracket, which the processor
// cannot foresee.
template <class Mask>
MORVANTA_JSONPATH_INLINE bool WalkBrackets(Mask opens, Mask closes, int64_t* depth, size_t* at) {
  Mask all = opens | closes;
  int64_t d = *depth;
  while (all) {
    const unsigned t = static_cast<unsigned>(__builtin_ctzll(all));
    all &= all - 1;
    const int64_t open = static_cast<int64_t>((opens >> t) & 1);
    d += 2 * open - 1;
    if ((open == 0) & (d == 0)) {
      *depth = 0;
      *at = t;
      return true;
    }
  }
  *depth = d;
  return false;
}

// The bytes escaped by a backslash, given the backslashes of a block (bit k: byte k); *carry
// (0 or 1) tells that the block's first byte is escaped (in) or the next block's (out).
inline uint64_t EscapedBytes(uint64_t slash, uint64_t* carry) {
  const uint64_t even = 0x5555555555555555ULL;
  slash &= ~*carry;
  const uint64_t follows = (slash << 1) | *carry;
  const uint64_t odd_starts = slash & ~even & ~follows;
  unsigned long long runs;
  *carry =
      __builtin_add_overflow(static_cast<unsigned long long>(odd_starts), static_cast<unsigned long long>(slash), &runs)
          ? 1
          : 0;
  return (even ^ (static_cast<uint64_t>(runs) << 1)) & follows;
}

// One past the end of the object or array starting at s[i]; depth is counted, not recursed.
// *cut (when given) tells that the text ended inside a string.
size_t ScanComposite(std::string_view s, size_t i, bool* cut = nullptr);
// The same, byte by byte: the rule for text where a backslash stands outside a string.
size_t ScanCompositeBytes(std::string_view s, size_t i, bool* cut);

// Scans forward through a text with the masks of whole 64-byte windows at hand, so that the end of a string or of an
// object or array is a few bit operations away instead of a scan that has to wait for the position before it. Every
// answer equals the one of the plain scanners above; a backslash outside a string (malformed text), and texts shorter
// than a window, are left to them.
class Windows {
 public:
  explicit Windows(std::string_view s) : s_(s) {}

  // ScanString(s, i, escaped).
  MORVANTA_JSONPATH_INLINE size_t StringEnd(size_t i, bool* escaped) {
    if (s_.size() < 64) return ScanString(s_, i, escaped);
    size_t k = i + 1;
    uint64_t carry = 0;
    for (;;) {
      if (k >= s_.size()) return s_.size();
      At(k);
      const uint64_t above = ~uint64_t{0} << (k - base_);
      uint64_t q = m_.quote & above;
      const uint64_t sl = m_.slash & above;
      if ((sl | carry) != 0) {
        q &= ~EscapedBytes(sl, &carry);
        if (escaped && (sl & (q == 0 ? ~uint64_t{0} : (q & (0 - q)) - 1)) != 0) *escaped = true;
      }
      if (q != 0) return base_ + static_cast<size_t>(__builtin_ctzll(q)) + 1;
      k = base_ + 64;
    }
  }

  // ScanScalar(s, i).
  MORVANTA_JSONPATH_INLINE size_t ScalarEnd(size_t i) {
    if (s_.size() < 64) return ScanScalar(s_, i);
    size_t k = i;
    for (;;) {
      if (k >= s_.size()) return s_.size();
      At(k);
      if (!low_ready_) {
        low_ = CommasAndLow(src_) >> shift_;
        low_ready_ = true;
      }
      const uint64_t ends = (m_.close | low_) & (~uint64_t{0} << (k - base_));
      if (ends != 0) {
        const size_t e = base_ + static_cast<size_t>(__builtin_ctzll(ends));
        // A control byte is no end: the plain scan decides.
        return kScalarEnd[s_[e]] ? e : ScanScalar(s_, i);
      }
      k = base_ + 64;
    }
  }

  // ScanComposite(s, i, cut).
  MORVANTA_JSONPATH_INLINE size_t CompositeEnd(size_t i, bool* cut) {
    if (s_.size() < 64) return ScanCompositeBytes(s_, i, cut);
    int64_t depth = 0;
    uint64_t in_string = 0;  // all ones when the window starts inside a string
    uint64_t carry = 0;
    size_t k = i;
    for (;;) {
      if (k >= s_.size()) {
        if (cut && in_string != 0) *cut = true;
        return s_.size();
      }
      At(k);
      const uint64_t above = ~uint64_t{0} << (k - base_);
      uint64_t q = m_.quote & above;
      const uint64_t sl = m_.slash & above;
      if ((sl | carry) != 0) q &= ~EscapedBytes(sl, &carry);
      const uint64_t inside = PrefixXor(q) ^ in_string;
      if ((sl & ~inside) != 0) return ScanCompositeBytes(s_, i, cut);
      in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
      const uint64_t opens = m_.open & ~inside & above;
      const uint64_t closes = m_.close & ~inside & above;
      // Count the brackets when the depth cannot reach zero here, else walk them one by one.
      size_t at;
      if (PopCount(closes) < depth) {
        depth += PopCount(opens) - PopCount(closes);
      } else if (WalkBrackets(opens, closes, &depth, &at)) {
        return base_ + at + 1;
      }
      k = base_ + 64;
    }
  }

 private:
  // Makes the window holding s[k] (k < s.size()) current.
  MORVANTA_JSONPATH_INLINE void At(size_t k) {
    const size_t base = k & ~size_t{63};
    if (base != base_) Move(base);
  }
  // The last window is read as the text's last 64 bytes, shifted down.
  void Move(size_t base) {
    base_ = base;
    low_ready_ = false;
    if (base + 64 <= s_.size()) {
      src_ = s_.data() + base;
      shift_ = 0;
      m_ = Classify(src_);
      return;
    }
    src_ = s_.data() + s_.size() - 64;
    shift_ = static_cast<unsigned>(base - (s_.size() - 64));
    m_ = Classify(src_);
    m_.quote >>= shift_;
    m_.slash >>= shift_;
    m_.open >>= shift_;
    m_.close >>= shift_;
  }

  std::string_view s_;
  size_t base_ = ~size_t{0};
  BlockMasks m_;
  // The window's bytes are src_[shift_..64); commas and low bytes are classified when a scalar
  // asks for them.
  const char* src_ = nullptr;
  unsigned shift_ = 0;
  bool low_ready_ = false;
  uint64_t low_ = 0;
};

// The plain scanners behind the interface of Windows, for small values and short texts where
// classifying whole windows costs more than it saves.
struct PlainScan {
  std::string_view s;
  explicit PlainScan(std::string_view text) : s(text) {}
  size_t StringEnd(size_t i, bool* escaped) const { return ScanString(s, i, escaped); }
  size_t ScalarEnd(size_t i) const { return ScanScalar(s, i); }
  size_t CompositeEnd(size_t i, bool* cut) const { return ScanComposite(s, i, cut); }
};

// Byte by byte scanners for texts shorter than a window, where a loop over a few bytes costs
// less than any set-up: each answers as ScanString, ScanScalar and ScanComposite do.
// Bytes that matter to an object or array: 1 a quote, 2 an opening, 3 a closing bracket.
struct CompositeBytes {
  uint8_t of[256] = {};
  constexpr CompositeBytes() {
    of[static_cast<unsigned char>('"')] = 1;
    of[static_cast<unsigned char>('{')] = of[static_cast<unsigned char>('[')] = 2;
    of[static_cast<unsigned char>('}')] = of[static_cast<unsigned char>(']')] = 3;
  }
};
inline constexpr CompositeBytes kCompositeBytes;

struct ShortScan {
  std::string_view s;
  explicit ShortScan(std::string_view text) : s(text) {}
  size_t StringEnd(size_t i, bool* escaped) const {
    const char* b = s.data();
    const size_t n = s.size();
    for (size_t k = i + 1; k < n; ++k) {
      const char c = b[k];
      if (c == '"') return k + 1;
      if (c == '\\') {
        if (escaped) *escaped = true;
        ++k;
      }
    }
    return n;
  }
  size_t ScalarEnd(size_t i) const { return ScanScalar(s, i); }
  size_t CompositeEnd(size_t i, bool* cut) const {
    const char* b = s.data();
    const size_t n = s.size();
    int depth = 0;
    for (size_t k = i; k < n; ++k) {
      const uint8_t t = kCompositeBytes.of[static_cast<unsigned char>(b[k])];
      if (t == 0) continue;
      if (t == 1) {
        // A string: to its closing quote, a backslash taking the byte after it along.
        for (++k;; ++k) {
          if (k >= n) {
            if (cut) *cut = true;
            return n;
          }
          if (b[k] == '\\') {
            ++k;
            continue;
          }
          if (b[k] == '"') break;
        }
      } else if (t == 2) {
        ++depth;
      } else if (--depth == 0) {
        return k + 1;
      }
    }
    return n;
  }
};

#if defined(__SSE2__)
// Commas and white space (' ', '\t', '\n', '\r') of 64 bytes.
inline uint64_t Separators(const char* p) {
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
  }
  return m;
}
#else
inline uint64_t Separators(const char* p) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k) {
    if (p[k] == ',' || IsSpace(p[k])) m |= uint64_t{1} << k;
  }
  return m;
}
#endif

// The instruction sets of the block code (the widest the processor has by default).
enum class BlockCode { kBest, kAvx512, kAvx2, kNone };
// The widest block code this processor runs (member_search.cpp).
BlockCode AvailableBlockCode();

// CompositeElements below for up to `max` elements in code of one instruction set
// (element_scan.cpp): Elements(b, n, i, max, starts, ends, &found, &full) stores the bounds of
// the elements in starts[k], ends[k] (when not null) and their number in *found; *full tells
// that `max` were found (the result is then the end of the last one), else the result is where
// CompositeElements stops. Null when the processor lacks the instruction set asked for.
using ElementsFn = size_t (*)(const char* b, size_t n, size_t i, size_t max, size_t* starts, size_t* ends,
                              size_t* found, bool* full);
ElementsFn ElementScanner(BlockCode code = BlockCode::kBest);

// The elements of an array that are objects or arrays, read in one pass: s[i] opens an element
// at the array's level. Calls fn(start, end) for each such element (end one past its closing
// bracket, as ScanComposite gives it) while only commas and white space stand between them and
// whole 64-byte blocks of s remain. Returns where it stopped: at something else on the array's
// level (its closing bracket, a scalar, a string), or at the start of an element left to the
// scanners above (a backslash outside strings, the text's last bytes); *stopped tells that fn
// returned false (the result is then the end of that element).
template <class Fn>
size_t CompositeElements(std::string_view s, size_t i, bool* stopped, Fn&& fn, BlockCode code = BlockCode::kBest);

// CompositeElements in portable code.
template <class Fn>
size_t CompositeElementsPortable(std::string_view s, size_t i, bool* stopped, Fn&& fn) {
  const char* b = s.data();
  const size_t n = s.size();
  int64_t depth = 0;       // 0 between elements
  size_t start = i;        // the current element's start (depth > 0) or the gap's
  uint64_t in_string = 0;  // all ones when the block starts inside a string
  uint64_t carry = 0;      // the block's first byte is escaped
  for (size_t base = i & ~size_t{63}; base + 64 <= n; base += 64) {
    const char* p = b + base;
    const BlockMasks m = Classify(p);
    const uint64_t from = base < i ? ~uint64_t{0} << (i - base) : ~uint64_t{0};
    uint64_t q = m.quote & from;
    const uint64_t sl = m.slash & from;
    if ((sl | carry) != 0) q &= ~EscapedBytes(sl, &carry);
    const uint64_t inside = PrefixXor(q) ^ in_string;
    if ((sl & ~inside) != 0) return start;
    in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    const uint64_t opens = m.open & ~inside & from;
    const uint64_t closes = m.close & ~inside & from;
    uint64_t all = opens | closes;
    uint64_t gap = from;  // the bytes from here on in this block
    uint64_t seps = 0;
    bool seps_ready = false;
    for (;;) {
      if (depth == 0) {
        // Between elements: commas and white space only, up to the next bracket.
        const uint64_t next = all & (0 - all);
        const uint64_t span = gap & (next - 1);
        if (span != 0) {
          if (!seps_ready) {
            seps = Separators(p);
            seps_ready = true;
          }
          const uint64_t other = span & ~seps;
          if (other != 0) return base + static_cast<size_t>(__builtin_ctzll(other));
        }
        if (next == 0) break;
        const size_t at = base + static_cast<size_t>(__builtin_ctzll(next));
        if ((closes & next) != 0) return at;  // the array's end (or a stray bracket)
        depth = 1;
        start = at;
        all ^= next;
        continue;
      }
      // Inside an element: counted when the depth cannot come back to zero in this block.
      if (PopCount(closes & all) < depth) {
        depth += PopCount(opens & all) - PopCount(closes & all);
        break;
      }
      const uint64_t bit = all & (0 - all);
      all ^= bit;
      if ((opens & bit) != 0) {
        ++depth;
        continue;
      }
      if (--depth != 0) continue;
      const size_t end = base + static_cast<size_t>(__builtin_ctzll(bit)) + 1;
      if (!fn(start, end)) {
        *stopped = true;
        return end;
      }
      start = end;
      gap = end - base < 64 ? ~uint64_t{0} << (end - base) : 0;
    }
    if (depth == 0) start = base + 64;
  }
  return start;
}

template <class Fn>
size_t CompositeElements(std::string_view s, size_t i, bool* stopped, Fn&& fn, BlockCode code) {
  const ElementsFn scan = ElementScanner(code);
  if (scan == nullptr) return CompositeElementsPortable(s, i, stopped, fn);
  // Batches of elements, each run on from the end of the batch before.
  constexpr size_t kBatch = 64;
  size_t starts[kBatch];
  size_t ends[kBatch];
  for (;;) {
    size_t found = 0;
    bool full = false;
    const size_t at = scan(s.data(), s.size(), i, kBatch, starts, ends, &found, &full);
    for (size_t k = 0; k < found; ++k) {
      if (!fn(starts[k], ends[k])) {
        *stopped = true;
        return ends[k];
      }
    }
    if (!full) return at;
    i = at;
  }
}

// One past the end of the value starting at s[i] (i < s.size(), s[i] not white space).
// *cut (when given) tells that the text ended inside a string.
inline size_t ScanValue(std::string_view s, size_t i, bool* cut = nullptr) {
  char c = s[i];
  if (c == '"') {
    size_t e = ScanString(s, i, nullptr);
    if (cut && (e - i < 2 || s[e - 1] != '"')) *cut = true;
    return e;
  }
  if (c == '{' || c == '[') return ScanComposite(s, i, cut);
  size_t e = ScanScalar(s, i);
  return e == i ? i + 1 : e;
}

// For a path of member names only ([A-Za-z0-9_-], separated by '.'), the start of the value
// it leads to in the object the document starts with, found by searching the names in
// blocks of the text; kMissing when there is none (exact on valid text); npos when the search
// cannot tell (the member walk then answers).
// `code` picks the instruction set (the widest the processor has by default; npos when it
// lacks the one asked for). With `used`, a path that indexes an array gives the array the
// leading names lead to (the walk's first try for the rest), *used being the length of those
// names in the path (the index follows after a dot).
inline constexpr size_t kMissing = ~size_t{0} - 1;
size_t SearchMembers(std::string_view doc, std::string_view path, BlockCode code = BlockCode::kBest,
                     size_t* used = nullptr);

// For a path of member names ([A-Za-z0-9_-], with '*' and '?' patterns, separated by '.'), the
// start of the value the member walk finds in the document, kMissing when it finds nothing, npos when the general
// walk must decide (keys with escapes, an index into an array, other paths).
size_t WalkMembers(std::string_view doc, std::string_view path);

// For a text shorter than a window: the member walk of `path` made into `r` (missing) as Get
// makes it, 1 when it found a value, 0 when it found nothing, -1 when the general walk must
// decide.
int WalkShort(Result& r, std::string_view doc, std::string_view path);

// The member walk of `path` on an object or array element at text[0] (the text running on
// past it), with the plain scanners: as WalkMembers.
size_t WalkElement(std::string_view text, std::string_view path);

// The member walk of `path` from the object or array at doc[at]: as WalkMembers.
size_t WalkMembersAt(std::string_view doc, size_t at, std::string_view path);

// For a path with '*' or '?' patterns that the member walk reads: its leading names before the
// first pattern or index searched in blocks, the rest walked from the value they lead to. The
// value's start, kMissing, or npos when the member walk must decide.
size_t SearchThenWalk(std::string_view doc, std::string_view path);

// The kind of value starting with c.
inline Type TypeOf(char c) {
  switch (c) {
    case '"':
      return Type::String;
    case '{':
    case '[':
      return Type::JSON;
    case 't':
      return Type::True;
    case 'f':
      return Type::False;
    case 'n':
      return Type::Null;
    default:
      return Type::Number;
  }
}

// Makes the missing result r view the value at s[i]; false (r left missing) when nothing is
// there.
bool FillValue(Result& r, std::string_view s, size_t i);

// The value at s[i] as a result viewing s; a missing result when nothing is there.
inline Result ValueAt(std::string_view s, size_t i) {
  Result r;
  FillValue(r, s, i);
  return r;
}

// The value a text stands for: leading white space skipped; an object or array runs to the
// end of the text, a scalar ends where it ends. Missing when the text holds no value.
Result ParseText(std::string_view text);

// The first value of a document (leading white space skipped).
inline Result FirstValue(std::string_view s) { return ValueAt(s, SkipSpace(s, 0)); }

// Resolves the escapes of a JSON string's content (between the quotes). Bad escapes and
// lone surrogates become U+FFFD.
void Unescape(std::string_view content, std::string* out);
// The same written to out, which has room for content.size() bytes (no escape resolves to more
// bytes than it is written with); returns the number of bytes written.
size_t UnescapeTo(std::string_view content, char* out);

// Appends `s` as a JSON string (quotes, escapes) the way the standard encoder writes it.
void AppendQuoted(std::string* out, std::string_view s);

// Go's strconv.ParseFloat(s, 64) value: decimal, hexadecimal, "inf"/"infinity"/"nan", overflow
// to +-Inf. ok is false for text that is not a number (the value is then 0).
double ParseFloat(std::string_view s, bool* ok);

// A plain integer literal (optional '-', then one or more digits): its value, saturated to the
// int64 range. False (and 0) for anything else.
bool ParsePlainInt(std::string_view s, int64_t* out);

// Wildcard match: '*' any run of characters, '?' one character, '\' escapes the next one.
bool Match(std::string_view str, std::string_view pattern);

// Go's strconv.FormatFloat(d, 'f', -1, 64).
std::string FormatPlain(double d);
// Whether `s` is a decimal that FormatPlain(ParseFloat(s)) writes back unchanged: "-"?,
// "0" or digits without a leading zero, ".", digits not ending in "0", at most 15
// significant digits in all, at most 24 bytes. Two decimals of at most 15 significant
// digits never read as the same double, so no shorter text reads as this one's double.
bool IsShortestPlain(std::string_view s);

}  // namespace detail
}  // namespace morvanta::jsonpath
