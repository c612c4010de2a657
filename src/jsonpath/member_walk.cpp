// The member walk for paths of member names and indexes ("data.values.temp", "list.3.id"): the
// general walk's reading of such a path, without its per-component set-up. Keys are compared in
// place, values that do not lead on are skipped, and a later member of the same name is tried
// when an earlier one does not lead on, as the general walk does, with the same scanners. A key
// with escapes and a path too long are left to the general walk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonpath/quick_walk.h"
#include "jsonpath/scan.h"

namespace morvanta::jsonpath::detail {
namespace {

constexpr size_t kNpos = std::string_view::npos;
constexpr size_t kMaxNames = 64;

struct Name {
  const char* p;
  size_t len;
  bool digits;  // an index when the value is an array
  bool wild;    // a pattern ('*' and '?')
};

// The bytes of the paths the member walk reads: name bytes ([A-Za-z_-]), digits, patterns
// ('*', '?') and the dots between names; 0 for any other byte.
constexpr uint8_t kNameByte = 1, kDigitByte = 2, kWildByte = 4, kDotByte = 8;

struct PathBytes {
  uint8_t cls[256] = {};
  constexpr PathBytes() {
    for (int c = 'a'; c <= 'z'; ++c) cls[c] = cls[c - 'a' + 'A'] = kNameByte;
    for (int c = '0'; c <= '9'; ++c) cls[c] = kDigitByte;
    cls[static_cast<unsigned char>('_')] = cls[static_cast<unsigned char>('-')] = kNameByte;
    cls[static_cast<unsigned char>('*')] = cls[static_cast<unsigned char>('?')] = kWildByte;
    cls[static_cast<unsigned char>('.')] = kDotByte;
  }
};
inline constexpr PathBytes kPathBytes;

// Splits a path of names, patterns and indexes at its dots into names[0..*count); false for
// any other path (an empty name, escapes, other bytes, too many names).
bool SplitNames(std::string_view path, Name* names, size_t* count) {
  if (path.empty() || path.size() > 512) return false;
  const char* p = path.data();
  const char* const end = p + path.size();
  const char* start = p;
  size_t n = 0;
  unsigned kinds = 0;  // the classes of the current name's bytes
  for (;; ++p) {
    const unsigned c = p < end ? kPathBytes.cls[static_cast<unsigned char>(*p)] : kDotByte;
    if (c == kDotByte) {
      if (p == start || n == kMaxNames) return false;
      names[n++] = {start, static_cast<size_t>(p - start), kinds == kDigitByte, (kinds & kWildByte) != 0};
      if (p >= end) break;
      start = p + 1;
      kinds = 0;
      continue;
    }
    if (c == 0) return false;
    kinds |= c;
  }
  *count = n;
  return true;
}

inline bool SameName(const char* key, const Name& name) { return SameBytes(key, name.p, name.len); }

// A value the general walk takes as a result starts with one of these.
inline bool KnownStart(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

constexpr size_t kGiveUp = ~size_t{0};
constexpr size_t kNotHere = ~size_t{0} - 1;

// The bytes of the path are all ones the member walk reads (the names are split as the walk
// reaches them).
inline bool WalkablePath(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  unsigned all = ~0u;
  for (char c : path) all &= kPathBytes.cls[static_cast<unsigned char>(c)] != 0 ? ~0u : 0u;
  return all != 0;
}

// The name at the start of path[p, end) (validated bytes): false when it is empty, which the
// general walk reads.
inline bool ReadName(const char* p, const char* end, Name* name) {
  const char* q = p;
  unsigned kinds = 0;
  while (q < end && *q != '.') kinds |= kPathBytes.cls[static_cast<unsigned char>(*q++)];
  *name = {p, static_cast<size_t>(q - p), kinds == kDigitByte, (kinds & kWildByte) != 0};
  return q != p;
}

template <class Scan>
size_t SearchOn(std::string_view s, Scan& win, size_t open, const char* path, const char* end);

// With kSearch (for valid text only), a run of plain names the walk reaches in an object is
// searched in blocks instead of walked.
template <class Scan, bool kSearch = false>
size_t WalkIndex(std::string_view s, Scan& win, size_t open, const char* path, const char* end);

// The members of the object at s[open] (s[open] == '{'), looked up by the names of
// path[0, end). Returns the start of the value found, kNotHere when the walk finds nothing in
// this object, or kGiveUp.
template <class Scan, bool kSearch = false>
size_t Walk(std::string_view s, Scan& win, size_t open, const char* path, const char* end) {
  Name name;
  if (!ReadName(path, end, &name)) return kGiveUp;
  const char* const rest = path + name.len + 1;  // the names after this one (when not last)
  const bool last = path + name.len == end;
  size_t literal = 0;
  if (name.wild) {
    while (name.p[literal] != '*' && name.p[literal] != '?') ++literal;
  }
  const char* b = s.data();
  const size_t n = s.size();
  size_t i = open + 1;
  for (;;) {
    while (i < n && (b[i] == ',' || (static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])))) ++i;
    if (i >= n || b[i] != '"') return kNotHere;
    // A key equal to a plain name ends with a quote right after it (a name holds no
    // backslash); any other key is read to its end, and one with escapes is left to the
    // general walk.
    size_t ke;
    bool match;
    if (!name.wild && n - i > name.len + 1 && b[i + name.len + 1] == '"' && SameName(b + i + 1, name)) {
      ke = i + name.len + 2;
      match = true;
    } else {
      bool key_escaped = false;
      ke = win.StringEnd(i, &key_escaped);
      if (key_escaped) return kGiveUp;
      // A key matching a pattern starts with the pattern's bytes before its first '*' or '?'.
      match = name.wild && ke - i >= literal + 2 && SameBytes(b + i + 1, name.p, literal) &&
              Match(std::string_view(b + i + 1, ke - i - (ke - i >= 2 ? 2 : 1)), std::string_view(name.p, name.len));
    }
    i = SkipToValue(s, ke);
    if (i >= n) return kNotHere;
    const char c = b[i];
    if (c == '}' || c == ']' || c == ',') return kNotHere;
    if (match) {
      if (last) {
        if (KnownStart(c)) {
          if (c != '"') return i;
          const size_t e = win.StringEnd(i, nullptr);
          if (e - i >= 2 && b[e - 1] == '"') return i;
          return kNotHere;  // the text ends inside the string
        }
      } else if (c == '{') {
        const size_t r = kSearch ? SearchOn<Scan>(s, win, i, rest, end) : Walk<Scan, kSearch>(s, win, i, rest, end);
        if (r != kNotHere) return r;
      } else if (c == '[') {
        const size_t r = WalkIndex<Scan, kSearch>(s, win, i, rest, end);
        if (r != kNotHere) return r;
      }
    }
    if (c == '"') {
      const size_t e = win.StringEnd(i, nullptr);
      if (e - i < 2 || b[e - 1] != '"') return kNotHere;  // the text ends inside the string
      i = e;
    } else if (c == '{' || c == '[') {
      bool cut = false;
      i = win.CompositeEnd(i, &cut);
      if (cut) return kNotHere;
    } else {
      const size_t e = win.ScalarEnd(i);
      i = e == i ? i + 1 : e;
    }
  }
}

// The element of the array at s[open] that the first name of path[0, end) indexes, looked up
// by the rest: the value found, kNotHere (a name that is no index among them) or kGiveUp. An
// array that the text cuts short before the element is read has nothing to give.
template <class Scan, bool kSearch>
size_t WalkIndex(std::string_view s, Scan& win, size_t open, const char* path, const char* end) {
  Name name;
  if (!ReadName(path, end, &name)) return kGiveUp;
  if (!name.digits) return kNotHere;
  const char* const rest = path + name.len + 1;
  const bool last = path + name.len == end;
  const char* b = s.data();
  const size_t n = s.size();
  size_t index = 0;
  for (size_t k = 0; k < name.len; ++k) {
    if (index < (size_t{1} << 40)) index = index * 10 + static_cast<size_t>(name.p[k] - '0');
  }
  size_t i = open + 1;
  for (size_t at = 0;; ++at) {
    while (i < n && (b[i] == ',' || (static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])))) ++i;
    if (i >= n) return kNotHere;
    const char c = b[i];
    if (c == ']' || c == '}' || c == ':') return kNotHere;
    if ((c == '{' || c == '[') && at < index && n - i >= 128) {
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
    if (c == '"') {
      e = win.StringEnd(i, nullptr);
      if (e - i < 2 || b[e - 1] != '"') return kNotHere;
    } else if (c == '{' || c == '[') {
      bool cut = false;
      e = win.CompositeEnd(i, &cut);
      if (cut) return kNotHere;
    } else {
      e = win.ScalarEnd(i);
      if (e == i) ++e;
    }
    if (at == index) {
      if (last) return KnownStart(c) ? i : kNotHere;
      if (c == '{') return Walk<Scan, kSearch>(s, win, i, rest, end);
      if (c == '[') return WalkIndex<Scan, kSearch>(s, win, i, rest, end);
      return kNotHere;
    }
    i = e;
  }
}

// The plain names (neither patterns nor indexes) at the start of path[p, end): their length.
inline size_t PlainNames(const char* p, const char* end) {
  const char* done = p;  // the end of the last plain name
  for (const char* q = p;; ++q) {
    Name name;
    if (!ReadName(q, end, &name) || name.wild || name.digits) break;
    done = q + name.len;
    if (done == end) break;
    q = done;
  }
  return static_cast<size_t>(done - p);
}

// The names of path[p, end) from the object at s[open] on valid text: a leading run of plain
// names searched in blocks, the rest walked (searching again after each pattern or index).
template <class Scan>
size_t SearchOn(std::string_view s, Scan& win, size_t open, const char* path, const char* end) {
  const size_t run = PlainNames(path, end);
  if (run == 0) return Walk<Scan, true>(s, win, open, path, end);
  const size_t found = SearchMembers(s.substr(open), std::string_view(path, run));
  if (found == kMissing) return kNotHere;
  if (found == kNpos) return Walk<Scan, true>(s, win, open, path, end);
  const size_t i = open + found;
  if (path + run == end) return i;
  if (s[i] == '{') return Walk<Scan, true>(s, win, i, path + run + 1, end);
  if (s[i] == '[') return WalkIndex<Scan, true>(s, win, i, path + run + 1, end);
  return kNotHere;
}

// The member walk of `path` (walkable) from the object or array at doc[at].
template <class Scan>
size_t WalkFrom(std::string_view doc, size_t at, std::string_view path) {
  Scan scan(doc);
  const char* p = path.data();
  const char* end = p + path.size();
  const size_t r = doc[at] == '[' ? WalkIndex(doc, scan, at, p, end) : Walk(doc, scan, at, p, end);
  if (r == kGiveUp) return kNpos;
  return r == kNotHere ? kMissing : r;
}

}  // namespace

size_t WalkMembers(std::string_view doc, std::string_view path) {
  if (!WalkablePath(path)) return kNpos;
  // The walk starts at the first object or array of the text.
  size_t open = SkipSpace(doc, 0);
  while (open < doc.size() && doc[open] != '{' && doc[open] != '[') ++open;
  if (open >= doc.size()) return kMissing;
  // Short texts are read byte by byte, without the windows' set-up.
  return doc.size() < 64 ? WalkFrom<ShortScan>(doc, open, path) : WalkFrom<Windows>(doc, open, path);
}

int WalkShort(Result& r, std::string_view doc, std::string_view path) {
  if (!WalkablePath(path)) return -1;
  const char* b = doc.data();
  const size_t n = doc.size();
  // The walk starts at the first object or array of the text.
  size_t open = 0;
  while (open < n && b[open] != '{' && b[open] != '[') ++open;
  if (open >= n) return 0;
  ShortScan scan(doc);
  const char* p = path.data();
  const char* end = p + path.size();
  const size_t i = b[open] == '[' ? WalkIndex(doc, scan, open, p, end) : Walk(doc, scan, open, p, end);
  if (i == kGiveUp) return -1;
  if (i == kNotHere) return 0;
  // The walk found a value with a known start (a string among them terminated): its end.
  const char c = b[i];
  bool escaped = false;
  size_t e;
  if (c == '"') {
    e = scan.StringEnd(i, &escaped);
  } else if (c == '{' || c == '[') {
    e = scan.CompositeEnd(i, nullptr);
  } else {
    e = ScanScalar(doc, i);
    if (e == i) ++e;
  }
  Access::Fill(r, TypeOf(c), doc.substr(i, e - i), escaped);
  return 1;
}

size_t WalkElement(std::string_view text, std::string_view path) {
  if (!WalkablePath(path)) return kNpos;
  return WalkFrom<PlainScan>(text, 0, path);
}

size_t WalkMembersAt(std::string_view doc, size_t at, std::string_view path) {
  if (!WalkablePath(path)) return kNpos;
  if (at >= doc.size() || (doc[at] != '{' && doc[at] != '[')) return kMissing;
  return WalkFrom<QuickScan>(doc, at, path);
}

size_t SearchThenWalk(std::string_view doc, std::string_view path) {
  Name names[kMaxNames];
  size_t count = 0;
  if (!SplitNames(path, names, &count)) return kNpos;
  size_t k = 0;
  while (k < count && !names[k].digits && !names[k].wild) ++k;
  if (k == 0 || k == count) return kNpos;
  const size_t plain = static_cast<size_t>(names[k - 1].p + names[k - 1].len - path.data());
  const size_t at = SearchMembers(doc, path.substr(0, plain));
  if (at == kMissing) return kMissing;
  if (at == kNpos || (doc[at] != '{' && doc[at] != '[')) return kNpos;
  // The rest walked, and its runs of plain names searched (the text is taken as valid).
  // The values skipped there are few (the runs of plain names are searched), so the plain
  // scanners read them, without the windows' set-up.
  PlainScan scan(doc);
  const char* rest = names[k].p;
  const char* end = path.data() + path.size();
  const size_t r = doc[at] == '[' ? WalkIndex<PlainScan, true>(doc, scan, at, rest, end)
                                  : Walk<PlainScan, true>(doc, scan, at, rest, end);
  return r == kGiveUp || r == kNotHere ? kNpos : r;
}

}  // namespace morvanta::jsonpath::detail
