// Printf-style formatting with Go's verbs and rules (%v %+v %s %d %q %x %f %t %c %w ...),
// so that messages, error texts and log lines come out exactly as the platform's other
// components print them. The template layer only turns the arguments into an array of
// small tagged values; all the work is done in format.cpp.
//
// Argument types: bool, the integer types (char is a rune, as in Go), float and double,
// strings (std::string, std::string_view, const char*), std::vector<uint8_t> (bytes),
// Error, Duration and other std::chrono durations (printed like Go's time.Duration),
// enums (their number), std::vector and std::map of those, and any type with a member
// `std::string GoString(bool plus) const` (used for %v, %+v and %s; `plus` is true for
// %+v). Other types do not compile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace morvanta {

namespace format_detail {

class Printer;

// One argument, type-erased.
struct Arg {
  enum Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kDuration, kCustom };
  Kind kind = kNil;
  uint8_t bits = 64;      // kFloat: 32 or 64
  const char* type = "";  // Go type name, for "%!d(string=x)" and "%!(EXTRA ...)"
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    struct {
      const char* p;
      size_t n;
    } s;
    const Error* err;
    struct {
      const void* obj;
      // Prints obj for `verb` with the printer's current flags.
      void (*print)(const void* obj, Printer& p, char32_t verb, int depth);
      const std::type_info* info;
    } c;
  };
  Arg() : i(0) {}
};

// The printing state exposed to the printers of composite values.
class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}
  void Write(std::string_view s) { out_->append(s); }
  void WriteByte(char c) { out_->push_back(c); }
  // Prints one value with the current flags (elements of lists and maps use this).
  void Print(const Arg& a, char32_t verb, int depth);
  // "%!d(T=value)" for a custom type that has no meaning for `verb`.
  void BadVerbCustom(const Arg& a, char32_t verb);
  // Prints a custom value's own text with the current flags as a string would be.
  void PrintText(const std::string& s, char32_t verb);
  bool Plus() const { return plus_ || plus_v_; }
  bool SharpV() const { return sharp_v_; }

  // Formatting core (format.cpp).
  void DoPrintf(std::string_view format, const Arg* args, size_t n, bool wrap_errs, int* wrapped);

 private:
  void ClearFlags();
  void PrintArg(const Arg& a, char32_t verb, int depth);
  void BadVerb(const Arg& a, char32_t verb);
  void FmtBool(bool v, const Arg& a, char32_t verb);
  void FmtInteger(uint64_t v, bool is_signed, const Arg& a, char32_t verb);
  void FmtFloat(double v, int bits, const Arg& a, char32_t verb);
  void FmtString(std::string_view v, const Arg& a, char32_t verb);
  void FmtBytes(std::string_view v, const Arg& a, char32_t verb, int depth);
  void FmtError(const Arg& a, char32_t verb, int depth);

  // fmt-level helpers
  void Pad(std::string_view s);
  void PadString(std::string_view s) { Pad(s); }
  void WritePadding(int n);
  void FmtBoolean(bool v);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void FmtFloatCore(double v, int bits, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t c);
  std::string_view Truncate(std::string_view s) const;

  std::string* out_;
  int wid_ = 0, prec_ = 0;
  bool wid_present_ = false, prec_present_ = false;
  bool minus_ = false, plus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool plus_v_ = false, sharp_v_ = false;
  bool erroring_ = false, wrap_errs_ = false;
  bool good_arg_num_ = true, reordered_ = false;
};

template <class T>
concept HasGoString = requires(const T& t) {
  { t.GoString(true) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

inline Arg IntArg(int64_t v, const char* type) {
  Arg a;
  a.kind = Arg::kInt;
  a.i = v;
  a.type = type;
  return a;
}
inline Arg UintArg(uint64_t v, const char* type) {
  Arg a;
  a.kind = Arg::kUint;
  a.u = v;
  a.type = type;
  return a;
}
inline Arg StringArg(std::string_view v) {
  Arg a;
  a.kind = Arg::kString;
  a.s.p = v.data();
  a.s.n = v.size();
  a.type = "string";
  return a;
}

template <class T>
void PrintVector(const void* obj, Printer& p, char32_t verb, int depth) {
  const T& v = *static_cast<const T*>(obj);
  p.WriteByte(p.SharpV() ? '{' : '[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) p.Write(p.SharpV() ? ", " : " ");
    first = false;
    p.Print(MakeArg(e), verb, depth + 1);
  }
  p.WriteByte(p.SharpV() ? '}' : ']');
}

template <class T>
void PrintMap(const void* obj, Printer& p, char32_t verb, int depth) {
  const T& m = *static_cast<const T*>(obj);
  p.Write(p.SharpV() ? "{" : "map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) p.Write(p.SharpV() ? ", " : " ");
    first = false;
    p.Print(MakeArg(k), verb, depth + 1);
    p.WriteByte(':');
    p.Print(MakeArg(v), verb, depth + 1);
  }
  p.WriteByte(p.SharpV() ? '}' : ']');
}

template <class T>
void PrintGoString(const void* obj, Printer& p, char32_t verb, int depth) {
  (void)depth;
  const T& v = *static_cast<const T*>(obj);
  switch (verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      p.PrintText(v.GoString(p.Plus()), verb);
      break;
    default:
      p.BadVerbCustom(MakeArg(v), verb);
  }
}

std::string DemangledName(const std::type_info& info);

template <class T>
std::string GoTypeOf() {
  if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeOf<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + GoTypeOf<typename T::key_type>() + "]" + GoTypeOf<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";
  } else if constexpr (!HasGoString<T> && std::is_default_constructible_v<T>) {
    return MakeArg(T{}).type;
  } else {
    return DemangledName(typeid(T));
  }
}

// The Go-style type name of T, computed once.
template <class T>
const char* GoTypeName() {
  static const std::string kName = GoTypeOf<T>();
  return kName.c_str();
}

template <class T>
Arg CustomArg(const T& v, void (*print)(const void*, Printer&, char32_t, int)) {
  Arg a;
  a.kind = Arg::kCustom;
  a.c.obj = &v;
  a.c.print = print;
  a.c.info = &typeid(T);
  a.type = GoTypeName<T>();
  return a;
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    Arg a;
    a.kind = Arg::kBool;
    a.b = v;
    a.type = "bool";
    return a;
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char32_t> || std::is_same_v<U, wchar_t>) {
    return IntArg(static_cast<int64_t>(v), "int32");
  } else if constexpr (std::is_same_v<U, char16_t>) {
    return UintArg(static_cast<uint64_t>(v), "uint16");
  } else if constexpr (std::is_same_v<U, char8_t>) {
    return UintArg(static_cast<uint64_t>(v), "uint8");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    constexpr const char* name = sizeof(U) == 1           ? "int8"
                                 : sizeof(U) == 2         ? "int16"
                                 : std::is_same_v<U, int> ? "int"
                                 : sizeof(U) == 4         ? "int32"
                                                          : "int64";
    return IntArg(static_cast<int64_t>(v), name);
  } else if constexpr (std::is_integral_v<U>) {
    constexpr const char* name = sizeof(U) == 1                ? "uint8"
                                 : sizeof(U) == 2              ? "uint16"
                                 : std::is_same_v<U, unsigned> ? "uint"
                                 : sizeof(U) == 4              ? "uint32"
                                                               : "uint64";
    return UintArg(static_cast<uint64_t>(v), name);
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    Arg a;
    a.kind = Arg::kFloat;
    a.f = static_cast<double>(v);
    a.bits = std::is_same_v<U, float> ? 32 : 64;
    a.type = std::is_same_v<U, float> ? "float32" : "float64";
    return a;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return StringArg(std::string_view(v));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return StringArg(v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return StringArg(std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Arg();
  } else if constexpr (std::is_same_v<U, Error>) {
    Arg a;
    if (!v) return a;  // a nil error prints as Go's nil interface
    a.kind = Arg::kError;
    a.err = &v;
    a.type = v.Cause() ? "*fmt.wrapError" : "*errors.errorString";
    return a;
  } else if constexpr (IsDuration<U>::value) {
    Arg a;
    a.kind = Arg::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type = "time.Duration";
    return a;
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    Arg a;
    a.kind = Arg::kBytes;
    a.s.p = reinterpret_cast<const char*>(v.data());
    a.s.n = v.size();
    a.type = "[]uint8";
    return a;
  } else if constexpr (HasGoString<U>) {
    return CustomArg(v, &PrintGoString<U>);
  } else if constexpr (IsVector<U>::value) {
    return CustomArg(v, &PrintVector<U>);
  } else if constexpr (IsMap<U>::value) {
    return CustomArg(v, &PrintMap<U>);
  } else {
    static_assert(sizeof(U) == 0, "Sprintf: unsupported argument type");
    return Arg();
  }
}

std::string Format(std::string_view format, const Arg* args, size_t n);
Error FormatError(std::string_view format, const Arg* args, size_t n);

}  // namespace format_detail

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return format_detail::Format(format, nullptr, 0);
  } else {
    const format_detail::Arg list[] = {format_detail::MakeArg(args)...};
    return format_detail::Format(format, list, sizeof...(A));
  }
}

// Formats like Go's fmt.Errorf: the error's text is Sprintf's result, and the Error given
// to a %w verb is kept as the cause (seen by Is() and As()).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return format_detail::FormatError(format, nullptr, 0);
  } else {
    const format_detail::Arg list[] = {format_detail::MakeArg(args)...};
    return format_detail::FormatError(format, list, sizeof...(A));
  }
}

}  // namespace morvanta
