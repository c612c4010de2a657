// A dynamically typed value as a driver hands it over: every integer width signed and
// unsigned (the native int and uint being kinds of their own), single and double floats,
// text, bool, byte list, list, map, pointer, and null (absent).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "json/writer.h"

namespace morvanta::numeric {

// The native signed integer (64-bit), a kind distinct from int64_t.
struct Int {
  int64_t value = 0;
  friend bool operator==(Int a, Int b) { return a.value == b.value; }
};

// The native unsigned integer (64-bit), a kind distinct from uint64_t.
struct Uint {
  uint64_t value = 0;
  friend bool operator==(Uint a, Uint b) { return a.value == b.value; }
};

class Any;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Any>;
using Map = std::map<std::string, Any>;  // ordered by key bytes

// A pointer to a value; a null target is a nil pointer.
struct Pointer {
  std::shared_ptr<Any> target;
  friend bool operator==(const Pointer& a, const Pointer& b);
};

using AnyVariant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, Int, uint8_t, uint16_t,
                                uint32_t, uint64_t, Uint, float, double, std::string, Bytes, List, Map, Pointer>;

template <class T, class V>
struct IsAlternativeOf : std::false_type {};
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T>
inline constexpr bool kIsAnyAlternative = IsAlternativeOf<T, AnyVariant>::value;

class Any {
 public:
  // Kinds, in the order of the variant's alternatives.
  enum class Kind {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Int,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Uint,
    Float32,
    Float64,
    String,
    Bytes,
    List,
    Map,
    Pointer,
  };

  using Variant = AnyVariant;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  // Exactly one of the alternative types (int is int32_t: use numeric::Int for the native int).
  template <class T, std::enable_if_t<kIsAnyAlternative<std::decay_t<T>>, int> = 0>
  Any(T&& v) : v_(std::forward<T>(v)) {}

  // A pointer to a copy of `v`.
  static Any PointerTo(Any v) { return Any(numeric::Pointer{std::make_shared<Any>(std::move(v))}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const { return kind() >= Kind::Int8 && kind() <= Kind::Uint; }
  bool is_float() const { return kind() == Kind::Float32 || kind() == Kind::Float64; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Generic decoding result → value: null, bool, float64, string, list, map.
  static Any FromValue(const json::Value& v);
  // The natural JSON value (numbers become doubles; bytes become their Base64 text;
  // a pointer becomes what it points to). Lossy for integers beyond 2^53: Encode is exact.
  json::Value ToValue() const;

  // Record member hooks of the JSON module: writes the exact encoding (see Encode);
  // decodes as generic decoding does.
  void ToJson(json::Writer& w) const;
  Error FromJson(const json::Value& v) {
    *this = FromValue(v);
    return Error();
  }

  friend bool operator==(const Any& a, const Any& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

inline bool operator==(const Pointer& a, const Pointer& b) {
  if (!a.target || !b.target) return a.target == b.target;
  return *a.target == *b.target;
}

// The JSON text of the value exactly as the corresponding Go value encodes: integers as
// their digits, float32 with single-precision shortest digits, float64 with double
// shortest digits (exponent form below 1e-6 and from 1e21), []byte as Base64 text, maps
// with sorted keys, texts with <, > and & escaped, nil pointer as null. Not-a-number and
// infinities fail with "json: unsupported value: %s".
Result<std::string> Encode(const Any& v);

}  // namespace morvanta::numeric
