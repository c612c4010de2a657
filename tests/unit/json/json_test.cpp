// Expected texts in these tables were produced by a reference encoder/decoder (Go's
// encoding/json) and are pasted here so that the tests need nothing at run time.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "json/base64.h"
#include "json/detail.h"
#include "json/json.h"
#include "json/writer.h"

namespace morvanta::json {
namespace {

using namespace std::string_literals;

// Used by the round-trip, string and Base64 tables. Both members are std::string built from
// literals with the s suffix, which keeps embedded zero bytes; a plain C string would end at the
// first one.
struct TextCase {
  std::string in;
  std::string want;  // encoding after decoding, or "ERR " + error text
};

// Decoding into a natural value and encoding it again.
const TextCase kRoundTrip[] = {
    {""s, "ERR unexpected end of JSON input"s},
    {" "s, "ERR unexpected end of JSON input"s},
    {"nul"s, "ERR invalid character ' ' in literal null (expecting 'l')"s},
    {"[1,2"s, "ERR unexpected end of JSON input"s},
    {"{\"a\":1"s, "ERR unexpected end of JSON input"s},
    {"{\"a\""s, "ERR unexpected end of JSON input"s},
    {"{\"a\" 1}"s, "ERR invalid character '1' after object key"s},
    {"{1:2}"s, "ERR invalid character '1' looking for beginning of object key string"s},
    {"[1 2]"s, "ERR invalid character '2' after array element"s},
    {"{\"a\":1,}"s, "ERR invalid character '}' looking for beginning of object key string"s},
    {"[,]"s, "ERR invalid character ',' looking for beginning of value"s},
    {"01"s, "ERR invalid character '1' after top-level value"s},
    {"-"s, "ERR invalid character ' ' in numeric literal"s},
    {"-a"s, "ERR invalid character 'a' in numeric literal"s},
    {"1."s, "ERR invalid character ' ' after decimal point in numeric literal"s},
    {"1.e5"s, "ERR invalid character 'e' after decimal point in numeric literal"s},
    {"1e"s, "ERR invalid character ' ' in exponent of numeric literal"s},
    {"1e+"s, "ERR invalid character ' ' in exponent of numeric literal"s},
    {".5"s, "ERR invalid character '.' looking for beginning of value"s},
    {"+1"s, "ERR invalid character '+' looking for beginning of value"s},
    {"0x10"s, "ERR invalid character 'x' after top-level value"s},
    {"\"abc"s, "ERR unexpected end of JSON input"s},
    {"\"\\x\""s, "ERR invalid character 'x' in string escape code"s},
    {"\"\\u12g4\""s, "ERR invalid character 'g' in \\u hexadecimal character escape"s},
    {"\"\t\""s, "ERR invalid character '\\t' in string literal"s},
    {"\"\001\""s, "ERR invalid character '\\x01' in string literal"s},
    {"[1]x"s, "ERR invalid character 'x' after top-level value"s},
    {"[1] x"s, "ERR invalid character 'x' after top-level value"s},
    {"1 2"s, "ERR invalid character '2' after top-level value"s},
    {"truex"s, "ERR invalid character 'x' after top-level value"s},
    {"nulll"s, "ERR invalid character 'l' after top-level value"s},
    {"fals"s, "ERR invalid character ' ' in literal false (expecting 'e')"s},
    {"NaN"s, "ERR invalid character 'N' looking for beginning of value"s},
    {"Infinity"s, "ERR invalid character 'I' looking for beginning of value"s},
    {"[-]"s, "ERR invalid character ']' in numeric literal"s},
    {"{\"a\":tru}"s, "ERR invalid character '}' in literal true (expecting 'e')"s},
    {"\303\251"s, "ERR invalid character '\303\203' looking for beginning of value"s},
    {"\377"s, "ERR invalid character '\303\277' looking for beginning of value"s},
    {"\200"s, "ERR invalid character '\\u0080' looking for beginning of value"s},
    {"'a'"s, "ERR invalid character '\\'' looking for beginning of value"s},
    {"\\"s, "ERR invalid character '\\\\' looking for beginning of value"s},
    {"[\"\\ud800\"]"s, "[\"\357\277\275\"]"s},
    {"\"\\ud800\\udc00\""s, "\"\360\220\200\200\""s},
    {"\"\\udc00\\ud800\""s, "\"\357\277\275\357\277\275\""s},
    {"\"\\ud800\\ud800\\udc00\""s, "\"\357\277\275\360\220\200\200\""s},
    {"\"\\ud83d\""s, "\"\357\277\275\""s},
    {"\"\\ud83dx\""s, "\"\357\277\275x\""s},
    {"\"\\ud83d\\n\""s, "\"\357\277\275\\n\""s},
    {"\"a\377b\""s, "\"a\357\277\275b\""s},
    {"\"\342\200\""s, "\"\357\277\275\357\277\275\""s},
    {"\"\355\240\200\""s, "\"\357\277\275\357\277\275\357\277\275\""s},
    {"\"\300\257\""s, "\"\357\277\275\357\277\275\""s},
    {"\"\364\220\200\200\""s, "\"\357\277\275\357\277\275\357\277\275\357\277\275\""s},
    {"\"\360\237\230\200\""s, "\"\360\237\230\200\""s},
    {"\"\\u0000\""s, "\"\\u0000\""s},
    {"\"\\/\""s, "\"/\""s},
    {"\"\\b\\f\\n\\r\\t\""s, "\"\\u0008\\u000c\\n\\r\\t\""s},
    {"\"<>&\""s, "\"\\u003c\\u003e\\u0026\""s},
    {"\"\342\200\250\342\200\251\""s, "\"\\u2028\\u2029\""s},
    {"{\"b\":1,\"a\":2,\"b\":3}"s, "{\"a\":2,\"b\":3}"s},
    {"[1e400]"s, "ERR json: cannot unmarshal number 1e400 into Go value of type float64"s},
    {"1e-400"s, "0"s},
    {"-1e-400"s, "-0"s},
    {"[1e400, x]"s, "ERR invalid character 'x' looking for beginning of value"s},
    {"{\"a\":[1e400,1e500]}"s, "ERR json: cannot unmarshal number 1e400 into Go value of type float64"s},
    {"  {\"a\" : [ 1 , 2 ] }  "s, "{\"a\":[1,2]}"s},
    {"\357\273\277{}"s, "ERR invalid character '\303\257' looking for beginning of value"s},
    {"1.0"s, "1"s},
    {"-0.0"s, "-0"s},
    {"1E2"s, "100"s},
    {"1e-2"s, "0.01"s},
    {"123456789012345678901234567890"s, "1.2345678901234568e+29"s},
    {"0.1e1"s, "1"s},
    {"[[[]]]"s, "[[[]]]"s},
    {"{\"\":\"\"}"s, "{\"\":\"\"}"s},
    {"{\"a\\u0000b\":1}"s, "{\"a\\u0000b\":1}"s},
    {"\"\177\""s, "\"\177\""s},
    {"{\"a\":1}\n"s, "{\"a\":1}"s},
    {"\n\015\t 1"s, "1"s},
    {"[1,\n2]"s, "[1,2]"s},
    {"{\"a\":{\"b\":[true,false,null]}}"s, "{\"a\":{\"b\":[true,false,null]}}"s},
    {"1.7976931348623158e308"s, "1.7976931348623157e+308"s},
    {"1.7976931348623159e308"s,
     "ERR json: cannot unmarshal number 1.7976931348623159e308 into Go value of type float64"s},
    {"4.9e-324"s, "5e-324"s},
    {"2.4703282292062328e-324"s, "5e-324"s},
    {"2.4703282292062327e-324"s, "0"s},
    {"\"\\u00e9\\u4E2D\""s, "\"\303\251\344\270\255\""s},
    {"{\"z\":1,\"Z\":2,\"a\":3,\"\\u00e9\":4,\"A\":5}"s, "{\"A\":5,\"Z\":2,\"a\":3,\"z\":1,\"\303\251\":4}"s},
    {"[1,2]]"s, "ERR invalid character ']' after top-level value"s},
    {"{}}"s, "ERR invalid character '}' after top-level value"s},
    {"\"\\"s, "ERR invalid character ' ' in string escape code"s},
    {"\"\\u"s, "ERR invalid character ' ' in \\u hexadecimal character escape"s},
    {"\"\\u00"s, "ERR invalid character ' ' in \\u hexadecimal character escape"s},
    {"[\"a\","s, "ERR unexpected end of JSON input"s},
    {"{\"a\":"s, "ERR unexpected end of JSON input"s},
    {"{\"a\":1 \"b\":2}"s, "ERR invalid character '\"' after object key:value pair"s},
    {"{\"a\",1}"s, "ERR invalid character ',' after object key"s},
    {"[1:2]"s, "ERR invalid character ':' after array element"s},
    {"\000"s, "ERR invalid character '\\x00' looking for beginning of value"s},
    {"\"\000\""s, "ERR invalid character '\\x00' in string literal"s},
    {"\302\240"s, "ERR invalid character '\303\202' looking for beginning of value"s},
    {"\013"s, "ERR invalid character '\\v' looking for beginning of value"s},
    {"\007"s, "ERR invalid character '\\a' looking for beginning of value"s},
    {"\255"s, "ERR invalid character '\\u00ad' looking for beginning of value"s},
    {"\205"s, "ERR invalid character '\\u0085' looking for beginning of value"s},
};

// End of input acts like one more space. After "nul" that space is a wrong character and is named
// in the error; after "[1,2" or inside an open string it is acceptable, so the text is reported as
// ending early. Where decoding succeeds, the encoding shows what was kept: {"b":1,"a":2,"b":3}
// comes back as {"a":2,"b":3}, with the last duplicate winning and the keys sorted, and a lone
// surrogate escape comes back as U+FFFD.
TEST(ParseTest, RoundTripTable) {
  for (const auto& c : kRoundTrip) {
    auto v = Parse(c.in);
    std::string got = v.ok() ? Encode(*v) : "ERR " + v.error().Text();
    EXPECT_EQ(got, c.want) << "input: " << testing::PrintToString(c.in);
    // Valid judges syntax alone, so only errors starting with "invalid" or "unexpected" make it
    // false. [1e400] is valid text although decoding fails because the number doesn't fit a
    // double. Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(Valid(c.in), c.want.rfind("ERR invalid", 0) != 0 && c.want.rfind("ERR unexpected", 0) != 0)
        << "input: " << testing::PrintToString(c.in);
  }
}

// Each JSON kind must land in its matching value type, with numbers held as doubles. A member that
// is present but null yields a null value, while a missing key yields a null pointer.
TEST(ParseTest, NaturalValues) {
  auto v = Parse(R"({"n":-12.5,"s":"x","b":true,"z":null,"l":[1,"2",[]],"m":{}})");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The lookups below dereference what find returns, so the test must stop here if the result
  // isn't a map.
  ASSERT_TRUE(v->is_map());
  EXPECT_EQ(v->find("n")->as_number(), -12.5);
  EXPECT_EQ(v->find("s")->as_string(), "x");
  EXPECT_TRUE(v->find("b")->as_bool());
  EXPECT_TRUE(v->find("z")->is_null());
  ASSERT_EQ(v->find("l")->as_list().size(), 3u);
  EXPECT_TRUE(v->find("l")->as_list()[2].is_list());
  EXPECT_TRUE(v->find("m")->as_map().empty());
  EXPECT_EQ(v->find("missing"), nullptr);
}

// Exactly kMaxDepth levels must parse and encode again, and one more must fail. Arrays and objects
// are tried separately and then mixed.
TEST(ParseTest, NestingLimit) {
  const int kDepth = kMaxDepth;
  std::string ok = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(Encode(*v), ok);

  // Builds {"a":{"a":...1...}} with kDepth objects around the number.
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  auto o = Parse(objects);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(Encode(*o), objects);

  // The brackets are never closed, yet the depth error comes first, because it is raised at the
  // opening bracket that goes one level too deep.
  EXPECT_EQ(Parse(std::string(kDepth + 1, '[')).error().Text(), "invalid character '[' exceeded max depth");
  // One array around kDepth objects pushes the innermost object over the limit, so both kinds
  // share a single count.
  EXPECT_EQ(Parse("[" + objects + "]").error().Text(), "invalid character '{' exceeded max depth");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(Parse(std::string(1000000, '[')).error().Text(), "invalid character '[' exceeded max depth");
  // The text is balanced, so depth is the only thing Valid can object to.
  EXPECT_FALSE(Valid(std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']')));
  EXPECT_TRUE(Valid(ok));
}

// The document is an object closed by its very last byte, so each shorter prefix, down to the
// empty one, is incomplete and must fail.
TEST(ParseTest, TruncatedDocuments) {
  const std::string doc = R"({"a":[1,-2.5e3,"x\u00e9y",true,false,null],"b":{"c":{}}})";
  ASSERT_TRUE(Parse(doc).ok());
  for (size_t n = 0; n < doc.size(); ++n) {
    auto v = Parse(doc.substr(0, n));
    ASSERT_FALSE(v.ok()) << n;
  }
  // Ten bytes end in "-2", a complete number inside open brackets, so the text simply ends early.
  // Nine bytes end in the bare minus sign and twenty-nine in "tru"; both stop in the middle of a
  // token, and the error names the space that stands for the end.
  EXPECT_EQ(Parse(doc.substr(0, 10)).error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(Parse(doc.substr(0, 9)).error().Text(), "invalid character ' ' in numeric literal");
  EXPECT_EQ(Parse(doc.substr(0, 29)).error().Text(), "invalid character ' ' in literal true (expecting 'e')");
}

// The fast parser and the byte scanner (which gives the error texts) must agree on what
// is valid: mutate valid documents at random and compare their verdicts.
TEST(ParseTest, ParserAndScannerAgree) {
  // The last seed holds the byte FF inside a string. That still counts as valid JSON, since bad
  // UTF-8 in strings is replaced instead of refused.
  const std::string seeds[] = {
      R"({"a":[1,-2.5e+3,0.1e-2,"x\u00e9\ud83d\ude00",true,false,null],"b":{"c":{},"d":[]}})",
      R"([{"k":"<>&\n\t\"\\\/"},[[0]],-0,1E9])",
      "\"\xc3\xa9\xff\"",
  };
  // Favours bytes that matter to the grammar: brackets, separators, quotes, backslash, white
  // space, number characters and letters of the literals, plus a control byte, DEL and two bytes
  // above 7F.
  const char noise[] = "{}[],:\"\\ \t\n01-+.eEtrufalsn\x01\x7f\x80\xff";
  // A fixed start value gives the same sequence of documents on each run, so a failure can be
  // repeated.
  uint64_t state = 42;
  auto next = [&state] {
    // A linear congruential step that relies on unsigned arithmetic wrapping modulo 2^64.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the upper bits, because the low bits of such a generator repeat after short periods.
    return static_cast<uint32_t>(state >> 33);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[next() % 3];
    // Applies one to three edits, so some texts stay close to valid and others are broken in
    // several places.
    for (int k = 0, n = 1 + next() % 3; k < n; ++k) {
      // The position may equal the length. An insertion then appends, the deletion is skipped and
      // the cut leaves the text whole.
      const size_t at = s.empty() ? 0 : next() % (s.size() + 1);
      switch (next() % 3) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1:
          // Subtracting one keeps the array's terminating zero out of the choice.
          s.insert(at, 1, noise[next() % (sizeof noise - 1)]);
          break;
        default:
          s.resize(at);
      }
    }
    // This verdict is the yardstick: CheckValid, Compact and Parse each have to agree with it on
    // the same text.
    const bool valid = Valid(s);
    ASSERT_EQ(CheckValid(s).ok(), valid) << s;
    ASSERT_EQ(Compact(s).ok(), valid) << s;
    auto v = Parse(s);
    if (valid) {
      // Valid text may still hold an out-of-range number; nothing else fails.
      ASSERT_TRUE(v.ok() || v.error().Text().rfind("json: cannot unmarshal number", 0) == 0) << s;
    } else {
      ASSERT_FALSE(v.ok()) << s;
      // A refused text must carry a specific message, never the bare "invalid JSON".
      ASSERT_NE(v.error().Text(), "invalid JSON") << s;
    }
  }
}

// The text is used in both directions: it is what the number must be written as, and reading it
// must give the number back.
struct NumberCase {
  double in;
  const char* want;
};

// Plain digits are used for magnitudes from 1e-6 up to but not including 1e21, an exponent outside
// that range: 1e20 is written out in full and 1e21 becomes 1e+21, while 1e-6 gives 0.000001 and
// 1e-7 stays 1e-7. Only the digits needed to recover the double are written and the rest are
// zeros, so 123456789012345678 becomes 123456789012345680.
TEST(EncodeTest, NumberTable) {
  // Adding 0.2 to this in double arithmetic misses 0.3 slightly and needs all 17 digits,
  // 0.30000000000000004.
  const double sum = 0.1;
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789012345678.0, "123456789012345680"},
      {sum + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {1.5e-7, "1.5e-7"},
      {12345.678, "12345.678"},
      {-1.25e-10, "-1.25e-10"},
      {100000000000000016384.0, "100000000000000020000"},
      {9.999999999999999e20, "999999999999999900000"},
      {0.000001234, "0.000001234"},
      {123e-9, "1.23e-7"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {-1e21, "-1e+21"},
      {1e22, "1e+22"},
      {0.1, "0.1"},
      {9007199254740993.0, "9007199254740992"},
      {1e-5, "0.00001"},
      {12e-7, "0.0000012"},
      {1.2345678901234567e-300, "1.2345678901234568e-300"},
      {3.0e15, "3000000000000000"},
      {299792458, "299792458"},
      {-0.0000015, "-0.0000015"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want);
    EXPECT_EQ(Encode(Value(c.in)), c.want);
    // What is written reads back as the same double.
    auto back = Parse(c.want);
    ASSERT_TRUE(back.ok());
    // The comparison takes -0 and 0 as equal, so the sign of minus zero rests on the text checks
    // above.
    EXPECT_EQ(back->as_number(), c.in);
  }
}

// Numbers with few decimals take a shorter road than the general shortest-digits search;
// both must write the same text. Readings c × 10^−k of every width and near the limits of
// that road, and doubles of any bit pattern, against the shortest fixed form.
TEST(JsonEncode, FewDecimalsAreWrittenAsTheShortestForm) {
  // The reference result. Given a format but no precision, to_chars writes the fewest digits that
  // read back as the same double, here always without an exponent.
  auto shortest = [](double d) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  // The constant seed makes the 200000 rounds repeatable.
  std::mt19937_64 rng(7);
  std::vector<double> values{1e-6,
                             1.5e-6,
                             0.1,
                             0.7,
                             2.675,
                             52.35,
                             999999999999999.9,
                             99999999999999.99,
                             1e15 - 1,
                             1e15 - 0.5,
                             123456789.1234567,
                             4503599627370497.0,
                             0.3,
                             1.005};
  // These powers are exact as doubles, so for c below 2^53 a single division gives the double
  // nearest to the decimal: c = 5235 with k = 2 gives 52.35.
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
  for (int i = 0; i < 200000; ++i) {
    const int k = static_cast<int>(rng() % 8);
    const uint64_t digits = 1 + rng() % 16;
    // Picks the digit count first and then a number below that power of ten. Drawing straight from
    // the full range would make short numbers very rare; with digits = 3, c lies between 0 and
    // 999.
    uint64_t c = rng() % static_cast<uint64_t>(std::pow(10.0, static_cast<double>(digits)));
    values.push_back((i % 2 ? -1.0 : 1.0) * static_cast<double>(c) / kPow10[k]);
    double any;
    const uint64_t bits = rng();
    // Copying the bytes is the defined way to read an integer's bits as a double; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&any, &bits, sizeof any);
    // Random bits also give infinities, NaN and extreme magnitudes. Only finite values from 1e-6
    // up to 1e15 are kept.
    if (std::isfinite(any) && std::fabs(any) >= 1e-6 && std::fabs(any) < 1e15) values.push_back(any);
  }
  for (double d : values) {
    // Below 1e-6 FormatNumber switches to an exponent, which the fixed reference never writes.
    // Values built above can fall there: c = 1 with k = 7 is 1e-7, and c may also be 0.
    if (d == 0 || std::fabs(d) < 1e-6) continue;
    // On failure the value is printed in hexadecimal, which shows the double exactly.
    ASSERT_EQ(FormatNumber(d), shortest(d)) << std::hexfloat << d;
  }
}

// Digits must be the shortest for a float, not for the double it widens to: 1.1f would otherwise
// come out as 1.100000023841858. The switch to an exponent also has to be judged as a float,
// because 1e-6f widened to double lies just under 1e-6 and would wrongly take the exponent form.
TEST(EncodeTest, Float32Table) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.1f, "0.1"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {123456.79f, "123456.79"},
      {1e-6f, "0.000001"},
      {9.999999e-7f, "9.999999e-7"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    Writer w(&out);
    w.Float(in);
    EXPECT_EQ(out, want);
  }
}

// JSON has no spelling for NaN or infinity, so Marshal returns an error, even when the number sits
// inside a list.
TEST(EncodeTest, NonFiniteNumbersFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(Value(nan)).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(Value(inf)).error().Text(), "json: unsupported value: +Inf");
  EXPECT_EQ(Marshal(Value(List{1, Value(-inf)})).error().Text(), "json: unsupported value: -Inf");
  // The unchecked encoder writes null instead.
  EXPECT_EQ(Encode(Value(List{1, Value(nan)})), "[1,null]");
  // The writer's methods are called for their effect on the output, so the failure is read from
  // error() afterwards.
  std::string out;
  Writer w(&out);
  w.Float(std::numeric_limits<float>::infinity());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: +Inf");
}

// Strings as the encoder writes them.
const TextCase kStrings[] = {
    {""s, "\"\""s},
    {"\000"s, "\"\\u0000\""s},
    {"\037"s, "\"\\u001f\""s},
    {"\177"s, "\"\177\""s},
    {"\010\014\n\015\t"s, "\"\\u0008\\u000c\\n\\r\\t\""s},
    {"\"\\/"s, "\"\\\"\\\\/\""s},
    {"<a href=\"x\">&amp;</a>"s, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""s},
    {"\342\200\250\342\200\251"s, "\"\\u2028\\u2029\""s},
    {"\303\251\344\270\255\360\237\230\200"s, "\"\303\251\344\270\255\360\237\230\200\""s},
    {"\377"s, "\"\\ufffd\""s},
    {"a\303"s, "\"a\\ufffd\""s},
    {"\355\240\200"s, "\"\\ufffd\\ufffd\\ufffd\""s},
    {"\357\277\275"s, "\"\357\277\275\""s},
    {"\342\200\250x"s, "\"\\u2028x\""s},
    {"\342\200"s, "\"\\ufffd\\ufffd\""s},
    {"\364\220\200\200"s, "\"\\ufffd\\ufffd\\ufffd\\ufffd\""s},
    {"\300\257"s, "\"\\ufffd\\ufffd\""s},
    {"plain ascii"s, "\"plain ascii\""s},
    {"\001\002\016"s, "\"\\u0001\\u0002\\u000e\""s},
    {"tab\there"s, "\"tab\\there\""s},
};

TEST(EncodeTest, StringTable) {
  for (const auto& c : kStrings) {
    EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(Encode(Value(c.in)), c.want);
  }
  // Without HTML escaping only < > & change.
  EXPECT_EQ(Quote("<a>&\xe2\x80\xa8", false), "\"<a>&\\u2028\"");
}

// Insertion order must not matter. Keys are sorted by their bytes, so the empty key comes first, B
// (42) precedes a (61), and é, which starts with C3, comes last. Nested maps follow the same
// order, and keys are HTML-escaped like other strings.
TEST(EncodeTest, MapKeysInByteOrder) {
  Map m;
  m["b"] = 1;
  m["a"] = List{true, nullptr, "x"};
  m["B"] = Map{{"z", 1}, {"<", 2}};
  m["\xc3\xa9"] = 0.5;
  m[""] = "";
  EXPECT_EQ(Encode(Value(m)), R"({"":"","B":{"\u003c":2,"z":1},"a":[true,null,"x"],"b":1,"é":0.5})");
}

// One input with its expected outcome in each of the three operations; for invalid input both
// texts hold the same error.
struct IndentCase {
  std::string in;
  std::string indent;   // with prefix ">" and indent "\t", or "ERR " + error
  std::string compact;  // or "ERR " + error
  bool valid;
};

// The prefix ">" follows each line break but doesn't precede the first line, and one tab is added
// per level. Empty containers stay closed up even if the input had a space inside, and spaces
// within strings are untouched.
const IndentCase kIndent[] = {
    {"{\"a\":[1,2,{}],\"b\":[]} "s, "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2,\n>\t\t{}\n>\t],\n>\t\"b\": []\n>} "s,
     "{\"a\":[1,2,{}],\"b\":[]}"s, true},
    {"[]"s, "[]"s, "[]"s, true},
    {"{}"s, "{}"s, "{}"s, true},
    {"[ ]"s, "[]"s, "[]"s, true},
    {" { } "s, "{} "s, "{}"s, true},
    {"[1,[2,[3]]]"s, "[\n>\t1,\n>\t[\n>\t\t2,\n>\t\t[\n>\t\t\t3\n>\t\t]\n>\t]\n>]"s, "[1,[2,[3]]]"s, true},
    {"{\"a\":{\"b\":\"c d\"}}"s, "{\n>\t\"a\": {\n>\t\t\"b\": \"c d\"\n>\t}\n>}"s, "{\"a\":{\"b\":\"c d\"}}"s, true},
    {"\"x\""s, "\"x\""s, "\"x\""s, true},
    {"1 "s, "1 "s, "1"s, true},
    {"[1,"s, "ERR unexpected end of JSON input"s, "ERR unexpected end of JSON input"s, false},
    {"{\"a\" 1}"s, "ERR invalid character '1' after object key"s, "ERR invalid character '1' after object key"s, false},
    {"  [  1  ,  \"  a  \"  ]  "s, "[\n>\t1,\n>\t\"  a  \"\n>]  "s, "[1,\"  a  \"]"s, true},
};

// The two operations differ on outer white space: Indent drops it in front and keeps it behind, so
// "1 " stays "1 ", while Compact removes both.
TEST(TextTest, IndentCompactValid) {
  for (const auto& c : kIndent) {
    auto ind = Indent(c.in, ">", "\t");
    EXPECT_EQ(ind.ok() ? *ind : "ERR " + ind.error().Text(), c.indent) << c.in;
    auto com = Compact(c.in);
    EXPECT_EQ(com.ok() ? *com : "ERR " + com.error().Text(), c.compact) << c.in;
    EXPECT_EQ(Valid(c.in), c.valid) << c.in;
    EXPECT_EQ(CheckValid(c.in).ok(), c.valid) << c.in;
  }
  // Compact does not escape; HTMLEscape does.
  EXPECT_EQ(*Compact("{ \"a\" : \"<&>\" }"), "{\"a\":\"<&>\"}");
  // Works on finished JSON text: the quotes and braces stay, and only <, >, & and the separator
  // U+2029 (E2 80 A9) are replaced by escapes.
  EXPECT_EQ(HTMLEscape("{\"a\":\"<&>\xe2\x80\xa9\"}"), "{\"a\":\"\\u003c\\u0026\\u003e\\u2029\"}");
}

// The members are given as b, a, c and must come out sorted, with empty containers kept on one
// line and no prefix.
TEST(TextTest, MarshalIndent) {
  Value v = Map{{"b", List{1, 2}}, {"a", Map{}}, {"c", List{}}};
  auto s = MarshalIndent(v, "", "  ");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

// Line breaks are skipped, even between the padding signs, but a space is an error. Left-over bits
// in the last character are ignored: QUJ= decodes to AB just like QUI=, since only the upper four
// bits of the third character are used. Padding is required, and the reported offset depends on
// the failure: "QQ" points at the start of its group, "QQ=" at the end of the input.
const TextCase kBase64[] = {
    {""s, ""s},
    {"QQ=="s, "A"s},
    {"QUI="s, "AB"s},
    {"QUJD"s, "ABC"s},
    {"QUJDRA=="s, "ABCD"s},
    {"QQ"s, "ERR illegal base64 data at input byte 0"s},
    {"QQ="s, "ERR illegal base64 data at input byte 3"s},
    {"Q==="s, "ERR illegal base64 data at input byte 1"s},
    {"QUJD\nRA=="s, "ABCD"s},
    {"QUJD\015\nRA=="s, "ABCD"s},
    {"QU JD"s, "ERR illegal base64 data at input byte 2"s},
    {"QQ==QQ=="s, "ERR illegal base64 data at input byte 4"s},
    {"QQ==\n"s, "A"s},
    {"QQ==x"s, "ERR illegal base64 data at input byte 4"s},
    {"="s, "ERR illegal base64 data at input byte 0"s},
    {"QUJ="s, "AB"s},
    {"QUI=="s, "ERR illegal base64 data at input byte 4"s},
    {"Q"s, "ERR illegal base64 data at input byte 0"s},
    {"@@@@"s, "ERR illegal base64 data at input byte 0"s},
    {"QUJDRA=\n="s, "ABCD"s},
    {"QQ\n=="s, "A"s},
};

TEST(Base64Test, DecodeTable) {
  for (const auto& c : kBase64) {
    auto b = Base64Decode(c.in);
    // The decoder yields bytes, so they are copied into a string to compare them with the expected
    // text or error.
    std::string got = b.ok() ? std::string(b->begin(), b->end()) : "ERR " + b.error().Text();
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

TEST(Base64Test, Encode) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("A"), "QQ==");
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  EXPECT_EQ(Base64Encode("ABC"), "QUJD");
  // These bytes produce a slash, which tells the standard alphabet from the URL-safe one, where an
  // underscore stands in its place.
  EXPECT_EQ(Base64Encode("\xff\xfe\xfd\xfc"), "//79/A==");
  // Covers all 256 byte values. As 256 is 85 groups of three plus one byte, the padded ending is
  // exercised as well.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(back->begin(), back->end()), all);
}

// Commas and colons are the writer's job, so the calls supply keys and values alone. Output is
// appended, which is why the text already in the string has to survive in front.
TEST(WriterTest, HandBuiltDocument) {
  std::string out = "prefix:";
  Writer w(&out);
  w.BeginObject();
  w.Key("code");
  w.Int(200);
  w.Key("big");
  w.Uint(18446744073709551615ull);
  w.Key("neg");
  // Written as a subtraction because 9223372036854775808 doesn't fit in a signed 64-bit integer,
  // so the minimum can't be spelled as one negated literal. Like the unsigned maximum above, it
  // must come out exactly, without passing through a double.
  w.Int(-9223372036854775807ll - 1);
  w.Key("list");
  w.BeginArray();
  w.Null();
  w.Bool(false);
  w.Double(0.5);
  w.String("<x>");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("bytes");
  // Bytes are written as a Base64 string: 1, 2, 3 becomes "AQID".
  w.Bytes(std::vector<uint8_t>{1, 2, 3});
  w.Key("value");
  w.Write(Value(Map{{"k", List{1}}}));
  w.Key("raw");
  // Raw JSON isn't copied as it stands: the white space is removed and the "<" in its string is
  // escaped, to match the rest of the output.
  w.Raw(RawMessage(" { \"a\" : [ 1 , \"<\" ] } "));
  w.Key("empty");
  // An empty raw message becomes null, because a key without a value would leave the object
  // malformed.
  w.Raw(RawMessage());
  w.EndObject();
  EXPECT_TRUE(w.error().ok());
  EXPECT_EQ(out,
            "prefix:{\"code\":200,\"big\":18446744073709551615,\"neg\":-9223372036854775808,"
            "\"list\":[null,false,0.5,\"\\u003cx\\u003e\",{},[]],\"bytes\":\"AQID\","
            "\"value\":{\"k\":[1]},\"raw\":{\"a\":[1,\"\\u003c\"]},\"empty\":null}");
}

// Raw text is checked while it is written. The error keeps the scanner's message and puts a prefix
// in front that names the raw type.
TEST(WriterTest, InvalidRawFails) {
  std::string out;
  Writer w(&out);
  w.Raw(RawMessage("{ \"a\" : "));
  EXPECT_EQ(w.error().Text(), "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

// The second constructor argument must reach all three ways of writing text: a string, a whole
// value and raw JSON.
TEST(WriterTest, WithoutHtmlEscaping) {
  std::string out;
  Writer w(&out, false);
  w.BeginArray();
  w.String("<&>");
  w.Write(Value("<"));
  w.Raw(RawMessage("\"&\""));
  w.EndArray();
  EXPECT_EQ(out, "[\"<&>\",\"<\",\"&\"]");
}

// UTF-8 checked at every position of a long text: a bad or cut sequence anywhere in an
// ASCII run (the checker reads ASCII sixteen bytes at a time) is found, good ones pass.
TEST(JsonUtf8, BadSequencesAnywhereInAsciiRuns) {
  // A byte sequence and whether it is well-formed UTF-8 by itself; the surrounding text is plain
  // ASCII and can't change the verdict.
  struct Case {
    std::string seq;
    bool valid;
  };
  // The good sequences take two, three and four bytes. The bad ones are a lead byte without its
  // continuation, a stray continuation byte, an overlong form, an encoded surrogate, a code point
  // above U+10FFFF and a byte that never occurs in UTF-8.
  const std::vector<Case> cases = {
      {"\xC3\xA9", true},  {"\xE4\xB8\xAD", true},  {"\xF0\x9F\x98\x80", true},  {"\xC3", false}, {"\x80", false},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xFF", false},
  };
  for (const Case& c : cases) {
    // Forty offsets cover each position within a block of sixteen and reach into the third block.
    // At offset 15, for example, a two-byte sequence has one byte in the first block and one in
    // the second.
    for (size_t at = 0; at < 40; ++at) {
      // An ASCII letter follows the sequence, so a cut one is betrayed by the next byte; in the
      // second check below, the text just ends there.
      const std::string text = std::string(at, 'a') + c.seq + std::string(40 - at, 'b');
      EXPECT_EQ(detail::ValidUtf8(text), c.valid) << "at " << at;
      // The sequence at the very end, after a long run.
      EXPECT_EQ(detail::ValidUtf8(std::string(at, 'a') + c.seq), c.valid) << "at the end after " << at;
    }
  }
  // 1000 is 62 blocks of sixteen plus eight bytes, so the block loop and the remainder both run
  // without meeting a special byte.
  EXPECT_TRUE(detail::ValidUtf8(std::string(1000, 'x')));
  EXPECT_TRUE(detail::ValidUtf8(""));
}

}  // namespace
}  // namespace morvanta::json
