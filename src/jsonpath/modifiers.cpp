// Modifiers ("@name[:arg]" path components) and the JSON validator.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "jsonpath/jsonpath.h"
#include "jsonpath/path.h"
#include "jsonpath/scan.h"

namespace morvanta::jsonpath {
namespace detail {
namespace {

// Nesting deeper than this is copied compactly by @pretty and not flattened further by
// @flatten, so that a hostile document cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// Owns no text: both views point into the text given to Members, which must outlive them. They
// stay usable after the vector that held them is gone, and Join relies on that when it collects
// keys and values from several inner objects.
struct Member {
  std::string_view key;  // raw key text with quotes; empty for array elements
  std::string_view value;
};

// The members of the object (or elements of the array) `raw`, in order.
std::vector<Member> Members(std::string_view raw) {
  std::vector<Member> out;
  Iter it = Begin(raw);
  // A scalar gives an empty list, as an empty container does, so callers look at the first byte of
  // the text when the difference matters.
  if (it.scalar) return out;
  Result k, v;
  while (Next(it, k, v)) out.push_back({k.Raw(), v.Raw()});
  return out;
}

// Decides by the first byte after white space alone; true does not mean that the object is
// complete or well formed.
bool IsObjectText(std::string_view raw) {
  size_t i = SkipSpace(raw, 0);
  return i < raw.size() && raw[i] == '{';
}

bool IsArrayText(std::string_view raw) {
  size_t i = SkipSpace(raw, 0);
  return i < raw.size() && raw[i] == '[';
}

Result Same(std::string_view input) { return ParseText(input); }

// The result refers to the caller's text without copying it, so that text has to stay alive as
// long as the result is used.
ModText Keep(std::string_view input) {
  ModText t;
  t.view = input;
  return t;
}

// For text built here: the result carries the string itself, and `owned` tells it apart from one
// that refers to the input.
ModText Made(std::string text) {
  ModText t;
  t.own = std::move(text);
  t.owned = true;
  return t;
}

// Options of @pretty.
struct PrettyOptions {
  size_t width = 80;
  std::string prefix;
  std::string indent = "  ";
  bool sort_keys = false;
};

class Pretty {
 public:
  explicit Pretty(const PrettyOptions& o) : o_(o) {}

  std::string Run(std::string_view in) {
    size_t i = SkipSpace(in, 0);
    // Input that is empty or all white space goes back unchanged, without the newline that ends
    // other output.
    if (i >= in.size()) return std::string(in);
    out_.clear();
    // Only the first value is formatted; whatever follows it in the input is dropped.
    Value(in.substr(i, ScanValue(in, i) - i), 0, 0);
    out_.push_back('\n');
    return std::move(out_);
  }

 private:
  // The prefix is written only after a newline, so the first line of the output does not carry it.
  void NewLine(int depth) {
    out_.push_back('\n');
    out_.append(o_.prefix);
    for (int k = 0; k < depth; ++k) out_.append(o_.indent);
  }

  // Current line length (from the last newline).
  size_t LineLength() const {
    // The length includes the prefix, the indent and a member's key already written, so all of
    // them count against the width.
    size_t nl = out_.rfind('\n');
    return nl == std::string::npos ? out_.size() : out_.size() - nl - 1;
  }

  // Writes an array on one line when it holds no object and fits the width; `after` counts
  // what follows it on the line (a comma, or the room an object member keeps).
  bool TrySingleLine(std::string_view raw, size_t after) {
    size_t room = o_.width;
    size_t used = LineLength() + after;
    // Tested before the subtraction below, which would otherwise wrap around. With width 80, a
    // line holding two spaces and "a": has 7 bytes; with `after` 1 that makes 8 used and leaves
    // room for an array of up to 72. A width of 0 always ends here, so every array with elements
    // is split.
    if (used >= room) return false;
    room -= used;
    // The array compacted, with ", " between elements (nested arrays alike); given up as
    // soon as it cannot fit.
    std::string line;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Strings are copied whole by the next branch, so a brace inside a string never gets here
      // and does not rule out the single line.
      if (c == '{') return false;
      if (c == '"') {
        bool esc = false;
        size_t e = ScanString(raw, i, &esc);
        line.append(raw, i, e - i);
        i = e - 1;
      } else if (!IsSpace(c)) {
        line.push_back(c);
        if (c == ',') line.push_back(' ');
      }
      if (line.size() > room) return false;
    }
    // An array shorter than 4 bytes is counted as 4: [1] needs only 3, yet is split when the room
    // is 3. Nothing has been added to out_ before this point, so a refusal leaves the output as it
    // was.
    if (std::max<size_t>(line.size(), 4) > room) return false;
    out_.append(line);
    return true;
  }

  // `raw` must begin with the value's own first byte, since raw[0] picks the branch; Run skips
  // leading white space for that reason. Each level of nesting is one level of recursion, and
  // `depth` is what bounds it.
  void Value(std::string_view raw, int depth, size_t after) {
    if (raw.empty()) return;
    char c = raw[0];
    if (c != '{' && c != '[') {
      out_.append(raw);
      return;
    }
    if (depth >= kMaxDepth) {
      out_.append(Ugly(raw));
      return;
    }
    std::vector<Member> members = Members(raw);
    if (members.empty()) {
      out_.append(c == '{' ? "{}" : "[]");
      return;
    }
    if (c == '[' && TrySingleLine(raw, after)) return;
    if (c == '{' && o_.sort_keys) {
      // Keys are compared as raw text, quotes and escapes included. The closing quote (0x22)
      // therefore takes part: "a!" sorts before "a", because '!' is 0x21. The stable sort keeps
      // members with the same key text in document order.
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    out_.push_back(c);
    for (size_t k = 0; k < members.size(); ++k) {
      if (k > 0) out_.push_back(',');
      NewLine(depth + 1);
      if (c == '{') {
        out_.append(members[k].key);
        out_.append(": ");
      }
      // An array element reserves a byte only when a comma will follow it, while an object member
      // reserves one even when it is the last.
      size_t next = (c == '{' || k + 1 < members.size()) ? 1 : 0;
      Value(members[k].value, depth + 1, next);
    }
    NewLine(depth);
    out_.push_back(c == '{' ? '}' : ']');
  }

  // A reference, not a copy: the options must outlive the Pretty object, as the local in
  // ApplyModifier does.
  const PrettyOptions& o_;
  std::string out_;
};

// Only white space is taken from the indent and prefix options, so that the output stays JSON.
std::string Blanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsSpace(c)) out.push_back(c);
  }
  return out;
}

// An absent argument, or one that is not an object, gives the defaults. Options of the wrong type
// are passed over, except sortKeys, which takes whatever Bool() makes of the value. When an option
// is repeated, the later one overwrites the earlier.
PrettyOptions ParsePrettyOptions(std::string_view arg) {
  PrettyOptions o;
  if (arg.empty()) return o;
  Result opts = Parse(arg);
  if (!opts.IsObject()) return o;
  opts.ForEach([&](const Result& k, const Result& v) {
    std::string_view key = k.Str();
    if (key == "sortKeys") {
      o.sort_keys = v.Bool();
    } else if (key == "indent" && v.type() == Type::String) {
      o.indent = Blanks(v.Str());
    } else if (key == "prefix" && v.type() == Type::String) {
      o.prefix = Blanks(v.Str());
    } else if (key == "width" && v.type() == Type::Number) {
      int64_t w = v.Int();
      // A negative width becomes 0 because the cast alone would turn -1 into the largest size_t, a
      // line without limit.
      o.width = w < 0 ? 0 : static_cast<size_t>(w);
    }
    return true;
  });
  return o;
}

bool BoolOption(std::string_view arg, std::string_view name) {
  if (arg.empty()) return false;
  Result opts = Parse(arg);
  if (!opts.IsObject()) return false;
  bool value = false;
  opts.ForEach([&](const Result& k, const Result& v) {
    if (k.Str() == name) value = v.Bool();
    return true;
  });
  return value;
}

// Text without white space (bytes up to ' ') at either end.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The inside of an array or object text: its first and last bytes dropped.
std::string_view Unwrapped(std::string_view s) {
  s = Trimmed(s);
  if (s.size() >= 2 && (s[0] == '[' || s[0] == '{')) s = s.substr(1, s.size() - 2);
  return s;
}

// The elements of the array `raw`, with each element that is an array replaced by its
// elements (flattened further when deep) as they are written.
std::string Flatten(std::string_view raw, bool deep, int depth) {
  // For [1,[2,[3]],[]] the result is [1,2,[3]], or [1,2,3] when deep.
  std::string out = "[";
  bool first = true;
  for (const Member& m : Members(raw)) {
    // Declared outside the branch because `text` may view it until the append at the end of this
    // pass.
    std::string inner;
    std::string_view text = m.value;
    if (IsArrayText(m.value)) {
      if (deep && depth < kMaxDepth) {
        inner = Flatten(m.value, deep, depth + 1);
        text = Unwrapped(inner);
      } else {
        text = Unwrapped(m.value);
      }
    }
    text = Trimmed(text);
    // An empty inner array leaves no text; skipping it before the comma is written avoids a stray
    // comma.
    if (text.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(text);
  }
  out.push_back(']');
  return out;
}

// Only the order changes: keys and values are copied as written, repeated keys included, and the
// white space between them is dropped. Input that is neither an object nor an array is returned as
// it is.
ModText Reverse(std::string_view input) {
  bool object = IsObjectText(input);
  if (!object && !IsArrayText(input)) return Keep(input);
  std::vector<Member> members = Members(input);
  std::string out(1, object ? '{' : '[');
  for (size_t k = members.size(); k-- > 0;) {
    if (k + 1 != members.size()) out.push_back(',');
    if (object) {
      out.append(members[k].key);
      out.push_back(':');
    }
    out.append(members[k].value);
  }
  out.push_back(object ? '}' : ']');
  return Made(std::move(out));
}

ModText Join(std::string_view input, std::string_view arg) {
  if (!IsArrayText(input)) return Keep(input);
  bool preserve = BoolOption(arg, "preserve");
  std::string out = "{";
  if (preserve) {
    // The objects' bodies, as written, one after another.
    bool first = true;
    for (const Member& e : Members(input)) {
      if (!IsObjectText(e.value)) continue;
      if (!first) out.push_back(',');
      first = false;
      std::string_view body = e.value.substr(1);
      if (!body.empty() && body.back() == '}') body.remove_suffix(1);
      out.append(body);
    }
  } else {
    // The name serves for comparison and is a copy of its own, while key and value are views into
    // the input, written out unchanged.
    struct Entry {
      std::string name;
      std::string_view key;
      std::string_view value;
    };
    std::vector<Entry> entries;
    for (const Member& e : Members(input)) {
      if (!IsObjectText(e.value)) continue;
      for (const Member& m : Members(e.value)) {
        std::string name(ValueAt(m.key, 0).Str());
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.name == name; });
        if (it != entries.end()) {
          // The later value wins but keeps the place and key spelling of the first:
          // [{"a":1,"b":2},{"a":3}] becomes {"a":3,"b":2}.
          it->value = m.value;
        } else {
          entries.push_back({std::move(name), m.key, m.value});
        }
      }
    }
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k > 0) out.push_back(',');
      out.append(entries[k].key);
      out.push_back(':');
      out.append(entries[k].value);
    }
  }
  out.push_back('}');
  return Made(std::move(out));
}

ModText KeysOrValues(std::string_view input, bool keys) {
  Result whole = Same(input);
  if (!whole.Exists()) return Made("[]");
  // An array already is the list of its values, so it is returned as written. Asked for keys, an
  // array gives one null for each element instead, [5,6] becoming [null,null].
  if (!keys && whole.IsArray()) return Keep(input);
  std::string out = "[";
  bool first = true;
  bool object = whole.IsObject();
  whole.ForEach([&](const Result& k, const Result& v) {
    if (!first) out.push_back(',');
    first = false;
    if (keys) {
      out.append(object ? k.Raw() : std::string_view("null"));
    } else {
      out.append(v.Raw());
    }
    return true;
  });
  out.push_back(']');
  return Made(std::move(out));
}

// Turns an object of arrays into an array of objects, matching elements by position:
// {"a":[1,2],"b":[3]} becomes [{"a":1,"b":3},{"a":2}]. Members that are not arrays are left out,
// and shorter arrays simply add nothing to the later objects.
ModText Group(std::string_view input) {
  if (!IsObjectText(input)) return {};
  std::vector<std::string> groups;
  for (const Member& m : Members(input)) {
    if (!IsArrayText(m.value)) continue;
    size_t idx = 0;
    for (const Member& e : Members(m.value)) {
      // idx starts at 0 and grows by one, so it is at most one past the last group and a single
      // new group is enough. The reference taken below is fetched anew for each element, as
      // growing the vector can move the strings.
      if (idx >= groups.size()) groups.emplace_back();
      std::string& g = groups[idx++];
      if (!g.empty()) g.push_back(',');
      g.append(m.key);
      g.push_back(':');
      g.append(e.value);
    }
  }
  std::string out = "[";
  for (size_t k = 0; k < groups.size(); ++k) {
    if (k > 0) out.push_back(',');
    out.push_back('{');
    out.append(groups[k]);
    out.push_back('}');
  }
  out.push_back(']');
  return Made(std::move(out));
}

// What `path` finds in every value of the document, a value's own answer before those of the
// values inside it, in document order. Containers nested deeper than kMaxDepth are not
// searched, and a result beyond kMaxDigOutput is dropped: a hostile document could otherwise
// make it grow with the square of its size.
constexpr size_t kMaxDigOutput = 64 << 20;

ModText Dig(std::string_view input, std::string_view path) {
  std::string out = "[";
  bool first = true;
  auto visit = [&](std::string_view raw) {
    const Result r = Get(raw, path);
    if (!r.Exists()) return true;
    if (!first) out.push_back(',');
    first = false;
    out.append(r.Raw());
    // Checked after the append, so the text can pass the limit by one result before false stops
    // the walk and the caller gives up all of it.
    return out.size() <= kMaxDigOutput;
  };
  const Result whole = Same(input);
  if (whole.Exists()) {
    if (!visit(whole.Raw())) return {};
    // Containers being walked, innermost last (no recursion: documents may nest deeply).
    std::vector<Iter> stack;
    if (whole.type() == Type::JSON) stack.push_back(Begin(whole.Raw()));
    Result k, v;
    while (!stack.empty()) {
      // Next advances the iterator inside the stack, so an outer container resumes after the value
      // just searched once the inner one is popped.
      if (!Next(stack.back(), k, v)) {
        stack.pop_back();
        continue;
      }
      if (!visit(v.Raw())) return {};
      if (v.type() == Type::JSON && stack.size() < static_cast<size_t>(kMaxDepth)) {
        stack.push_back(Begin(v.Raw()));
      }
    }
  }
  out.push_back(']');
  return Made(std::move(out));
}

}  // namespace

bool IsModifier(std::string_view name) {
  // These names must agree with the branches of ApplyModifier: a name listed here without a branch
  // there would end in its final empty result.
  static constexpr std::string_view kNames[] = {"pretty", "ugly",   "reverse", "this",    "flatten", "join", "valid",
                                                "keys",   "values", "tostr",   "fromstr", "group",   "dig"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// White space inside strings survives because each string is copied in one piece. Nothing is
// validated, and the output is never longer than the input, which is why one reserve suffices.
std::string Ugly(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      bool esc = false;
      size_t e = ScanString(in, i, &esc);
      out.append(in.substr(i, e - i));
      i = e;
      continue;
    }
    if (!IsSpace(c)) out.push_back(c);
    ++i;
  }
  return out;
}

// The result either views `input`, owns new text, or is a default ModText when there is nothing to
// give, as for @valid on invalid text. `arg` holds options for pretty, flatten and join, but is
// the path to look up for dig.
ModText ApplyModifier(std::string_view name, std::string_view input, std::string_view arg) {
  if (name == "this") return Keep(input);
  if (name == "valid") return Valid(input) ? Keep(input) : ModText();
  if (name == "pretty") {
    if (!IsObjectText(input) && !IsArrayText(input)) return Keep(input);
    PrettyOptions o = ParsePrettyOptions(arg);
    return Made(Pretty(o).Run(input));
  }
  if (name == "ugly") return Made(Ugly(input));
  if (name == "reverse") return Reverse(input);
  if (name == "flatten") {
    if (!IsArrayText(input)) return Keep(input);
    return Made(Flatten(input, BoolOption(arg, "deep"), 0));
  }
  if (name == "join") return Join(input, arg);
  if (name == "keys") return KeysOrValues(input, true);
  if (name == "values") return KeysOrValues(input, false);
  if (name == "tostr") {
    std::string out;
    AppendQuoted(&out, input);
    return Made(std::move(out));
  }
  if (name == "fromstr") {
    Result r = Same(input);
    if (!r.Exists()) return {};
    std::string text = r.String();
    Result v = Same(text);
    if (!v.Exists()) return {};
    // Copied because v was parsed from the local `text`, which ends with this block.
    return Made(std::string(v.Raw()));
  }
  if (name == "group") return Group(input);
  if (name == "dig") return Dig(input, arg);
  return {};
}

}  // namespace detail

// ---- Validation ----

namespace {

size_t ValidString(std::string_view s, size_t i) {
  // s[i] == '"'; returns one past the closing quote or npos.
  ++i;
  while (i < s.size()) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative numbers and refused as
    // control characters. They are accepted without a check of their encoding.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return std::string_view::npos;
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i >= s.size()) return std::string_view::npos;
      char e = s[i];
      if (e == 'u') {
        // i is at the 'u', so the last hex digit is at i + 4 and must lie inside the text; the
        // step of 5 below passes the 'u' and all four digits.
        if (i + 4 >= s.size()) return std::string_view::npos;
        for (size_t k = i + 1; k <= i + 4; ++k) {
          char h = s[k];
          bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
          if (!hex) return std::string_view::npos;
        }
        i += 5;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return std::string_view::npos;
      }
    }
    ++i;
  }
  return std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the end of the longest number starting at i and leaves what follows to the caller. For
// 01 it stops after the 0, and Valid then refuses the 1, which is neither a comma nor a closing
// bracket.
size_t ValidNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

size_t ValidLiteral(std::string_view s, size_t i, std::string_view word) {
  // substr shortens the piece at the end of the text, so a cut-off word compares unequal; i itself
  // must not lie beyond the end, or substr throws.
  if (s.substr(i, word.size()) != word) return std::string_view::npos;
  return i + word.size();
}

}  // namespace

// Alternates between two steps: read a value, then handle what follows it. Open containers are
// kept in a vector rather than in recursion, so nesting depth does not use the call stack.
bool Valid(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  using detail::SkipSpace;
  // Containers open around the current position: '{' or '['.
  std::vector<char> stack;
  size_t i = SkipSpace(s, 0);
  for (;;) {
    // Expect a value at i.
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      size_t j = SkipSpace(s, i + 1);
      // An empty container is finished here and never pushed; it goes on to the step after a value
      // like a scalar.
      if (j < s.size() && s[j] == (c == '{' ? '}' : ']')) {
        i = j + 1;
      } else {
        stack.push_back(c);
        i = j;
        // For an object, the first key and its colon are read now, so that the outer loop again
        // finds a value at i.
        if (c == '{') {
          if (i >= s.size() || s[i] != '"') return false;
          i = ValidString(s, i);
          if (i == npos) return false;
          i = SkipSpace(s, i);
          if (i >= s.size() || s[i] != ':') return false;
          i = SkipSpace(s, i + 1);
        }
        continue;
      }
    } else {
      size_t e;
      if (c == '"') {
        e = ValidString(s, i);
      } else if (c == 't') {
        e = ValidLiteral(s, i, "true");
      } else if (c == 'f') {
        e = ValidLiteral(s, i, "false");
      } else if (c == 'n') {
        e = ValidLiteral(s, i, "null");
      } else {
        e = ValidNumber(s, i);
      }
      if (e == npos) return false;
      i = e;
    }
    // After a value: close containers or move to the next member/element.
    for (;;) {
      i = SkipSpace(s, i);
      // With no container open the single top-level value is complete, and only white space may
      // have followed it: 1 2 fails here.
      if (stack.empty()) return i == s.size();
      if (i >= s.size()) return false;
      char open = stack.back();
      if (s[i] == ',') {
        i = SkipSpace(s, i + 1);
        if (open == '{') {
          if (i >= s.size() || s[i] != '"') return false;
          i = ValidString(s, i);
          if (i == npos) return false;
          i = SkipSpace(s, i);
          if (i >= s.size() || s[i] != ':') return false;
          i = SkipSpace(s, i + 1);
        }
        // Back to the outer loop, which demands a value. That is how [1,] is refused: the bracket
        // after the comma starts no value.
        break;
      }
      if (s[i] == (open == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
        // The closed container is itself a value of the one around it, so this step repeats. In
        // [1,{"a":2}] the brace and then the bracket are both closed here before the end is
        // reached.
        continue;
      }
      return false;
    }
  }
}

}  // namespace morvanta::jsonpath
