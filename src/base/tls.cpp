/*
 * Checks the TLS settings of a link and loads the PEM files they name into memory. ReadTLSPem runs
 * Check first, so a certificate without its key is refused before any contents are loaded, then
 * passes each given file to ReadTLSFile. Error texts start with the link's name, and the first
 * failure ends the work.
 */
#include "base/tls.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

namespace morvanta {

namespace {

std::string Prefix(std::string_view link) { return std::string(link) + ": "; }

// The file can be opened for reading; the error names the link, the setting and the file.
Error Readable(std::string_view link, std::string_view setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) return Error();
  // Taken at once, before the string building below can change errno.
  int err = errno;
  return Error::New(Prefix(link) + std::string(setting) + " " + path + " cannot be read: " + std::strerror(err));
}

}  // namespace

Error TLSConfig::Check(std::string_view link) const {
  if (!Enabled()) return Error();
  // True when exactly one of the two is empty: certFile set and keyFile empty gives false != true.
  // Both set or both empty pass.
  if (CertFile.empty() != KeyFile.empty()) {
    return Error::New(Prefix(link) + "certFile and keyFile go together (a client certificate needs its key)");
  }
  for (const auto& [setting, path] : {std::pair<std::string_view, const std::string*>{"caFile", &CAFile},
                                      {"certFile", &CertFile},
                                      {"keyFile", &KeyFile}}) {
    if (path->empty()) continue;
    if (Error e = Readable(link, setting, *path)) return e;
  }
  return Error();
}

std::string TLSConfig::InsecureWarning(std::string_view link) const {
  if (!Enabled() || !InsecureSkipVerify) return "";
  return std::string(link) +
         ".insecureSkipVerify is set: the server's certificate and name are not checked (for tests only)";
}

Result<std::string> ReadTLSFile(std::string_view link, std::string_view setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Readable(link, setting, path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) {
    return Error::New(Prefix(link) + std::string(setting) + " " + path + " cannot be read");
  }
  std::string text = ss.str();
  // Only the opening marker is looked for: an empty file is refused here, but the block itself is
  // not parsed.
  if (text.find("-----BEGIN ") == std::string::npos) {
    return Error::New(Prefix(link) + std::string(setting) + " " + path + " holds no PEM block");
  }
  return text;
}

Result<TLSPem> ReadTLSPem(const TLSConfig& cfg, std::string_view link) {
  if (Error e = cfg.Check(link)) return e;
  TLSPem pem;
  for (const auto& [setting, path, out] :
       {std::tuple<std::string_view, const std::string*, std::string*>{"caFile", &cfg.CAFile, &pem.ca},
        {"certFile", &cfg.CertFile, &pem.cert},
        {"keyFile", &cfg.KeyFile, &pem.key}}) {
    // A file not given leaves its member of pem empty; with TLS off this skips all three.
    if (path->empty()) continue;
    auto text = ReadTLSFile(link, setting, *path);
    if (!text.ok()) return text.error();
    *out = std::move(*text);
  }
  return pem;
}

}  // namespace morvanta
