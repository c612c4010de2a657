// The data elements of a table poll's answer, each encoded as the standard encoder writes
// the element's natural value (object members in ascending order of name, numbers from their double values in shortest
// form, "<", ">", "&" escaped) — without building the natural values.
//
// Only plain text takes this road: a valid JSON array without any backslash escape, in
// valid UTF-8, whose numbers are all within the double range. Then decoding it through
// the natural value, whichever decoder does it, gives the same encodings; for anything
// else Encode declines and the caller takes the general road.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::jsonpath {
class Result;
}  // namespace morvanta::jsonpath

namespace morvanta::dataservice {

// The encodings of an answer's elements, one after another in one buffer.
class EncodedElements {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }

 private:
  friend class ElementEncoder;
  std::string text_;
  std::vector<size_t> ends_;
};

class ElementEncoder {
 public:
  // Which of several members with one name the natural value keeps: the JSON decoder
  // keeps the last, the path query's natural value the first.
  enum class Duplicates { kKeepLast, kKeepFirst };

  ElementEncoder();
  ~ElementEncoder();
  ElementEncoder(const ElementEncoder&) = delete;
  ElementEncoder& operator=(const ElementEncoder&) = delete;

  // Fills *elements with the encodings of the elements of `array`; false (and *elements
  // unspecified) when the text is not of the plain kind described above.
  bool Encode(std::string_view array, Duplicates duplicates, EncodedElements* elements);

  // Whether `array` is of the plain kind described above, so that each of its elements
  // encodes (EncodeOne) without fail.
  static bool Plain(std::string_view array);
  // Sets *out to the encoding of `element`, an element of a plain array.
  void EncodeOne(std::string_view element, Duplicates duplicates, std::string* out);
  // Whether no object in `element`, an element of a plain array, has two members of one
  // name; then either rule for equal names gives the same encoding.
  bool DistinctNames(std::string_view element);
  // Whether a number literal of a plain array is written unchanged in the encoding.
  static bool KeepsNumber(std::string_view literal);
  // Whether a value a plain path found in an element of a plain array reads in every way
  // as the one it finds in the element's encoding (kKeepFirst): texts, booleans and null do
  // (only their escapes may differ), numbers the encoding keeps as written, and nothing
  // found; objects and lists are written anew.
  static bool SameInEncoding(const jsonpath::Result& found);
  // Whether `path` is a path of plain member names ([A-Za-z0-9_-], separated by single
  // dots). On an element of a plain array such a path finds what it finds on the element's
  // encoding when the first of equal names counts: the same members, in another order.
  static bool PlainPath(std::string_view path);

 private:
  struct Frame;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::dataservice
