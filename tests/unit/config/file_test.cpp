/*
 * Checks how YAML text becomes typed values and how a config file is found by directory and base
 * name, then parsed. ParseYaml and ReadConfigFile return either a map or an error, so a result is
 * tested before its map is used. The file tests write real files into a directory that the fixture
 * makes and removes around each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "config/file.h"

namespace morvanta::config {
namespace {

namespace fs = std::filesystem;

TEST(Yaml, PlainScalarsKeepTheirKind) {
  // Quotes keep "10" a text, and a plain yes stays text too, while 1_000 is the integer 1000. Both
  // ~ and a missing value give null.
  auto m = ParseYaml(
      "a: 10\nb: \"10\"\nc: 1.50\nd: true\ne: ~\nf:\ng: 0x10\nh: abc\ni: [1, x]\nj: yes\nk: 1_000\n"
      "l: '2'\nm: -.inf\n");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->at("a"), Value(int64_t{10}));
  EXPECT_EQ(m->at("b"), Value("10"));
  EXPECT_EQ(m->at("c"), Value(1.5));
  EXPECT_EQ(m->at("d"), Value(true));
  EXPECT_TRUE(m->at("e").is_null());
  EXPECT_TRUE(m->at("f").is_null());
  EXPECT_EQ(m->at("g"), Value(int64_t{16}));
  EXPECT_EQ(m->at("h"), Value("abc"));
  EXPECT_EQ(m->at("i"), Value(Value::List{Value(int64_t{1}), Value("x")}));
  EXPECT_EQ(m->at("j"), Value("yes"));
  EXPECT_EQ(m->at("k"), Value(int64_t{1000}));
  EXPECT_EQ(m->at("l"), Value("2"));
  EXPECT_TRUE(std::isinf(m->at("m").as_float()));
}

TEST(Yaml, EmptyDocumentIsEmptyMap) {
  auto m = ParseYaml("# only a comment\n");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

TEST(Yaml, Faults) {
  // In order: an unclosed list, a top level that is no map, a repeated key, and a second mapping
  // on one line.
  for (auto text : {"a: [1, 2\n", "- 1\n- 2\n", "a: 1\na: 2\n", "a: b: c\n"}) {
    auto m = ParseYaml(text);
    EXPECT_FALSE(m) << text;
    if (!m) {
      EXPECT_EQ(m.error().Text().rfind("yaml: ", 0), 0u) << m.error().Text();
    }
  }
  EXPECT_EQ(ParseYaml("a: 1\na: 2\n").error().Text(),
            "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("config-file-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // test reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};

TEST_F(TempDir, ExtensionsAreTriedInOrderAndParsedAsYaml) {
  Write("config.yml", "which: yml\n");
  // This text is not valid JSON, so reading it shows that the extension does not choose the
  // parser.
  Write("config.json", "which: json-but-yaml\n");
  auto m = ReadConfigFile(dir_.string(), "config");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->at("which"), Value("json-but-yaml"));
}

TEST_F(TempDir, MissingFileNamesTheAbsoluteDirectory) {
  fs::create_directories(dir_ / "config.yaml");  // a directory does not count
  // The trailing slash must not show up in the message.
  auto m = ReadConfigFile(dir_.string() + "/", "config");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "Config File \"config\" Not Found in \"[" + dir_.string() + "]\"");
}

TEST_F(TempDir, MalformedFileSaysWhileParsing) {
  Write("config.yaml", "a: [1\n");
  auto m = ReadConfigFile(dir_.string(), "config");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text().rfind("While parsing config: yaml: ", 0), 0u) << m.error().Text();
}

}  // namespace
}  // namespace morvanta::config
