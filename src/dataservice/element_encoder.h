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

 private:
  struct Frame;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::dataservice
