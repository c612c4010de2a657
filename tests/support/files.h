// Small file helpers for tests that drive the programs: whole-file reads and writes, and the
// folder the programs under test are taken from.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace morvanta::testsupport {

// The whole file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// MORVANTA_BIN_DIR, or build/bin.
inline std::string BinDir() {
  const char* dir = std::getenv("MORVANTA_BIN_DIR");
  return dir ? dir : "build/bin";
}

}  // namespace morvanta::testsupport
