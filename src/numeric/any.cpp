#include "numeric/any.h"

#include <cmath>

#include "numeric/float_format.h"

#if __has_include("json/json.h")
#include "json/json.h"
#define MORVANTA_NUMERIC_HAVE_JSON_ENCODE 1
#endif

namespace morvanta::numeric {

namespace {

std::string Base64(const Bytes& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t n = uint32_t{b[i]} << 16;
    if (rest == 2) n |= uint32_t{b[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Any Any::FromJson(const json::Value& v) {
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
      for (const auto& e : v.as_list()) l.push_back(FromJson(e));
      return Any(std::move(l));
    }
    case json::Value::Kind::Map: {
      Map m;
      for (const auto& [k, e] : v.as_map()) m.emplace_hint(m.end(), k, FromJson(e));
      return Any(std::move(m));
    }
  }
  return Any();
}

json::Value Any::ToJson() const {
  return std::visit(
      Overloaded{
          [](std::monostate) { return json::Value(); },
          [](bool b) { return json::Value(b); },
          [](Int i) { return json::Value(static_cast<double>(i.value)); },
          [](Uint u) { return json::Value(static_cast<double>(u.value)); },
          [](float f) { return json::Value(static_cast<double>(f)); },
          [](const std::string& s) { return json::Value(s); },
          [](const Bytes& b) { return json::Value(Base64(b)); },
          [](const List& l) {
            json::List out;
            out.reserve(l.size());
            for (const auto& e : l) out.push_back(e.ToJson());
            return json::Value(std::move(out));
          },
          [](const Map& m) {
            json::Map out;
            for (const auto& [k, e] : m) out.emplace_hint(out.end(), k, e.ToJson());
            return json::Value(std::move(out));
          },
          [](const Pointer& p) { return p.target ? p.target->ToJson() : json::Value(); },
          [](auto n) { return json::Value(static_cast<double>(n)); },
      },
      v_);
}

#ifdef MORVANTA_NUMERIC_HAVE_JSON_ENCODE
Error EncodeTo(std::string& out, const Any& v) {
  return std::visit(
      Overloaded{
          [&](std::monostate) {
            out += "null";
            return Error();
          },
          [&](bool b) {
            out += b ? "true" : "false";
            return Error();
          },
          [&](Int i) {
            out += std::to_string(i.value);
            return Error();
          },
          [&](Uint u) {
            out += std::to_string(u.value);
            return Error();
          },
          [&](float f) {
            if (!std::isfinite(f)) return Error::New("json: unsupported value: " + FormatFloat(f, 'g', 32));
            AppendJsonFloat(out, f, 32);
            return Error();
          },
          [&](double d) {
            if (!std::isfinite(d)) return Error::New("json: unsupported value: " + FormatFloat(d, 'g', 64));
            AppendJsonFloat(out, d, 64);
            return Error();
          },
          [&](const std::string& s) {
            out += json::Encode(json::Value(s));
            return Error();
          },
          [&](const Bytes& b) {
            out += '"';
            out += Base64(b);
            out += '"';
            return Error();
          },
          [&](const List& l) {
            out += '[';
            for (size_t i = 0; i < l.size(); ++i) {
              if (i > 0) out += ',';
              if (Error e = EncodeTo(out, l[i])) return e;
            }
            out += ']';
            return Error();
          },
          [&](const Map& m) {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : m) {
              if (!first) out += ',';
              first = false;
              out += json::Encode(json::Value(k));
              out += ':';
              if (Error err = EncodeTo(out, e)) return err;
            }
            out += '}';
            return Error();
          },
          [&](const Pointer& p) {
            if (!p.target) {
              out += "null";
              return Error();
            }
            return EncodeTo(out, *p.target);
          },
          [&](auto n) {
            out += std::to_string(n);
            return Error();
          },
      },
      v.variant());
}

Result<std::string> Encode(const Any& v) {
  std::string out;
  if (Error e = EncodeTo(out, v)) return e;
  return out;
}
#endif

}  // namespace morvanta::numeric
