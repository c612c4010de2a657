/*
 * Gives configuration values their text form and converts them to and from JSON values. Printing
 * and both conversions descend through lists and maps by recursion, so deeper nesting uses more
 * stack. Going through JSON does not keep the integer kind: ToJson writes an Int as a double, and
 * FromJson makes each number a Float. The two case helpers at the end work on ASCII alone.
 */
#include "config/value.h"

#include <charconv>
#include <cmath>

namespace morvanta::config {

namespace {

// Shortest text that reads back as `d`; exponent form outside [1e-4, 1e21) like "%v".
std::string FormatFloatG(double d) {
  // Handled before to_chars, which would write "nan" and "inf" in lower case and without the plus
  // sign.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it would pass the lower bound test and print as "0e+00". So 0.0001
  // stays "0.0001", while 0.00001 becomes "1e-05".
  bool exp = a != 0 && (a < 1e-4 || a >= 1e21);
  auto res = exp ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Two-digit exponent with its sign, as "1e+21" / "1e-05".
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string ex = s.substr(e + 1);
    char sign = '+';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
      sign = ex[0];
      ex = ex.substr(1);
    }
    if (ex.size() < 2) ex = "0" + ex;
    s = mant + "e" + sign + ex;
  }
  return s;
}

}  // namespace

const char* Value::KindName() const {
  switch (kind()) {
    case Kind::Null:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
  }
  return "";
}

// Texts are not quoted, so the result can't be parsed back: a list of "a b" and a list of "a" and
// "b" both give [a b]. Map members come in key order because Map is a std::map: {b: 1, a: [x,
// true]} gives map[a:[x true] b:1].
std::string Value::String() const {
  switch (kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return as_bool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(as_int());
    case Kind::Float:
      return FormatFloatG(as_float());
    case Kind::String:
      return as_string();
    case Kind::List: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : as_list()) {
        if (!first) s += ' ';
        first = false;
        s += e.String();
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : as_map()) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + e.String();
      }
      return s + "]";
    }
  }
  // Reached when no case matches, as for a variant left without a value by an exception.
  return "";
}

Value FromJson(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return Value();
    case json::Value::Kind::Bool:
      return Value(v.as_bool());
    case json::Value::Kind::Number:
      // A JSON 10 becomes the Float 10, which still prints as "10" but reports its kind as
      // "float64".
      return Value(v.as_number());
    case json::Value::Kind::String:
      return Value(v.as_string());
    case json::Value::Kind::List: {
      Value::List l;
      for (const auto& e : v.as_list()) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case json::Value::Kind::Map: {
      Value::Map m;
      for (const auto& [k, e] : v.as_map()) m.emplace(k, FromJson(e));
      return Value(std::move(m));
    }
  }
  return Value();
}

json::Value ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return json::Value();
    case Value::Kind::Bool:
      return json::Value(v.as_bool());
    case Value::Kind::Int:
      // A double holds integers exactly up to 2^53; beyond that neighbours merge, so
      // 9007199254740993 becomes 9007199254740992.
      return json::Value(static_cast<double>(v.as_int()));
    case Value::Kind::Float:
      return json::Value(v.as_float());
    case Value::Kind::String:
      return json::Value(v.as_string());
    case Value::Kind::List: {
      json::List l;
      for (const auto& e : v.as_list()) l.push_back(ToJson(e));
      return json::Value(std::move(l));
    }
    case Value::Kind::Map: {
      json::Map m;
      for (const auto& [k, e] : v.as_map()) m.emplace(k, ToJson(e));
      return json::Value(std::move(m));
    }
  }
  return json::Value();
}

// Bytes outside A to Z stay as they are, so UTF-8 text remains intact and the result does not
// depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace morvanta::config
