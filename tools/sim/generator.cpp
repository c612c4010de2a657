/*
 * Turns a JSON template into a tree of nodes and evaluates that tree once per call.
 * Generator::Compile runs Build, which recurses through maps and lists and hands single-member "$"
 * maps to BuildGenerator. The resulting TemplateGenerator passes an Eval down the tree, either
 * through Next, which builds a value, or through Write, which streams text. Series state lives
 * inside the nodes and the random engine is shared by the whole tree, so each call of either kind
 * moves the same series on and calls must not overlap.
 */
#include "generator.h"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "json/writer.h"
#include "output.h"

namespace sim {

using morvanta::Error;
using morvanta::Result;
namespace json = morvanta::json;

namespace {

// Context of one evaluation. It holds references to the caller's key and request and to the
// generator's engine, so it must not outlive the call. `index` holds the element numbers of the
// enclosing generated lists, outermost first; ListGen pushes and pops them.
struct Eval {
  const std::string& key;
  const json::Value& request;
  std::vector<int64_t> index;
  std::mt19937_64& rng;

  // Path of the current element as a map key: index {2, 0} gives "2/0/". The slash after each
  // number keeps {1, 12} ("1/12/") apart from {11, 2} ("11/2/"), and outside any generated list
  // the path is empty.
  std::string Position() const {
    std::string p;
    for (int64_t i : index) p += std::to_string(i) + "/";
    return p;
  }
  // Index in the innermost generated list, or 0 outside of one.
  int64_t Index() const { return index.empty() ? 0 : index.back(); }
};

// A template element. Next and Write both advance whatever state the node keeps, so one answer
// uses one or the other, not both. A node that overrides Write has to keep its output in step with
// Next.
class Node {
 public:
  virtual ~Node() = default;
  virtual json::Value Next(Eval& e) = 0;
  // The next value written as JSON text: what encoding Next gives, without building it.
  virtual void Write(Eval& e, json::Writer& w) { w.Write(Next(e)); }
};

// A series' state for each position in the answer. Elements of one list (the common shape:
// a list of devices) are kept by index; deeper positions by their path.
template <class T>
class PositionState {
 public:
  // The state at the current position; `fresh` tells whether it was made now from `init`.
  T& At(const Eval& e, const T& init, bool* fresh) {
    // Exactly one enclosing list takes the vector, which saves building a path string for each
    // element. The returned reference holds only until the next call of At, since growing the
    // vector moves its slots.
    if (e.index.size() == 1 && e.index[0] >= 0) {
      const size_t i = static_cast<size_t>(e.index[0]);
      // Growing to reach index i can leave earlier slots without a state, hence the optional: a
      // slot is filled from `init` when its own position is first asked for.
      if (i >= by_index_.size()) by_index_.resize(i + 1);
      auto& slot = by_index_[i];
      *fresh = !slot.has_value();
      if (*fresh) slot = init;
      return *slot;
    }
    auto [it, made] = by_path_.try_emplace(e.Position(), init);
    *fresh = made;
    return it->second;
  }

 private:
  std::vector<std::optional<T>> by_index_;
  std::map<std::string, T> by_path_;
};
using NodePtr = std::unique_ptr<Node>;

// Rounds half away from zero: 20.347 with 2 decimals becomes 2034.7, then 2035, then 20.35. A
// negative count of decimals turns rounding off.
double Round(double v, int decimals) {
  if (decimals < 0) return v;
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// A member of the wrong type counts as absent: {step: "2"} yields the fallback without an error.
// TextOf treats texts the same way.
double Number(const json::Map& m, const std::string& k, double fallback) {
  auto it = m.find(k);
  return it != m.end() && it->second.is_number() ? it->second.as_number() : fallback;
}

std::string TextOf(const json::Map& m, const std::string& k, const std::string& fallback) {
  auto it = m.find(k);
  return it != m.end() && it->second.is_string() ? it->second.as_string() : fallback;
}

// Follows a dotted path through maps by name and through lists by index, so "items.1.id" reads the
// id of the second item. Returns null when a step is missing, an index is malformed or out of
// range, or the path goes on below a scalar. The result points into `root` and is valid only as
// long as that is.
const json::Value* Lookup(const json::Value& root, const std::string& path) {
  if (path.empty()) return &root;
  const json::Value* cur = &root;
  size_t start = 0;
  // Equality is allowed so that a path ending in a dot still yields a last, empty part instead of
  // ending one step early.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (cur->is_map()) {
      cur = cur->find(part);
    } else if (cur->is_list()) {
      char* end = nullptr;
      long i = std::strtol(part.c_str(), &end, 10);
      // strtol stops at the first character that is not part of a number, so a nonzero *end
      // rejects "1x". The empty part is tested separately because strtol would read it as 0.
      if (part.empty() || *end || i < 0 || static_cast<size_t>(i) >= cur->as_list().size()) return nullptr;
      cur = &cur->as_list()[static_cast<size_t>(i)];
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur;
}

class Literal : public Node {
 public:
  explicit Literal(json::Value v) : v_(std::move(v)) {}
  json::Value Next(Eval&) override { return v_; }

 private:
  json::Value v_;
};

// Both methods visit the members in key order, so random draws from the shared engine happen in
// the same order whichever one is used.
class MapNode : public Node {
 public:
  std::map<std::string, NodePtr> members;
  json::Value Next(Eval& e) override {
    json::Map m;
    for (auto& [k, n] : members) m[k] = n->Next(e);
    return json::Value(std::move(m));
  }
  void Write(Eval& e, json::Writer& w) override {
    w.BeginObject();
    for (auto& [k, n] : members) {
      w.Key(k);
      n->Write(e, w);
    }
    w.EndObject();
  }
};

// A list spelled out in the template. It pushes no index: each item is a node with its own state,
// and {i} inside it still refers to the enclosing generated list.
class ListNode : public Node {
 public:
  std::vector<NodePtr> items;
  json::Value Next(Eval& e) override {
    json::List l;
    for (size_t i = 0; i < items.size(); ++i) l.push_back(items[i]->Next(e));
    return json::Value(std::move(l));
  }
  void Write(Eval& e, json::Writer& w) override {
    w.BeginArray();
    for (auto& item : items) item->Write(e, w);
    w.EndArray();
  }
};

// Returns the stored number and then adds the step, so start 5 and step 2 give 5, 7, 9. Inside a
// generated list each element counts on its own: all show 5 in the first answer and 7 in the
// second.
class Counter : public Node {
 public:
  Counter(double start, double step) : start_(start), step_(step) {}
  json::Value Next(Eval& e) override {
    bool fresh;
    double& state = state_.At(e, start_, &fresh);
    double v = state;
    state += step_;
    return json::Value(v);
  }

 private:
  double start_, step_;
  PositionState<double> state_;
};

class Walk : public Node {
 public:
  Walk(double start, double step, double min, double max, int decimals)
      : start_(start), step_(step), min_(min), max_(max), decimals_(decimals) {}
  json::Value Next(Eval& e) override { return json::Value(Step(e)); }
  void Write(Eval& e, json::Writer& w) override { w.Double(Step(e)); }

 private:
  // The first call at a position returns the start without a draw; later calls add a uniform draw
  // between -step and step. The state is kept unrounded, because with 0 decimals and a step of 0.3
  // a rounded state would never leave its starting number.
  double Step(Eval& e) {
    bool fresh;
    double& state = state_.At(e, start_, &fresh);
    if (!fresh) {
      std::uniform_real_distribution<double> d(-step_, step_);
      double v = state + d(e.rng);
      // Bounces off the limits rather than sticking to them: with min 0, a state of 0.2 and a draw
      // of -0.5 give -0.3, which becomes 0.3. The clamp below catches a bounce that overshoots the
      // other limit when the step is larger than the range.
      if (v < min_) v = min_ + (min_ - v);
      if (v > max_) v = max_ - (v - max_);
      state = std::min(max_, std::max(min_, v));
    }
    return Round(state, decimals_);
  }

  double start_, step_, min_, max_;
  int decimals_;
  PositionState<double> state_;
};

class Sine : public Node {
 public:
  Sine(double amplitude, double period, double offset, double phase, int decimals)
      : amplitude_(amplitude), period_(period), offset_(offset), phase_(phase), decimals_(decimals) {}
  json::Value Next(Eval& e) override {
    double t = static_cast<double>(NowMillis()) / 1000.0;
    // Elements of a list are spread over the period so that they differ.
    double shift = phase_ + static_cast<double>(e.Index()) * 0.7;
    double v = offset_ + amplitude_ * std::sin(2 * M_PI * t / period_ + shift);
    return json::Value(Round(v, decimals_));
  }

 private:
  double amplitude_, period_, offset_, phase_;
  int decimals_;
};

class Random : public Node {
 public:
  Random(double min, double max, int decimals) : min_(min), max_(max), decimals_(decimals) {}
  json::Value Next(Eval& e) override {
    std::uniform_real_distribution<double> d(min_, max_);
    return json::Value(Round(d(e.rng), decimals_));
  }

 private:
  double min_, max_;
  int decimals_;
};

class Cycle : public Node {
 public:
  explicit Cycle(json::List values) : values_(std::move(values)) {}
  json::Value Next(Eval& e) override {
    // An empty list is accepted by BuildGenerator and answers null here, which also keeps the
    // modulo below from dividing by zero.
    if (values_.empty()) return json::Value(nullptr);
    bool fresh;
    size_t& i = state_.At(e, 0, &fresh);
    json::Value v = values_[i % values_.size()];
    ++i;
    return v;
  }

 private:
  json::List values_;
  PositionState<size_t> state_;
};

class Now : public Node {
 public:
  explicit Now(std::string unit) : unit_(std::move(unit)) {}
  json::Value Next(Eval&) override {
    int64_t ms = NowMillis();
    if (unit_ == "s") return json::Value(ms / 1000);
    if (unit_ == "rfc3339") return json::Value(NowText());
    return json::Value(ms);
  }
  void Write(Eval& e, json::Writer& w) override {
    // Only the text form goes through a JSON value. Milliseconds since 1970 are far below 2^53, so
    // the numeric forms are exact as doubles.
    if (unit_ == "rfc3339") return w.Write(Next(e));
    const int64_t ms = NowMillis();
    w.Double(static_cast<double>(unit_ == "s" ? ms / 1000 : ms));
  }

 private:
  std::string unit_;
};

class Request : public Node {
 public:
  explicit Request(std::string path) : path_(std::move(path)) {}
  // A path that leads nowhere gives null, not an error, because the request is only known at call
  // time.
  json::Value Next(Eval& e) override {
    const json::Value* v = Lookup(e.request, path_);
    return v ? *v : json::Value(nullptr);
  }

 private:
  std::string path_;
};

// Expands placeholders from left to right. Request members that are texts are inserted bare and
// others as JSON; a missing member adds nothing, and "{req.}" inserts the whole request because
// its path is empty.
class Text : public Node {
 public:
  explicit Text(std::string pattern) : pattern_(std::move(pattern)) {}
  json::Value Next(Eval& e) override {
    std::string out;
    for (size_t i = 0; i < pattern_.size();) {
      if (pattern_[i] == '{') {
        size_t end = pattern_.find('}', i);
        if (end != std::string::npos) {
          std::string name = pattern_.substr(i + 1, end - i - 1);
          bool known = true;
          if (name == "i") {
            out += std::to_string(e.Index() + 1);
          } else if (name == "i0") {
            out += std::to_string(e.Index());
          } else if (name == "key") {
            out += e.key;
          } else if (name.rfind("req.", 0) == 0) {
            const json::Value* v = Lookup(e.request, name.substr(4));
            if (v && v->is_string()) {
              out += v->as_string();
            } else if (v) {
              out += json::Encode(*v);
            }
          } else {
            known = false;
          }
          if (known) {
            i = end + 1;
            continue;
          }
        }
      }
      // An unknown name or a brace without an end is copied as it stands, one character at a time,
      // so scanning resumes inside it: "{x{i}" in the first element gives "{x1".
      out += pattern_[i++];
    }
    return json::Value(out);
  }

 private:
  std::string pattern_;
};

class Index : public Node {
 public:
  explicit Index(double offset) : offset_(offset) {}
  json::Value Next(Eval& e) override { return json::Value(static_cast<double>(e.Index()) + offset_); }
  void Write(Eval& e, json::Writer& w) override { w.Double(static_cast<double>(e.Index()) + offset_); }

 private:
  double offset_;
};

// Evaluates one item node `count` times, with the pushed index telling the elements apart; without
// it they would share a single series. A count of 0 or less gives an empty list.
class ListGen : public Node {
 public:
  ListGen(int64_t count, NodePtr item) : count_(count), item_(std::move(item)) {}
  json::Value Next(Eval& e) override {
    json::List l;
    for (int64_t i = 0; i < count_; ++i) {
      e.index.push_back(i);
      l.push_back(item_->Next(e));
      e.index.pop_back();
    }
    return json::Value(std::move(l));
  }
  void Write(Eval& e, json::Writer& w) override {
    w.BeginArray();
    for (int64_t i = 0; i < count_; ++i) {
      e.index.push_back(i);
      item_->Write(e, w);
      e.index.pop_back();
    }
    w.EndArray();
  }

 private:
  int64_t count_;
  NodePtr item_;
};

// Declared ahead because Build and BuildGenerator call each other: a $list item is itself a
// template.
Result<NodePtr> Build(const json::Value& v, const std::string& where);

int Decimals(const json::Map& m, int fallback) { return static_cast<int>(Number(m, "decimals", fallback)); }

// `where` is the path of the generator in the template and starts each error text. An argument
// that is not a map reads as an empty one, so all named options fall back to their defaults:
// {$counter: 5} starts at 5 with step 1.
Result<NodePtr> BuildGenerator(const std::string& name, const json::Value& arg, const std::string& where) {
  static const json::Map kEmpty;
  const json::Map& m = arg.is_map() ? arg.as_map() : kEmpty;
  if (name == "$counter") {
    double start = arg.is_number() ? arg.as_number() : Number(m, "start", 0);
    return NodePtr(new Counter(start, Number(m, "step", 1)));
  }
  if (name == "$walk") {
    double start = Number(m, "start", 0);
    return NodePtr(new Walk(start, Number(m, "step", 1), Number(m, "min", start - 1e6), Number(m, "max", start + 1e6),
                            Decimals(m, 2)));
  }
  if (name == "$sine") {
    double period = Number(m, "period", 60);
    if (period <= 0) return Error::New(where + ": $sine needs a positive period");
    return NodePtr(
        new Sine(Number(m, "amplitude", 1), period, Number(m, "offset", 0), Number(m, "phase", 0), Decimals(m, 2)));
  }
  if (name == "$random") {
    double min = Number(m, "min", 0), max = Number(m, "max", 1);
    // uniform_real_distribution requires min <= max, so the order is checked once here rather than
    // on each call.
    if (max < min) return Error::New(where + ": $random needs min <= max");
    return NodePtr(new Random(min, max, Decimals(m, 2)));
  }
  if (name == "$cycle") {
    if (!arg.is_list()) return Error::New(where + ": $cycle needs a list");
    return NodePtr(new Cycle(arg.as_list()));
  }
  if (name == "$now") {
    std::string unit = arg.is_string() ? arg.as_string() : "ms";
    if (unit != "ms" && unit != "s" && unit != "rfc3339") return Error::New(where + ": $now takes ms, s or rfc3339");
    return NodePtr(new Now(unit));
  }
  if (name == "$request") {
    if (!arg.is_string() && !arg.is_null()) return Error::New(where + ": $request needs a member path");
    return NodePtr(new Request(arg.is_string() ? arg.as_string() : ""));
  }
  if (name == "$text") {
    if (!arg.is_string()) return Error::New(where + ": $text needs a text");
    return NodePtr(new Text(arg.as_string()));
  }
  if (name == "$index") return NodePtr(new Index(arg.is_number() ? arg.as_number() : 0));
  if (name == "$list") {
    auto it = m.find("item");
    if (it == m.end()) return Error::New(where + ": $list needs an item");
    auto item = Build(it->second, where + ".item");
    if (!item.ok()) return item.error();
    return NodePtr(new ListGen(static_cast<int64_t>(Number(m, "count", 1)), std::move(*item)));
  }
  // Shorthand assembled from the other nodes. The prefix becomes part of a Text pattern, so
  // placeholders in it are expanded too, and an empty `time` name leaves that member out.
  if (name == "$devices") {
    int64_t count = static_cast<int64_t>(Number(m, "count", 3));
    int64_t tags = static_cast<int64_t>(Number(m, "tags", 2));
    auto item = std::make_unique<MapNode>();
    item->members[TextOf(m, "id", "id")] = NodePtr(new Text(TextOf(m, "prefix", "dev-") + "{i}"));
    if (std::string time = TextOf(m, "time", "time"); !time.empty()) item->members[time] = NodePtr(new Now("ms"));
    std::string tag = TextOf(m, "tag", "t");
    for (int64_t j = 1; j <= tags; ++j) {
      // Tag j walks around 10 * j, so tag 2 starts at 20 and stays between 15 and 25.
      double start = 10.0 * static_cast<double>(j);
      item->members[tag + std::to_string(j)] = NodePtr(new Walk(start, 0.5, start - 5, start + 5, 2));
    }
    return NodePtr(new ListGen(count, std::move(item)));
  }
  return Error::New(where + ": unknown generator " + name);
}

// Compiles depth first and stops at the first error, extending `where` on the way down, as in
// "generate.rows[2].id". A map with a second member is taken literally even if a name begins with
// "$".
Result<NodePtr> Build(const json::Value& v, const std::string& where) {
  if (v.is_map()) {
    const json::Map& m = v.as_map();
    if (m.size() == 1 && !m.begin()->first.empty() && m.begin()->first[0] == '$')
      return BuildGenerator(m.begin()->first, m.begin()->second, where);
    auto node = std::make_unique<MapNode>();
    for (const auto& [k, e] : m) {
      auto child = Build(e, where + "." + k);
      if (!child.ok()) return child.error();
      node->members[k] = std::move(*child);
    }
    return NodePtr(std::move(node));
  }
  if (v.is_list()) {
    auto node = std::make_unique<ListNode>();
    size_t i = 0;
    for (const auto& e : v.as_list()) {
      auto child = Build(e, where + "[" + std::to_string(i++) + "]");
      if (!child.ok()) return child.error();
      node->items.push_back(std::move(*child));
    }
    return NodePtr(std::move(node));
  }
  return NodePtr(new Literal(v));
}

// Owns the tree and the engine it draws from. The engine is seeded from random_device, so random
// series differ from one run to the next.
class TemplateGenerator : public Generator {
 public:
  explicit TemplateGenerator(NodePtr root) : root_(std::move(root)), rng_(std::random_device{}()) {}
  json::Value Next(const std::string& key, const json::Value& request) override {
    Eval e{key, request, {}, rng_};
    return root_->Next(e);
  }
  std::string NextJson(const std::string& key, const json::Value& request) override {
    Eval e{key, request, {}, rng_};
    std::string out;
    // Reserves the size of the previous answer plus an eighth, as answers of one template tend to
    // be alike: 800 bytes last time reserve 900 now, which avoids regrowing the text.
    out.reserve(last_size_ + last_size_ / 8);
    json::Writer w(&out);
    root_->Write(e, w);
    last_size_ = out.size();
    return out;
  }

 private:
  NodePtr root_;
  std::mt19937_64 rng_;
  size_t last_size_ = 0;
};

}  // namespace

Result<std::unique_ptr<Generator>> Generator::Compile(const json::Value& tmpl) {
  auto root = Build(tmpl, "generate");
  if (!root.ok()) return root.error();
  return std::unique_ptr<Generator>(new TemplateGenerator(std::move(*root)));
}

}  // namespace sim
