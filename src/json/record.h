// Records declare their JSON members once; encoding and decoding both read that list.
//
//   struct Tag {
//     std::string id;
//     std::optional<int32_t> fixed;
//     std::optional<TagValue> tagValue;
//     static constexpr const char* kJsonName = "entity.Tag";  // Go-style type name for errors
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::Field("id", &Tag::id),
//         json::Field("fixed", &Tag::fixed),
//         json::Field("tagValue", &Tag::tagValue, json::kOmitEmpty));
//   };
//
//   Result<std::string> text = json::Marshal(tag);
//   Error err = json::Unmarshal(*text, &tag);
//
// Encoding writes the members in list order. Decoding matches keys exactly first, then
// without regard to case; unknown keys are ignored; null leaves a plain member unchanged
// and resets an optional one (absent and null are both "no value"); a value of the wrong
// kind is an error naming the member ("json: cannot unmarshal string into Go struct field
// Tag.fixed of type int32"), decoding goes on and the first such error is returned.
//
// Member types: bool, integers of every width, float, double, std::string,
// std::optional<X>, std::vector<X>, std::map<std::string, X>, records, json::Value (any
// JSON), std::vector<uint8_t> (Base64 text) and json::RawMessage (exact bytes).
//
// Empty lists, maps and byte strings are written as [], {} and "" (an unset Go slice or
// map would be null: use kNullIfEmpty, or std::optional<std::vector<X>> to tell the two
// apart). Options: kOmitEmpty (",omitempty"), kNullIfEmpty; .GoType("int") renames the
// member's type in errors (a C++ int64_t member standing for a Go int, say).
//
// Errors carry payloads: json::SyntaxError (offset) and json::UnmarshalTypeError.
//
// kJsonName is the type name shown in errors; a package prefix ("entity.Tag") is shown for
// the type and dropped where the record is named as the container of a field ("Tag.fixed").
// A record derived from another can list the base's members with
// std::tuple_cat(Base::kJsonFields, std::make_tuple(...)); keys must be unique.
//
// A record with special needs writes itself instead: `void ToJson(json::Writer&) const`
// and/or `Error FromJson(const json::Value&)` take precedence over kJsonFields. An error
// returned by FromJson stops the decoding and is returned as it is.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/base64.h"
#include "json/detail.h"
#include "json/json.h"
#include "json/value.h"
#include "json/writer.h"

namespace morvanta::json {

// Options of a member.
enum FieldOption : unsigned {
  // Left out when empty: false, 0, "", an empty list, map or byte string, an absent
  // optional, a null json::Value, an empty RawMessage. Records are never empty.
  kOmitEmpty = 1u << 0,
  // An empty list, map or byte string is written as null (what an unset list gives in a
  // Go-written document) instead of [] / {} / "".
  kNullIfEmpty = 1u << 1,
};

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;

  std::string_view key;
  M C::*member;
  unsigned options = 0;
  const char* go_type = nullptr;

  // Names the member's type differently in decoding errors, e.g. GoType("int") for a
  // member that the original record declares as a Go int.
  constexpr FieldDesc GoType(const char* name) const {
    FieldDesc f = *this;
    f.go_type = name;
    return f;
  }
};

// One member: JSON key, member pointer, options (FieldOption bits).
template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member, unsigned options = 0) {
  return FieldDesc<C, M>{key, member, options, nullptr};
}

template <class T>
concept HasJsonFields = requires {
  T::kJsonFields;
};
template <class T>
concept HasToJson = requires(const T& t, Writer& w) {
  t.ToJson(w);
};
template <class T>
concept HasFromJson = requires(T& t, const Value& v) {
  { t.FromJson(v) } -> std::convertible_to<Error>;
};
template <class T>
concept JsonRecord = HasJsonFields<T> || HasToJson<T> || HasFromJson<T>;

namespace detail {

// Decoding state: the first type error, a fatal error from a FromJson hook, and the
// context that names the member in errors.
struct DecodeState {
  Error saved;
  Error fatal;
  const char* struct_name = nullptr;
  std::vector<std::string_view> fields;
  const char* type_override = nullptr;

  bool Stopped() const { return static_cast<bool>(fatal); }

  template <class NameFn>
  void Mismatch(std::string_view what, NameFn&& go_name) {
    if (saved) return;
    if (type_override) {
      saved = detail::TypeError(what, type_override, struct_name, fields);
    } else {
      saved = detail::TypeError(what, go_name(), struct_name, fields);
    }
  }
  // A type error with a fixed type name (the member's own name does not apply).
  void SaveTypeError(std::string_view what, std::string_view type) {
    if (!saved) saved = detail::TypeError(what, type, struct_name, fields);
  }
  void Save(Error e) {
    if (!saved) saved = std::move(e);
  }
};

// Clears the member's type-name override while its elements are decoded.
class OverrideScope {
 public:
  explicit OverrideScope(DecodeState& st) : st_(st), saved_(st.type_override) { st.type_override = nullptr; }
  ~OverrideScope() { st_.type_override = saved_; }
  OverrideScope(const OverrideScope&) = delete;
  OverrideScope& operator=(const OverrideScope&) = delete;

 private:
  DecodeState& st_;
  const char* saved_;
};

// A cursor over a natural value, with the same operations as TextSource.
class ValueSource {
 public:
  explicit ValueSource(const Value& v) : v_(&v) {}

  Tok Peek() const {
    switch (v_->kind()) {
      case Value::Kind::Null:
        return Tok::Null;
      case Value::Kind::Bool:
        return v_->as_bool() ? Tok::True : Tok::False;
      case Value::Kind::Number:
        return Tok::Number;
      case Value::Kind::String:
        return Tok::String;
      case Value::Kind::List:
        return Tok::Array;
      case Value::Kind::Map:
        return Tok::Object;
    }
    return Tok::Null;
  }
  void Skip() {}
  void Literal() {}
  double Number() const { return v_->as_number(); }
  void String(std::string* out) const {
    const std::string& s = v_->as_string();
    if (ValidUtf8(s))
      *out = s;
    else
      *out = CoerceUtf8(s);
  }
  std::string Raw() const { return Encode(*v_); }
  const Value& value() const { return *v_; }

  template <class Fn>
  void Elements(Fn&& fn) {
    for (const Value& e : v_->as_list()) {
      ValueSource child(e);
      fn(child);
    }
  }
  template <class Fn>
  void Members(Fn&& fn) {
    for (const auto& [k, e] : v_->as_map()) {
      ValueSource child(e);
      if (ValidUtf8(k)) {
        fn(std::string_view(k), child);
      } else {
        const std::string key = CoerceUtf8(k);
        fn(std::string_view(key), child);
      }
    }
  }

 private:
  const Value* v_;
};

inline Value TakeValue(TextSource& src, DecodeState& st) {
  std::string range_error;
  Value v = ParseValid(src.Raw(), &range_error);
  if (!range_error.empty()) st.SaveTypeError("number " + range_error, "float64");
  return v;
}
inline Value TakeValue(ValueSource& src, DecodeState&) { return src.value(); }

// Number conversions from a literal (text decoding) or a double (value decoding, which
// behaves as if the value were encoded and decoded again).
inline std::string NumText(std::string_view lit) { return std::string(lit); }
inline std::string NumText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return FormatNumber(d);
}

template <class I>
bool ConvertInt(std::string_view lit, I* out) {
  if constexpr (std::is_signed_v<I>) {
    int64_t n;
    if (!ParseInt64(lit, &n) || n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return false;
    *out = static_cast<I>(n);
  } else {
    uint64_t n;
    if (!ParseUint64(lit, &n) || n > std::numeric_limits<I>::max()) return false;
    *out = static_cast<I>(n);
  }
  return true;
}

template <class I>
bool ConvertInt(double d, I* out) {
  if (!std::isfinite(d)) return false;
  // Below 2^53 an integral double and its text agree; beyond, go through the text.
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    if constexpr (std::is_signed_v<I>) {
      if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
          d > static_cast<double>(std::numeric_limits<I>::max())) {
        return false;
      }
      *out = static_cast<I>(static_cast<int64_t>(d));
      return true;
    } else {
      if (std::signbit(d) || d > static_cast<double>(std::numeric_limits<I>::max())) return false;  // "-0" too
      *out = static_cast<I>(static_cast<uint64_t>(d));
      return true;
    }
  }
  const std::string text = FormatNumber(d);
  return ConvertInt(std::string_view(text), out);
}

inline bool ConvertFloat(std::string_view lit, double* out) { return ParseFloat64(lit, out); }
inline bool ConvertFloat(std::string_view lit, float* out) { return ParseFloat32(lit, out); }
inline bool ConvertFloat(double d, double* out) {
  *out = d;
  return true;
}
inline bool ConvertFloat(double d, float* out) {
  if (!std::isfinite(d)) {
    *out = static_cast<float>(d);
    return true;
  }
  const std::string text = FormatNumber(d);
  return ParseFloat32(text, out);
}

// A value of the wrong kind: a type error (null is ignored), and the value is skipped.
template <class Src, class NameFn>
void Mismatched(Src& src, DecodeState& st, NameFn&& go_name) {
  switch (src.Peek()) {
    case Tok::Null:
      src.Literal();
      return;
    case Tok::True:
    case Tok::False:
      st.Mismatch("bool", go_name);
      src.Literal();
      return;
    case Tok::Number:
      st.Mismatch("number", go_name);
      src.Number();
      return;
    case Tok::String:
      st.Mismatch("string", go_name);
      src.Skip();
      return;
    case Tok::Array:
      st.Mismatch("array", go_name);
      src.Skip();
      return;
    case Tok::Object:
      st.Mismatch("object", go_name);
      src.Skip();
      return;
  }
}

template <class T>
struct Codec {
  static_assert(sizeof(T) == 0, "no JSON encoding for this type: give it kJsonFields or ToJson/FromJson");
};

template <>
struct Codec<bool> {
  static std::string GoName() { return "bool"; }
  static bool IsEmpty(bool b) { return !b; }
  static void Encode(Writer& w, bool b) { w.Bool(b); }
  template <class Src>
  static void Decode(Src& src, bool* out, DecodeState& st) {
    const Tok t = src.Peek();
    if (t == Tok::True || t == Tok::False) {
      src.Literal();
      *out = t == Tok::True;
      return;
    }
    Mismatched(src, st, &GoName);
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static std::string GoName() { return (std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8); }
  static bool IsEmpty(I v) { return v == 0; }
  static void Encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.Int(static_cast<int64_t>(v));
    else
      w.Uint(static_cast<uint64_t>(v));
  }
  template <class Src>
  static void Decode(Src& src, I* out, DecodeState& st) {
    if (src.Peek() != Tok::Number) return Mismatched(src, st, &GoName);
    const auto num = src.Number();
    if (!ConvertInt(num, out)) st.Mismatch("number " + NumText(num), &GoName);
  }
};

template <class F>
requires(std::is_same_v<F, double> || std::is_same_v<F, float>) struct Codec<F> {
  static std::string GoName() { return std::is_same_v<F, double> ? "float64" : "float32"; }
  static bool IsEmpty(F v) { return v == 0; }
  static void Encode(Writer& w, F v) {
    if constexpr (std::is_same_v<F, double>)
      w.Double(v);
    else
      w.Float(v);
  }
  template <class Src>
  static void Decode(Src& src, F* out, DecodeState& st) {
    if (src.Peek() != Tok::Number) return Mismatched(src, st, &GoName);
    const auto num = src.Number();
    if (!ConvertFloat(num, out)) st.Mismatch("number " + NumText(num), &GoName);
  }
};

template <>
struct Codec<std::string> {
  static std::string GoName() { return "string"; }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static void Encode(Writer& w, const std::string& s) { w.String(s); }
  template <class Src>
  static void Decode(Src& src, std::string* out, DecodeState& st) {
    if (src.Peek() != Tok::String) return Mismatched(src, st, &GoName);
    src.String(out);
  }
};

// Encoding only: string views and literals.
template <>
struct Codec<std::string_view> {
  static bool IsEmpty(std::string_view s) { return s.empty(); }
  static void Encode(Writer& w, std::string_view s) { w.String(s); }
};
template <>
struct Codec<const char*> {
  static bool IsEmpty(const char* s) { return s == nullptr || *s == 0; }
  static void Encode(Writer& w, const char* s) {
    if (s)
      w.String(s);
    else
      w.Null();
  }
};
template <size_t N>
struct Codec<char[N]> {
  static bool IsEmpty(const char (&s)[N]) { return s[0] == 0; }
  static void Encode(Writer& w, const char (&s)[N]) { w.String(std::string_view(s, ::strnlen(s, N))); }
};

template <>
struct Codec<Value> {
  static std::string GoName() { return "interface {}"; }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static void Encode(Writer& w, const Value& v) { w.Write(v); }
  template <class Src>
  static void Decode(Src& src, Value* out, DecodeState& st) {
    *out = TakeValue(src, st);
  }
};

template <>
struct Codec<RawMessage> {
  static std::string GoName() { return "json.RawMessage"; }
  static bool IsEmpty(const RawMessage& r) { return r.empty(); }
  static void Encode(Writer& w, const RawMessage& r) { w.Raw(r); }
  template <class Src>
  static void Decode(Src& src, RawMessage* out, DecodeState&) {
    out->text = std::string(src.Raw());
  }
};

template <class X>
struct Codec<std::optional<X>> {
  static std::string GoName() { return "*" + Codec<X>::GoName(); }
  static bool IsEmpty(const std::optional<X>& o) { return !o.has_value(); }
  static void Encode(Writer& w, const std::optional<X>& o) {
    if (o)
      Codec<X>::Encode(w, *o);
    else
      w.Null();
  }
  template <class Src>
  static void Decode(Src& src, std::optional<X>* out, DecodeState& st) {
    if (src.Peek() == Tok::Null) {
      src.Literal();
      out->reset();
      return;
    }
    if (!out->has_value()) out->emplace();
    Codec<X>::Decode(src, &**out, st);
  }
};

// Byte strings: Base64 text.
template <class A>
struct Codec<std::vector<uint8_t, A>> {
  static std::string GoName() { return "[]uint8"; }
  static bool IsEmpty(const std::vector<uint8_t, A>& b) { return b.empty(); }
  static void Encode(Writer& w, const std::vector<uint8_t, A>& b) { w.Bytes(b.data(), b.size()); }
  template <class Src>
  static void Decode(Src& src, std::vector<uint8_t, A>* out, DecodeState& st) {
    switch (src.Peek()) {
      case Tok::Null:
        src.Literal();
        out->clear();
        return;
      case Tok::String: {
        std::string text;
        src.String(&text);
        auto bytes = Base64Decode(text);
        if (!bytes.ok()) {
          st.Save(bytes.error());
          return;
        }
        out->assign(bytes->begin(), bytes->end());
        return;
      }
      case Tok::Array: {
        // A list of numbers decodes element by element, as for any list.
        OverrideScope scope(st);
        size_t i = 0;
        src.Elements([&](auto& child) {
          if (i >= out->size()) out->push_back(0);
          Codec<uint8_t>::Decode(child, &(*out)[i], st);
          ++i;
        });
        out->resize(i);
        return;
      }
      default:
        Mismatched(src, st, &GoName);
    }
  }
};

template <class X, class A>
requires(!std::is_same_v<X, uint8_t>) struct Codec<std::vector<X, A>> {
  static std::string GoName() { return "[]" + Codec<X>::GoName(); }
  static bool IsEmpty(const std::vector<X, A>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::vector<X, A>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<X>::Encode(w, static_cast<const X&>(e));
    w.EndArray();
  }
  template <class Src>
  static void Decode(Src& src, std::vector<X, A>* out, DecodeState& st) {
    const Tok t = src.Peek();
    if (t == Tok::Null) {
      src.Literal();
      out->clear();
      return;
    }
    if (t != Tok::Array) return Mismatched(src, st, &GoName);
    OverrideScope scope(st);
    size_t i = 0;
    // Elements already present are decoded into, as a slice's elements are.
    src.Elements([&](auto& child) {
      if (st.Stopped()) {
        child.Skip();
        return;
      }
      if (i >= out->size()) out->emplace_back();
      if constexpr (std::is_same_v<X, bool>) {
        bool b = (*out)[i];
        Codec<bool>::Decode(child, &b, st);
        (*out)[i] = b;
      } else {
        Codec<X>::Decode(child, &(*out)[i], st);
      }
      ++i;
    });
    if (i < out->size()) out->erase(out->begin() + static_cast<std::ptrdiff_t>(i), out->end());
  }
};

template <class X, class C, class A>
struct Codec<std::map<std::string, X, C, A>> {
  using M = std::map<std::string, X, C, A>;
  static std::string GoName() { return "map[string]" + Codec<X>::GoName(); }
  static bool IsEmpty(const M& m) { return m.empty(); }
  static void Encode(Writer& w, const M& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      Codec<X>::Encode(w, v);
    }
    w.EndObject();
  }
  template <class Src>
  static void Decode(Src& src, M* out, DecodeState& st) {
    const Tok t = src.Peek();
    if (t == Tok::Null) {
      src.Literal();
      out->clear();
      return;
    }
    if (t != Tok::Object) return Mismatched(src, st, &GoName);
    OverrideScope scope(st);
    // Existing entries stay; each decoded entry starts from a fresh value.
    src.Members([&](std::string_view key, auto& child) {
      if (st.Stopped()) {
        child.Skip();
        return;
      }
      X elem{};
      Codec<X>::Decode(child, &elem, st);
      out->insert_or_assign(std::string(key), std::move(elem));
    });
  }
};

template <class T>
const char* RecordTypeName() {
  if constexpr (requires { T::kJsonName; }) {
    return T::kJsonName;
  } else {
    return "";
  }
}

// The record's name without its package: "entity.Tag" -> "Tag".
template <class T>
const char* RecordBareName() {
  const char* name = RecordTypeName<T>();
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

template <class T>
using FieldsOf = std::remove_cvref_t<decltype(T::kJsonFields)>;

template <class T>
constexpr auto FieldKeys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    T::kJsonFields);
}

template <class T>
constexpr bool UniqueKeys() {
  constexpr auto keys = FieldKeys<T>();
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

template <class T, class F>
void EncodeField(Writer& w, const T& obj, const F& f) {
  using M = typename F::Member;
  const M& m = obj.*(f.member);
  if (f.options & (kOmitEmpty | kNullIfEmpty)) {
    if (Codec<M>::IsEmpty(m)) {
      if (f.options & kOmitEmpty) return;
      w.Key(f.key);
      w.Null();
      return;
    }
  }
  w.Key(f.key);
  Codec<M>::Encode(w, m);
}

template <class T, size_t I, class Src>
void DecodeFieldAt(T* obj, Src& src, DecodeState& st) {
  const auto& f = std::get<I>(T::kJsonFields);
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  const char* outer_struct = st.struct_name;
  const char* outer_override = st.type_override;
  st.fields.push_back(f.key);
  st.struct_name = RecordBareName<T>();
  st.type_override = f.go_type;
  Codec<M>::Decode(src, &(obj->*(f.member)), st);
  st.fields.pop_back();
  st.struct_name = outer_struct;
  st.type_override = outer_override;
}

template <class T, class Src, size_t... Is>
void DecodeFieldIndex(size_t index, T* obj, Src& src, DecodeState& st, std::index_sequence<Is...>) {
  (void)((index == Is ? (DecodeFieldAt<T, Is>(obj, src, st), true) : false) || ...);
}

template <class T>
constexpr bool CheckedKeys() {
  if constexpr (HasJsonFields<T>) {
    static_assert(UniqueKeys<T>(),
                  "kJsonFields lists a JSON key twice (a derived record must leave out the base member it replaces)");
  }
  return true;
}

template <class T>
requires JsonRecord<T>
struct Codec<T> {
  static_assert(CheckedKeys<T>());
  static std::string GoName() { return RecordTypeName<T>(); }
  static bool IsEmpty(const T&) { return false; }

  static void Encode(Writer& w, const T& v) {
    if constexpr (HasToJson<T>) {
      v.ToJson(w);
    } else {
      static_assert(HasJsonFields<T>, "a record with FromJson needs ToJson or kJsonFields to be written");
      w.BeginObject();
      std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, T::kJsonFields);
      w.EndObject();
    }
  }

  template <class Src>
  static void Decode(Src& src, T* out, DecodeState& st) {
    if constexpr (HasFromJson<T>) {
      Value v = TakeValue(src, st);
      if (Error e = out->FromJson(v); e && !st.fatal) st.fatal = std::move(e);
    } else {
      static_assert(HasJsonFields<T>, "a record with ToJson needs FromJson or kJsonFields to be read");
      const Tok t = src.Peek();
      if (t == Tok::Null) {
        src.Literal();
        return;
      }
      if (t != Tok::Object) return Mismatched(src, st, &GoName);
      static constexpr auto kKeys = FieldKeys<T>();
      constexpr size_t kCount = kKeys.size();
      src.Members([&](std::string_view key, auto& child) {
        if (st.Stopped()) {
          child.Skip();
          return;
        }
        size_t index = kCount;
        for (size_t i = 0; i < kCount; ++i) {
          if (kKeys[i] == key) {
            index = i;
            break;
          }
        }
        if (index == kCount) {
          for (size_t i = 0; i < kCount; ++i) {
            if (EqualFold(kKeys[i], key)) {
              index = i;
              break;
            }
          }
        }
        if (index == kCount) {
          child.Skip();
          return;
        }
        DecodeFieldIndex(index, out, child, st, std::make_index_sequence<kCount>());
      });
    }
  }
};

}  // namespace detail

// Writes any supported value (records, containers, scalars, natural values).
template <class T>
void Write(Writer& w, const T& v) {
  detail::Codec<std::remove_cvref_t<T>>::Encode(w, v);
}
// Writes one member of a hand-written object: its key, then its value.
template <class T>
void WriteField(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  Write(w, v);
}

// The compact JSON encoding of `v`; fails on NaN and infinite numbers, and on invalid
// RawMessage text.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(&out);
  Write(w, v);
  if (w.error()) return w.error();
  return out;
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto text = Marshal(v);
  if (!text.ok()) return text.error();
  return Indent(*text, prefix, indent);
}

// Decodes `text` into *out, which keeps what the text does not set. Syntax errors are
// reported before any decoding; otherwise the first type error is returned after
// decoding everything else.
template <class T>
Error Unmarshal(std::string_view text, T* out) {
  if (out == nullptr) return Error::New("json: Unmarshal(nil)");
  if (Error e = CheckValid(text)) return e;
  detail::TextSource src(text);
  detail::DecodeState st;
  detail::Codec<T>::Decode(src, out, st);
  return st.fatal ? st.fatal : st.saved;
}

// Decodes a natural value into *out, with the result Unmarshal would give on its encoding.
template <class T>
Error FromValue(const Value& v, T* out) {
  if (out == nullptr) return Error::New("json: Unmarshal(nil)");
  detail::ValueSource src(v);
  detail::DecodeState st;
  detail::Codec<T>::Decode(src, out, st);
  return st.fatal ? st.fatal : st.saved;
}

// The natural value of `v`'s encoding (numbers become doubles, records maps).
template <class T>
Result<Value> ToValue(const T& v) {
  auto text = Marshal(v);
  if (!text.ok()) return text.error();
  return Parse(*text);
}

// Copies *src into *dst by encoding it as JSON and decoding that text into *dst.
template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Error::New("dst cannot be nil");
  if (src == nullptr) return Error::New("src cannot be nil");
  auto text = Marshal(*src);
  if (!text.ok()) return Error::New("unable to marshal src: " + text.error().Text());
  if (Error e = Unmarshal(*text, dst)) return Error::New("unable to unmarshal into dst: " + e.Text());
  return Error();
}

}  // namespace morvanta::json
