// Decoding configuration values into records, and printing records field by field.
//
// A record describes its fields once, either with a static member
//   static constexpr auto ConfigFields() {
//     return std::make_tuple(config::Field("Host", "host", &T::Host), ...);
//   }
// or, for a record defined elsewhere, with a specialisation of config::Describe<T> that has
// the same static function. Keys are matched without regard to case. A key that is absent
// (or null) leaves the field as it was.
//
// Loose decoding (the default) converts between kinds the way configuration users expect:
// the text "10" fills an integer, 1 and "true" fill a bool, a number fills a text, a text
// fills a duration through ParseDuration and a bare integer counts nanoseconds, and a text
// fills a list by splitting it at commas. Strict decoding converts only between numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/value.h"
#include "json/value.h"

namespace morvanta::config {

enum FieldFlag : unsigned {
  kSecret = 1,     // printed masked by Dump
  kNoKey = 2,      // not read from configuration (printed by Dump only)
  kOmitUnset = 4,  // left out by Dump while it holds its type's default value
};

template <class T, class M>
struct FieldDesc {
  using Record = T;
  using Member = M;
  std::string_view name;  // the field's name, printed by Dump
  std::string_view key;   // configuration key
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, std::string_view key, M T::*member, unsigned flags = 0) {
  return FieldDesc<T, M>{name, key, member, flags};
}

template <class T>
struct Describe {};
template <class T>
requires requires { T::ConfigFields(); }
struct Describe<T> {
  static constexpr auto Fields() { return T::ConfigFields(); }
};
template <class T>
concept Described = requires {
  Describe<T>::Fields();
};
// A record whose Describe<T> declares `static constexpr bool kClosed = true` takes no keys
// but its own: any other key is a fault naming it (a mistyped setting in a block where a
// silent default could weaken security).
template <class T>
concept Closed = requires {
  Describe<T>::kClosed;
}
&&Describe<T>::kClosed;

struct DecodeOptions {
  bool weak = true;  // loose conversions between kinds
};

// The text masked secrets are printed as.
inline constexpr std::string_view kMask = "******";

namespace decode_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// Scalar conversions (decode.cpp). Each appends to `errs` on failure and returns false.
struct Ctx {
  DecodeOptions opts;
  std::vector<std::string> errs;
};
bool ToString(Ctx& c, const std::string& name, const Value& v, std::string* out);
bool ToBool(Ctx& c, const std::string& name, const Value& v, bool* out);
bool ToInt(Ctx& c, const std::string& name, const Value& v, int bits, const char* type, int64_t* out);
bool ToUint(Ctx& c, const std::string& name, const Value& v, int bits, const char* type, uint64_t* out);
bool ToFloat(Ctx& c, const std::string& name, const Value& v, double* out);
bool ToDuration(Ctx& c, const std::string& name, const Value& v, Duration* out);
// The list a value stands for: a list as it is; loosely, a text split at commas ("" is the
// empty list) or any other single value as a list of one.
bool ToList(Ctx& c, const std::string& name, const Value& v, Value::List* out);
void Fail(Ctx& c, std::string text);
// The entry of `m` for `key`: exact match first, then without regard to case.
const Value* Lookup(const Value::Map& m, std::string_view key);
Error Finish(Ctx& c);

template <class T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

template <class T>
void DecodeAny(Ctx& c, const std::string& name, const Value& v, T* out);

template <class T>
void DecodeRecord(Ctx& c, const std::string& name, const Value& v, T* out) {
  if (!v.is_map()) {
    Fail(c, "'" + name + "' expected a map, got '" + v.KindName() + "'");
    return;
  }
  const Value::Map& m = v.as_map();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & kNoKey) return;
              const Value* e = Lookup(m, f.key);
              if (!e || e->is_null()) return;
              std::string sub = name.empty() ? std::string(f.key) : name + "." + std::string(f.key);
              DecodeAny(c, sub, *e, &(out->*(f.member)));
            }(),
            ...);
      },
      Describe<T>::Fields());
  if constexpr (Closed<T>) {
    std::string known;
    std::apply(
        [&](const auto&... f) {
          ((f.flags & kNoKey ? void() : void(known += (known.empty() ? "" : ", ") + std::string(f.key))), ...);
        },
        Describe<T>::Fields());
    for (const auto& entry : m) {
      const auto& k = entry.first;  // a plain name: clang 14 cannot capture a structured binding
      bool found = false;
      std::apply([&](const auto&... f) { ((found = found || (!(f.flags & kNoKey) && Lower(k) == Lower(f.key))), ...); },
                 Describe<T>::Fields());
      if (!found) {
        Fail(c, "'" + (name.empty() ? k : name + "." + k) + "' is not a setting (known: " + known + ")");
      }
    }
  }
}

template <class T>
void DecodeAny(Ctx& c, const std::string& name, const Value& v, T* out) {
  if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    *out = ToJson(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ToString(c, name, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    ToBool(c, name, v, out);
  } else if constexpr (std::is_same_v<T, Duration>) {
    ToDuration(c, name, v, out);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    DecodeAny(c, name, v, &u);
    *out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t i = 0;
    if (ToInt(c, name, v, sizeof(T) * 8, IntTypeName<T>(), &i)) *out = static_cast<T>(i);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t u = 0;
    if (ToUint(c, name, v, sizeof(T) * 8, IntTypeName<T>(), &u)) *out = static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (ToFloat(c, name, v, &d)) *out = static_cast<T>(d);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return;
    typename T::value_type inner = out->has_value() ? **out : typename T::value_type{};
    size_t before = c.errs.size();
    DecodeAny(c, name, v, &inner);
    if (c.errs.size() == before) *out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    Value::List l;
    if (!ToList(c, name, v, &l)) return;
    T result;
    result.resize(l.size());
    for (size_t i = 0; i < l.size(); ++i) {
      DecodeAny(c, name + "[" + std::to_string(i) + "]", l[i], &result[i]);
    }
    *out = std::move(result);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_map()) {
      Fail(c, "'" + name + "' expected a map, got '" + v.KindName() + "'");
      return;
    }
    for (const auto& [k, e] : v.as_map()) {
      typename T::mapped_type inner{};
      DecodeAny(c, name + "[" + k + "]", e, &inner);
      (*out)[k] = std::move(inner);
    }
  } else if constexpr (Described<T>) {
    DecodeRecord(c, name, v, out);
  } else {
    static_assert(sizeof(T) == 0, "config: no decoding for this type");
  }
}

// ---- printing ----

std::string DurationText(Duration d);

template <class T>
void PrintAny(std::string& out, const T& v);

template <class T>
void PrintRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (requires { v.*(f.member) == std::decay_t<decltype(v.*(f.member))>{}; }) {
                if ((f.flags & kOmitUnset) && v.*(f.member) == std::decay_t<decltype(v.*(f.member))>{}) return;
              }
              if (!first) out += ' ';
              first = false;
              out += f.name;
              out += ':';
              const auto& m = v.*(f.member);
              if (f.flags & kSecret) {
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
                  if (!m.empty()) {
                    out += kMask;
                    return;
                  }
                } else {
                  out += kMask;
                  return;
                }
              }
              PrintAny(out, m);
            }(),
            ...);
      },
      Describe<T>::Fields());
  out += '}';
}

template <class T>
void PrintAny(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    out += v.String();
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Duration>) {
    out += DurationText(v);
  } else if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += Value(static_cast<double>(v)).String();
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      PrintAny(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      PrintAny(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += k + ":";
      PrintAny(out, e);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    PrintRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "config: no printing for this type");
  }
}

}  // namespace decode_detail

// Decodes `in` (a map for a record) into `out`. Every fault is collected; the error reads
// "N error(s) decoding:\n\n* ..." with one sorted line per fault.
template <class T>
Error Decode(const Value& in, T* out, DecodeOptions opts = {}) {
  decode_detail::Ctx c{opts, {}};
  decode_detail::DecodeAny(c, "", in, out);
  return decode_detail::Finish(c);
}

template <class T>
Error Decode(const Value::Map& in, T* out, DecodeOptions opts = {}) {
  return Decode(Value(in), out, opts);
}

// The record with each field's name before its value, as {Host:h Port:1 Health:{Retry:3}};
// secret fields print as ****** when set.
template <class T>
std::string Dump(const T& v) {
  std::string out;
  decode_detail::PrintAny(out, v);
  return out;
}

}  // namespace morvanta::config
