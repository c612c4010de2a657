// Standard Base64 (RFC 4648, with padding), as byte strings are written in JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace morvanta::json {

std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
void AppendBase64(std::string* out, const uint8_t* data, size_t size);

// Decodes standard Base64 with padding; line breaks (\r, \n) are ignored. Errors name the
// offending offset: "illegal base64 data at input byte 4".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace morvanta::json
