/*
 * Checks the low-level text encoders of the log package against tables of exact expected output.
 * The JSON and text forms are tested side by side because they differ in what they escape, when
 * they quote and how they write numbers. The encoders append to a string supplied by the caller,
 * so the loops start each case with an empty one. Those that can meet a value JSON cannot express
 * report it by returning false.
 */
#include "log/encode.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

namespace morvanta::log::encode {
namespace {

// Builds a UTC instant from calendar fields. struct tm counts years from 1900 and months from 0,
// hence the two subtractions. timegm ignores the local time zone, so the expected strings hold on
// any machine. Times before 1970 work too: 1969-12-31 23:59:59 is -1 s, and adding 500000000 ns
// gives -0.5 s.
TimePoint At(int y, int mo, int d, int h, int mi, int s, int64_t ns) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::nanoseconds(ns);
}

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonStringTest, EscapesLikeTheEntryFormat) {
  const StringCase cases[] = {
      {"plain", "plain"},
      {"<a href=\"x\">&</a>", "<a href=\\\"x\\\">&</a>"},  // HTML characters stay as they are
      {"back\\slash", "back\\\\slash"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\b\f", "\\u0008\\u000c"},
      {"\x7f", "\x7f"},
      {"bad\xff", "bad\\ufffd"},
      {"\xe4\xb8", "\\ufffd\\ufffd"},             // truncated sequence
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // encoded surrogate
      {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"设备表，中文", "设备表，中文"},
      {"\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Here the encoder adds the quotes itself, and only when the content calls for them; an empty
// string needs them to stay visible. Escaping applies only inside quotes: a\b stays bare, while
// the space in "a\b c" forces quotes and so doubles the backslash. An invalid byte is kept as
// \xff, which tells it apart from a genuine U+FFFD.
TEST(TextStringTest, QuotesOnlyWhenNeeded) {
  const StringCase cases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},  // a backslash alone is no reason to quote
      {"a\\b c", "\"a\\\\b c\""},
      {"a\nb", "\"a\\nb\""},
      {"a\tb", "\"a\\tb\""},
      {"\x01", "\"\\x01\""},
      {"\a\b\f\v\r", "\"\\a\\b\\f\\v\\r\""},
      {"\x7f", "\x7f"},
      {"中文", "中文"},
      {"设备表=a", "\"设备表=a\""},
      {"<&>", "<&>"},
      {"\u00a0", "\"\\u00a0\""},          // no-break space is not printable
      {"\u3000", "\"\\u3000\""},          // ideographic space
      {"\u200b", "\"\\u200b\""},          // format character
      {"\U000E0001", "\"\\U000e0001\""},  // format character beyond the BMP
      {"\U0001F600", "\U0001F600"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD forces quotes but prints as itself
      {"a\xff", "\"a\\xff\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},
      {"\U0010FFFF", "\"\\U0010ffff\""},  // unassigned
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The ASCII space is printable but the no-break space 0xA0 is not, which is why the text form
// quotes it. The last value lies one past 0x10FFFF, the highest code point, and must be refused
// rather than looked up.
TEST(IsPrintTest, Categories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x85));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0x4E2D));   // 中
  EXPECT_TRUE(IsPrint(0xFF0C));   // full-width comma
  EXPECT_FALSE(IsPrint(0xFEFF));  // byte order mark
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_TRUE(IsPrint(0x1FAE8));  // added in Unicode 15.0
  EXPECT_TRUE(IsPrint(0x323AF));
  EXPECT_FALSE(IsPrint(0x110000));
}

struct FloatCase {
  double in;
  std::string g;
  std::string json;
};

// The two forms change to an exponent at different sizes. The g form does so from 1e6 upwards and
// below 0.0001, with at least two exponent digits; JSON keeps plain digits from 1e-6 to below 1e21
// and does not pad. So 1e-7 is 1e-07 in one and 1e-7 in the other.
TEST(FloatTest, ShortestForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {1.5, "1.5", "1.5"},
      {-2.5, "-2.5", "-2.5"},
      {100000, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-6, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1e100, "1e+100", "1e+100"},
      {5e-324, "5e-324", "5e-324"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123.456, "123.456", "123.456"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string g, j;
    AppendFloatG(g, c.in);
    EXPECT_EQ(g, c.g) << c.in;
    EXPECT_TRUE(AppendJSONFloat(j, c.in));
    EXPECT_EQ(j, c.json) << c.in;
  }
  std::string s;
  AppendFloatG(s, std::nan(""));
  AppendFloatG(s, inf);
  AppendFloatG(s, -inf);
  EXPECT_EQ(s, "NaN+Inf-Inf");
  std::string j;
  // JSON has no notation for NaN or the infinities, so the encoder reports failure and the caller
  // must choose a substitute.
  EXPECT_FALSE(AppendJSONFloat(j, std::nan("")));
  EXPECT_FALSE(AppendJSONFloat(j, inf));
}

TEST(JsonValueTest, EncodesWithoutHtmlEscapes) {
  // The map is given as b, a, c and expected as a, b, c: members come out in key order, which
  // keeps the output repeatable.
  json::Value v(json::Map{{"b", json::List{1, "x<y", true, nullptr}}, {"a", 1e21}, {"c", json::Map{}}});
  std::string out;
  ASSERT_TRUE(AppendJSONValue(out, v));
  EXPECT_EQ(out, "{\"a\":1e+21,\"b\":[1,\"x<y\",true,null],\"c\":{}}");
  std::string go;
  AppendGoValue(go, v);
  EXPECT_EQ(go, "map[a:1e+21 b:[1 x<y true <nil>] c:map[]]");
  double bad = 0;
  std::string ignored;
  // The failure comes from inside the list, and the offending number is handed back through the
  // pointer. It starts at 0, so the check passes only if the encoder really stored the NaN.
  EXPECT_FALSE(AppendJSONValue(ignored, json::Value(json::List{1, std::nan("")}), &bad));
  EXPECT_TRUE(std::isnan(bad));
}

TEST(TimeTest, Layouts) {
  struct Case {
    TimePoint t;
    int offset;
    std::string nano, millis, datetime;
  };
  // The offset is in seconds and moves the date as well: 29 February 23:59:59 UTC plus 3600
  // becomes 1 March 00:59:59. The nano layout drops trailing zeros, and the point too when nothing
  // follows; the millis layout has exactly three digits and cuts instead of rounding, so
  // .999999999 gives .999. An offset of 0 is written as Z.
  const Case cases[] = {
      {At(2024, 3, 5, 6, 7, 8, 123456789), 0, "2024-03-05T06:07:08.123456789Z", "2024-03-05T06:07:08.123Z",
       "2024/03/05 06:07:08"},
      {At(2024, 3, 5, 6, 7, 8, 120000000), 8 * 3600, "2024-03-05T14:07:08.12+08:00", "2024-03-05T14:07:08.120+08:00",
       "2024/03/05 14:07:08"},
      {At(2024, 3, 5, 6, 7, 8, 0), -(5 * 3600 + 1800), "2024-03-05T00:37:08-05:30", "2024-03-05T00:37:08.000-05:30",
       "2024/03/05 00:37:08"},
      {At(2024, 1, 1, 0, 0, 0, 1), -3600, "2023-12-31T23:00:00.000000001-01:00", "2023-12-31T23:00:00.000-01:00",
       "2023/12/31 23:00:00"},
      {At(2024, 2, 29, 23, 59, 59, 999999999), 3600, "2024-03-01T00:59:59.999999999+01:00",
       "2024-03-01T00:59:59.999+01:00", "2024/03/01 00:59:59"},
      {At(1969, 12, 31, 23, 59, 59, 500000000), 0, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z",
       "1969/12/31 23:59:59"},
  };
  for (const auto& c : cases) {
    std::string a, b, d;
    AppendRFC3339Nano(a, c.t, c.offset);
    AppendRFC3339Millis(b, c.t, c.offset);
    AppendDateTime(d, c.t, c.offset);
    EXPECT_EQ(a, c.nano);
    EXPECT_EQ(b, c.millis);
    EXPECT_EQ(d, c.datetime);
  }
}

}  // namespace
}  // namespace morvanta::log::encode
