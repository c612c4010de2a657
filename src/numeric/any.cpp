/*
 * Converts dynamic values to and from the generic JSON tree and writes them as JSON text. Each
 * direction walks the value recursively, choosing by the kind held. The tree has a single number
 * type, so going through it loses integer kinds and precision, whereas Encode streams straight
 * into a writer and keeps every digit.
 */
#include "numeric/any.h"

#include "json/base64.h"

namespace morvanta::numeric {

namespace {

// Merges several lambdas into one visitor. An exact parameter type wins over the generic `auto`
// lambda, which therefore receives just the number kinds that have no lambda of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the visitors below be written as Overloaded{...} without naming the lambda types, which
// cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Any Any::FromValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return Any();
    case json::Value::Kind::Bool:
      return Any(v.as_bool());
    case json::Value::Kind::Number:
      return Any(v.as_number());
    case json::Value::Kind::String:
      return Any(v.as_string());
    case json::Value::Kind::List: {
      List l;
      l.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) l.push_back(FromValue(e));
      return Any(std::move(l));
    }
    case json::Value::Kind::Map: {
      Map m;
      // The end hint makes insertion cheap when keys arrive in ascending order; in another order
      // the result is the same, only slower.
      for (const auto& [k, e] : v.as_map()) m.emplace_hint(m.end(), k, FromValue(e));
      return Any(std::move(m));
    }
  }
  return Any();
}

// Kinds do not survive a round trip: Int 5 comes back from FromValue as a double, and bytes come
// back as a string. An int64_t of 9007199254740993 becomes 9007199254740992.
json::Value Any::ToValue() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return json::Value(); },
                        [](bool b) { return json::Value(b); },
                        [](Int i) { return json::Value(static_cast<double>(i.value)); },
                        [](Uint u) { return json::Value(static_cast<double>(u.value)); },
                        [](float f) { return json::Value(static_cast<double>(f)); },
                        [](const std::string& s) { return json::Value(s); },
                        [](const Bytes& b) { return json::Value(json::Base64Encode(b.data(), b.size())); },
                        [](const List& l) {
                          json::List out;
                          out.reserve(l.size());
                          for (const auto& e : l) out.push_back(e.ToValue());
                          return json::Value(std::move(out));
                        },
                        [](const Map& m) {
                          json::Map out;
                          for (const auto& [k, e] : m) out.emplace_hint(out.end(), k, e.ToValue());
                          return json::Value(std::move(out));
                        },
                        [](const Pointer& p) { return p.target ? p.target->ToValue() : json::Value(); },
                        [](auto n) { return json::Value(static_cast<double>(n)); },
                    },
                    v_);
}

// Floats keep a case apart from doubles because widening 0.1f first would print
// 0.10000000149011612.
void Any::ToJson(json::Writer& w) const {
  std::visit(Overloaded{
                 [&](std::monostate) { w.Null(); },
                 [&](bool b) { w.Bool(b); },
                 [&](Int i) { w.Int(i.value); },
                 [&](Uint u) { w.Uint(u.value); },
                 [&](float f) { w.Float(f); },
                 [&](double d) { w.Double(d); },
                 [&](const std::string& s) { w.String(s); },
                 [&](const Bytes& b) { w.Bytes(b); },
                 [&](const List& l) {
                   w.BeginArray();
                   for (const auto& e : l) e.ToJson(w);
                   w.EndArray();
                 },
                 [&](const Map& m) {
                   w.BeginObject();
                   for (const auto& [k, e] : m) {
                     w.Key(k);
                     e.ToJson(w);
                   }
                   w.EndObject();
                 },
                 [&](const Pointer& p) {
                   if (p.target) {
                     p.target->ToJson(w);
                   } else {
                     w.Null();
                   }
                 },
                 [&](auto n) {
                   // Signedness picks the writer call: the uint64_t 18446744073709551615 would
                   // turn into -1 if forced into a signed 64-bit integer.
                   if constexpr (std::is_signed_v<decltype(n)>) {
                     w.Int(n);
                   } else {
                     w.Uint(n);
                   }
                 },
             },
             v_);
}

Result<std::string> Encode(const Any& v) {
  std::string out;
  json::Writer w(&out);
  v.ToJson(w);
  // ToJson returns nothing, so a failure anywhere in the nested value is read from the writer once
  // at the end, and the partial text is dropped.
  if (w.error()) return w.error();
  return out;
}

}  // namespace morvanta::numeric
