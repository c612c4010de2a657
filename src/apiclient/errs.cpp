#include "apiclient/errs.h"

#include "errors/response_error.h"

namespace morvanta::apiclient::errs {

Error Msg(const std::string& message) { return errors::NewMsg("%s", message); }
Error Status400(int64_t code, const std::string& message) { return errors::New400Response(code, "%s", message); }
Error ParseBody(int status, const std::string& body) { return errors::ParseBody(status, body); }

}  // namespace morvanta::apiclient::errs
