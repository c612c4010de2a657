/*
 * Both decoders pass the text straight to json::Unmarshal and return its error unchanged.
 */
#include "dataservice/entity.h"

namespace morvanta::dataservice {

Error DecodeConfig(std::string_view text, Config* out) { return json::Unmarshal(text, out); }

Error DecodeRunCMD(std::string_view text, RunCMD* out) { return json::Unmarshal(text, out); }

}  // namespace morvanta::dataservice
