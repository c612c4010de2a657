// morvanta-tool json: one document a line in, one encoding (or error text) a line out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Returns everything the tool prints on stdout, with a marker appended when the exit status is not
// zero, so one string comparison covers both output and status.
std::string RunTool(const std::string& input) {
  const char* bin_dir = std::getenv("MORVANTA_BIN_DIR");
  const std::string bin = std::string(bin_dir ? bin_dir : ".") + "/morvanta-tool";
  const std::string in_path = testing::TempDir() + "/json_tool_input.txt";
  // The temporary stream is closed at the end of this statement, so the whole input is on disk
  // before the shell opens it. Binary mode keeps "\r\n" and the raw 0xff byte unchanged.
  std::ofstream(in_path, std::ios::binary) << input;
  FILE* p = popen((bin + " json < " + in_path).c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  // On POSIX this is the wait status, not the bare exit code: a tool that exits with 1 typically
  // shows up as <exit 256>.
  if (status != 0) out += "<exit " + std::to_string(status) + ">";
  return out;
}

TEST(JsonToolTest, ReencodesEachLine) {
  const std::string input =
      "{\"b\":[1,2.50,1e21,1e-7],\"a\":\"<&>\"}\n"
      "\n"
      "  [true , null]  \n"
      "{\"x\":1e400}\n"
      "[1,\n"
      "\"\\ud83d\\ude00\\ud800\"\n"
      "123456789012345678\n"
      "{\"a\":1,\"a\":2}\n"
      "nul\n"
      "{\"crlf\":1}\r\n"
      "\"\xff\"";  // last line without a line break
  // Eleven lines for eleven inputs, in order, so a bad line must not stop the ones after it.
  const std::string want =
      "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":[1,2.5,1e+21,1e-7]}\n"
      "unexpected end of JSON input\n"
      "[true,null]\n"
      "json: cannot unmarshal number 1e400 into Go value of type float64\n"
      "unexpected end of JSON input\n"
      "\"\xf0\x9f\x98\x80\xef\xbf\xbd\"\n"
      "123456789012345680\n"
      "{\"a\":2}\n"
      "invalid character ' ' in literal null (expecting 'l')\n"
      "{\"crlf\":1}\n"
      "\"\xef\xbf\xbd\"\n";
  EXPECT_EQ(RunTool(input), want);
}

TEST(JsonToolTest, EmptyInput) { EXPECT_EQ(RunTool(""), ""); }

}  // namespace
