// Text-to-number conversions with the rules configuration texts follow: integers may carry
// a base prefix (0x, 0o, 0b, or a leading 0 for octal) and underscores between digits.
// Errors read like `strconv.ParseInt: parsing "abc": invalid syntax`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace morvanta::config {

// A signed integer that must fit in `bits` bits.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
// An unsigned integer that must fit in `bits` bits.
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// "1", "t", "T", "true", "TRUE", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);
// A decimal or hexadecimal floating-point text, "inf", "infinity" or "nan" in any case.
Result<double> ParseFloat(std::string_view s);
// Shortest positional (never exponent) text that reads back as `d`: 1.5, 100, 0.1.
std::string FormatFloatF(double d);

}  // namespace morvanta::config
