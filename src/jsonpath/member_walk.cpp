// The member walk for paths of member names and indexes ("data.values.temp", "list.3.id"): the
// general walk's reading of such a path, without its per-component set-up. Keys are compared in
// place, values that do not lead on are skipped, and a later member of the same name is tried
// when an earlier one does not lead on, as the general walk does. Whatever it cannot decide the
// way the general walk would (a key with escapes, a path too long, text it would read
// differently) is left to it.
#include <cstddef>
#include <cstdint>
#include <cstring>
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
};

inline bool NameByte(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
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
    const bool match = ke - i == name.len + 2 && b[ke - 1] == '"' && SameName(b + i + 1, name);
    i = ke;
    if (i < n && b[i] == ':') {
      ++i;
    } else {
      i = SkipSpace(s, i);
      if (i < n && b[i] == ':') ++i;
    }
    i = SkipSpace(s, i);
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


// The text from an object's start on, read 64 bytes at a time and in order, with the inside
// of strings known throughout: every position it answers is one the byte-by-byte reading
// agrees on, as long as no backslash stands outside a string (then it gives up) and no quote
// stands inside a scalar (the walk checks that).
class Cursor {
 public:
  // s.size() >= 64; s[start] opens the object.
  Cursor(std::string_view s, size_t start) : b_(s.data()), n_(s.size()) {
    Load(start & ~size_t{63}, start);
  }

  // False when a backslash stood outside a string in the text read so far.
  bool ok() const { return ok_; }

  // The first position from p on (p not before the current window) whose byte is a real quote
  // / not a comma or white space / a scalar's end; n when there is none.
  size_t Quote(size_t p) { return Find(p, [](const State& w) { return w.quote; }); }
  size_t NotSeparator(size_t p) { return Find(p, [](const State& w) { return ~(w.comma | w.space); }); }
  size_t NotSpace(size_t p) { return Find(p, [](const State& w) { return ~w.space; }); }
  size_t ScalarEnd(size_t p) { return Find(p, [](const State& w) { return w.close | w.comma | w.space; }); }

  // One past the bracket that brings the depth from `depth` (at p, outside strings) to zero;
  // n when the text ends first.
  size_t Close(size_t p, int64_t depth) {
    for (;;) {
      if (!Reach(p)) return n_;
      const uint64_t above = ~uint64_t{0} << (p - base_);
      const uint64_t opens = w_.open & above;
      const uint64_t closes = w_.close & above;
      size_t at;
      if (PopCount(closes) < depth) {
        depth += PopCount(opens) - PopCount(closes);
      } else if (WalkBrackets(opens, closes, &depth, &at)) {
        return base_ + at + 1;
      }
      p = base_ + 64;
    }
  }

  // The bytes b[from..to) (within the text, up to the current window) hold a backslash.
  bool Slash(size_t from, size_t to) const { return Holds(from, to, w_.slash, '\\'); }
  // The bytes b[from..to) (a scalar's text, within the text and up to the current window) hold
  // a quote or an opening bracket, which the general walk's reading counts and a scalar's does
  // not.
  bool Unplain(size_t from, size_t to) const {
    if (from >= base_ && to <= base_ + 64) {
      const uint64_t bits = (to - base_ == 64 ? ~uint64_t{0} : (uint64_t{1} << (to - base_)) - 1) &
                            (~uint64_t{0} << (from - base_));
      return ((w_.quote | w_.open) & bits) != 0;
    }
    for (size_t k = from; k < to; ++k) {
      const char c = b_[k];
      if (c == '"' || c == '{' || c == '[') return true;
    }
    return false;
  }

  // The text ended inside a string (after a scan reached its end).
  bool EndsInString() const { return in_string_ != 0; }

 private:
  struct State {
    uint64_t quote, slash, open, close, comma, space;
  };

  bool Holds(size_t from, size_t to, uint64_t mask, char c) const {
    if (from >= base_ && to <= base_ + 64) {
      const uint64_t bits = (to - base_ == 64 ? ~uint64_t{0} : (uint64_t{1} << (to - base_)) - 1) &
                            (~uint64_t{0} << (from - base_));
      return (mask & bits) != 0;
    }
    return std::memchr(b_ + from, c, to - from) != nullptr;
  }

  template <class Mask>
  MORVANTA_JSONPATH_INLINE size_t Find(size_t p, Mask mask) {
    if (!Reach(p)) return n_;
    uint64_t m = mask(w_) & (~uint64_t{0} << (p - base_));
    while (m == 0) {
      if (!Reach(base_ + 64)) return n_;
      m = mask(w_);
    }
    const size_t r = base_ + static_cast<size_t>(__builtin_ctzll(m));
    return r < n_ ? r : n_;
  }

  // Reads on up to the window holding p; false when p is past the text or the reading gave up.
  MORVANTA_JSONPATH_INLINE bool Reach(size_t p) {
    if (p >= n_) return false;
    while (p >= base_ + 64) {
      Load(base_ + 64, base_ + 64);
      if (!ok_) return false;
    }
    return ok_;
  }

  void Load(size_t base, size_t from) {
    BlockMasks m;
    if (base + 64 <= n_) {
      m = Classify(b_ + base);
    } else {
      // The last bytes: the text's last 64 bytes, shifted down.
      m = Classify(b_ + n_ - 64);
      const unsigned shift = static_cast<unsigned>(base - (n_ - 64));
      m.quote >>= shift;
      m.slash >>= shift;
      m.open >>= shift;
      m.close >>= shift;
      m.comma >>= shift;
      m.space >>= shift;
    }
    base_ = base;
    const uint64_t valid = ~uint64_t{0} << (from - base);
    uint64_t quote = m.quote & valid;
    const uint64_t slash = m.slash & valid;
    if ((slash | escape_carry_) != 0) quote &= ~EscapedBytes(slash, &escape_carry_);
    const uint64_t inside = PrefixXor(quote) ^ in_string_;
    in_string_ = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    if ((slash & ~inside) != 0) ok_ = false;
    w_ = {quote, slash, m.open & ~inside & valid, m.close & ~inside & valid, m.comma, m.space};
  }

  const char* b_;
  size_t n_;
  size_t base_ = 0;
  State w_{};
  uint64_t in_string_ = 0;
  uint64_t escape_carry_ = 0;
  bool ok_ = true;
};

// Walk and WalkIndex over a cursor: the value found, kNotHere (with *stop a position at the
// container's own level, outside strings, from where its closing bracket is counted), or
// kGiveUp.
size_t CursorIndex(Cursor& cur, const char* b, size_t n, size_t open, const Name* names, size_t count,
                   size_t* stop);

// After a match, the rest of the path on the value at b[i].
MORVANTA_JSONPATH_INLINE size_t CursorLeadOn(Cursor& cur, const char* b, size_t n, size_t i, const Name* names,
                                             size_t count, size_t* stop);

size_t CursorWalk(Cursor& cur, const char* b, size_t n, size_t open, const Name* names, size_t count,
                  size_t* stop) {
  const Name& name = names[0];
  size_t i = open + 1;
  for (;;) {
    i = cur.NotSeparator(i);
    *stop = i;
    if (i >= n || b[i] != '"') return kNotHere;
    const size_t ke = cur.Quote(i + 1);
    if (ke >= n) {
      *stop = n;
      return cur.ok() ? kNotHere : kGiveUp;
    }
    if (cur.Slash(i + 1, ke)) return kGiveUp;  // the key has escapes
    const bool match = ke - i - 1 == name.len && SameName(b + i + 1, name);
    i = cur.NotSpace(ke + 1);
    if (i < n && b[i] == ':') i = cur.NotSpace(i + 1);
    *stop = i;
    if (!cur.ok()) return kGiveUp;
    if (i >= n) return kNotHere;
    const char c = b[i];
    if (c == '}' || c == ']' || c == ',') return kNotHere;
    if (match) {
      const size_t r = CursorLeadOn(cur, b, n, i, names, count, stop);
      if (r != kNotHere) return r;
      if (*stop != i) {
        // The value was walked into: its end is counted from where that walk stopped.
        i = cur.Close(*stop, 1);
        if (i >= n) {
          *stop = n;
          return cur.ok() ? kNotHere : kGiveUp;
        }
        continue;
      }
    }
    if (c == '"') {
      const size_t e = cur.Quote(i + 1);
      if (e >= n) {
        *stop = n;
        return cur.ok() ? kNotHere : kGiveUp;  // the text ends inside the string
      }
      i = e + 1;
    } else if (c == '{' || c == '[') {
      i = cur.Close(i, 0);
      if (i >= n) {
        *stop = n;
        return cur.ok() ? kNotHere : kGiveUp;
      }
    } else {
      const size_t e = cur.ScalarEnd(i);
      if (cur.Unplain(i, e)) return kGiveUp;  // a quote or bracket inside a scalar: read differently
      i = e;
    }
  }
}

size_t CursorLeadOn(Cursor& cur, const char* b, size_t n, size_t i, const Name* names, size_t count,
                    size_t* stop) {
  const char c = b[i];
  *stop = i;
  if (count == 1) {
    if (!KnownStart(c)) return kNotHere;
    if (c != '"') return i;
    // A string the text ends in counts when its last byte is a quote (escaped or not).
    if (cur.Quote(i + 1) < n || (n - i >= 2 && b[n - 1] == '"')) return i;
    *stop = n;
    return cur.ok() ? kNotHere : kGiveUp;
  }
  if (c == '{') return CursorWalk(cur, b, n, i, names + 1, count - 1, stop);
  if (c == '[' && names[1].digits) return CursorIndex(cur, b, n, i, names + 1, count - 1, stop);
  return kNotHere;
}

size_t CursorIndex(Cursor& cur, const char* b, size_t n, size_t open, const Name* names, size_t count,
                   size_t* stop) {
  size_t index = 0;
  for (size_t k = 0; k < names[0].len; ++k) {
    if (index < (size_t{1} << 40)) index = index * 10 + static_cast<size_t>(names[0].p[k] - '0');
  }
  size_t i = open + 1;
  for (size_t at = 0;; ++at) {
    i = cur.NotSeparator(i);
    *stop = i;
    if (!cur.ok()) return kGiveUp;
    if (i >= n) return kNotHere;
    const char c = b[i];
    if (c == ']' || c == '}' || c == ':') return kNotHere;
    // The element's end; a string or container cut short by the end of the text ends the
    // array with nothing found.
    size_t end;
    if (c == '"') {
      end = cur.Quote(i + 1) + 1;
      if (end > n) {
        if (!cur.ok()) return kGiveUp;
        // As for a result: the text ending in a quote ends the string there.
        if (n - i < 2 || b[n - 1] != '"') {
          *stop = n;
          return kNotHere;
        }
        end = n;
      }
    } else if (c == '{' || c == '[') {
      if (at == index) {
        // The element is walked into only when the text does not end inside a string in it.
        Cursor probe(std::string_view(b, n), i);
        if (probe.Close(i, 0) >= n && (!probe.ok() || probe.EndsInString())) {
          *stop = n;
          return probe.ok() ? kNotHere : kGiveUp;
        }
        // Whatever the rest finds there is the answer of the array.
        const size_t r = CursorLeadOn(cur, b, n, i, names, count, stop);
        if (r != kNotHere) return r;
        if (*stop != i) *stop = cur.Close(*stop, 1);  // the element was walked into: on past it
        return kNotHere;
      }
      end = cur.Close(i, 0);
      if (end >= n) {
        *stop = n;
        return cur.ok() ? kNotHere : kGiveUp;
      }
    } else {
      end = cur.ScalarEnd(i);
      if (cur.Unplain(i, end)) return kGiveUp;
    }
    if (at == index) {
      // A string or scalar: the answer when it is the path's end (and a value), else nothing.
      *stop = end;
      return count == 1 && KnownStart(c) ? i : kNotHere;
    }
    i = end;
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
  if (path.empty() || path.size() > 512) return npos;
  Name names[kMaxNames];
  size_t count = 0;
  size_t start = 0;
  bool digits = true;
  for (size_t k = 0; k <= path.size(); ++k) {
    if (k == path.size() || path[k] == '.') {
      if (k == start || count == kMaxNames) return npos;
      names[count++] = {path.data() + start, k - start, digits};
      start = k + 1;
      digits = true;
      continue;
    }
    const char c = path[k];
    if (!NameByte(c)) return npos;
    digits = digits && c >= '0' && c <= '9';
  }
  // The walk starts at the first object or array of the text.
  size_t open = SkipSpace(doc, 0);
  while (open < doc.size() && doc[open] != '{' && doc[open] != '[') ++open;
  if (open >= doc.size()) return kMissing;
  // An array at the top is indexed by a number; any other name finds nothing there.
  const bool array = doc[open] == '[';
  if (array && !names[0].digits) return kMissing;
  size_t r;
  if (doc.size() >= 64) {
    Cursor cur(doc, open);
    size_t stop;
    r = array ? CursorIndex(cur, doc.data(), doc.size(), open, names, count, &stop)
              : CursorWalk(cur, doc.data(), doc.size(), open, names, count, &stop);
    if (r == kNotHere && !cur.ok()) r = kGiveUp;  // the reading stopped short
  } else {
    Windows win(doc);
    r = array ? WalkIndex(doc, win, open, names, count) : Walk(doc, win, open, names, count);
  }
  if (r == kGiveUp) return npos;
  return r == kNotHere ? kMissing : r;
}

}  // namespace morvanta::jsonpath::detail
