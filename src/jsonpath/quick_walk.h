// The quick walk: the member walk's reading of a path of plain member names and indexes
// ("data.values.temp", "list.3.id") in one loop, without recursion or a pass over the path
// before it. Get walks a text shorter than a block with it (QuickShortScan); on longer texts
// the block search measured cheaper for all but a few large members, and QuickScan serves to
// read the value the search finds (QuickFill). It answers as the member walk (member_walk.cpp)
// and the general walk do: keys compared in place, values that do not lead on skipped, a later
// member of the same name tried when an earlier one does not lead on. A pattern, a key with
// escapes, a path too deep or any other path is left to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonpath/scan.h"

namespace morvanta::jsonpath::detail {

// The bytes of the paths the quick walk reads: name bytes ([A-Za-z_-]) and digits; 0 for any
// other byte (patterns, escapes, dots and the rest of the path syntax are not name bytes).
struct QuickPathBytes {
  uint8_t cls[256] = {};
  static constexpr uint8_t kName = 1, kDigit = 2;
  constexpr QuickPathBytes() {
    for (int c = 'a'; c <= 'z'; ++c) cls[c] = cls[c - 'a' + 'A'] = kName;
    for (int c = '0'; c <= '9'; ++c) cls[c] = kDigit;
    cls[static_cast<unsigned char>('_')] = cls[static_cast<unsigned char>('-')] = kName;
  }
};
inline constexpr QuickPathBytes kQuickPathBytes;

// The walk's answers: the start of the value found, or one of these.
inline constexpr size_t kQuickGiveUp = ~size_t{0};
inline constexpr size_t kQuickMissing = ~size_t{0} - 1;

// Names nested deeper than this are left to the member walk.
inline constexpr int kQuickDepth = 16;

// The rest of a path from p on is one the quick walk reads (names of name bytes and digits,
// separated by dots): a path the walk found nothing for is answered as missing only then.
inline bool QuickRestReadable(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != '.' && kQuickPathBytes.cls[static_cast<unsigned char>(*p)] == 0) return false;
  }
  return true;
}

// A value the walk takes as a result starts with one of these.
MORVANTA_JSONPATH_INLINE bool QuickKnownStart(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         static_cast<unsigned char>(c - '0') < 10;
}

// The name's bytes.
MORVANTA_JSONPATH_INLINE bool QuickSameName(const char* key, const char* name, size_t len) {
  return SameBytes(key, name, len);
}

// SkipToValue.
MORVANTA_JSONPATH_INLINE size_t QuickToValue(const char* b, size_t n, size_t i) {
  if (i < n && b[i] == ':') {
    ++i;
  } else {
    while (i < n && static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])) ++i;
    if (i < n && b[i] == ':') ++i;
  }
  while (i < n && static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])) ++i;
  return i;
}

// Commas and white space between members and elements.
MORVANTA_JSONPATH_INLINE size_t QuickSkipGap(const char* b, size_t n, size_t i) {
  while (i < n && (b[i] == ',' || (static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])))) ++i;
  return i;
}

// Scanners for texts of any length (the quick walk takes them too): most strings and values
// end within 16 bytes, which one register tells without a call; the others are left to the
// plain scanners (each answer is theirs).
struct QuickScan {
  static constexpr bool kLong = true;
  std::string_view s;
  explicit QuickScan(std::string_view text) : s(text) {}
#if defined(__SSE2__)
  MORVANTA_JSONPATH_INLINE __m128i Load(size_t i) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
  }
  // The bytes that may end a scalar: ',', ']', '}' and bytes up to ' '.
  static MORVANTA_JSONPATH_INLINE unsigned Ends(__m128i v) {
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // ']' -> '}'
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  }
#endif
  // ScanString(s, i, escaped).
  MORVANTA_JSONPATH_INLINE size_t StringEnd(size_t i, bool* escaped) const {
#if defined(__SSE2__)
    if (s.size() - i >= 17) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1));
      const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      const unsigned bs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      // The first quote ends the string when no backslash comes before it.
      if (q != 0 && (((q & (0u - q)) - 1) & bs) == 0) {
        return i + 1 + static_cast<size_t>(__builtin_ctz(q)) + 1;
      }
    }
#endif
    return ScanString(s, i, escaped);
  }
  // ScanScalar(s, i).
  MORVANTA_JSONPATH_INLINE size_t ScalarEnd(size_t i) const {
#if defined(__SSE2__)
    if (s.size() - i >= 16) {
      const unsigned ends = Ends(Load(i));
      if (ends != 0) {
        const size_t e = i + static_cast<size_t>(__builtin_ctz(ends));
        if (kScalarEnd[s[e]]) return e;  // a control byte is no end: the plain scan decides
      }
    }
#endif
    return ScanScalar(s, i);
  }
  // One past the string or scalar at s[i] that is no object or array (at least one byte), or
  // kQuickMissing for a string the text ends in; the string's kind or the scalar's is not
  // branched on when both end within 16 bytes.
  MORVANTA_JSONPATH_INLINE size_t FlatEnd(size_t i) const {
    const bool str = s[i] == '"';
#if defined(__SSE2__)
    if (s.size() - i >= 16) {
      const __m128i v = Load(i);
      const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))) & ~1u;
      const unsigned bs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      const unsigned m = str ? q : Ends(v);
      const unsigned before = str ? bs : 0;  // a backslash before the closing quote
      if (m != 0 && (((m & (0u - m)) - 1) & before) == 0) {
        const size_t e = i + static_cast<size_t>(__builtin_ctz(m));
        if (str) return e + 1;
        if (kScalarEnd[s[e]] && e != i) return e;
      }
    }
#endif
    if (str) {
      const size_t e = ScanString(s, i, nullptr);
      return e - i < 2 || s[e - 1] != '"' ? kQuickMissing : e;
    }
    const size_t e = ScanScalar(s, i);
    return e == i ? i + 1 : e;
  }
  // ScanComposite(s, i, cut).
  MORVANTA_JSONPATH_INLINE size_t CompositeEnd(size_t i, bool* cut) const {
#if defined(__SSE2__)
    if (s.size() - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const unsigned slash = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      if (slash == 0) {
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
        const uint64_t quote = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
        const uint64_t open = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))));
        const uint64_t close = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
        const uint64_t inside = PrefixXor(quote);
        int64_t depth = 0;
        size_t at;
        if (WalkBrackets<uint64_t>(open & ~inside, close & ~inside, &depth, &at)) return i + at + 1;
      }
    }
#endif
    return ScanComposite(s, i, cut);
  }
};

// The byte scanners for texts shorter than a window, with FlatEnd.
struct QuickShortScan : ShortScan {
  static constexpr bool kLong = false;  // texts shorter than a window: no run of 128 bytes
  using ShortScan::ShortScan;
  MORVANTA_JSONPATH_INLINE size_t FlatEnd(size_t i) const {
    if (s[i] == '"') {
      const size_t e = StringEnd(i, nullptr);
      return e - i < 2 || s[e - 1] != '"' ? kQuickMissing : e;
    }
    const size_t e = ScanScalar(s, i);
    return e == i ? i + 1 : e;
  }
};

// FillValue(r, s, i) with the 16-byte scanners.
MORVANTA_JSONPATH_INLINE bool QuickFill(Result& r, std::string_view s, size_t i) {
  if (i >= s.size() || !QuickKnownStart(s[i])) return false;
  const QuickScan scan(s);
  const char c = s[i];
  bool escaped = false;
  size_t e;
  if (c == '"') {
    e = scan.StringEnd(i, &escaped);
    if (e - i < 2 || s[e - 1] != '"') return false;  // the text ends inside the string
  } else if (c == '{' || c == '[') {
    e = scan.CompositeEnd(i, nullptr);
  } else {
    e = scan.ScalarEnd(i);
    if (e == i) ++e;
  }
  Access::Fill(r, TypeOf(c), std::string_view(s.data() + i, e - i), escaped);
  return true;
}

// The walk of path[0, end) from the object or array at b[open], with the scanners `scan`:
// the start of the value found (its end in *value_end, and whether a string holds escapes in
// *escaped), kQuickMissing or kQuickGiveUp.
template <class Scan>
MORVANTA_JSONPATH_INLINE size_t QuickFind(std::string_view s, Scan& scan, size_t open, const char* path,
                                          const char* pend, size_t* value_end, bool* escaped) {
  const char* const b = s.data();
  const size_t n = s.size();
  // Per level: where its object or array starts and where its name is in the path.
  size_t opens[kQuickDepth];
  const char* names[kQuickDepth];
  size_t lens[kQuickDepth];
  int d = 0;
  opens[0] = open;
  names[0] = path;
  const char* name;
  size_t len;
  bool last;
  size_t i;

descend : {
  // The level's name: read up to the first byte no name holds, which must be a dot or the
  // path's end.
  name = names[d];
  const char* q = name;
  unsigned kinds = 0;
  for (unsigned c; q < pend && (c = kQuickPathBytes.cls[static_cast<unsigned char>(*q)]) != 0; ++q) kinds |= c;
  len = static_cast<size_t>(q - name);
  if (len == 0 || (q < pend && *q != '.')) return kQuickGiveUp;
  lens[d] = len;
  last = q == pend;
  if (b[opens[d]] == '[') {
    if (kinds != QuickPathBytes::kDigit) goto not_here;
    size_t index = 0;
    for (size_t k = 0; k < len; ++k) {
      if (index < (size_t{1} << 40)) index = index * 10 + static_cast<size_t>(name[k] - '0');
    }
    i = opens[d] + 1;
    for (size_t at = 0;; ++at) {
      i = QuickSkipGap(b, n, i);
      if (i >= n) goto not_here;
      const char c = b[i];
      if (c == ']' || c == '}' || c == ':') goto not_here;
      if (Scan::kLong && (c == '{' || c == '[') && at < index && n - i >= 128) {
        // The object or array elements before the one wanted, in one pass.
        bool stopped = false;
        size_t skipped = at;
        const size_t e = CompositeElements(s, i, &stopped, [&](size_t, size_t) { return ++skipped < index; });
        if (e != i) {
          at = skipped - 1;  // the loop counts on from here
          i = e;
          continue;
        }
      }
      size_t e;
      bool esc = false;
      if (c == '"') {
        e = scan.StringEnd(i, &esc);
        if (e - i < 2 || b[e - 1] != '"') goto not_here;
      } else if (c == '{' || c == '[') {
        bool cut = false;
        e = scan.CompositeEnd(i, &cut);
        if (cut) goto not_here;
      } else {
        e = scan.ScalarEnd(i);
        if (e == i) ++e;
      }
      if (at == index) {
        if (last) {
          if (!QuickKnownStart(c)) goto not_here;
          *value_end = e;
          *escaped = esc;
          return i;
        }
        if (c != '{' && c != '[') goto not_here;
        if (d + 1 == kQuickDepth) return kQuickGiveUp;
        ++d;
        opens[d] = i;
        names[d] = name + len + 1;
        goto descend;
      }
      i = e;
    }
  }
  i = opens[d] + 1;
}

members:
  for (;;) {
    i = QuickSkipGap(b, n, i);
    if (i >= n || b[i] != '"') goto not_here;
    // A key equal to the name ends with a quote right after it (a name holds no backslash);
    // any other key is read to its end, and one with escapes is left to the member walk.
    size_t ke;
    bool match;
    if (n - i > len + 1 && b[i + len + 1] == '"' && QuickSameName(b + i + 1, name, len)) {
      ke = i + len + 2;
      match = true;
    } else {
      bool key_escaped = false;
      ke = scan.StringEnd(i, &key_escaped);
      if (key_escaped) return kQuickGiveUp;
      match = false;
    }
    i = QuickToValue(b, n, ke);
    if (i >= n) goto not_here;
    const char c = b[i];
    if (c == '}' || c == ']' || c == ',') goto not_here;
    if (match) {
      if (last) {
        if (QuickKnownStart(c)) {
          if (c == '"') {
            bool esc = false;
            const size_t e = scan.StringEnd(i, &esc);
            if (e - i < 2 || b[e - 1] != '"') goto not_here;  // the text ends inside the string
            *value_end = e;
            *escaped = esc;
          } else if (c == '{' || c == '[') {
            *value_end = scan.CompositeEnd(i, nullptr);
            *escaped = false;
          } else {
            const size_t e = scan.ScalarEnd(i);
            *value_end = e == i ? i + 1 : e;
            *escaped = false;
          }
          return i;
        }
      } else if (c == '{' || c == '[') {
        if (d + 1 == kQuickDepth) return kQuickGiveUp;
        ++d;
        opens[d] = i;
        names[d] = name + len + 1;
        goto descend;
      }
    }
    if (c == '{' || c == '[') {
      bool cut = false;
      i = scan.CompositeEnd(i, &cut);
      if (cut) goto not_here;
    } else {
      i = scan.FlatEnd(i);
      if (i == kQuickMissing) goto not_here;  // the text ends inside the string
    }
  }

not_here:
  // This level found nothing: an array's element passes that on to the level above, an
  // object's member is skipped and the object searched on for a later member of its name.
  while (d > 0) {
    --d;
    if (b[opens[d]] != '{') continue;
    name = names[d];
    len = lens[d];
    last = false;
    bool cut = false;
    i = scan.CompositeEnd(opens[d + 1], &cut);
    if (cut) continue;
    goto members;
  }
  return kQuickMissing;
}

// The quick walk of `path` on `doc` made into `r` (missing) as Get makes it: 1 when it found a
// value, 0 when there is none, -1 when the member walk or the general walk must decide.
template <class Scan>
MORVANTA_JSONPATH_INLINE int QuickWalk(Result& r, std::string_view doc, std::string_view path) {
  const char* b = doc.data();
  const size_t n = doc.size();
  if (path.empty()) return -1;
  // The walk starts at the first object or array of the text.
  size_t open = 0;
  while (open < n && b[open] != '{' && b[open] != '[') ++open;
  const char* p = path.data();
  const char* end = p + path.size();
  if (open >= n) return QuickRestReadable(p, end) ? 0 : -1;
  Scan scan(doc);
  size_t value_end = 0;
  bool escaped = false;
  const size_t at = QuickFind(doc, scan, open, p, end, &value_end, &escaped);
  if (at == kQuickGiveUp) return -1;
  if (at == kQuickMissing) return QuickRestReadable(p, end) ? 0 : -1;
  Access::Fill(r, TypeOf(b[at]), std::string_view(b + at, value_end - at), escaped);
  return 1;
}

}  // namespace morvanta::jsonpath::detail
