/*
 * Builds error values through the construction functions, gets the record inside each one back
 * through Rec, and compares its status, code, message, field, data and cause with expected values.
 * One rule runs through the tests: an error's text is that of its cause when there is one, and the
 * record's own message otherwise. Body parsing is checked in two tables, one where the message
 * comes out as expected and one where the raw body has to stand in for it. The predefined errors
 * are checked last for their contents and for keeping one identity across calls.
 */
#include "errors/response_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvanta::errors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Finds the record through AsResponseError. When there is none, the test is marked as failed but
// goes on with an empty record, so later checks don't dereference null. The result refers into the
// error, so the error has to outlive it; a temporary argument lasts only to the end of its full
// expression.
const ResponseError& Rec(const morvanta::Error& err) {
  const ResponseError* r = AsResponseError(err);
  EXPECT_NE(r, nullptr);
  // Static because the function returns a reference to it; a plain local would be gone by the time
  // the caller reads it.
  static const ResponseError kEmpty;
  return r ? *r : kEmpty;
}

// The format is applied once for the message and must show up again as the cause's text: "资源%s不存在"
// with "x" gives "资源x不存在" in both places.
TEST(ResponseErrorTest, NewResponseFillsMessageAndErr) {
  morvanta::Error err = NewResponse(404, 404, json::Value(), "资源%s不存在", "x");
  const ResponseError& r = Rec(err);
  EXPECT_EQ(r.Code, 404);
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Message, "资源x不存在");
  ASSERT_TRUE(r.ERR);
  EXPECT_EQ(r.ERR.Text(), "资源x不存在");
  EXPECT_EQ(r.Text(), "资源x不存在");
  EXPECT_EQ(err.Text(), "资源x不存在");
  EXPECT_TRUE(r.Field.empty());
  EXPECT_TRUE(r.Data.is_null());
  // The cause must be reachable from the outer error, not just present as a field.
  EXPECT_TRUE(Is(err, r.ERR));
}

// The same format and arguments go through four constructors, so "bad a 1" is expected throughout
// and the rows differ only in status, code, field and data. New400Response takes no data argument
// and is expected to hold an empty map, not null.
TEST(ResponseErrorTest, ConstructorsFillTheirFields) {
  struct Case {
    const char* name;
    morvanta::Error err;
    int64_t status, code;
    std::string field;
    json::Value data;
  };
  // Neither null nor an empty map, so a constructor that dropped its data argument would show up
  // in the comparison.
  const json::Value d(json::Map{{"k", 1}});
  const Case cases[] = {
      {"NewResponseWithField", NewResponseWithField(422, "name", 7, d, "bad %s %d", "a", 1), 422, 7, "name", d},
      {"New400ErrResponseWithField", New400ErrResponseWithField("name", 8, d, "bad %s %d", "a", 1), 400, 8, "name", d},
      {"New400ErrResponse", New400ErrResponse(9, d, "bad %s %d", "a", 1), 400, 9, "", d},
      {"New400Response", New400Response(10, "bad %s %d", "a", 1), 400, 10, "", json::Value(json::Map{})},
  };
  for (const auto& c : cases) {
    const ResponseError& r = Rec(c.err);
    EXPECT_EQ(r.StatusCode, c.status) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Field, c.field) << c.name;
    EXPECT_EQ(r.Data, c.data) << c.name;
    EXPECT_EQ(r.Message, "bad a 1") << c.name;
    ASSERT_TRUE(r.ERR) << c.name;
    EXPECT_EQ(r.ERR.Text(), "bad a 1") << c.name;
    EXPECT_EQ(c.err.Text(), "bad a 1") << c.name;
  }
}

// An empty Error as the cause leaves ERR unset, and the text then falls back to the formatted
// message.
TEST(ResponseErrorTest, WrapWithoutCauseShowsTheMessage) {
  morvanta::Error err = WrapResponseWithField(morvanta::Error(), 500, "f", 3, json::Value("d"), "失败: %s", "x");
  const ResponseError& r = Rec(err);
  EXPECT_FALSE(r.ERR);
  EXPECT_EQ(r.Message, "失败: x");
  EXPECT_EQ(r.Text(), "失败: x");
  EXPECT_EQ(err.Text(), "失败: x");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Code, 3);
  EXPECT_EQ(r.Field, "f");
  EXPECT_EQ(r.Data, json::Value("d"));
}

// With a cause present, the formatted message stays readable in the record but no longer appears
// in the error's text, which is "io" from the cause.
TEST(ResponseErrorTest, WrapWithCauseShowsTheCauseAndKeepsTheStack) {
  morvanta::Error io = morvanta::Error::New("io");
  morvanta::Error err = WrapResponseWithField(io, 500, "", 3, json::Value(), "失败: %s", "x");
  const ResponseError& r = Rec(err);
  EXPECT_EQ(r.Message, "失败: x");
  EXPECT_EQ(r.Text(), "io");
  EXPECT_EQ(err.Text(), "io");
  EXPECT_TRUE(Is(err, io));
  // The io error was made without looking at its stack; what counts here is that the cause held by
  // the record has one.
  EXPECT_FALSE(r.ERR.Stack().empty());
  EXPECT_EQ(Sprintf("%v", err), "io");
  const std::string detailed = Sprintf("%+v", err);
  EXPECT_THAT(detailed, StartsWith("io\n"));
  // "io\n" is three bytes long, so a larger size proves that something follows the first line.
  EXPECT_GT(detailed.size(), 3u);

  morvanta::Error w = Wrap400ResponseWithField(io, "f", 5, json::Value(1), "m");
  EXPECT_EQ(Rec(w).StatusCode, 400);
  EXPECT_EQ(Rec(w).Field, "f");
  EXPECT_EQ(Rec(w).Data, json::Value(1));
  EXPECT_EQ(w.Text(), "io");

  // Without data and field arguments this form leaves Data null, unlike New400Response, which sets
  // an empty map.
  morvanta::Error w2 = Wrap400Response(io, 6, "m %d", 2);
  EXPECT_EQ(Rec(w2).StatusCode, 400);
  EXPECT_EQ(Rec(w2).Code, 6);
  EXPECT_EQ(Rec(w2).Message, "m 2");
  EXPECT_TRUE(Rec(w2).Field.empty());
  EXPECT_TRUE(Rec(w2).Data.is_null());
  EXPECT_EQ(w2.Text(), "io");
  EXPECT_TRUE(Rec(Wrap400Response(morvanta::Error(), 6, "m")).ERR.ok());
}

// These forms leave status and code at 0 when only a message is given. NewMsg sets just the
// message, NewError just the cause, and NewErrorMsg both, in which case the cause supplies the
// text.
TEST(ResponseErrorTest, ClientShortForms) {
  morvanta::Error m = NewMsg("客户端是空");
  EXPECT_EQ(Rec(m).Message, "客户端是空");
  EXPECT_FALSE(Rec(m).ERR);
  EXPECT_EQ(Rec(m).Code, 0);
  EXPECT_EQ(Rec(m).StatusCode, 0);
  EXPECT_EQ(m.Text(), "客户端是空");

  morvanta::Error c = morvanta::Error::New("c");
  morvanta::Error e = NewError(c);
  EXPECT_TRUE(Rec(e).Message.empty());
  EXPECT_EQ(e.Text(), "c");
  EXPECT_TRUE(Is(e, c));
  EXPECT_FALSE(Rec(e).ERR.Stack().empty());

  morvanta::Error em = NewErrorMsg(c, "info");
  EXPECT_EQ(Rec(em).Message, "info");
  // Stricter than Is: the stored cause must be the very error passed in, not a wrapper around it.
  EXPECT_TRUE(Rec(em).ERR.SameAs(c));
  EXPECT_EQ(em.Text(), "c");
  EXPECT_EQ(Rec(em).Text(), "c");

  // A record wrapping another record shows the inner one's text.
  morvanta::Error formA = NewErrorMsg(NewMsg("响应不成功, %s", "detail"), "info");
  // The text rule applies twice here. The outer record has a cause, so "info" is hidden; the inner
  // record has none, so its own message is shown.
  EXPECT_EQ(formA.Text(), "响应不成功, detail");
  EXPECT_EQ(Rec(formA).Message, "info");
  EXPECT_EQ(Rec(Rec(formA).ERR).Message, "响应不成功, detail");
}

// One body and the record expected from it. The status is both the argument handed to ParseBody
// and the value expected back, and {} for data means a null value.
struct BodyCase {
  const char* name;
  int64_t status;
  std::string body;
  int64_t code;
  std::string message;
  std::string field;
  json::Value data;
};

// The given status wins over a statusCode in the body: 500 stays 500 although the body says 200.
// Member names match regardless of case, null members leave the zero values, and a repeated member
// keeps its last value. Text that isn't JSON, such as "Bad Gateway", becomes the message as it
// stands.
TEST(ParseBodyTest, Table) {
  // In the long s row, C5 BF is the UTF-8 form of U+017F, which folds to s. The literal is split
  // after it because a hex escape takes in as many hex digits as follow, and the "a" of "age" is
  // one.
  const BodyCase cases[] = {
      {"error object", 404, R"({"code":7,"message":"m"})", 7, "m", "", {}},
      {"plain text", 502, "Bad Gateway", 0, "Bad Gateway", "", {}},
      {"status replaced", 500, R"({"statusCode":200})", 0, "", "", {}},
      {"case-insensitive names", 400, R"({"CODE":1,"MeSsAgE":"x","FIELD":"f","Data":{"a":[1,"b"]}})", 1, "x", "f",
       json::Value(json::Map{{"a", json::List{1, "b"}}})},
      {"long s folds to s",
       400,
       "{\"me\xC5\xBF\xC5\xBF"
       "age\":\"x\"}",
       0,
       "x",
       "",
       {}},
      {"unknown members ignored", 400, R"({"msg":"no","code":2,"extra":{"message":"nested"}})", 2, "", "", {}},
      {"null members leave fields", 400, R"({"code":null,"message":null,"data":null,"ERR":null})", 0, "", "", {}},
      {"later duplicate wins", 400, R"({"message":"a","message":"b"})", 0, "b", "", {}},
      {"escaped texts", 400, R"({"message":"a\"b\u4e2d"})", 0, "a\"b中", "", {}},
      {"negative code", 400, R"({"code":-5})", -5, "", "", {}},
      {"null body", 400, "null", 0, "", "", {}},
      {"blank around", 400, " \n{ \"code\" : 3 }\n", 3, "", "", {}},
  };
  for (const auto& c : cases) {
    morvanta::Error err = ParseBody(c.status, c.body);
    const ResponseError& r = Rec(err);
    EXPECT_EQ(r.StatusCode, c.status) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.Field, c.field) << c.name;
    EXPECT_EQ(r.Data, c.data) << c.name;
    EXPECT_FALSE(r.ERR) << c.name;
    EXPECT_EQ(err.Text(), c.message) << c.name;
  }
}

// A member of the wrong type makes the whole body the message, yet the other members are kept,
// whether they come before or after it: {"message":5,"code":4} still gives code 4. If the text as
// a whole is not valid JSON, nothing is kept, so {"code":1} x gives code 0.
TEST(ParseBodyTest, FailureKeepsTheMembersDecodedAroundIt) {
  struct Case {
    const char* name;
    std::string body;
    int64_t code;
    std::string field;
    json::Value data;
  };
  // A code must be written as a plain integer within int64_t: 1e2 is refused although it equals
  // 100, and 9223372036854775808 is one above the maximum.
  const Case cases[] = {
      {"ERR member", R"({"code":7,"ERR":"boom","field":"f"})", 7, "f", {}},
      {"err object", R"({"err":{},"data":[true]})", 0, "", json::Value(json::List{true})},
      {"fractional code", R"({"code":1.5,"field":"f"})", 0, "f", {}},
      {"exponent code", R"({"code":1e2})", 0, "", {}},
      {"code out of range", R"({"code":9223372036854775808,"field":"f"})", 0, "f", {}},
      {"code as text", R"({"field":"f","code":"7"})", 0, "f", {}},
      {"message as number", R"({"message":5,"code":4})", 4, "", {}},
      {"field as object", R"({"field":{"a":1},"code":4})", 4, "", {}},
      {"not an object", R"([{"code":1}])", 0, "", {}},
      {"a text", R"("message")", 0, "", {}},
      {"a number", "42", 0, "", {}},
      {"trailing garbage", R"({"code":1} x)", 0, "", {}},
      {"truncated", R"({"code":1,"message":"m")", 0, "", {}},
      {"empty", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    morvanta::Error err = ParseBody(418, c.body);
    const ResponseError& r = Rec(err);
    // The message is the raw body byte for byte, even where the body holds a readable message
    // member, as in the truncated row.
    EXPECT_EQ(r.Message, c.body) << c.name;
    EXPECT_EQ(err.Text(), c.body) << c.name;
    EXPECT_EQ(r.StatusCode, 418) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Field, c.field) << c.name;
    EXPECT_EQ(r.Data, c.data) << c.name;
  }
  // Exactness beyond double precision.
  EXPECT_EQ(Rec(ParseBody(400, R"({"code":9007199254740993})")).Code, 9007199254740993);
}

TEST(PredefinedTest, TextsAndCodes) {
  struct Case {
    const morvanta::Error& err;
    int64_t status, code;
    std::string text;
    // True expects an empty map as data, false expects null. ErrNotFound belongs to the second
    // group although its status is 400.
    bool emptyMapData;
  };
  // The bytes EF BC 8C are the full-width comma U+FF0C in UTF-8, spelled as escapes.
  const Case cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误", true},
      {ErrInvalidParent(), 400, 400, "无效的父级节点", true},
      {ErrNotAllowDeleteWithChild(), 400, 400,
       "含有子级\xEF\xBC\x8C"
       "不能删除",
       true},
      {ErrNotAllowDelete(), 400, 400, "资源不允许删除", true},
      {ErrInvalidUserName(), 400, 400, "无效的用户名", true},
      {ErrInvalidPassword(), 400, 400, "无效的密码", true},
      {ErrInvalidUser(), 400, 400, "无效的用户", true},
      {ErrUserDisable(), 400, 400,
       "用户被禁用\xEF\xBC\x8C"
       "请联系管理员",
       true},
      {ErrNoPerm(), 401, 401, "无访问权限", false},
      {ErrInvalidToken(), 401, 401, "令牌失效", false},
      {ErrNotToken(), 401, 401, "未找到令牌", false},
      {ErrNotFound(), 400, 100030002, "资源不存在", false},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许", false},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁", false},
      {ErrInternalServer(), 500, 500, "服务器发生错误", false},
  };
  for (const auto& c : cases) {
    const ResponseError& r = Rec(c.err);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(r.Text(), c.text);
    EXPECT_EQ(r.Message, c.text);
    EXPECT_EQ(r.StatusCode, c.status) << c.text;
    EXPECT_EQ(r.Code, c.code) << c.text;
    // Predefined errors carry a cause too, so their text comes from it and has to equal the
    // message.
    EXPECT_TRUE(r.ERR) << c.text;
    EXPECT_TRUE(r.Field.empty());
    EXPECT_EQ(r.Data, c.emptyMapData ? json::Value(json::Map{}) : json::Value()) << c.text;
  }
  // Created once: the same error every time, so callers can test for it.
  EXPECT_TRUE(ErrNotFound().SameAs(ErrNotFound()));
  // Wrapping with %w adds a layer that both Is and AsResponseError must see through, so a caller
  // still gets code 100030002 from the wrapped error.
  morvanta::Error wrapped = Errorf("查询: %w", ErrNotFound());
  EXPECT_TRUE(Is(wrapped, ErrNotFound()));
  EXPECT_EQ(AsResponseError(wrapped)->Code, 100030002);
  EXPECT_FALSE(Rec(ErrNotFound()).ERR.Stack().empty());
}

// One record is turned into an error twice. It shows "m" while it has no cause and "cause" once
// ERR is set, and the second error still carries the message. Formatting the record directly
// follows the same rule.
TEST(ResponseErrorTest, ToErrorFollowsTheTextRule) {
  ResponseError r;
  r.Message = "m";
  EXPECT_EQ(r.ToError().Text(), "m");
  r.ERR = morvanta::Error::New("cause");
  morvanta::Error e = r.ToError();
  EXPECT_EQ(e.Text(), "cause");
  EXPECT_EQ(AsResponseError(e)->Message, "m");
  EXPECT_EQ(Sprintf("%v", r), "cause");
}

}  // namespace
}  // namespace morvanta::errors
