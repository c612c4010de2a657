/*
 * Pins the JSON form of a Tag in both directions. Marshalled text is compared as one whole string,
 * which fixes member names, their order and how unset members are written; the same text is then
 * read back into a fresh Tag that must equal the first. Reading is also checked for absent against
 * zero members and for exact error texts. An Error tests true on failure, so ASSERT_FALSE around
 * Unmarshal means it succeeded.
 */
#include <gtest/gtest.h>

#include "json/record.h"
#include "runtime/tag.h"

namespace morvanta::runtime {
namespace {

TEST(TagJsonTest, WritesEveryMemberInOrder) {
  Tag t;
  t.ID = "t1";
  t.Name = "温度";
  t.TagValue = TagValue{0, 100, 0, 4095};
  t.Fixed = 2;
  t.Mod = 10;
  Range r;
  r.Method = "valid";
  RangeCondition c;
  c.Mode = "delta";
  c.Condition = "range";
  c.MinValue = -5;
  c.MaxValue = 5;
  c.DefaultCondition = true;
  r.Conditions.push_back(c);
  r.Active = "boundary";
  r.InvalidAction = "save";
  t.Range = r;
  auto text = json::Marshal(t);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"id":"t1","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},)"
      R"("fixed":2,"mod":10,"range":{"method":"valid","minValue":null,"maxValue":null,"conditions":)"
      R"([{"mode":"delta","condition":"range","minValue":-5,"maxValue":5,"value":null,)"
      R"("defaultCondition":true,"invalidType":""}],"active":"boundary","fixedValue":null,"invalidAction":"save"}})");
  Tag back;
  ASSERT_FALSE(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, t);

  // A default Tag still writes its six members: the strings as "", the optional ones as null.
  EXPECT_EQ(*json::Marshal(Tag{}), R"({"id":"","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");
}

TEST(TagJsonTest, AbsentAndZeroDiffer) {
  Tag zero, none;
  ASSERT_FALSE(json::Unmarshal(R"({"id":"a","fixed":0,"mod":null})", &zero));
  ASSERT_FALSE(json::Unmarshal(R"({"id":"a"})", &none));
  ASSERT_TRUE(zero.Fixed.has_value());
  EXPECT_EQ(*zero.Fixed, 0);
  EXPECT_FALSE(none.Fixed.has_value());
  // An explicit null leaves the member unset, the same as leaving it out.
  EXPECT_FALSE(zero.Mod.has_value());
}

TEST(TagJsonTest, WrongKindNamesTheMember) {
  Tag t;
  Error e = json::Unmarshal(R"({"id":"a","fixed":"2"})", &t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into Go struct field Tag.fixed of type int32");
  // 2.5 is refused, not cut to 2, and the message quotes the number.
  e = json::Unmarshal(R"({"fixed":2.5})", &t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal number 2.5 into Go struct field Tag.fixed of type int32");
}

}  // namespace
}  // namespace morvanta::runtime
