// Internal interface between the path walker and the modifiers.
#pragma once

#include <string_view>

#include "jsonpath/jsonpath.h"

namespace morvanta::jsonpath::detail {

// A fresh path (as at the start or after "|") on the document `doc`.
Result Eval(std::string_view doc, std::string_view path);

// True for the names of the known modifiers.
bool IsModifier(std::string_view name);

// The text a modifier produces: a view of its input or a text of its own; empty when the
// modifier yields nothing.
struct ModText {
  std::string_view view;
  std::string own;
  bool owned = false;
  std::string_view Text() const { return owned ? std::string_view(own) : view; }
};

// Applies modifier `name` with argument `arg` (may be empty) to the JSON text `input`.
ModText ApplyModifier(std::string_view name, std::string_view input, std::string_view arg);

// The text of `in` without white space outside strings.
std::string Ugly(std::string_view in);

}  // namespace morvanta::jsonpath::detail
