/*
 * Decodes one standalone `tls` settings block, collecting faults in a context that Finish turns
 * into the returned Error.
 */
#include "config/tls.h"

namespace morvanta::config {

Error DecodeTLS(const Value& block, const std::string& name, TLSConfig* out, DecodeOptions opts) {
  if (block.is_null()) return Error();
  decode_detail::Ctx c{opts, {}};
  decode_detail::DecodeAny(c, name, block, out);
  return decode_detail::Finish(c);
}

}  // namespace morvanta::config
