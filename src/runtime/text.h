// Small text helpers of the runtime.
#pragma once

#include <string_view>

namespace morvanta::runtime {

// True when `s` holds nothing but white space (ASCII and Unicode space characters),
// the empty text included.
bool IsBlank(std::string_view s);

}  // namespace morvanta::runtime
