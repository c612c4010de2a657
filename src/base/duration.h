// Duration texts as the platform writes them: "10s", "1m30s", "1.5h", "300ms".
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace morvanta {

// Parses a duration text: an optional sign and a sequence of decimal numbers, each with
// an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. "1h15m",
// "-1.5h". A bare integer ("600") counts nanoseconds. Errors read like
// `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// The duration's text: "1h2m3.5s", "1.5s", "300ms", "2µs", "5ns", "0s".
std::string FormatDuration(Duration d);

}  // namespace morvanta
