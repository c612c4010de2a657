// GetMany: several paths on one document. Paths of plain member names (and indexes below
// the first level) are answered from one pass over the document's top-level object: each
// member's key is compared with the paths' first names, and a path that goes deeper is
// walked on from that member's value alone. Anything the pass cannot read as the walk would
// (a key with escapes, damaged text, text after the object, a backslash in a nested value)
// sends every such path to Get.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jsonpath/jsonpath.h"
#include "jsonpath/quick_walk.h"
#include "jsonpath/scan.h"

namespace morvanta::jsonpath {

namespace {

using detail::kQuickGiveUp;
using detail::kQuickMissing;
using detail::kQuickPathBytes;

// A path the pass reads: names of name bytes and digits, separated by single dots.
bool Plain(std::string_view path, size_t* first_len) {
  if (path.empty() || path.front() == '.' || path.back() == '.') return false;
  size_t first = path.size();
  for (size_t k = 0; k < path.size(); ++k) {
    const char c = path[k];
    if (c == '.') {
      if (path[k - 1] == '.') return false;
      if (first == path.size()) first = k;
    } else if (kQuickPathBytes.cls[static_cast<unsigned char>(c)] == 0) {
      return false;
    }
  }
  *first_len = first;
  return true;
}

struct Pending {
  uint32_t index;     // into the caller's paths
  uint32_t at;        // where the rest of the path starts
  uint32_t name_len;  // of its next name
};

// The length of the name that starts at path[at].
uint32_t NameLen(std::string_view path, size_t at) {
  const size_t dot = path.find('.', at);
  return static_cast<uint32_t>((dot == std::string_view::npos ? path.size() : dot) - at);
}

constexpr size_t kOnStack = 64;
constexpr int kMaxDepth = detail::kQuickDepth;

// Reads the object at doc[i] (after white space) to its end, answering the pending paths
// whose next name is a member of it; a path that goes deeper is read on in the member's
// value (an object the same way, an array by the quick walk), and one that finds nothing
// there stays pending for a later member of the name. Returns the end of the object, or
// npos when the text cannot be read as the walk would (then nothing found counts). The
// paths answered are removed from pending[0, *count).
size_t Level(std::string_view doc, size_t i, const std::string_view* paths, Pending* pending, size_t* count,
             Result* out, int depth, bool known_valid) {
  constexpr size_t kFail = std::string_view::npos;
  const char* const b = doc.data();
  const size_t n = doc.size();
  const detail::QuickScan scan(doc);
  if (i >= n || b[i] != '{') return kFail;
  ++i;
  for (bool first = true;; first = false) {
    i = detail::SkipSpace(doc, i);
    if (i >= n) return kFail;
    if (b[i] == '}') return i + 1;
    if (!first) {
      if (b[i] != ',') return kFail;
      i = detail::SkipSpace(doc, i + 1);
      if (i >= n) return kFail;
    }
    if (b[i] != '"') return kFail;
    bool key_escaped = false;
    const size_t ke = scan.StringEnd(i, &key_escaped);
    if (key_escaped || ke - i < 2 || ke > n || b[ke - 1] != '"') return kFail;
    const std::string_view key(b + i + 1, ke - i - 2);
    i = detail::SkipSpace(doc, ke);
    if (i >= n || b[i] != ':') return kFail;
    i = detail::SkipSpace(doc, i + 1);
    if (i >= n) return kFail;
    const char c = b[i];
    if (!detail::QuickKnownStart(c)) return kFail;
    const bool composite = c == '{' || c == '[';
    size_t e;
    bool escaped = false;
    if (c == '"') {
      e = scan.StringEnd(i, &escaped);
      if (e - i < 2 || b[e - 1] != '"') return kFail;
    } else if (composite) {
      bool cut = false;
      e = scan.CompositeEnd(i, &cut);
      if (cut || e > n || b[e - 1] != (c == '{' ? '}' : ']')) return kFail;
    } else {
      e = scan.ScalarEnd(i);
      if (e == i || std::memchr(b + i, '"', e - i) != nullptr) return kFail;  // a quote the search reads as one
    }
    // A backslash outside a string here: the block search Get takes on longer texts reads it
    // as escaping a quote that follows, the walk does not; Get decides.
    if (c != '"' && depth == 0 && std::memchr(b + i, '\\', e - i) != nullptr) return kFail;

    // The paths this member answers or leads on (at most every pending path goes deeper).
    Pending deeper_stack[kOnStack];
    std::vector<Pending> deeper_heap;
    Pending* deeper = deeper_stack;
    if (*count > kOnStack) {
      deeper_heap.resize(*count);
      deeper = deeper_heap.data();
    }
    size_t going = 0;
    for (size_t p = 0; p < *count;) {
      const Pending& w = pending[p];
      const std::string_view path = paths[w.index];
      if (w.name_len != key.size() || !detail::QuickSameName(key.data(), path.data() + w.at, key.size())) {
        ++p;
        continue;
      }
      if (w.at + w.name_len == path.size()) {
        Access::Fill(out[w.index], detail::TypeOf(c), std::string_view(b + i, e - i), escaped);
        pending[p] = pending[--*count];
        continue;
      }
      if (composite) {
        const uint32_t next = w.at + w.name_len + 1;
        deeper[going++] = Pending{w.index, next, NameLen(path, next)};
      }
      ++p;
    }
    if (going > 0) {
      // On damaged text the block search Get takes on longer texts reads past what the walk
      // stops at: the walk goes only into a value that is valid.
      const std::string_view value(b + i, e - i);
      if (depth == 0 && !known_valid && !Valid(value)) return kFail;
      size_t left = going;
      if (c == '{') {
        if (depth + 1 >= kMaxDepth) return kFail;
        if (Level(doc, i, paths, deeper, &left, out, depth + 1, known_valid) == kFail) return kFail;
      } else {
        // An array: each path walked on by the quick walk from here.
        for (size_t k = 0; k < left;) {
          const std::string_view path = paths[deeper[k].index];
          detail::QuickScan inner(value);
          size_t value_end = 0;
          bool esc = false;
          const size_t at = detail::QuickFind(value, inner, 0, path.data() + deeper[k].at, path.data() + path.size(),
                                              &value_end, &esc);
          if (at == kQuickGiveUp) return kFail;
          if (at == kQuickMissing) {
            ++k;
            continue;
          }
          Access::Fill(out[deeper[k].index], detail::TypeOf(value[at]), value.substr(at, value_end - at), esc);
          deeper[k] = deeper[--left];
        }
      }
      if (left < going) {
        // Those answered leave this level's pending list too.
        for (size_t p = 0; p < *count;) {
          bool answered = out[pending[p].index].Exists();
          if (answered) {
            pending[p] = pending[--*count];
          } else {
            ++p;
          }
        }
      }
    }
    i = e;
  }
}

// The one pass over the document; false when it cannot answer as the walk would.
bool Pass(std::string_view doc, const std::string_view* paths, Pending* pending, size_t count, Result* out,
          bool known_valid) {
  size_t left = count;
  const size_t end = Level(doc, detail::SkipSpace(doc, 0), paths, pending, &left, out, 0, known_valid);
  // Only white space may follow the object.
  return end != std::string_view::npos && detail::SkipSpace(doc, end) == doc.size();
}

}  // namespace

void GetMany(std::string_view json, const std::string_view* paths, size_t count, Result* out, bool known_valid) {
  Pending stack[kOnStack];
  std::vector<Pending> heap;
  Pending* pending = stack;
  if (count > kOnStack) {
    heap.resize(count);
    pending = heap.data();
  }
  size_t plain = 0;
  for (size_t k = 0; k < count; ++k) {
    out[k] = Result();
    size_t first_len = 0;
    if (Plain(paths[k], &first_len) && k <= UINT32_MAX && paths[k].size() <= UINT32_MAX) {
      pending[plain++] = Pending{static_cast<uint32_t>(k), 0, static_cast<uint32_t>(first_len)};
    } else {
      out[k] = Get(json, paths[k]);
    }
  }
  if (plain == 0) return;
  // Kept for the fall-back: the pass reorders what it has not answered.
  Pending kept_stack[kOnStack];
  std::vector<Pending> kept_heap;
  Pending* kept = kept_stack;
  if (plain > kOnStack) {
    kept_heap.assign(pending, pending + plain);
    kept = kept_heap.data();
  } else {
    std::copy(pending, pending + plain, kept_stack);
  }
  if (Pass(json, paths, pending, plain, out, known_valid)) return;
  for (size_t k = 0; k < plain; ++k) out[kept[k].index] = Get(json, paths[kept[k].index]);
}

}  // namespace morvanta::jsonpath
