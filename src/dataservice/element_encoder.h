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
  bool Encode(std::string_view array, Duplicates duplicates, std::vector<std::string>* elements);

 private:
  struct Frame;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::dataservice
