/*
 * Checks Any, a value that remembers its exact type, by its kind, its JSON text and its conversion
 * to and from json::Value. The last test uses it as a member of a record that is marshalled and
 * read back.
 */
#include "numeric/any.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"
#include "json/record.h"

namespace morvanta::numeric {
namespace {

TEST(AnyTest, EveryWidthIsItsOwnKind) {
  EXPECT_EQ(Any().kind(), Any::Kind::Null);
  EXPECT_EQ(Any(true).kind(), Any::Kind::Bool);
  EXPECT_EQ(Any(int8_t{1}).kind(), Any::Kind::Int8);
  EXPECT_EQ(Any(int32_t{1}).kind(), Any::Kind::Int32);
  EXPECT_EQ(Any(int64_t{1}).kind(), Any::Kind::Int64);
  EXPECT_EQ(Any(Int{1}).kind(), Any::Kind::Int);
  EXPECT_EQ(Any(uint64_t{1}).kind(), Any::Kind::Uint64);
  EXPECT_EQ(Any(Uint{1}).kind(), Any::Kind::Uint);
  EXPECT_EQ(Any(1.0f).kind(), Any::Kind::Float32);
  EXPECT_EQ(Any(1.0).kind(), Any::Kind::Float64);
  EXPECT_EQ(Any("s").kind(), Any::Kind::String);
  EXPECT_EQ(Any(Bytes{}).kind(), Any::Kind::Bytes);
  EXPECT_EQ(Any::PointerTo(Any(1.0)).kind(), Any::Kind::Pointer);
  // The kind is part of equality, so the same number in two integer types differs. Pointers
  // compare by what they point to.
  EXPECT_NE(Any(int64_t{1}), Any(Int{1}));
  EXPECT_EQ(Any::PointerTo(Any(1.0)), Any::PointerTo(Any(1.0)));
}

TEST(AnyTest, EncodesAsTheCorrespondingValue) {
  Map m;
  m["b"] = Any(Int{1});
  m["a"] = Any(List{Any(true), Any()});
  m["<&>"] = Any("x");
  struct {
    Any in;
    const char* want;
  } cases[] = {
      {Any(Int{-1}), "-1"},
      {Any(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Any(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Any(uint8_t{200}), "200"},
      {Any(0.1f), "0.1"},
      {Any(0.1), "0.1"},
      {Any(1e21f), "1e+21"},
      {Any(1e-7), "1e-7"},
      {Any(123456789.0f), "123456790"},
      {Any(Bytes{0x0a, 0xff}), "\"Cv8=\""},
      {Any("<a&b>"), "\"\\u003ca\\u0026b\\u003e\""},
      {Any(m), "{\"\\u003c\\u0026\\u003e\":\"x\",\"a\":[true,null],\"b\":1}"},
      {Any::PointerTo(Any(2.5)), "2.5"},
      {Any(Pointer{}), "null"},
      {Any(), "null"},
  };
  for (const auto& c : cases) {
    auto text = Encode(c.in);
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
  }
  // JSON has no NaN or infinity, so these are errors, also when nested in a list.
  EXPECT_EQ(Encode(Any(std::nan(""))).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(Encode(Any(List{Any(-INFINITY)})).error().Text(), "json: unsupported value: -Inf");
}

// Parsed numbers become Float64, even whole ones such as 1. Going back, integer kinds and Bytes
// lose their type: Int 3 becomes 3.0 and the bytes of "hi" the string "aGk=".
TEST(AnyTest, NaturalValuesBothWays) {
  auto v = json::Parse(R"({"a":[1,"x",true,null],"b":{"c":2.5}})");
  ASSERT_TRUE(v.ok());
  Any any = Any::FromValue(*v);
  ASSERT_EQ(any.kind(), Any::Kind::Map);
  EXPECT_EQ(any.get<Map>().at("a").get<List>()[0], Any(1.0));
  EXPECT_EQ(any.ToValue(), *v);
  EXPECT_EQ(Any(Bytes{'h', 'i'}).ToValue(), json::Value("aGk="));
  EXPECT_EQ(Any(Int{3}).ToValue(), json::Value(3.0));
}

struct Holder {
  std::string name;
  Any value;
  static constexpr const char* kJsonName = "test.Holder";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &Holder::name), json::Field("value", &Holder::value));
};

TEST(AnyTest, RecordMember) {
  // 2^53 + 1 has no exact double, so the digits in the text below show that the integer was not
  // converted to one on the way.
  Holder h{"n", Any(int64_t{9007199254740993})};
  auto text = json::Marshal(h);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"name":"n","value":9007199254740993})");
  Holder back;
  // Unmarshal returns an error, so false means success.
  ASSERT_FALSE(json::Unmarshal(R"({"name":"m","value":{"k":[1.5]}})", &back));
  EXPECT_EQ(back.value, Any(Map{{"k", Any(List{Any(1.5)})}}));
  EXPECT_FALSE(json::Marshal(Holder{"n", Any(std::nan(""))}).ok());
}

}  // namespace
}  // namespace morvanta::numeric
