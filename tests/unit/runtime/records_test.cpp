/*
 * Pins the JSON form of the records the runtime exchanges: call results, the driver instance's
 * configuration, commands, events, logs and table data. Encoding tests compare the exact text, so
 * key order, escaping and number format all count. Decoding tests check which input is ignored,
 * which is kept apart and which is refused. Marshal yields a value or an error, while Unmarshal
 * returns an Error that is false on success.
 */
#include <gtest/gtest.h>

#include "runtime/records.h"

namespace morvanta::runtime {
namespace {

TEST(GrpcResult, AlwaysWritesItsThreeKeys) {
  struct Case {
    GrpcResult r;
    std::string want;
  } cases[] = {
      {GrpcResult::Failure("boom <x>"), R"({"code":400,"error":"boom \u003cx\u003e","result":null})"},
      {GrpcResult::Success(), R"({"code":200,"error":"","result":null})"},
      // A schema is a text: the result is a JSON string holding the document.
      {GrpcResult::Success(Any(std::string(R"({"a":1})"))), R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {GrpcResult::Success(Any(int64_t{9007199254740993})), R"({"code":200,"error":"","result":9007199254740993})"},
      {GrpcResult::Success(Any(numeric::Map{{"b", Any(true)}, {"a", Any(1.5)}})),
       R"({"code":200,"error":"","result":{"a":1.5,"b":true}})"},
      {GrpcResult{}, R"({"code":0,"error":"","result":null})"},
  };
  for (const auto& c : cases) {
    auto text = json::Marshal(c.r);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.want);
  }
}

// JSON has no form for NaN, so encoding must fail instead of writing null or broken text.
TEST(GrpcResult, UnencodableResultFails) {
  auto text = json::Marshal(GrpcResult::Success(Any(std::nan(""))));
  EXPECT_FALSE(text);
}

TEST(GrpcResult, DecodesBack) {
  GrpcResult r;
  ASSERT_FALSE(json::Unmarshal(R"({"code":400,"error":"e","result":{"x":[1,"y"]}})", &r));
  EXPECT_EQ(r.Code, 400);
  EXPECT_EQ(r.Error, "e");
  // Encodes the decoded result again, which compares the nested value in one step.
  EXPECT_EQ(json::Encode(r.Result.ToValue()), R"({"x":[1,"y"]})");
}

// Unknown keys are skipped at every level, and a table without devices gets an empty list.
TEST(Instance, DecodesItsPartialViewAndIgnoresTheRest) {
  Instance in;
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":"i1","groupId":"g1","other":{"deep":[1]},"tables":[{"id":"t1","name":"x","devices":[{"id":"d1","settings":{}},{"id":"d2"}]},{"id":"t2"}]})",
      &in));
  EXPECT_EQ(in.ID, "i1");
  EXPECT_FALSE(in.Debug.has_value());
  EXPECT_EQ(in.GroupId, "g1");
  ASSERT_EQ(in.Tables.size(), 2u);
  EXPECT_EQ(in.Tables[0].Id, "t1");
  ASSERT_EQ(in.Tables[0].Devices.size(), 2u);
  EXPECT_EQ(in.Tables[0].Devices[1].Id, "d2");
  EXPECT_TRUE(in.Tables[1].Devices.empty());
}

// An explicit null counts as absent; only a real boolean fills the optional.
TEST(Instance, DebugAbsentFalseAndTrueAreDistinct) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  } cases[] = {{R"({})", std::nullopt},
               {R"({"debug":null})", std::nullopt},
               {R"({"debug":false})", false},
               {R"({"debug":true})", true}};
  for (const auto& c : cases) {
    Instance in;
    ASSERT_FALSE(json::Unmarshal(c.text, &in)) << c.text;
    EXPECT_EQ(in.Debug, c.want) << c.text;
  }
}

TEST(Instance, MalformedOrMistypedConfigurationFails) {
  // In order: cut-off text, an object where a list belongs, a text where a boolean belongs, and
  // text that is not JSON.
  for (auto text : {R"({"id":)", R"({"tables":{}})", R"({"debug":"yes"})", R"(not json)"}) {
    Instance in;
    Error err = json::Unmarshal(text, &in);
    EXPECT_TRUE(err) << text;
  }
}

TEST(Command, BodyIsBase64InJson) {
  // The two bytes 0x7B 0x7D encode to "e30=". The batch command below has no body and writes an
  // empty text, not null.
  Command c{"t1", "d1", "s1", ByteList{'{', '}'}};
  EXPECT_EQ(c.BodyText(), "{}");
  auto text = json::Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"table":"t1","id":"d1","serialNo":"s1","command":"e30="})");
  BatchCommand b{"t1", {"d1", "d2"}, "s2", {}};
  EXPECT_EQ(*json::Marshal(b), R"({"table":"t1","ids":["d1","d2"],"serialNo":"s2","command":""})");
}

TEST(Records, EventLogAndTableDataKeys) {
  Event e{"t", "d", "e1", 1700000000000, Any(numeric::Map{{"k", Any(int32_t{1})}})};
  EXPECT_EQ(*json::Marshal(e), R"({"table":"t","id":"d","eventId":"e1","time":1700000000000,"data":{"k":1}})");
  Log l{"s", "ok", 5, "done & dusted"};
  EXPECT_EQ(*json::Marshal(l), R"({"serialNo":"s","status":"ok","time":5,"desc":"done \u0026 dusted"})");
  // An empty Any is written as null, and its key is kept.
  TableData td{"t", "d", {{"z", Any(std::string("v"))}, {"a", Any()}}};
  EXPECT_EQ(*json::Marshal(td), R"({"table":"t","id":"d","data":{"a":null,"z":"v"}})");
}

}  // namespace
}  // namespace morvanta::runtime
