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
// A refused call reported with the answer's info: Message = `info` as it is, ERR = a
// message-only error `message` (which is therefore the text).
Error WithInfo(const std::string& info, const std::string& message);
// A refused call reported with the answer's code: StatusCode 400, Code = `code`,
// Message = `message`, nothing wrapped.
Error WithCode(int64_t code, const std::string& message);
// The error of a REST answer outside 200-299.
Error ParseBody(int status, const std::string& body);

}  // namespace morvanta::apiclient::errs
