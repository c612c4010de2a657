#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "jsonpath/jsonpath.h"

namespace morvanta::jsonpath {
namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

struct Conversion {
  std::string value;  // JSON text of the member "v"
  bool exists;
  std::string text;
  int64_t integer;
  double dbl;
  std::string natural;  // json::Encode of the natural value
};

// One row per kind of value and per rule of the conversion table.
const Conversion kConversions[] = {
    {"null", true, "", 0, 0, "null"},
    {"false", true, "false", 0, 0, "false"},
    {"true", true, "true", 1, 1, "true"},
    {"12", true, "12", 12, 12, "12"},
    {"-7", true, "-7", -7, -7, "-7"},
    {"-0", true, "-0", 0, -0.0, "-0"},
    {"1.5", true, "1.5", 1, 1.5, "1.5"},
    {"-2.75", true, "-2.75", -2, -2.75, "-2.75"},
    {"7.0", true, "7", 7, 7, "7"},
    {"1e3", true, "1000", 1000, 1000, "1000"},
    {"1E-2", true, "0.01", 0, 0.01, "0.01"},
    {"1e21", true, "1000000000000000000000", kMaxInt, 1e21, "1e+21"},
    {"0.0000001", true, "0.0000001", 0, 1e-7, "1e-7"},
    // Beyond 2^53: the integer form is the literal's own value, exactly.
    {"9007199254740993", true, "9007199254740993", 9007199254740993, 9007199254740992.0, "9007199254740992"},
    {"9223372036854775807", true, "9223372036854775807", kMaxInt, 9223372036854775807.0, "9223372036854776000"},
    {"-9223372036854775808", true, "-9223372036854775808", kMinInt, -9223372036854775808.0, "-9223372036854776000"},
    {"123456789012345678901234.5", true, "123456789012345690000000", kMaxInt, 123456789012345678901234.5,
     "1.2345678901234569e+23"},
    // Past the int64 range the integer form saturates.
    {"12345678901234567890", true, "12345678901234567890", kMaxInt, 12345678901234567890.0, "12345678901234567000"},
    {"-12345678901234567890", true, "-12345678901234567890", kMinInt, -12345678901234567890.0, "-12345678901234567000"},
    {"1e400", true, "+Inf", kMaxInt, INFINITY, "null"},
    {"-1e400", true, "-Inf", kMinInt, -INFINITY, "null"},
    {"1e-400", true, "0", 0, 0, "0"},
    {"\"abc\"", true, "abc", 0, 0, "\"abc\""},
    {"\"42\"", true, "42", 42, 42, "\"42\""},
    {"\"-42\"", true, "-42", -42, -42, "\"-42\""},
    {"\"4.5\"", true, "4.5", 0, 4.5, "\"4.5\""},
    {"\"+5\"", true, "+5", 0, 5, "\"+5\""},
    {"\" 5\"", true, " 5", 0, 0, "\" 5\""},
    {"\"1e2\"", true, "1e2", 0, 100, "\"1e2\""},
    {"\"0x1p4\"", true, "0x1p4", 0, 16, "\"0x1p4\""},
    {"\"inf\"", true, "inf", 0, INFINITY, "\"inf\""},
    {"\"1e400\"", true, "1e400", 0, INFINITY, "\"1e400\""},
    {"\"99999999999999999999\"", true, "99999999999999999999", kMaxInt, 1e20, "\"99999999999999999999\""},
    {"\"true\"", true, "true", 0, 0, "\"true\""},
    {"\"2023-01-02T03:04:05Z\"", true, "2023-01-02T03:04:05Z", 0, 0, "\"2023-01-02T03:04:05Z\""},
    {"\"\"", true, "", 0, 0, "\"\""},
    {"\"a\\u00e9\\n\"", true, "a\xc3\xa9\n", 0, 0, "\"aé\\n\""},
    {"{\"b\":1,\"a\":[true,null]}", true, "{\"b\":1,\"a\":[true,null]}", 0, 0, "{\"a\":[true,null],\"b\":1}"},
    {"[1, \"x\"]", true, "[1, \"x\"]", 0, 0, "[1,\"x\"]"},
};

TEST(JsonPathConversion, Table) {
  for (const Conversion& c : kConversions) {
    std::string doc = "{\"v\":" + c.value + "}";
    Result r = Get(doc, "v");
    SCOPED_TRACE(c.value);
    EXPECT_EQ(r.Exists(), c.exists);
    EXPECT_EQ(r.String(), c.text);
    EXPECT_EQ(r.Int(), c.integer);
    if (std::isnan(c.dbl)) {
      EXPECT_TRUE(std::isnan(r.Float()));
    } else {
      EXPECT_EQ(r.Float(), c.dbl);
    }
    EXPECT_EQ(json::Encode(r.Value()), c.natural);
    int64_t in_range;
    if (r.IntInRange(&in_range)) {
      EXPECT_EQ(in_range, c.integer);
    }
  }
}

// The integer form without saturation: values past the int64 range have none.
TEST(JsonPathConversion, IntInRange) {
  const struct {
    std::string value;
    bool fits;
    int64_t integer;
  } kCases[] = {
      {"9223372036854775807", true, kMaxInt},
      {"-9223372036854775808", true, kMinInt},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"12345678901234567890", false, 0},
      {"9.2e18", true, 9200000000000000000},
      {"9223372036854775808.0", false, 0},
      {"1e21", false, 0},
      {"-1e21", false, 0},
      {"1e400", false, 0},
      {"1690000000123.9", true, 1690000000123},
      {"\"9223372036854775807\"", true, kMaxInt},
      {"\"-9223372036854775808\"", true, kMinInt},
      {"\"12345678901234567890\"", false, 0},
      {"\"1e21\"", true, 0},
      {"true", true, 1},
      {"null", true, 0},
  };
  for (const auto& c : kCases) {
    int64_t v = -1;
    EXPECT_EQ(Get("{\"v\":" + c.value + "}", "v").IntInRange(&v), c.fits) << c.value;
    EXPECT_EQ(v, c.integer) << c.value;
  }
}

TEST(JsonPathConversion, Missing) {
  Result r = Get("{\"a\":1}", "b");
  EXPECT_FALSE(r.Exists());
  EXPECT_EQ(r.String(), "");
  EXPECT_EQ(r.Int(), 0);
  EXPECT_EQ(r.Float(), 0);
  EXPECT_TRUE(r.Value().is_null());
  EXPECT_EQ(r.Raw(), "");
}

TEST(JsonPathConversion, NullExists) {
  Result r = Get("{\"a\":null}", "a");
  EXPECT_TRUE(r.Exists());
  EXPECT_EQ(r.type(), Type::Null);
}

// Strings with escapes resolve in the result itself up to the size it holds inline and in a
// text of its own beyond; each row on both sides of that size, and escapes that shrink or end
// the text.
TEST(JsonPathConversion, EscapedStringContent) {
  const std::string x22(22, 'x');
  const struct {
    std::string content;  // between the quotes, as written
    std::string want;
  } kCases[] = {
      {R"(a\"b)", "a\"b"},
      {x22 + R"(\u00e9)", x22 + "\xc3\xa9"},      // 28 bytes as written
      {x22 + R"(x\u00e9)", x22 + "x\xc3\xa9"},    // 29
      {x22 + R"(\\\\\\\\)", x22 + R"(\\\\)"},     // 30, resolving to 26
      {R"(\ud83d\ude00!)", "\xf0\x9f\x98\x80!"},  // a surrogate pair
      {R"(\ud83dx)", "\xef\xbf\xbdx"},            // a lone surrogate
      {R"(ab\qcd)", "ab"},                        // not an escape: the text ends
      {R"(ab\u12)", "ab"},                        // a cut \u
      {x22 + R"(\t\n\r\b\f\/)", x22 + "\t\n\r\b\f/"},
  };
  for (const auto& c : kCases) {
    for (const std::string& pad : {std::string(), std::string(80, ' ')}) {  // walked, searched
      const std::string doc = "{\"k\":0,\"s\":\"" + c.content + "\"" + pad + "}";
      Result r = Get(doc, "s");
      EXPECT_EQ(r.Str(), c.want) << c.content;
      EXPECT_EQ(Result(r).String(), c.want) << c.content;
    }
  }
}

TEST(JsonPathConversion, DuplicateKeysKeepTheFirstInNaturalValue) {
  Result r = Parse("{\"a\":1,\"a\":2}");
  EXPECT_EQ(json::Encode(r.Value()), "{\"a\":1}");
}

// The mapping of table polls: ids and times picked out of a re-encoded element.
TEST(JsonPathMapping, TimesAndIds) {
  struct Case {
    std::string element;
    int64_t time;    // integer form of "ts"
    std::string id;  // text form of "id"
  } cases[] = {
      {R"({"id":"d1","ts":1700000000000})", 1700000000000, "d1"},
      {R"({"id":1001,"ts":"1700000000001"})", 1700000000001, "1001"},
      {R"({"id":"d3","ts":"2023-01-02T03:04:05Z"})", 0, "d3"},
      {R"({"id":"d4","ts":0})", 0, "d4"},
      {R"({"id":"d5","ts":-5})", -5, "d5"},
      {R"({"id":"d6","ts":true})", 1, "d6"},
      {R"({"id":"d7"})", 0, "d7"},
      {R"({"id":9007199254740992})", 0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(Get(c.element, "ts").Int(), c.time);
    EXPECT_EQ(Get(c.element, "id").String(), c.id);
  }
}

TEST(JsonPathResult, CopiesAndMovesKeepOwnedText) {
  std::string doc = R"({"a":[1,2,3],"s":"x\"y"})";
  Result owned = Get(doc, "a|@reverse");
  ASSERT_TRUE(owned.Exists());
  Result copy = owned;
  Result moved = std::move(owned);
  owned = Result();
  EXPECT_EQ(copy.Raw(), "[3,2,1]");
  EXPECT_EQ(moved.Raw(), "[3,2,1]");
  Result first = moved.Get("0");
  moved = Result();
  copy = Result();
  EXPECT_EQ(first.Raw(), "3");  // detached from the buffer it was found in
  Result esc = Get(doc, "s");
  Result esc_copy;
  esc_copy = esc;
  EXPECT_EQ(esc_copy.Str(), "x\"y");
  std::vector<Result> many(5, esc);
  many.push_back(Get(doc, "a|@reverse|0"));
  many.resize(100, copy);
  EXPECT_EQ(many[5].Raw(), "3");
}

TEST(JsonPathResult, ForEach) {
  Result obj = Parse(R"({"a":1,"b":[2],"c":"x"})");
  std::vector<std::string> keys, values;
  obj.ForEach([&](const Result& k, const Result& v) {
    keys.emplace_back(k.Str());
    values.emplace_back(v.Raw());
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "[2]", "\"x\""}));
  int n = 0;
  Parse("[1,2,3]").ForEach([&](const Result& k, const Result&) {
    EXPECT_FALSE(k.Exists());
    return ++n < 2;
  });
  EXPECT_EQ(n, 2);
}

TEST(JsonPathValid, Cases) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},          {" [1, 2.5e-3, -0, \"a\\u00e9\", true, false, null, {\"a\":[]}] ", true},
      {"", false},           {"  ", false},
      {"{", false},          {"[1,]", false},
      {"{\"a\":1,}", false}, {"01", false},
      {"1.", false},         {"-", false},
      {"\"\\x\"", false},    {"\"a\tb\"", false},
      {"tru", false},        {"[1] [2]", false},
      {"{\"a\" 1}", false},  {"\"\\u12\"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(Valid(text), valid) << text;
}

// Every prefix of a document, queried with paths of every kind: no crash, no read past the
// end (the prefixes live in exactly sized buffers, checked under the address sanitizer).
TEST(JsonPathRobust, TruncatedDocuments) {
  const std::string doc = R"({"a":{"b":[1,{"c":"x\"y\u00e9"},[2,3]],"d":-1.5e3},"e":[{"id":"d900","v":true},)"
                          R"({"id":"d901","v":null}],"f":"\ud83d\ude00","g":{"h":[[[]]]}})";
  const std::vector<std::string> paths = {"a.b.1.c",
                                          "a.d",
                                          "e.#.id",
                                          "e.#(id==\"d900\").v",
                                          "e.#(v)#",
                                          "f",
                                          "g.h.0.0",
                                          "@pretty",
                                          "@ugly",
                                          "@reverse",
                                          "@valid",
                                          "@flatten:{\"deep\":true}",
                                          "@keys",
                                          "@values",
                                          "@join",
                                          "@group",
                                          "@dig:id",
                                          "[a.d,f]",
                                          "{a.b,\"k\":e.0}",
                                          "..#",
                                          "..0.a",
                                          "a.*.1",
                                          "e.1.@tostr|@fromstr",
                                          "*.b.#"};
  for (size_t n = 0; n <= doc.size(); ++n) {
    std::string part = doc.substr(0, n);
    part.shrink_to_fit();
    for (const std::string& p : paths) {
      Result r = Get(std::string_view(part.data(), part.size()), p);
      (void)r.String();
      (void)r.Int();
      (void)r.Float();
      (void)r.Value();
    }
  }
}

TEST(JsonPathRobust, DeepNesting) {
  const size_t depth = 20000;
  std::string arrays(depth, '[');
  std::string objects;
  for (size_t i = 0; i < depth / 4; ++i) objects += "{\"a\":";
  for (const std::string& doc : {arrays, objects, arrays + "\"" + std::string(depth, ']')}) {
    for (const char* p : {"0.0.0.0", "a.a.a", "@pretty", "@ugly", "@valid", "@this", "@flatten:{\"deep\":true}",
                          "@dig:a", "@keys", "#", "#(a)#", "@reverse", "..#", "[a,0]"}) {
      Result r = Get(doc, p);
      (void)r.Value();
      (void)r.String();
    }
    EXPECT_FALSE(Valid(doc));
  }
  std::string closed(depth, '[');
  closed += '1';
  closed.append(depth, ']');
  EXPECT_TRUE(Valid(closed));
  Result r = Parse(closed);
  EXPECT_TRUE(r.Exists());
  json::Value v = r.Value();  // deep levels become null instead of exhausting the stack
  EXPECT_TRUE(v.is_list());
}

TEST(JsonPathRobust, HostilePaths) {
  const std::string doc = R"({"a":[{"b":1},{"b":2}],"c":"x"})";
  std::string long_path;
  for (int i = 0; i < 100000; ++i) long_path += "a.";
  std::string nested_query;
  for (int i = 0; i < 20000; ++i) nested_query += "#(";
  std::string nested_multi(50000, '[');
  std::string pipes;
  for (int i = 0; i < 50000; ++i) pipes += "@this|";
  const std::vector<std::string> paths = {long_path,
                                          nested_query,
                                          nested_multi,
                                          nested_multi + std::string(50000, ']'),
                                          pipes,
                                          "a.#(",
                                          "a.#(b==",
                                          "a.#(b==\"",
                                          "a.#(b==\"1)",
                                          "[a,",
                                          "{a:",
                                          "{\"k",
                                          "@pretty:{",
                                          "@pretty:{\"width\":-5}",
                                          "@pretty:{\"width\":1e30}",
                                          "a\\",
                                          "\\",
                                          "!",
                                          "!\"",
                                          "!{",
                                          "a.#(b%\"*\\\")",
                                          "#####",
                                          "a.#.#.#.#",
                                          "a.#(b>1)#.#(c)#.0",
                                          "..",
                                          "...",
                                          "|",
                                          "@",
                                          ".",
                                          std::string("a\0b", 3)};
  for (const std::string& p : paths) {
    Result r = Get(doc, p);
    (void)r.Value();
  }
  EXPECT_FALSE(Get(doc, long_path).Exists());
}

TEST(JsonPathRobust, EmptyAndBlankDocuments) {
  for (const char* doc : {"", " ", "\n\t", "x", "\"", "-", "{", "[", "}", "]"}) {
    for (const char* p : {"a", "0", "#", "@this", "@pretty", "[a]", "{a}", "..0"}) {
      Result r = Get(doc, p);
      (void)r.Value();
      (void)r.Int();
    }
    EXPECT_FALSE(Get(doc, "a").Exists());
  }
}

}  // namespace
}  // namespace morvanta::jsonpath
