/*
 * Checks how a dynamically typed Any is converted to a string, float, integer, boolean or decimal,
 * and how a field type name selects among such conversions. The Text overloads flatten a Result
 * into one string, so the tables can list values and error messages in the same column. Error
 * texts are compared in full, including the inner message in the style of Go's strconv, so
 * rewording one breaks these tests. The last test calls the number parsers directly for their
 * grammar and quoting.
 */
#include "numeric/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvanta::numeric {
namespace {

// 2^64 - 1 shows how unsigned input is treated: as a double it rounds to 2^64, and read as a
// signed 64-bit integer it is -1.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Strings need their own overload because std::to_string does not take one; a non-template
// function wins over the template below when both match.
std::string Text(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Text(); }
// Covers the other result types. Integers print in decimal, and a bool is promoted to int, which
// is why the boolean table expects "1" and "0".
template <class T>
std::string Text(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  if constexpr (std::is_same_v<T, double>) {
    char buf[64];
    // Seventeen significant digits tell any two doubles apart, so a widened 0.1f shows as
    // 0.10000000149011612, while %g still drops trailing zeros and prints 2.5 as "2.5".
    std::snprintf(buf, sizeof buf, "%.17g", *r);
    return buf;
  } else {
    return std::to_string(*r);
  }
}

struct Case {
  Any in;
  // The converted value as Text prints it, or "error: " followed by the whole message.
  std::string want;
};

// The two floating types cross over: a float is widened before printing and a double is narrowed.
// So 16777217.0 (2^24 + 1), which a float cannot hold, prints as 16777216, and 1e300 overflows to
// "+Inf". Integers keep every digit, and booleans become "1" or "0".
TEST(NumberxTest, GetString) {
  const std::vector<Case> cases = {
      {Any("abc"), "abc"},
      {Any(int8_t{-5}), "-5"},
      {Any(int64_t{std::numeric_limits<int64_t>::min()}), "-9223372036854775808"},
      {Any(Int{-7}), "-7"},
      {Any(uint8_t{255}), "255"},
      {Any(kU64Max), "18446744073709551615"},
      {Any(Uint{3}), "3"},
      {Any(true), "1"},
      {Any(false), "0"},
      {Any(0.1f), "0.10000000149011612"},     // widened, then shortest for double
      {Any(3.141592653589793), "3.1415927"},  // narrowed to single precision
      {Any(0.1), "0.1"},
      {Any(1e21), "1000000000000000000000"},  // never an exponent
      {Any(1e-7), "0.0000001"},
      {Any(-2.5), "-2.5"},
      {Any(16777217.0), "16777216"},
      {Any(std::nan("")), "NaN"},
      {Any(1e300), "+Inf"},  // beyond single precision
      {Any(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Any(List{}), "error: 不能转字符串,数据类型未知或错误"},
      {Any(Bytes{1, 2}), "error: 不能转字符串,数据类型未知或错误"},
      {Any(), "error: 不能转字符串,数据类型未知或错误"},
      {Any::PointerTo(Any("x")), "error: 不能转字符串,数据类型未知或错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(GetString(c.in)), c.want) << c.want;
}

// Text follows a wider grammar than plain decimals, with hexadecimal floats and underscores
// between digits, but a leading space is refused. Text too large for a double, such as "1e400", is
// an error and not infinity.
TEST(NumberxTest, GetFloat) {
  const std::vector<Case> cases = {
      {Any(int8_t{-3}), "-3"},
      {Any(kU64Max), "1.8446744073709552e+19"},  // unsigned stays unsigned
      {Any(Uint{kU64Max}), "1.8446744073709552e+19"},
      {Any(int64_t{9007199254740993}), "9007199254740992"},
      {Any(Int{42}), "42"},
      {Any(0.1f), "0.10000000149011612"},
      {Any(2.5), "2.5"},
      {Any(true), "1"},
      {Any(false), "0"},
      {Any("12.5"), "12.5"},
      {Any("-1e-3"), "-0.001"},
      {Any("0x1p-2"), "0.25"},
      {Any("1_000"), "1000"},
      {Any("abc"), "error: 转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {Any("1e400"), "error: 转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {Any(""), "error: 转换值  到 float 错误,strconv.ParseFloat: parsing \"\": invalid syntax"},
      {Any(" 1"), "error: 转换值  1 到 float 错误,strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {Any(Map{}), "error: 不能转浮点数,数据类型未知或错误"},
      {Any(), "error: 不能转浮点数,数据类型未知或错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(GetFloat(c.in)), c.want) << c.want;
  // Guards the sign apart from the digits: reading the 64 bits as signed would give -1.
  EXPECT_GT(*GetFloat(Any(kU64Max)), 0);
}

// Numbers and text follow different rules. A double is cut toward zero, so -2.9 gives -2, and NaN
// or 1e300 gives the smallest int64_t without an error. Text must be a whole integer in range:
// "12.5" and "9223372036854775808" both fail, and the underscore that GetFloat accepts is refused.
TEST(NumberxTest, GetInt) {
  const std::vector<Case> cases = {
      {Any(int16_t{-300}), "-300"},
      {Any(uint32_t{4294967295u}), "4294967295"},
      {Any(kU64Max), "-1"},  // the same 64 bits read as signed
      {Any(Uint{kU64Max}), "-1"},
      {Any(uint64_t{1} << 63), "-9223372036854775808"},
      {Any(-2.9), "-2"},
      {Any(2.9f), "2"},
      {Any(std::nan("")), "-9223372036854775808"},
      {Any(1e300), "-9223372036854775808"},
      {Any(true), "1"},
      {Any("42"), "42"},
      {Any("-9223372036854775808"), "-9223372036854775808"},
      {Any("+7"), "7"},
      {Any("12.5"), "error: 转换值 12.5 到 integer 错误,strconv.ParseInt: parsing \"12.5\": invalid syntax"},
      {Any("9223372036854775808"),
       "error: 转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing \"9223372036854775808\": value out "
       "of range"},
      {Any("1_000"), "error: 转换值 1_000 到 integer 错误,strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {Any(List{Any(1.0)}), "error: 不能转整型,数据类型未知或错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(GetInt(c.in)), c.want) << c.want;
}

// Only the exact words "true" and "false" are taken as such; other text is parsed as a float and
// counts as true when it is not zero. So "-0" is false, "NaN" is true because it differs from
// zero, and "False" fails with a ParseFloat message.
TEST(NumberxTest, GetBool) {
  const std::vector<Case> cases = {
      {Any("true"), "1"},
      {Any("false"), "0"},
      {Any("0.0"), "0"},
      {Any("-0"), "0"},
      {Any("2"), "1"},
      {Any("NaN"), "1"},
      {Any("False"),
       "error: 转换值 False 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"False\": invalid syntax"},
      {Any("TRUE"), "error: 转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"TRUE\": invalid syntax"},
      {Any(int16_t{0}), "0"},
      {Any(uint8_t{7}), "1"},
      {Any(Int{-1}), "1"},
      {Any(-0.0), "0"},
      {Any(0.0f), "0"},
      {Any(std::nan("")), "1"},
      {Any(true), "1"},
      {Any(false), "0"},
      {Any(Bytes{}), "error: 不能转布尔类型,数据类型未知或错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(GetBool(c.in)), c.want) << c.want;
}

// An empty or unknown type name takes the default path, where text stays text and numbers and
// booleans become a double. The four known names convert to their own type, and pointers are
// followed to the value they hold.
TEST(NumberxTest, GetValueByType) {
  const std::string unsupported =
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
  struct {
    FieldType type;
    Any in;
    Any want;           // when ok
    // An empty string also marks the row as one that must succeed.
    std::string error;  // when not
  } cases[] = {
      {"", Any("12.5"), Any("12.5"), ""},
      {"", Any(Int{7}), Any(7.0), ""},
      {"", Any(true), Any(1.0), ""},
      {"", Any(0.5f), Any(0.5), ""},
      {"", Any(kU64Max), Any(18446744073709551616.0), ""},
      {"", Any::PointerTo(Any(3.5)), Any(3.5), ""},
      {"", Any::PointerTo(Any("s")), Any("s"), ""},
      {"", Any(List{}), Any(), unsupported},
      {"", Any(Map{}), Any(), unsupported},
      {"", Any(Bytes{1}), Any(), unsupported},
      {"", Any(), Any(), unsupported},
      {"", Any(Pointer{}), Any(), unsupported},
      {"other", Any(uint8_t{9}), Any(9.0), ""},
      {"boolean", Any("false"), Any(Int{0}), ""},
      {"boolean", Any(2.5), Any(Int{1}), ""},
      {"boolean", Any("False"), Any(),
       "转换值 False 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"False\": invalid syntax"},
      {"integer", Any("42"), Any(int64_t{42}), ""},
      {"integer", Any::PointerTo(Any(-2.9)), Any(int64_t{-2}), ""},
      {"float", Any("1.5"), Any(1.5), ""},
      {"float", Any(), Any(), "不能转浮点数,数据类型未知或错误"},
      {"string", Any(2.5), Any("2.5"), ""},
      {"string", Any(List{}), Any(), "不能转字符串,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    auto r = GetValueByType(c.type, c.in);
    if (c.error.empty()) {
      // Both branches need ASSERT, since the lines after it read the value or the error that must
      // be present.
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want) << *Encode(c.want);
      // The type held inside is part of the result: "boolean" yields an Int and "integer" an
      // int64_t, so the kind is checked besides the value.
      EXPECT_EQ(r->kind(), c.want.kind());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Takes numbers only: text and booleans give no value, although GetFloat converts both. A float
// keeps its own precision here, so 0.1f is 0.1 and not the widened form that GetString prints.
TEST(NumberxTest, GetDecimal) {
  EXPECT_EQ(GetDecimal(Any(0.1f))->String(), "0.1");  // shortest at single precision
  EXPECT_EQ(GetDecimal(Any(0.1))->String(), "0.1");
  EXPECT_EQ(GetDecimal(Any(std::numeric_limits<uint64_t>::max()))->String(), "18446744073709551615");
  EXPECT_EQ(GetDecimal(Any(Uint{std::numeric_limits<uint64_t>::max()}))->String(), "18446744073709551615");
  EXPECT_EQ(GetDecimal(Any(int8_t{-128}))->String(), "-128");
  EXPECT_EQ(GetDecimal(Any(Int{-3}))->String(), "-3");
  // Decimal::FromDouble turns NaN and infinity into zero, so the empty result here is what lets a
  // caller tell them from a real 0.
  EXPECT_FALSE(GetDecimal(Any(std::nan(""))).has_value());
  EXPECT_FALSE(GetDecimal(Any(INFINITY)).has_value());
  EXPECT_FALSE(GetDecimal(Any("1")).has_value());
  EXPECT_FALSE(GetDecimal(Any(true)).has_value());
  EXPECT_FALSE(GetDecimal(Any()).has_value());
}

// Names match exactly, including case, and any other text in the table prints as "UNKNOWN".
TEST(NumberxTest, FieldTypeNames) {
  EXPECT_EQ(FieldType("string").String(), "string");
  EXPECT_EQ(FieldType("boolean").String(), "boolean");
  EXPECT_EQ(FieldType("integer").String(), "integer");
  EXPECT_EQ(FieldType("float").String(), "float");
  EXPECT_EQ(FieldType("Float").String(), "UNKNOWN");
  EXPECT_EQ(FieldType("").String(), "UNKNOWN");
  EXPECT_EQ(FieldType("int").String(), "UNKNOWN");
}

// Covers quoting in messages and the edges of both grammars.
TEST(NumberxTest, ParseErrorsQuoteTheInput) {
  EXPECT_EQ(ParseFloat("a\"b\\c\n").error().Text(), "strconv.ParseFloat: parsing \"a\\\"b\\\\c\\n\": invalid syntax");
  EXPECT_EQ(ParseFloat("温度").error().Text(), "strconv.ParseFloat: parsing \"温度\": invalid syntax");
  // A lone 0xff byte is not valid UTF-8, so it is shown as an escape, whereas the valid characters
  // above pass through unchanged.
  EXPECT_EQ(ParseFloat(std::string("\xff", 1)).error().Text(), "strconv.ParseFloat: parsing \"\\xff\": invalid syntax");
  EXPECT_EQ(ParseInt("").error().Text(), "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  // A sign is allowed before infinity but not before nan.
  EXPECT_FALSE(ParseFloat("+nan").ok());
  EXPECT_FALSE(ParseFloat("infin").ok());
  EXPECT_EQ(*ParseFloat("1e-400"), 0.0);  // underflow is not an error
  EXPECT_FALSE(ParseFloat("0x1").ok());   // hexadecimal needs a p exponent
  EXPECT_FALSE(ParseFloat("1__0").ok());
  EXPECT_FALSE(ParseFloat("_1").ok());
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // The digits are read from the left and already exceed 64 bits before the x is reached, so the
  // range error wins. In the shorter text below the number still fits, the x is reached, and the
  // error is one of syntax.
  EXPECT_EQ(ParseInt("99999999999999999999x").error().Text(),
            "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range");
  EXPECT_EQ(ParseInt("9999999999x").error().Text(), "strconv.ParseInt: parsing \"9999999999x\": invalid syntax");
}

}  // namespace
}  // namespace morvanta::numeric
