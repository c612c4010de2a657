// The call metadata every reverse-call stream is opened with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta::runtime {

struct DriverIdentity;

// Outgoing metadata: key/value pairs, keys in lower case as they travel.
using GrpcMetadata = std::vector<std::pair<std::string, std::string>>;

// The four entries serviceId, projectId, driverId and driverName (sent as "serviceid",
// "projectid", "driverid" and "drivername"), each value the lower-case hexadecimal form of
// the text's UTF-8 bytes, so that any name travels as printable ASCII.
GrpcMetadata GetGrpcContext(std::string_view serviceId, std::string_view projectId, std::string_view driverId,
                            std::string_view driverName);
// The same for the driver's identity (serviceId, project, driver.id, driver.name).
GrpcMetadata GetGrpcContext(const DriverIdentity& identity);

// Two lower-case hexadecimal digits a byte ("abc" -> "616263").
std::string HexEncode(std::string_view text);

}  // namespace morvanta::runtime
