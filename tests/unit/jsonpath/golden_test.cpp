// Runs every case of testdata/golden.jsonl (made by testdata/gen_golden.py from cases.txt)
// and compares all conversions of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "json/json.h"
#include "jsonpath/jsonpath.h"

namespace morvanta::jsonpath {
namespace {

std::string GoldenPath() {
  const char* src = std::getenv("MORVANTA_SOURCE_DIR");
  std::string dir = src ? src : MORVANTA_SOURCE_DIR_FALLBACK;
  return dir + "/tests/unit/jsonpath/testdata/golden.jsonl";
}

double ExpectedDouble(const json::Value& v) {
  if (v.is_number()) return v.as_number();
  std::string s = v.as_string();
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  return NAN;
}

TEST(JsonPathGolden, AllCases) {
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in.good()) << GoldenPath();
  std::string line;
  int n = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto parsed = json::Parse(line);
    ASSERT_TRUE(parsed.ok()) << line;
    const json::Value& c = *parsed;
    auto text_of = [&](const char* key) { return c.find(key)->as_string(); };
    ++n;
    std::string doc = text_of("json");
    std::string path = text_of("path");
    // The document lives in a buffer of its own size, so that reading past it shows up
    // under the address sanitizer.
    std::string exact = doc;
    exact.shrink_to_fit();
    Result r = Get(std::string_view(exact.data(), exact.size()), path);
    std::string where = "doc " + text_of("doc") + " path [" + path + "]";
    bool ok = true;
    auto check = [&](bool good, const std::string& what) {
      if (!good) {
        ADD_FAILURE() << where << ": " << what;
        ok = false;
      }
    };
    check(r.Exists() == c.find("exists")->as_bool(), "exists");
    std::string raw = text_of("raw");
    check(std::string(r.Raw()) == raw, "raw = [" + std::string(r.Raw()) + "], want [" + raw + "]");
    std::string text = text_of("text");
    check(r.String() == text, "text = [" + r.String() + "], want [" + text + "]");
    int64_t want_int = std::strtoll(text_of("int").c_str(), nullptr, 10);
    check(r.Int() == want_int, "int = " + std::to_string(r.Int()) + ", want " + text_of("int"));
    double want_d = ExpectedDouble(*c.find("double"));
    double got_d = r.Float();
    check((std::isnan(want_d) && std::isnan(got_d)) || got_d == want_d,
          "double = " + std::to_string(got_d) + ", want " + std::to_string(want_d));
    std::string value = text_of("value");
    // An infinite number has no JSON form: the reference reports an error, Encode a null.
    if (value.rfind("error:", 0) != 0) {
      std::string got = r.Exists() ? json::Encode(r.Value()) : "null";
      check(got == value, "value = " + got + ", want " + value);
    }
    if (!ok) ++failures;
  }
  EXPECT_GT(n, 500);
  EXPECT_EQ(failures, 0) << "of " << n << " cases";
}

}  // namespace
}  // namespace morvanta::jsonpath
