// The member walk for paths of member names and indexes ("data.values.temp", "list.3.id"): the
// general walk's reading of such a path, without its per-component set-up. Keys are compared in
// place, values that do not lead on are skipped, and a later member of the same name is tried
// when an earlier one does not lead on, as the general walk does, with the same scanners. A key
// with escapes and a path too long are left to the general walk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonpath/scan.h"

namespace morvanta::jsonpath::detail {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kMaxNames = 64;

struct Name {
  const char* p;
  size_t len;
  bool digits;  // an index when the value is an array
  bool wild;    // a pattern ('*' and '?')
};

inline bool NameByte(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Splits a path of names, patterns and indexes at its dots into names[0..*count); false for
// any other path (an empty name, escapes, other bytes, too many names).
bool SplitNames(std::string_view path, Name* names, size_t* count) {
  if (path.empty() || path.size() > 512) return false;
  size_t n = 0;
  size_t start = 0;
  bool digits = true;
  bool wild = false;
  for (size_t k = 0; k <= path.size(); ++k) {
    if (k == path.size() || path[k] == '.') {
      if (k == start || n == kMaxNames) return false;
      names[n++] = {path.data() + start, k - start, digits && !wild, wild};
      start = k + 1;
      digits = true;
      wild = false;
      continue;
    }
    const char c = path[k];
    if (c == '*' || c == '?') {
      wild = true;
    } else if (!NameByte(c)) {
      return false;
    }
    digits = digits && c >= '0' && c <= '9';
  }
  *count = n;
  return true;
}

inline bool SameName(const char* key, const Name& name) {
  for (size_t k = 0; k < name.len; ++k) {
    if (key[k] != name.p[k]) return false;
  }
  return true;
}

// A value the general walk takes as a result starts with one of these.
inline bool KnownStart(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}

constexpr size_t kGiveUp = ~size_t{0};
constexpr size_t kNotHere = ~size_t{0} - 1;

size_t WalkIndex(std::string_view s, Windows& win, size_t open, const Name* names, size_t count);

// The members of the object at s[open] (s[open] == '{'), looked up by names[0..count).
// Returns the start of the value found, kNotHere when the walk finds nothing in this object,
// or kGiveUp.
size_t Walk(std::string_view s, Windows& win, size_t open, const Name* names, size_t count) {
  const char* b = s.data();
  const size_t n = s.size();
  const Name& name = names[0];
  size_t i = open + 1;
  for (;;) {
    while (i < n && (b[i] == ',' || (static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])))) ++i;
    if (i >= n || b[i] != '"') return kNotHere;
    bool key_escaped = false;
    const size_t ke = win.StringEnd(i, &key_escaped);
    if (key_escaped) return kGiveUp;
    const bool match =
        name.wild ? Match(std::string_view(b + i + 1, ke - i - (ke - i >= 2 ? 2 : 1)), std::string_view(name.p, name.len))
                  : ke - i == name.len + 2 && b[ke - 1] == '"' && SameName(b + i + 1, name);
    i = SkipToValue(s, ke);
    if (i >= n) return kNotHere;
    const char c = b[i];
    if (c == '}' || c == ']' || c == ',') return kNotHere;
    if (match) {
      if (count == 1) {
        if (KnownStart(c)) {
          if (c != '"') return i;
          const size_t e = win.StringEnd(i, nullptr);
          if (e - i >= 2 && b[e - 1] == '"') return i;
          return kNotHere;  // the text ends inside the string
        }
      } else if (c == '{') {
        const size_t r = Walk(s, win, i, names + 1, count - 1);
        if (r != kNotHere) return r;
      } else if (c == '[' && names[1].digits) {
        const size_t r = WalkIndex(s, win, i, names + 1, count - 1);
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


// The element names[0] (an index) of the array at s[open], looked up by the rest: the value
// found, kNotHere or kGiveUp. An array that the text cuts short before the element is read
// has nothing to give.
size_t WalkIndex(std::string_view s, Windows& win, size_t open, const Name* names, size_t count) {
  const char* b = s.data();
  const size_t n = s.size();
  size_t index = 0;
  for (size_t k = 0; k < names[0].len; ++k) {
    if (index < (size_t{1} << 40)) index = index * 10 + static_cast<size_t>(names[0].p[k] - '0');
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
    size_t end;
    if (c == '"') {
      end = win.StringEnd(i, nullptr);
      if (end - i < 2 || b[end - 1] != '"') return kNotHere;
    } else if (c == '{' || c == '[') {
      bool cut = false;
      end = win.CompositeEnd(i, &cut);
      if (cut) return kNotHere;
    } else {
      end = win.ScalarEnd(i);
      if (end == i) ++end;
    }
    if (at == index) {
      if (count == 1) return KnownStart(c) ? i : kNotHere;
      if (c == '{') return Walk(s, win, i, names + 1, count - 1);
      if (c == '[' && names[1].digits) return WalkIndex(s, win, i, names + 1, count - 1);
      return kNotHere;
    }
    i = end;
  }
}

}  // namespace

size_t WalkMembers(std::string_view doc, std::string_view path) {
  Name names[kMaxNames];
  size_t count = 0;
  if (!SplitNames(path, names, &count)) return npos;
  // The walk starts at the first object or array of the text.
  size_t open = SkipSpace(doc, 0);
  while (open < doc.size() && doc[open] != '{' && doc[open] != '[') ++open;
  if (open >= doc.size()) return kMissing;
  // An array at the top is indexed by a number; any other name finds nothing there.
  const bool array = doc[open] == '[';
  if (array && !names[0].digits) return kMissing;
  Windows win(doc);
  const size_t r = array ? WalkIndex(doc, win, open, names, count) : Walk(doc, win, open, names, count);
  if (r == kGiveUp) return npos;
  return r == kNotHere ? kMissing : r;
}

size_t WalkMembersAt(std::string_view doc, size_t at, std::string_view path) {
  Name names[kMaxNames];
  size_t count = 0;
  if (!SplitNames(path, names, &count)) return npos;
  if (at >= doc.size() || (doc[at] != '{' && doc[at] != '[')) return kMissing;
  const bool array = doc[at] == '[';
  if (array && !names[0].digits) return kMissing;
  Windows win(doc);
  const size_t r = array ? WalkIndex(doc, win, at, names, count) : Walk(doc, win, at, names, count);
  if (r == kGiveUp) return npos;
  return r == kNotHere ? kMissing : r;
}

size_t SearchThenWalk(std::string_view doc, std::string_view path) {
  Name names[kMaxNames];
  size_t count = 0;
  if (!SplitNames(path, names, &count)) return npos;
  size_t k = 0;
  while (k < count && !names[k].digits && !names[k].wild) ++k;
  if (k == 0 || k == count) return npos;
  const size_t plain = static_cast<size_t>(names[k - 1].p + names[k - 1].len - path.data());
  const size_t at = SearchMembers(doc, path.substr(0, plain));
  if (at == kMissing) return kMissing;
  if (at == npos || (doc[at] != '{' && doc[at] != '[')) return npos;
  const bool array = doc[at] == '[';
  if (array && !names[k].digits) return npos;
  Windows win(doc);
  const size_t r = array ? WalkIndex(doc, win, at, names + k, count - k) : Walk(doc, win, at, names + k, count - k);
  return r == kGiveUp || r == kNotHere ? npos : r;
}

}  // namespace morvanta::jsonpath::detail
