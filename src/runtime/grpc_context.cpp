/*
 * Builds call metadata by hex-encoding each identity text; the identity overload only picks the
 * four fields and forwards them.
 */
#include "runtime/grpc_context.h"

#include "runtime/config.h"

namespace morvanta::runtime {

std::string HexEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Bytes are read as unsigned so that the shift gives an index from 0 to 15 even above 0x7f: 0xe9
  // becomes "e9".
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

GrpcMetadata GetGrpcContext(std::string_view serviceId, std::string_view projectId, std::string_view driverId,
                            std::string_view driverName) {
  return {{"serviceid", HexEncode(serviceId)},
          {"projectid", HexEncode(projectId)},
          {"driverid", HexEncode(driverId)},
          {"drivername", HexEncode(driverName)}};
}

GrpcMetadata GetGrpcContext(const DriverIdentity& identity) {
  return GetGrpcContext(identity.serviceId, identity.project, identity.driverId, identity.driverName);
}

}  // namespace morvanta::runtime
