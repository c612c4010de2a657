// Path queries over raw JSON text, without building a tree.
//
// A path is a sequence of components separated by "."; see Get for the syntax. The result
// either exists or not and offers four conversions (text, integer, double, natural value)
// and the raw JSON text of the matched value. A result of a plain lookup refers into the
// document (the document must outlive it); results built by modifiers, "#" mappings and
// multipaths own their text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/value.h"

namespace morvanta::jsonpath {

enum class Type : uint8_t { Null, False, Number, String, True, JSON };

class Result {
 public:
  // A result that does not exist.
  Result() = default;
  Result(const Result& other) { CopyFrom(other); }
  Result(Result&& other) noexcept { Take(other); }
  Result& operator=(const Result& other) {
    if (this != &other) {
      delete heap_;
      heap_ = nullptr;
      CopyFrom(other);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept {
    if (this != &other) {
      delete heap_;
      Take(other);
    }
    return *this;
  }
  ~Result() { delete heap_; }

  // True when the path matched a value (a JSON null included).
  bool Exists() const { return exists_; }
  Type type() const { return type_; }
  bool IsObject() const { return type_ == Type::JSON && !raw_.empty() && raw_[0] == '{'; }
  bool IsArray() const { return type_ == Type::JSON && !raw_.empty() && raw_[0] == '['; }

  // The matched value's JSON text, empty when the result does not exist.
  std::string_view Raw() const { return raw_; }
  // The content of a string value (escapes resolved); empty for other kinds.
  std::string_view Str() const;

  // Text form: empty for null and missing, "true"/"false", a number's plain text, a string's
  // content, an object's or array's JSON text.
  std::string String() const;
  // Integer form (see the conversion table in jsonpath.cpp).
  int64_t Int() const;
  // The integer form when it lies within the int64 range: false (with *out 0) for a number or a
  // string of digits beyond it, which Int() saturates.
  bool IntInRange(int64_t* out) const;
  // Double form.
  double Float() const;
  // Truth: true, a number other than zero, a string that reads as true ("1", "t", "true"...).
  bool Bool() const;
  // Natural value: null, bool, double, string, list or map.
  json::Value Value() const;

  // Runs a further path on this value (like "|" in a path).
  Result Get(std::string_view path) const;

  // Calls fn(key, value) for each member of an object (key is a string result) or fn(missing,
  // element) for each element of an array, until fn returns false. A scalar is visited once.
  template <class Fn>
  void ForEach(Fn&& fn) const;

 private:
  friend struct Access;

  // Text a result owns (short texts inline, longer ones on the heap): the raw text first when
  // owned_, then the resolved content of a string when escaped_. A result viewing the
  // document sets four fields and owns nothing.
  static constexpr size_t kInline = 28;
  bool Holds() const { return owned_ || escaped_; }
  const char* Buffer() const { return heap_ != nullptr ? heap_->data() : small_; }
  std::string_view Content() const { return std::string_view(Buffer() + (owned_ ? raw_.size() : 0), content_size_); }
  // The members of `o`, with a text of its own when `o` owns one.
  void CopyFrom(const Result& o);
  // The members of `o`, which is left missing.
  void Take(Result& o) noexcept {
    raw_ = o.raw_;
    heap_ = o.heap_;
    content_size_ = o.content_size_;
    exists_ = o.exists_;
    owned_ = o.owned_;
    escaped_ = o.escaped_;
    type_ = o.type_;
    if (heap_ == nullptr && Holds()) {
      std::memcpy(small_, o.small_, kInline);
      if (owned_) raw_ = std::string_view(small_, raw_.size());
    }
    o.heap_ = nullptr;
    o.raw_ = {};
    o.exists_ = false;
    o.owned_ = false;
    o.escaped_ = false;
  }

  std::string_view raw_;
  std::string* heap_ = nullptr;
  size_t content_size_ = 0;  // of the resolved content when escaped_
  bool exists_ = false;
  bool owned_ = false;    // raw_ is the start of the text owned
  bool escaped_ = false;  // string with escapes: Str() is the resolved content owned
  Type type_ = Type::Null;
  char small_[kInline];  // read only as far as the text owned
};

// Evaluates `path` on the JSON document `json`.
//
// Components are separated by "." and name object members (with "*" and "?" wildcards and
// "\" escapes) or array indexes. On arrays "#" is the length, "#.rest" maps rest over the
// elements, "#(cond)" is the first element matching cond and "#(cond)#" all of them; conditions
// compare a path (or the element itself) with "==", "=", "!=", "<", "<=", ">", ">=", "%" and
// "!%" (pattern), or just test that a path exists; "~true"/"~false" compare truth. "|" applies
// the rest to the result as a whole. "@name[:arg]" applies a modifier, "[a,b]" and
// "{a,"k":b}" build arrays and objects, "!value" is a JSON literal, and a leading ".." reads
// the document as JSON lines.
Result Get(std::string_view json, std::string_view path);

// Several paths on one document: out[k] = Get(json, paths[k]) for k < count, with the paths
// of plain member names answered from one pass over the document (a device's tags, say).
// `known_valid`: the caller vouches that `json` is valid JSON (its own encoding, say), and
// the pass skips the checks it makes for damaged text. On text that is not, the answers
// are unspecified.
void GetMany(std::string_view json, const std::string_view* paths, size_t count, Result* out, bool known_valid = false);

// The whole document as a result (leading white space skipped).
Result Parse(std::string_view json);

// True when `json` is exactly one valid JSON value (surrounded by optional white space).
bool Valid(std::string_view json);

// Internal iteration helper behind Result::ForEach.
namespace detail {
struct Iter {
  std::string_view text;
  size_t pos = 0;
  bool object = false;
  bool scalar = false;
  bool done = false;
};
Iter Begin(std::string_view raw);
// Advances to the next member/element; false at the end.
bool Next(Iter& it, Result& key, Result& value);
}  // namespace detail

template <class Fn>
void Result::ForEach(Fn&& fn) const {
  if (!exists_) return;
  detail::Iter it = detail::Begin(raw_);
  Result key, value;
  while (detail::Next(it, key, value)) {
    if (!fn(key, value)) return;
  }
}

}  // namespace morvanta::jsonpath
