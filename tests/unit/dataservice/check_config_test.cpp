// morvanta-tool check-config on the sample instance configuration and on bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;

// Merges stderr into the returned text, so error messages can be matched like normal output. The
// args go through the shell unquoted, so a path with spaces would be split.
std::string RunTool(const std::string& args, int* status) {
  const char* bin_dir = std::getenv("MORVANTA_BIN_DIR");
  const std::string bin = std::string(bin_dir ? bin_dir : ".") + "/morvanta-tool";
  FILE* p = popen((bin + " check-config " + args + " 2>&1").c_str(), "r");
  // Leaves *status as the caller set it, which is why the tests start it at -1: a stale 0 would
  // look like success.
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Falls back to the working directory when MORVANTA_SOURCE_DIR is unset, so the test then has to
// run from the source root.
std::string Source(const std::string& path) {
  const char* dir = std::getenv("MORVANTA_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + path;
}

TEST(CheckConfigTool, SampleConfiguration) {
  int status = -1;
  const std::string out = RunTool(Source("etc/instance-example.json"), &status);
  // The sample holds a device whose request cannot be used and a table without devices. Both are
  // reported in the text below, yet the exit status stays 0.
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out,
              HasSubstr("  table poll: every 30s, data interface \"meter-list\", request {\"page\":1,\"size\":500}\n"));
  EXPECT_THAT(out, HasSubstr("    device poll: none (no key of its own; points come from the table poll)\n"));
  // m-002: own key and time path, interval 0 completed from the table.
  EXPECT_THAT(out, HasSubstr("settings: key=\"meter-one\" data=\"{\\\"sn\\\":\\\"m-002\\\"}\" closeReadDevice=false "
                             "interval=30s prop={id:\"sn\" data:\"data.list\" time:\"reading.ts\"}\n"));
  EXPECT_THAT(out, HasSubstr("    tags: \"voltage\"(path=\"reading.u\" dataType=\"number\"), \"current\"(path=\"i\" "
                             "dataType=\"number\"), \"state\"(path=\"state\" dataType=\"string\")\n"));
  EXPECT_THAT(out, HasSubstr("    device poll: every 10s, data interface \"valve-status\", request "
                             "{\"__deviceId__\":\"v-01\",\"__tableId__\":\"valve\"}\n"));
  // v-02's request data is a JSON array where an object is needed, so only this device's poll is
  // dropped and the decoder's reason is shown in brackets.
  EXPECT_THAT(out, HasSubstr("    device poll: not scheduled: 读取设备数据: 设备表=valve,设备=v-02. "
                             "解析失败,请求数据格式应为对象 (json: cannot unmarshal array into Go value of type "
                             "map[string]interface {})\n"));
  EXPECT_THAT(out, HasSubstr("  no table poll, no devices: 解析配置: 设备表=spare. 表设备数为0\n"));
  EXPECT_THAT(out, HasSubstr("3 tables, 4 devices: 1 table polls, 2 device polls\n"));
}

TEST(CheckConfigTool, DecodingErrorAndUsage) {
  const std::string path = ::testing::TempDir() + "/check_config_bad.json";
  std::ofstream(path) << R"({"tables":[{"id":"t","device":{"settings":{"interval":-1}}}]})";
  int status = -1;
  // Compares the entire output, so an extra line on stdout or stderr fails the test. The message
  // carries the full member path down to interval, where -1 does not fit an unsigned type.
  EXPECT_EQ(RunTool(path, &status),
            "解析配置: 配置不正确: json: cannot unmarshal number -1 into Go struct field "
            "Settings.tables.device.settings.interval of type uint\n");
  EXPECT_NE(status, 0);
  // Empty args leave nothing after check-config once the shell has split the command, so the tool
  // gets no file name.
  EXPECT_THAT(RunTool("", &status), HasSubstr("usage: morvanta-tool check-config FILE"));
  EXPECT_NE(status, 0);
  EXPECT_THAT(RunTool(::testing::TempDir() + "/missing.json", &status), HasSubstr("cannot read"));
  EXPECT_NE(status, 0);
}

}  // namespace
