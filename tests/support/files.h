// Small file helpers for tests that drive the programs: whole-file reads and writes, and the
// folder the programs under test are taken from.
#pragma once

#include <cstdlib>
#include <filesystem>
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

// The programs of the build this test belongs to: MORVANTA_BIN_DIR, else the folder of the
// running test program (so that a test run by hand from any build folder drives that
// build's programs, never another build's).
inline std::string BinDir() {
  if (const char* dir = std::getenv("MORVANTA_BIN_DIR")) return dir;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("build/bin") : self.parent_path().string();
}

}  // namespace morvanta::testsupport
