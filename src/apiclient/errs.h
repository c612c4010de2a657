// The error records the client returns, built with the shared ResponseError constructors.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace morvanta::apiclient::errs {

// A ResponseError with only its message set.
Error Msg(const std::string& message);
// New400Response(code, message): status 400, the code, an empty data map.
Error Status400(int64_t code, const std::string& message);
// The error of a REST answer outside 200-299.
Error ParseBody(int status, const std::string& body);

}  // namespace morvanta::apiclient::errs
