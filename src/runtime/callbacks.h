// Platform callbacks carried by unary calls of the driver-service link: events, command
// logs, device record updates and device lookups. The App's operations of the same names
// call these with its driver-service client.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/driver.h"
#include "runtime/records.h"

namespace morvanta::runtime {

class Client;

// Each uses the caller's context unchanged and fails with a clear error while `client` is
// null or has not dialled yet. A response with status false fails with its info text,
// taken literally.
Error WriteEvent(Client* client, const Context& ctx, const Event& event);
Error RunLog(Client* client, const Context& ctx, const Log& log);
Error UpdateTableData(Client* client, const Context& ctx, const std::string& tableId, const std::string& deviceId,
                      const std::map<std::string, Any>& data);
Error FindDevice(Client* client, const Context& ctx, const std::string& tableId, const std::string& deviceId,
                 const DecodeInto& result);

}  // namespace morvanta::runtime
