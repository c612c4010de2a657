// Small text helpers of the runtime.
#pragma once

#include <string_view>

namespace morvanta::runtime {

// White space removed from both ends (the ASCII and Unicode white space characters; bytes
// that are not UTF-8 are not white space).
std::string_view TrimSpace(std::string_view s);

// True when `s` holds nothing but white space, the empty text included.
bool IsBlank(std::string_view s);

}  // namespace morvanta::runtime
