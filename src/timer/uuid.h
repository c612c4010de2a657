#pragma once

#include <string>

namespace morvanta::timer {

// A random (version 4) UUID in its 36-character lowercase text form. Failing to obtain
// random bytes is fatal: the process logs it and ends.
std::string NewUUID();

}  // namespace morvanta::timer
