// A fresh directory under the system's temp directory, removed with its contents on
// destruction (kept when MORVANTA_KEEP_TEST_DIRS is set, for post-mortems).
#pragma once

#include <string>

namespace morvanta::testsupport {

class TempDir {
 public:
  // `tag` becomes part of the name (/tmp/morvanta-<tag>-XXXXXX). Aborts the test
  // program when no directory can be made: nothing sensible can follow.
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace morvanta::testsupport
