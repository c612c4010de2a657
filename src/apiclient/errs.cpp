/*
 * Builds the client's error values by handing plain strings to the shared error constructors.
 */
#include "apiclient/errs.h"

#include "errors/response_error.h"

namespace morvanta::apiclient::errs {

// Passed as an argument, not as the format, so "50% full" keeps its percent sign.
Error Msg(const std::string& message) { return errors::NewMsg("%s", message); }
Error Status400(int64_t code, const std::string& message) { return errors::New400Response(code, "%s", message); }
Error WithInfo(const std::string& info, const std::string& message) {
  return errors::NewErrorMsg(errors::NewMsg("%s", message), "%s", info);
}
Error WithCode(int64_t code, const std::string& message) {
  // Filled field by field, so the message needs no format string.
  errors::ResponseError r;
  r.Code = code;
  r.StatusCode = 400;
  r.Message = message;
  return r.ToError();
}
Error ParseBody(int status, const std::string& body) { return errors::ParseBody(status, body); }

}  // namespace morvanta::apiclient::errs
