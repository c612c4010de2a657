// The value arguments of the resource operations: inputs that are encoded as JSON and
// results into which a JSON answer is decoded, of any type the JSON codec supports.
//
//   json::Value query = json::Map{{"name", "a"}};
//   std::vector<User> users;
//   client.QueryUser(ctx, "p", query, &users);
//   client.UpdateUser(ctx, "p", "id1", nullptr, nullptr);  // absent input: "更新数据为空"
//
// Both only refer to the caller's value: they live for the call they are passed to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"
#include "json/record.h"

namespace morvanta::apiclient {

// An input value; absent (nullptr, or a null pointer) is not the same as JSON null.
class JsonIn {
 public:
  JsonIn() = default;
  JsonIn(std::nullptr_t) {}  // NOLINT: absent
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, JsonIn> && !std::is_pointer_v<T> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>) JsonIn(const T& v)
      : value_(&v), encode_(&EncodeAs<T>) {}  // NOLINT: implicit by design
  template <class T>
  JsonIn(const T* v) : value_(v), encode_(v ? &EncodeAs<T> : nullptr) {}  // NOLINT

  bool Present() const { return value_ != nullptr; }
  // The value's JSON text; "null" when absent.
  Result<std::string> Encode() const { return Present() ? encode_(value_) : Result<std::string>(std::string("null")); }

 private:
  template <class T>
  static Result<std::string> EncodeAs(const void* p) {
    return json::Marshal(*static_cast<const T*>(p));
  }

  const void* value_ = nullptr;
  Result<std::string> (*encode_)(const void*) = nullptr;
};

// Where an answer is decoded to; absent (nullptr) when the caller wants none.
class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(std::nullptr_t) {}  // NOLINT: absent
  template <class T>
  requires(!std::is_const_v<T>) JsonOut(T* out)
      : out_(out), decode_(out ? &DecodeAs<T> : nullptr) {}  // NOLINT: implicit by design

  bool Present() const { return out_ != nullptr; }
  // Decodes `text` into the caller's value. Without one, the text is still checked and the
  // decoding then fails as decoding into nothing does: "json: Unmarshal(nil)".
  Error Decode(std::string_view text) const {
    if (!Present()) {
      if (Error e = json::CheckValid(text)) return e;
      return Error::New("json: Unmarshal(nil)");
    }
    return decode_(out_, text);
  }

 private:
  template <class T>
  static Error DecodeAs(void* p, std::string_view text) {
    return json::Unmarshal(text, static_cast<T*>(p));
  }

  void* out_ = nullptr;
  Error (*decode_)(void*, std::string_view) = nullptr;
};

}  // namespace morvanta::apiclient
