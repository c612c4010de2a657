#include "dataservice/element_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/detail.h"
#include "json/json.h"
#include "jsonpath/jsonpath.h"

namespace morvanta::dataservice {

namespace {

using json::detail::TextSource;
using json::detail::Tok;

// Deeper elements take the general road (whose decoder has its own limit).
constexpr int kMaxDepth = 256;

// A number literal written as its own shortest form: an integer of at most 15 digits, or
// a decimal without exponent, without trailing zero in the fraction, of at most 15
// significant digits (so no shorter text reads back as the same double) and not below
// 1e-6 (written with an exponent). `lit` is a valid JSON number.
bool KeptAsWritten(std::string_view lit) {
  const size_t n = lit.size();
  const size_t i = (n > 0 && lit[0] == '-') ? 1 : 0;
  size_t k = i;
  while (k < n && lit[k] >= '0' && lit[k] <= '9') ++k;
  const size_t whole = k - i;
  if (whole == 0) return false;
  if (k == n) return whole <= 15;
  if (lit[k] != '.') return false;
  const size_t dot = k++;
  while (k < n && lit[k] >= '0' && lit[k] <= '9') ++k;
  const size_t frac = n - dot - 1;
  if (k != n || frac == 0 || lit[n - 1] == '0') return false;
  if (whole == 1 && lit[i] == '0') {
    size_t zeros = 0;
    while (lit[dot + 1 + zeros] == '0') ++zeros;
    return zeros <= 5 && frac - zeros <= 15;
  }
  return lit[i] != '0' && whole + frac <= 15;
}

}  // namespace

struct ElementEncoder::Frame {
  struct Member {
    std::string_view key;            // in the answer's text, or in `keys` once the object is read
    size_t own = std::string::npos;  // where in `keys`, for a key the reader decoded elsewhere
    size_t start = 0;
    size_t len = 0;
  };
  std::string keys;
  std::vector<Member> members;
  std::vector<size_t> order;
  std::string values;
};

struct ElementEncoder::Impl {
  // One frame per object nesting level, kept between calls.
  std::vector<std::unique_ptr<Frame>> frames;
  bool keepFirst = false;
  std::string_view source;  // the answer being encoded

  // f.order: the members by name, members of one name in the order they came. Objects
  // are small and often nearly in order: an insertion sort, which keeps that order.
  static void SortMembers(Frame& f) {
    const size_t n = f.members.size();
    f.order.resize(n);
    for (size_t i = 0; i < n; ++i) f.order[i] = i;
    if (n > 32) {
      std::stable_sort(f.order.begin(), f.order.end(),
                       [&](size_t a, size_t b) { return f.members[a].key < f.members[b].key; });
      return;
    }
    for (size_t i = 1; i < n; ++i) {
      const size_t moving = f.order[i];
      const std::string_view key = f.members[moving].key;
      size_t j = i;
      while (j > 0 && key < f.members[f.order[j - 1]].key) {
        f.order[j] = f.order[j - 1];
        --j;
      }
      f.order[j] = moving;
    }
  }

  Frame& FrameAt(int depth) {
    while (frames.size() <= static_cast<size_t>(depth)) frames.push_back(std::make_unique<Frame>());
    return *frames[static_cast<size_t>(depth)];
  }

  // Reads the object at `src` into `f`, each member's value by read(member, value source)
  // until one fails, and sorts its members by name (f.order); false when a value failed.
  // A key the reader decoded elsewhere (not in the answer's text) is kept in the frame.
  template <class Read>
  bool ReadObject(TextSource& src, Frame& f, Read&& read) {
    f.members.clear();
    f.values.clear();
    f.keys.clear();
    bool ok = true;
    src.Members([&](std::string_view key, TextSource& child) {
      if (!ok) {
        child.Skip();
        return;
      }
      Frame::Member& m = f.members.emplace_back();
      m.key = key;
      if (key.data() < source.data() || key.data() > source.data() + source.size()) {
        m.own = f.keys.size();
        f.keys.append(key);
      }
      ok = read(m, child);
    });
    if (!ok) return false;
    for (Frame::Member& m : f.members) {
      if (m.own != std::string::npos) m.key = std::string_view(f.keys).substr(m.own, m.key.size());
    }
    SortMembers(f);
    return true;
  }

  // No object in the value has two members of one name.
  bool Distinct(TextSource& src, int depth) {
    switch (src.Peek()) {
      case Tok::Array: {
        bool ok = true;
        src.Elements([&](TextSource& child) {
          if (!ok) {
            child.Skip();
            return;
          }
          ok = Distinct(child, depth + 1);
        });
        return ok;
      }
      case Tok::Object: {
        Frame& f = FrameAt(depth);
        if (!ReadObject(src, f, [&](Frame::Member&, TextSource& child) { return Distinct(child, depth + 1); })) {
          return false;
        }
        for (size_t i = 1; i < f.order.size(); ++i) {
          if (f.members[f.order[i]].key == f.members[f.order[i - 1]].key) return false;
        }
        return true;
      }
      default:
        src.Skip();
        return true;
    }
  }

  bool Value(TextSource& src, std::string* out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (src.Peek()) {
      case Tok::Null:
        src.Literal();
        out->append("null", 4);
        return true;
      case Tok::True:
        src.Literal();
        out->append("true", 4);
        return true;
      case Tok::False:
        src.Literal();
        out->append("false", 5);
        return true;
      case Tok::Number: {
        const std::string_view lit = src.Number();
        if (KeptAsWritten(lit)) {
          out->append(lit);
          return true;
        }
        double d;
        if (!json::detail::ParseFloat64(lit, &d) || !std::isfinite(d)) return false;
        json::AppendNumber(out, d);
        return true;
      }
      case Tok::String: {
        // No escapes in plain text: the content is the raw text between the quotes.
        const std::string_view raw = src.Raw();
        json::AppendQuoted(out, raw.substr(1, raw.size() - 2));
        return true;
      }
      case Tok::Array: {
        bool ok = true, first = true;
        out->push_back('[');
        src.Elements([&](TextSource& child) {
          if (!ok) {
            child.Skip();
            return;
          }
          if (!first) out->push_back(',');
          first = false;
          ok = Value(child, out, depth + 1);
        });
        out->push_back(']');
        return ok;
      }
      case Tok::Object: {
        Frame& f = FrameAt(depth);
        const bool read = ReadObject(src, f, [&](Frame::Member& m, TextSource& child) {
          m.start = f.values.size();
          const bool ok = Value(child, &f.values, depth + 1);
          m.len = f.values.size() - m.start;
          return ok;
        });
        if (!read) return false;
        // Room for everything at once (a key that needs escapes may ask for more).
        size_t room = 2 + f.members.size();
        for (const Frame::Member& m : f.members) room += m.key.size() + 3 + m.len;
        out->reserve(out->size() + room);
        out->push_back('{');
        bool first = true;
        for (size_t i = 0; i < f.order.size(); ++i) {
          const Frame::Member& m = f.members[f.order[i]];
          // Of equal names one counts (sorting kept their order).
          if (keepFirst) {
            if (i > 0 && f.members[f.order[i - 1]].key == m.key) continue;
          } else if (i + 1 < f.order.size() && f.members[f.order[i + 1]].key == m.key) {
            continue;
          }
          if (!first) out->push_back(',');
          first = false;
          json::AppendQuoted(out, m.key);
          out->push_back(':');
          out->append(f.values, m.start, m.len);
        }
        out->push_back('}');
        return true;
      }
    }
    return false;
  }
};

ElementEncoder::ElementEncoder() : impl_(std::make_unique<Impl>()) {}
ElementEncoder::~ElementEncoder() = default;

bool ElementEncoder::KeepsNumber(std::string_view literal) { return KeptAsWritten(literal); }

bool ElementEncoder::SameInEncoding(const jsonpath::Result& found) {
  if (!found.Exists()) return true;
  if (found.type() == jsonpath::Type::JSON) return false;
  return found.type() != jsonpath::Type::Number || KeptAsWritten(found.Raw());
}

bool ElementEncoder::PlainPath(std::string_view path) {
  if (path.empty() || path.front() == '.' || path.back() == '.') return false;
  char prev = 0;
  for (const char c : path) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word && (c != '.' || prev == '.')) return false;
    prev = c;
  }
  return true;
}

bool ElementEncoder::Plain(std::string_view array) {
  size_t i = 0;
  while (i < array.size() && (array[i] == ' ' || array[i] == '\t' || array[i] == '\n' || array[i] == '\r')) ++i;
  if (i >= array.size() || array[i] != '[') return false;
  if (std::memchr(array.data(), '\\', array.size()) != nullptr) return false;
  return json::detail::ValidUtf8(array) && json::detail::ValidFinite(array, kMaxDepth);
}

void ElementEncoder::EncodeOne(std::string_view element, Duplicates duplicates, std::string* out) {
  impl_->keepFirst = duplicates == Duplicates::kKeepFirst;
  impl_->source = element;
  out->clear();
  TextSource src(element);
  impl_->Value(src, out, 1);
}

bool ElementEncoder::DistinctNames(std::string_view element) {
  impl_->source = element;
  TextSource src(element);
  return impl_->Distinct(src, 1);
}

bool ElementEncoder::Encode(std::string_view array, Duplicates duplicates, EncodedElements* elements) {
  impl_->keepFirst = duplicates == Duplicates::kKeepFirst;
  impl_->source = array;
  if (!Plain(array)) return false;

  // The encodings take about as much room as the text (white space goes; "<", ">", "&"
  // and long numbers grow), so this is usually the one allocation.
  elements->clear();
  elements->text_.reserve(array.size() + array.size() / 8 + 64);
  TextSource src(array);
  bool ok = true;
  src.Elements([&](TextSource& child) {
    if (!ok) {
      child.Skip();
      return;
    }
    ok = impl_->Value(child, &elements->text_, 1);
    elements->ends_.push_back(elements->text_.size());
  });
  return ok;
}

}  // namespace morvanta::dataservice
