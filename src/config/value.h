// A configuration value: what a YAML file, an environment variable, a flag or a default
// holds. Scalars keep the kind the source gave them (a YAML 10 is an integer, "10" a text),
// so that loose decoding can convert between kinds the way users expect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"

namespace morvanta::config {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  enum class Kind { Null, Bool, Int, Float, String, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_string() const { return kind() == Kind::String; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // Name of the kind as used in decoding errors ("string", "int", "map", ...).
  const char* KindName() const;

  // The value's default text form: texts as they are, lists as [a b], maps as map[k:v].
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

// Conversions from and to the natural JSON value (JSON numbers are doubles).
Value FromJson(const json::Value& v);
json::Value ToJson(const Value& v);

// Lower-case ASCII letters (configuration keys are compared without regard to case).
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

}  // namespace morvanta::config
