// morvanta-tool convert end to end: lines in, one result line out per input line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Feeds the input through a temporary file and the shell, and returns what the tool wrote to
// stdout. If popen fails the result is empty, so the caller's comparison fails.
std::string RunTool(const std::string& input) {
  const char* bin = std::getenv("MORVANTA_BIN_DIR");
  std::string tool = std::string(bin ? bin : ".") + "/morvanta-tool";
  char path[] = "/tmp/convert_tool_test_XXXXXX";
  // mkstemp writes the chosen name into path, which therefore has to be a writable array.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, so the input is flushed and
  // closed before the tool opens it.
  std::ofstream(path) << input;
  std::string out;
  if (FILE* p = popen((tool + " convert < " + path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Exit status 0 is expected even though one input line yields an error result.
    EXPECT_EQ(pclose(p), 0);
  }
  std::remove(path);
  return out;
}

TEST(ConvertToolTest, LinesInResultsOut) {
  // First line: 2048 of 4095 maps to 50.0122, is rounded to 50.01 by fixed 2, then multiplied by
  // 10 to give 500.1; rounding last would give 500.12. Second: 3 times 0.1 must print as 0.3,
  // where binary doubles would give 0.30000000000000004.
  const std::string in =
      R"({"tag":{"id":"t1","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2,"mod":10},"raw":2048,"prev":null})"
      "\n"
      R"({"tag":{"id":"t1","mod":0.1},"raw":"3","prev":null})"
      "\n"
      R"({"tag":{"id":"t1","range":{"method":"valid","conditions":[{"mode":"delta","condition":"range","minValue":-5,"maxValue":5,"defaultCondition":true}],"active":"boundary","invalidAction":"save"}},"raw":120,"prev":100})"
      "\n"
      R"({"tag":{"id":"t1","range":{"method":"invalid","conditions":[{"mode":"number","condition":"greater","value":1000,"invalidType":"overflow"}],"active":"boundary"}},"raw":1200})"
      "\n"
      R"({"tag":{"id":"t1"}})"
      "\n"
      R"({"tag":{"id":"t1"},"raw":"1.2.3"})"
      "\n";
  // Third result: 120 is 20 above prev 100, outside -5..5, so the boundary gives 100 + 5 = 105 and
  // 120 is kept as rawValue.
  const std::string want = R"({"value":500.1,"newValue":500.1,"rawValue":null,"invalidType":"","isSave":false})"
                           "\n"
                           R"({"value":0.3,"newValue":0.3,"rawValue":null,"invalidType":"","isSave":false})"
                           "\n"
                           R"({"value":120,"newValue":105,"rawValue":120,"invalidType":"","isSave":true})"
                           "\n"
                           R"({"value":1200,"newValue":null,"rawValue":null,"invalidType":"overflow","isSave":true})"
                           "\n"
                           R"({"value":null,"newValue":null,"rawValue":null,"invalidType":"","isSave":false})"
                           "\n"
                           R"({"error":"can't convert 1.2.3 to decimal: too many .s"})"
                           "\n";
  EXPECT_EQ(RunTool(in), want);
}

}  // namespace
