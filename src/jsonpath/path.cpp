// The path walker. It reads the document lazily: a value is known by where it starts (a view
// running to the end of its buffer) and its end is only scanned for when the value is the
// result, is skipped, or is handed on as a whole.
#include <cstring>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.h"
#include "jsonpath/path.h"
#include "jsonpath/quick_walk.h"
#include "jsonpath/scan.h"

namespace morvanta::jsonpath {
namespace detail {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// Documents from this size on are searched in blocks for member-name paths first; shorter ones
// are walked byte by byte.
constexpr size_t kSearchFrom = 64;

// Paths nest (components, queries, multipaths, pipes) and are walked recursively; a path
// nesting deeper than this finds nothing instead of exhausting the stack.
constexpr int kMaxPathDepth = 512;
thread_local int path_depth = 0;

struct DepthGuard {
  DepthGuard() { ++path_depth; }
  ~DepthGuard() { --path_depth; }
  bool Exceeded() const { return path_depth > kMaxPathDepth; }
};

// Index of the bracket closing the one at p[i] ('(', '[' or '{'), or kNpos. Quoted strings and
// "\" escapes inside the path are skipped.
size_t MatchClose(std::string_view p, size_t i) {
  int depth = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      bool esc = false;
      size_t e = ScanString(p, i, &esc);
      if (e >= p.size() && (e == i + 1 || p[e - 1] != '"' || e - i < 2)) return kNpos;
      i = e;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i;
    }
    ++i;
  }
  return kNpos;
}

// Index of the first character of `chars` in p outside brackets, quotes and escapes (kNpos).
size_t FindTopLevel(std::string_view p, std::string_view chars) {
  int depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      bool esc = false;
      i = ScanString(p, i, &esc);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (depth <= 0 && chars.find(c) != kNpos) {
      return i;
    }
    ++i;
  }
  return kNpos;
}

// End of a plain component: the first unescaped '.' or '|'.
size_t ComponentEnd(std::string_view p, bool* wild, bool* escaped) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      *escaped = true;
      i += 2;
      continue;
    }
    if (c == '.' || c == '|') return i;
    if (c == '*' || c == '?') *wild = true;
    ++i;
  }
  return p.size();
}

// The component text with its escapes resolved equals `key`.
bool EqualsEscaped(std::string_view key, std::string_view comp) {
  size_t k = 0;
  for (size_t i = 0; i < comp.size(); ++i) {
    char c = comp[i];
    if (c == '\\') {
      if (++i >= comp.size()) break;
      c = comp[i];
    }
    if (k >= key.size() || key[k] != c) return false;
    ++k;
  }
  return k == key.size();
}

// Calls fn(view, length) for each element of the array starting at s[0]; fn returns false to
// stop. Returns false when the text ends inside a string (the array is unusable).
template <class Fn>
bool ForEachElement(std::string_view s, Fn&& fn) {
  const char* b = s.data();
  const size_t n = s.size();
  Windows win(s);
  size_t i = 1;
  for (;;) {
    while (i < n && (b[i] == ',' || (static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])))) ++i;
    if (i >= n) return true;
    const char c = b[i];
    if (c == ']' || c == '}' || c == ':') return true;
    if ((c == '{' || c == '[') && n - i >= 128) {
      // A run of object or array elements, in one pass.
      bool stopped = false;
      const size_t at = CompositeElements(s, i, &stopped, [&](size_t a, size_t e) { return fn(s.substr(a), e - a); });
      if (stopped) return true;
      if (at != i) {
        i = at;
        continue;
      }
    }
    size_t end;
    if (c == '"') {
      end = win.StringEnd(i, nullptr);
      if (end - i < 2 || b[end - 1] != '"') return false;  // the text ends inside the string
    } else if (c == '{' || c == '[') {
      bool cut = false;
      end = win.CompositeEnd(i, &cut);
      if (cut) return false;
    } else {
      end = win.ScalarEnd(i);
      if (end == i) ++end;
    }
    if (!fn(s.substr(i), end - i)) return true;
    i = end;
  }
}

// Byte equality; the texts compared here are short, where a library call costs more.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Calls hit(key, i) for each member of the object starting at s[0], where key is the member's
// key as written (between the quotes), key_escaped tells that it holds escapes and s[i] starts
// the value. hit returns 1 to stop with a found result, 0 to go on past the value, -1 to stop
// with nothing. Returns false when the members ended (the object ended, the text ended or is
// malformed there) and true when hit stopped the walk.

template <class Scan = Windows, class Hit>
int ForEachMember(std::string_view s, Hit&& hit) {
  const char* b = s.data();
  const size_t n = s.size();
  Scan win(s);
  size_t i = 1;
  for (;;) {
    // White space and commas between members.
    while (i < n && (b[i] == ',' || (static_cast<unsigned char>(b[i]) <= ' ' && IsSpace(b[i])))) ++i;
    if (i >= n || b[i] != '"') return 0;
    bool key_escaped = false;
    const size_t ke = win.StringEnd(i, &key_escaped);
    // An unterminated key runs to the end of the text, and the walk ends below.
    const std::string_view key(b + i + 1, ke - i - (ke - i >= 2 ? 2 : 1));
    i = SkipToValue(s, ke);
    if (i >= n) return 0;
    const char c = b[i];
    if (c == '}' || c == ']' || c == ',') return 0;
    const int r = hit(key, key_escaped, i);
    if (r != 0) return r;
    if (c == '"') {
      const size_t e = win.StringEnd(i, nullptr);
      if (e - i < 2 || b[e - 1] != '"') return -1;  // the text ends inside the string
      i = e;
    } else if (c == '{' || c == '[') {
      bool cut = false;
      i = win.CompositeEnd(i, &cut);
      if (cut) return -1;
    } else {
      const size_t e = win.ScalarEnd(i);
      i = e == i ? i + 1 : e;
    }
  }
}

// Matches object keys against one path component.
struct KeyMatcher {
  std::string_view comp;
  bool wild = false;
  bool escaped = false;
  std::string key_buf;

  bool operator()(std::string_view key, bool key_escaped) {
    if (!wild && !escaped && !key_escaped) {
      return SameText(key, comp);
    }
    if (key_escaped) {
      Unescape(key, &key_buf);
      key = key_buf;
    }
    if (wild) return Match(key, comp);
    if (escaped) return EqualsEscaped(key, comp);
    return key == comp;
  }
};

Result WalkText(std::string_view s, std::string_view path);
Result ContinueResult(Result r, std::string_view rest);

// The value starting at s[0] as a result.
Result Here(std::string_view s) { return ValueAt(s, 0); }

// After a component matched the value starting at s[0], goes on with `rest`.
Result ContinueText(std::string_view s, std::string_view rest) {
  if (rest.empty()) return Here(s);
  if (rest[0] == '.') return WalkText(s, rest.substr(1));
  if (rest[0] == '|') {
    std::string_view raw = Here(s).Raw();
    return Eval(raw, rest.substr(1));
  }
  return {};
}

// After a step produced `r` (possibly owning its text), goes on with `rest`.
Result ContinueResult(Result r, std::string_view rest) {
  if (rest.empty()) return r;
  if (!r.Exists()) {
    // What follows still runs, on an empty document (a multipath then yields [] or {}).
    if (rest[0] == '|' || rest[0] == '.') return Eval({}, rest.substr(1));
    return {};
  }
  if (rest[0] != '.' && rest[0] != '|') return {};
  Result out = Eval(r.Raw(), rest.substr(1));
  Access::Detach(out, r);
  return out;
}

// "|rest", or ".rest" where rest is a multipath or modifier: applied to the value as a whole.
bool IsPiped(std::string_view rest) {
  if (rest.empty()) return false;
  if (rest[0] == '|') return true;
  return rest[0] == '.' && rest.size() > 1 && (rest[1] == '[' || rest[1] == '{' || rest[1] == '@');
}

// A step found nothing. A "|" (or a "." before a multipath or modifier) right after the
// failed component still applies what follows, to an empty document.
Result NotFound(std::string_view rest) {
  if (IsPiped(rest)) return Eval({}, rest.substr(1));
  return {};
}

Result Count(size_t n) {
  std::string text = std::to_string(n);
  return Access::Own(Type::Number, std::move(text), false);
}

// Appends to `out` (after a comma unless *first) the value of `part` on the element starting
// at e[0] (a view running on past it), as WalkText finds it; nothing when it finds none.
void AppendMapped(std::string* out, bool* first, std::string_view e, std::string_view part) {
  // Member names and indexes on an object or array: the member walk, which answers as the
  // general walk does, while the path nesting leaves room for the general walk's steps.
  if ((e[0] == '{' || e[0] == '[') && path_depth + part.size() + 2 <= kMaxPathDepth) {
    const size_t at = WalkElement(e, part);
    if (at == kMissing) return;
    if (at != kNpos) {
      Result r;
      if (!FillValue(r, e, at)) return;
      if (!*first) out->push_back(',');
      *first = false;
      out->append(r.Raw());
      return;
    }
  }
  Result r = WalkText(e, part);
  if (!r.Exists()) return;
  if (!*first) out->push_back(',');
  *first = false;
  out->append(r.Raw());
}

// Builds "[a,b,...]" from the results of `path` on each element view (missing ones left out),
// then applies what follows the first top-level "|".
Result MapViews(const std::vector<std::string_view>& elems, std::string_view rest) {
  size_t pipe = FindTopLevel(rest, "|");
  std::string_view part = rest.substr(0, pipe);
  std::string out = "[";
  bool first = true;
  for (std::string_view e : elems) AppendMapped(&out, &first, e, part);
  out.push_back(']');
  Result res = Access::Own(Type::JSON, std::move(out), false);
  if (pipe == kNpos) return res;
  return ContinueResult(std::move(res), rest.substr(pipe));
}

// "#.rest": maps rest over every element of the array at s[0].
Result MapArray(std::string_view s, std::string_view rest) {
  size_t pipe = FindTopLevel(rest, "|");
  std::string_view part = rest.substr(0, pipe);
  std::string out = "[";
  bool first = true;
  bool whole = ForEachElement(s, [&](std::string_view e, size_t) {
    AppendMapped(&out, &first, e, part);
    return true;
  });
  if (!whole) return {};
  out.push_back(']');
  Result res = Access::Own(Type::JSON, std::move(out), false);
  if (pipe == kNpos) return res;
  return ContinueResult(std::move(res), rest.substr(pipe));
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

struct Condition {
  std::string_view path;   // empty: the element itself
  std::string_view op;     // empty: the path exists
  std::string_view value;  // right-hand side as written
};

Condition ParseCondition(std::string_view q) {
  Condition c;
  int depth = 0;
  size_t i = 0;
  while (i < q.size()) {
    char ch = q[i];
    if (ch == '\\') {
      i += 2;
      continue;
    }
    if (ch == '"') {
      bool esc = false;
      i = ScanString(q, i, &esc);
      continue;
    }
    if (ch == '(' || ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ')' || ch == ']' || ch == '}') {
      --depth;
    } else if (depth <= 0) {
      size_t n = 0;
      char next = i + 1 < q.size() ? q[i + 1] : '\0';
      if (ch == '=') {
        n = next == '=' ? 2 : 1;
      } else if (ch == '!') {
        n = (next == '=' || next == '%') ? 2 : 0;
      } else if (ch == '<' || ch == '>') {
        n = next == '=' ? 2 : 1;
      } else if (ch == '%') {
        n = 1;
      }
      if (n > 0) {
        c.path = TrimSpaces(q.substr(0, i));
        c.op = q.substr(i, n);
        c.value = TrimSpaces(q.substr(i + n));
        return c;
      }
    }
    ++i;
  }
  c.path = TrimSpaces(q);
  return c;
}

template <class T>
bool Compare(std::string_view op, const T& a, const T& b) {
  if (op == "==" || op == "=") return a == b;
  if (op == "!=") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return false;
}

bool IsTilde(const Condition& c) { return !c.value.empty() && c.value[0] == '~'; }

// A boolean against the text rhs: true sorts above false, and only the texts "true" and
// "false" are comparable with it.
bool CompareBool(bool b, std::string_view op, std::string_view rhs) {
  if (b) {
    if (op == "==" || op == "=") return rhs == "true";
    if (op == "!=") return rhs != "true";
    if (op == ">") return rhs == "false";
    return op == ">=";
  }
  if (op == "==" || op == "=") return rhs == "false";
  if (op == "!=") return rhs != "false";
  if (op == "<") return rhs == "true";
  return op == "<=";
}

// A query condition made ready once for all the elements it is tried on.
struct Prepared {
  enum class Op : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe, kLike, kNotLike };
  Condition c;
  Op op = Op::kEq;
  bool tilde = false;
  std::string rhs_buf;
  std::string_view rhs;  // the right-hand side, unquoted
  double rhs_number = 0;
  bool member = false;  // the path names one object member and nothing more

  explicit Prepared(const Condition& cond) : c(cond) {
    const std::string_view o = c.op;
    if (o == "==" || o == "=") {
      op = Op::kEq;
    } else if (o == "!=") {
      op = Op::kNe;
    } else if (o == "<") {
      op = Op::kLt;
    } else if (o == "<=") {
      op = Op::kLe;
    } else if (o == ">") {
      op = Op::kGt;
    } else if (o == ">=") {
      op = Op::kGe;
    } else if (o == "%") {
      op = Op::kLike;
    } else if (o == "!%") {
      op = Op::kNotLike;
    }
    tilde = IsTilde(c);
    rhs = c.value;
    if (!tilde && !rhs.empty() && rhs[0] == '"') {
      bool esc = false;
      size_t e = ScanString(rhs, 0, &esc);
      std::string_view content = rhs.substr(1, e > 1 ? e - 1 : 0);
      if (e >= 2 && e <= rhs.size() && rhs[e - 1] == '"') content = rhs.substr(1, e - 2);
      if (esc) {
        Unescape(content, &rhs_buf);
        rhs = rhs_buf;
      } else {
        rhs = content;
      }
    }
    bool ok;
    rhs_number = ParseFloat(rhs, &ok);
    member = !c.path.empty() && c.path.find_first_of(".|*?\\@[{!#(\"") == kNpos;
  }

  static bool Equal(double a, double b) { return a == b; }
  static bool Equal(std::string_view a, std::string_view b) { return SameText(a, b); }

  template <class T>
  bool Compare(const T& a, const T& b) const {
    switch (op) {
      case Op::kEq:
        return Equal(a, b);
      case Op::kNe:
        return !Equal(a, b);
      case Op::kLt:
        return a < b;
      case Op::kLe:
        return a <= b;
      case Op::kGt:
        return a > b;
      case Op::kGe:
        return a >= b;
      default:
        return false;
    }
  }
};

// A string that reads as a boolean ("1", "t", "true", "0", "f", "false", in any case): its
// value in *b.
bool BoolText(std::string_view s, bool* b) {
  if (s.size() > 5) return false;
  char lower[5];
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    lower[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view l(lower, s.size());
  if (l == "1" || l == "t" || l == "true") {
    *b = true;
    return true;
  }
  if (l == "0" || l == "f" || l == "false") {
    *b = false;
    return true;
  }
  return false;
}

// "~true", "~false", "~null" and "~*": whether the value is true-ish, false-ish, null (or
// missing), or exists. False for any other word.
bool Ish(const Result& v, std::string_view word, bool* ish) {
  bool b = false;
  if (word == "*") {
    *ish = v.Exists();
  } else if (word == "null") {
    *ish = !v.Exists() || v.type() == Type::Null;
  } else if (word == "true") {
    *ish = v.type() == Type::True || (v.type() == Type::String && BoolText(v.Str(), &b) && b) ||
           (v.type() == Type::Number && v.Float() != 0);
  } else if (word == "false") {
    *ish = !v.Exists() || v.type() == Type::Null || v.type() == Type::False ||
           (v.type() == Type::String && BoolText(v.Str(), &b) && !b) || (v.type() == Type::Number && v.Float() == 0);
  } else {
    return false;
  }
  return true;
}

bool Satisfies(const Result& v, const Prepared& p) {
  const Condition& c = p.c;
  if (p.tilde) {
    // The value becomes a boolean (whether it is true-ish, ...), compared with true.
    bool ish;
    if (!Ish(v, p.rhs.substr(1), &ish)) return false;
    if (c.op.empty()) return true;
    return CompareBool(ish, c.op, "true");
  }
  if (!v.Exists()) return false;
  if (c.op.empty()) return true;
  switch (v.type()) {
    case Type::String: {
      std::string_view s = v.Str();
      if (p.op == Prepared::Op::kLike) return Match(s, p.rhs);
      if (p.op == Prepared::Op::kNotLike) return !Match(s, p.rhs);
      return p.Compare(s, p.rhs);
    }
    case Type::Number:
      if (p.op == Prepared::Op::kLike || p.op == Prepared::Op::kNotLike) return false;
      return p.Compare(v.Float(), p.rhs_number);
    case Type::True:
    case Type::False:
      if (p.op == Prepared::Op::kLike || p.op == Prepared::Op::kNotLike) return false;
      return CompareBool(v.type() == Type::True, c.op, p.rhs);
    default:
      return false;
  }
}

// The condition holds for the member `key` of the object starting at s[0], found as the path
// "key" finds it.
bool MemberSatisfies(std::string_view s, const Prepared& p) {
  const std::string_view key = p.c.path;
  bool result = false;
  const int r = ForEachMember<PlainScan>(s, [&](std::string_view k, bool escaped, size_t i) {
    if (escaped) {
      std::string buf;
      Unescape(k, &buf);
      if (buf != key) return 0;
    } else if (!SameText(k, key)) {
      return 0;
    }
    const Result v = ValueAt(s, i);
    if (!v.Exists()) return 0;
    result = Satisfies(v, p);
    return 1;
  });
  return r > 0 ? result : Satisfies(Result(), p);
}

// The compared value is the condition's path in an object or array element (an empty path
// naming the member ""), or a scalar element itself when the path is empty.
bool ElementMatches(std::string_view e, size_t len, const Prepared& p) {
  std::string_view text = e.substr(0, len);
  if (e[0] == '{' && p.member && path_depth + 2 <= kMaxPathDepth) {
    return MemberSatisfies(text, p);
  }
  if (e[0] == '{' || e[0] == '[') return Satisfies(Eval(text, p.c.path), p);
  if (!p.c.path.empty()) return false;
  return Satisfies(ValueAt(text, 0), p);
}

// "#(cond)" and "#(cond)#" on the array at s[0]; path starts at "#(".
Result Query(std::string_view s, std::string_view path) {
  size_t close = MatchClose(path, 1);
  std::string_view content;
  bool all = false;
  std::string_view rest;
  if (close != kNpos) {
    content = path.substr(2, close - 2);
    size_t after = close + 1;
    if (after < path.size() && path[after] == '#') {
      all = true;
      ++after;
    }
    size_t sep = path.find_first_of(".|", after);
    rest = sep == kNpos ? std::string_view() : path.substr(sep);
  }
  const Prepared cond(ParseCondition(content));
  if (!all) {
    Result found;
    bool hit = false;
    bool whole = ForEachElement(s, [&](std::string_view e, size_t len) {
      if (ElementMatches(e, len, cond)) {
        hit = true;
        found = ContinueText(e, rest);
        return false;
      }
      return true;
    });
    if (!whole) return {};
    if (!hit && !rest.empty() && rest[0] == '|') return Eval({}, rest.substr(1));
    return found;
  }
  std::vector<std::string_view> matched;
  bool whole = ForEachElement(s, [&](std::string_view e, size_t len) {
    if (ElementMatches(e, len, cond)) matched.push_back(e);
    return true;
  });
  if (!whole) return {};
  if (!rest.empty() && rest[0] == '.') {
    // Nothing matched: the mapping is an empty list, whatever follows.
    if (matched.empty()) return Access::Own(Type::JSON, "[]", false);
    return MapViews(matched, rest.substr(1));
  }
  std::string out = "[";
  for (size_t k = 0; k < matched.size(); ++k) {
    if (k > 0) out.push_back(',');
    out.append(Here(matched[k]).Raw());
  }
  out.push_back(']');
  return ContinueResult(Access::Own(Type::JSON, std::move(out), false), rest);
}

Result ArrayStep(std::string_view s, std::string_view path) {
  if (!path.empty() && path[0] == '#') {
    if (path.size() == 1 || path[1] == '|') {
      size_t n = 0;
      bool whole = ForEachElement(s, [&](std::string_view, size_t) {
        ++n;
        return true;
      });
      if (!whole) return {};
      return ContinueResult(Count(n), path.substr(1));
    }
    if (path[1] == '(') return Query(s, path);
    if (path[1] == '.') return MapArray(s, path.substr(2));
  }
  // Array components know no escapes: they end at the first '.' or '|'.
  size_t end = path.find_first_of(".|");
  if (end == kNpos) end = path.size();
  if (end == 0) return NotFound(path);
  size_t index = 0;
  for (size_t k = 0; k < end; ++k) {
    char c = path[k];
    if (c < '0' || c > '9') return NotFound(path.substr(end));
    if (index < (size_t{1} << 40)) index = index * 10 + static_cast<size_t>(c - '0');
  }
  Result found;
  bool hit = false;
  size_t n = 0;
  bool whole = ForEachElement(s, [&](std::string_view e, size_t) {
    if (n++ == index) {
      hit = true;
      found = ContinueText(e, path.substr(end));
      return false;
    }
    return true;
  });
  if (hit) return found;
  return whole ? NotFound(path.substr(end)) : Result();
}

Result ObjectStep(std::string_view s, std::string_view path) {
  KeyMatcher match;
  size_t end = ComponentEnd(path, &match.wild, &match.escaped);
  match.comp = path.substr(0, end);
  std::string_view rest = path.substr(end);
  Result found;
  const int r = ForEachMember(s, [&](std::string_view key, bool key_escaped, size_t i) {
    if (!match(key, key_escaped)) return 0;
    // A later member of the same name (or matching the same pattern) is tried when the
    // rest of the path finds nothing in this one, unless the rest is piped.
    found = ContinueText(s.substr(i), rest);
    return found.Exists() || IsPiped(rest) ? 1 : 0;
  });
  if (r > 0) return found;
  if (r < 0) return {};
  return NotFound(rest);
}

Result Multipath(std::string_view s, std::string_view path);
Result Modifier(std::string_view input, std::string_view path);

// Component mode on the value starting at s[0].
Result WalkText(std::string_view s, std::string_view path) {
  DepthGuard guard;
  if (s.empty() || guard.Exceeded()) return {};
  if (!path.empty()) {
    char p0 = path[0];
    if (p0 == '@') {
      size_t e = 1;
      while (e < path.size() && path[e] != ':' && path[e] != '.' && path[e] != '|') ++e;
      if (IsModifier(path.substr(1, e - 1))) return Modifier(Here(s).Raw(), path);
    } else if (p0 == '[' || p0 == '{') {
      return Multipath(Here(s).Raw(), path);
    }
  }
  if (s[0] == '{') return ObjectStep(s, path);
  if (s[0] == '[') return ArrayStep(s, path);
  return {};
}

// The key an unnamed multipath member gets: its path's last component, or "_" for a count,
// query, multipath or literal.
std::string DefaultKey(std::string_view path) {
  size_t start = 0;
  int depth = 0;
  size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      bool esc = false;
      i = ScanString(path, i, &esc);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (depth <= 0 && (c == '.' || c == '|')) {
      start = i + 1;
    }
    ++i;
  }
  std::string_view last = path.substr(start < path.size() ? start : path.size());
  if (path.empty()) return {};
  if (last.empty() || last[0] == '#' || last[0] == '[' || last[0] == '{' || last[0] == '!') {
    return "_";
  }
  if (last.find_first_of("{[(") != kNpos) return "_";
  return std::string(last);
}

// The ':' that ends an unquoted key in a multipath member: the first one at top level that is
// not a modifier's argument separator.
size_t KeyColon(std::string_view item) {
  int depth = 0;
  size_t i = 0;
  while (i < item.size()) {
    char c = item[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      bool esc = false;
      i = ScanString(item, i, &esc);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == '@' && i > 0 && (item[i - 1] == '.' || item[i - 1] == '|')) {
      return kNpos;  // a modifier: its ':' starts an argument, and so do all later ones
    } else if (c == ':' && depth == 0) {
      return i;
    }
    ++i;
  }
  return kNpos;
}

Result Multipath(std::string_view doc, std::string_view path) {
  bool object = path[0] == '{';
  size_t close = MatchClose(path, 0);
  if (close == kNpos) return Eval(doc, {});  // an unclosed multipath reads as the empty path
  std::string_view inner = path.substr(1, close - 1);
  std::string_view after = path.substr(close + 1);
  if (!after.empty() && after[0] != '.' && after[0] != '|') return {};
  std::string out(1, object ? '{' : '[');
  bool first = true;
  while (true) {
    size_t comma = FindTopLevel(inner, ",");
    std::string_view item = inner.substr(0, comma);
    std::string key;
    bool has_key = false;
    std::string_view sub = item;
    if (!item.empty() && item[0] == '"') {
      bool esc = false;
      size_t ke = ScanString(item, 0, &esc);
      if (ke < item.size() && item[ke] == ':' && ke >= 2) {
        Unescape(item.substr(1, ke - 2), &key);
        has_key = true;
        sub = item.substr(ke + 1);
      }
    } else {
      size_t colon = KeyColon(item);
      if (colon != kNpos) {
        if (colon > 0) {
          key = std::string(item.substr(0, colon));
          has_key = true;
        }
        sub = item.substr(colon + 1);
      }
    }
    {
      Result r = Eval(doc, sub);
      if (r.Exists()) {
        if (!first) out.push_back(',');
        first = false;
        if (object) {
          AppendQuoted(&out, has_key ? std::string_view(key) : std::string_view(DefaultKey(sub)));
          out.push_back(':');
        }
        out.append(r.Raw());
      }
    }
    if (comma == kNpos) break;
    inner = inner.substr(comma + 1);
  }
  out.push_back(object ? '}' : ']');
  return ContinueResult(Access::Own(Type::JSON, std::move(out), false), after);
}

// Makes `r` own its text when it points into `buffer`, which is going away.
void DetachFrom(Result& r, std::string_view buffer) {
  if (!r.Exists() || Access::Owned(r)) return;
  std::string_view raw = r.Raw();
  if (raw.data() >= buffer.data() && raw.data() <= buffer.data() + buffer.size()) {
    bool esc = false;
    if (r.type() == Type::String) ScanString(raw, 0, &esc);
    r = Access::Own(r.type(), std::string(raw), esc);
  }
}

// The length of the value or bracketed part at the start of p (p[0] is '{', '[', '(' or '"'):
// up to the bracket that closes it, any kind closing any kind, strings skipped; all of p when
// it does not close.
size_t Squash(std::string_view p) {
  size_t i = 0;
  int depth = 0;
  if (p[0] != '"') {
    i = 1;
    depth = 1;
  }
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '"') {
      i = ScanString(p, i, nullptr) - 1;
      if (depth == 0) return i + 1 < p.size() ? i + 1 : p.size();
    } else if (c == '{' || c == '[' || c == '(') {
      ++depth;
    } else if (c == '}' || c == ']' || c == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return p.size();
}

// "@name[:arg]" applied to `input`, then what follows (on the modifier's text as it is).
Result Modifier(std::string_view input, std::string_view path) {
  size_t i = 1;
  while (i < path.size() && path[i] != ':' && path[i] != '.' && path[i] != '|') ++i;
  std::string_view name = path.substr(1, i - 1);
  std::string_view arg;
  if (i < path.size() && path[i] == ':') {
    // A JSON value, or anything up to the next '|' (bracketed and quoted parts taken whole).
    const size_t a = i + 1;
    size_t e = a;
    if (a < path.size() && (path[a] == '{' || path[a] == '[' || path[a] == '"')) {
      e = a + Squash(path.substr(a));
    } else {
      while (e < path.size() && path[e] != '|') {
        const char c = path[e];
        e += c == '{' || c == '[' || c == '"' || c == '(' ? Squash(path.substr(e)) : 1;
      }
    }
    arg = path.substr(a, e - a);
    i = e;
  }
  std::string_view rest = path.substr(i);
  if (!rest.empty() && rest[0] != '.' && rest[0] != '|') return {};
  ModText out = ApplyModifier(name, input, arg);
  std::string_view text = out.Text();
  Result r = rest.empty() ? ParseText(text) : Eval(text, rest.substr(1));
  if (out.owned) DetachFrom(r, text);
  return r;
}

// "!value": a JSON literal written in the path.
Result Literal(std::string_view path) {
  if (path.size() < 2) return {};
  size_t end = ScanValue(path, 1);
  std::string_view text = path.substr(1, end - 1);
  bool esc = false;
  if (text[0] == '"') ScanString(text, 0, &esc);
  Result r = Access::Own(TypeOf(text[0]), std::string(text), esc);
  return ContinueResult(std::move(r), path.substr(end));
}

// "..path": the document read as JSON lines, one value after another, as an array.
Result Lines(std::string_view doc, std::string_view path) {
  if (path.empty()) return {};
  std::string arr = "[";
  size_t i = 0;
  bool first = true;
  for (;;) {
    i = SkipSpace(doc, i);
    if (i >= doc.size()) break;
    size_t e = ScanValue(doc, i);
    if (!first) arr.push_back(',');
    first = false;
    arr.append(doc.substr(i, e - i));
    i = e;
  }
  arr.push_back(']');
  Result all = Access::Own(Type::JSON, std::move(arr), false);
  Result r = ArrayStep(all.Raw(), path);
  Access::Detach(r, all);
  return r;
}

}  // namespace

Result Eval(std::string_view doc, std::string_view path) {
  DepthGuard guard;
  if (guard.Exceeded()) return {};
  char p0 = path.empty() ? '\0' : path[0];
  size_t start = SkipSpace(doc, 0);
  if (p0 == '@') {
    size_t e = 1;
    while (e < path.size() && path[e] != ':' && path[e] != '.' && path[e] != '|') ++e;
    if (IsModifier(path.substr(1, e - 1))) return Modifier(doc, path);
  } else if (p0 == '[' || p0 == '{') {
    return Multipath(doc, path);
  } else if (p0 == '!') {
    return Literal(path);
  }
  // Like the rest of the walk, the start is lenient: the first object or array in the text.
  size_t open = start;
  while (open < doc.size() && doc[open] != '{' && doc[open] != '[') ++open;
  if (open >= doc.size()) return {};
  return WalkText(doc.substr(open), path);
}

}  // namespace detail

namespace detail {
namespace {

// The document starts with '{"' and a key equal to the path's first name.
bool FirstKeyLeads(std::string_view json, std::string_view path) {
  if (json.size() < 2 || json[0] != '{' || json[1] != '"') return false;
  size_t k = 0;
  while (k < path.size() && path[k] != '.' && k + 2 < json.size() && json[k + 2] == path[k]) ++k;
  return k > 0 && (k == path.size() || path[k] == '.') && k + 2 < json.size() && json[k + 2] == '"';
}

// The path holds a '*' or a '?'.
bool HasPattern(std::string_view path) {
  for (char c : path) {
    if (c == '*' || c == '?') return true;
  }
  return false;
}

}  // namespace
}  // namespace detail

namespace detail {
namespace {

// Get's answer where the quick walk leaves it, made into `r` (missing); out of line, so that
// the quick walk's way through Get stays short.
__attribute__((noinline)) void GetOtherwise(Result& r, std::string_view json, std::string_view path) {
  if (path.size() >= 2 && path[0] == '.' && path[1] == '.') {
    r = Lines(json, path.substr(2));
    return;
  }
  // Member names, patterns and indexes: on a text shorter than a block, the member walk;
  // else the block search for the leading names, the member walk for the rest or when the
  // search cannot tell. A value the leading names lead to is the walk's first try; when the
  // rest finds nothing there, the walk decides from the start.
  if (json.size() < kSearchFrom) {
    if (WalkShort(r, json, path) >= 0) return;
  } else {
    // A path led by the document's first key: its first block walked alone, the answer taken
    // when the value found ends inside that block (the walk then read what it reads on the
    // whole text).
    if (FirstKeyLeads(json, path)) {
      const std::string_view head = json.substr(0, kSearchFrom);
      int found = QuickWalk<QuickShortScan>(r, head, path);
      if (found < 0) found = WalkShort(r, head, path);
      if (found > 0 && r.Raw().data() + r.Raw().size() < head.data() + head.size()) return;
      r = Result();
    }
    size_t used = path.size();
    size_t at = SearchMembers(json, path, BlockCode::kBest, &used);
    if (at == kMissing) return;
    if (at != kNpos && used < path.size()) {
      at = WalkMembersAt(json, at, path.substr(used + 1));
      if (at == kMissing) at = kNpos;
    } else if (at == kNpos && HasPattern(path)) {
      at = SearchThenWalk(json, path);
      if (at == kMissing) return;
    }
    if (at != kNpos && QuickFill(r, json, at)) return;
    at = WalkMembers(json, path);
    if (at == kMissing) return;
    if (at != kNpos) {
      FillValue(r, json, at);
      return;
    }
  }
  r = Eval(json, path);
}

}  // namespace
}  // namespace detail

Result Get(std::string_view json, std::string_view path) {
  Result r;  // the one result returned, built in place
  // Plain names and indexes on a text where walking costs less than searching: the quick walk.
  if (json.size() < detail::kSearchFrom && detail::QuickWalk<detail::QuickShortScan>(r, json, path) >= 0) return r;
  detail::GetOtherwise(r, json, path);
  return r;
}

Result Result::Get(std::string_view path) const {
  if (!exists_) return {};
  Result r = detail::Eval(raw_, path);
  Access::Detach(r, *this);
  return r;
}

}  // namespace morvanta::jsonpath
