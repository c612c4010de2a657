/*
 * Pins down how configuration and command JSON becomes structs, and the exact text of the schema
 * constant. The decode tests hand text to DecodeConfig or DecodeRunCMD, which fill an object
 * passed by pointer and return an Error that is true on failure; the object's members are then
 * read. The schema tests work largely on the raw characters, after cutting off the surrounding
 * parentheses, because member order, tabs and line ends are lost once the text is parsed.
 * MemberOrder is a small scanner written for that purpose.
 */
#include "dataservice/entity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace morvanta::dataservice {
namespace {

using ::testing::HasSubstr;

// A configuration with one table and one device whose settings are `settings`.
std::string WithDeviceSettings(const std::string& settings) {
  // The fragment goes in verbatim and must be JSON itself. The tail closes device, d1, the devices
  // list, t1, the tables list and the root, in that order.
  return R"({"id":"i","tables":[{"id":"t1","devices":[{"id":"d1","device":{"settings":)" + settings + "}}]}]}";
}

struct IntervalCase {
  std::string json;
  bool ok;
  std::optional<uint64_t> interval;
};

// An absent or null interval gives an empty optional, while 0 is a value of its own. The upper end
// is 2^64-1; one more, 18446744073709551616, is an error and does not wrap to 0. The number must
// be written in plain digits: 1e3 is refused although it equals 1000.
TEST(ConfigDecode, Interval) {
  const std::vector<IntervalCase> cases = {
      {"{}", true, std::nullopt},
      {R"({"interval":null})", true, std::nullopt},
      {R"({"interval":0})", true, 0},
      {R"({"interval":30})", true, 30},
      {R"({"interval":18446744073709551615})", true, 18446744073709551615ull},
      {R"({"interval":5.5})", false, {}},
      {R"({"interval":-1})", false, {}},
      {R"({"interval":"10"})", false, {}},
      {R"({"interval":1e3})", false, {}},
      {R"({"interval":true})", false, {}},
      {R"({"interval":18446744073709551616})", false, {}},
  };
  for (const auto& c : cases) {
    Config cfg;
    Error e = DecodeConfig(WithDeviceSettings(c.json), &cfg);
    EXPECT_EQ(!e, c.ok) << c.json << " " << e.Text();
    // EXPECT_EQ above does not end the test, so a case that failed to decode must not go on to
    // index into Tables.
    if (c.ok && !e) {
      ASSERT_EQ(cfg.Tables.size(), 1u);
      EXPECT_EQ(cfg.Tables[0].Devices[0].Device.Settings.Interval, c.interval) << c.json;
    }
  }
}

TEST(ConfigDecode, TypeMismatchNamesTheMember) {
  Config cfg;
  Error e = DecodeConfig(WithDeviceSettings(R"({"interval":"10"})"), &cfg);
  // The path starts with the struct that holds the member and then lists the JSON names from the
  // root down, without list indices. A mismatch at the root itself, as with [] below, has no path
  // and names the type alone.
  EXPECT_EQ(e.Text(),
            "json: cannot unmarshal string into Go struct field Settings.tables.devices.device.settings.interval of "
            "type uint");
  e = DecodeConfig(R"({"tables":{}})", &cfg);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal object into Go struct field Config.tables of type []entity.Table");
  e = DecodeConfig("[]", &cfg);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal array into Go value of type entity.Config");
  e = DecodeConfig("{", &cfg);
  EXPECT_EQ(e.Text(), "unexpected end of JSON input");
}

// Absent and empty must stay apart because CompleteSettings gives an absent prop the parent's, and
// PrepareTablePoll refuses a table without one but accepts an empty one.
TEST(ConfigDecode, PropAbsentNullAndEmptyDiffer) {
  Config cfg;
  ASSERT_FALSE(DecodeConfig(WithDeviceSettings("{}"), &cfg));
  EXPECT_FALSE(cfg.Tables[0].Devices[0].Device.Settings.Prop.has_value());
  ASSERT_FALSE(DecodeConfig(WithDeviceSettings(R"({"prop":null})"), &cfg));
  EXPECT_FALSE(cfg.Tables[0].Devices[0].Device.Settings.Prop.has_value());
  ASSERT_FALSE(DecodeConfig(WithDeviceSettings(R"({"prop":{}})"), &cfg));
  ASSERT_TRUE(cfg.Tables[0].Devices[0].Device.Settings.Prop.has_value());
  EXPECT_EQ(*cfg.Tables[0].Devices[0].Device.Settings.Prop, SettingsProp{});
  ASSERT_FALSE(DecodeConfig(WithDeviceSettings(R"({"prop":{"id":"a","data":"b","time":"c"}})"), &cfg));
  EXPECT_EQ(*cfg.Tables[0].Devices[0].Device.Settings.Prop, (SettingsProp{"a", "b", "c"}));
}

TEST(ConfigDecode, WholeDocument) {
  // The member unknown has no place in Config and must not make decoding fail. The data member is
  // a string that holds escaped JSON, not a nested object.
  const std::string text = R"({
    "id": "inst", "name": "n", "driverType": "dt", "unknown": [1, {"x": 2}],
    "device": {"driver": "morvanta", "settings": {"key": "k0", "interval": 10},
               "tags": [{"id": "ignored"}], "commands": [{"name": "ignored"}]},
    "tables": [{
      "id": "t1", "name": "table one",
      "device": {
        "settings": {"key": "k1", "data": "{\"a\":1}", "closeReadDevice": true,
                     "prop": {"id": "id", "data": "list", "time": "ts"}, "network": {"timeout": 3}},
        "tags": [{"id": "v", "name": "V", "path": "a.b", "dataType": "number",
                  "tagValue": {"minValue": 0, "maxValue": 10, "minRaw": 0, "maxRaw": 100},
                  "fixed": 0, "mod": 2.5,
                  "range": {"method": "valid", "minValue": 1, "active": "fixed", "fixedValue": 3,
                            "conditions": [{"mode": "number", "condition": "less", "value": 1}]}}],
        "commands": [{"name": "open", "form": [{"name": "x"}], "paramScript": "s",
                      "ops": [{"key": "op1"}, {"key": "op2"}], "params": {"open": {"a": 1}}}]
      },
      "devices": [{"id": "d1", "name": "dev", "custom": {"c": [1, "x"]}, "device": {"settings": {"key": "kd"}}}]
    }]
  })";
  Config cfg;
  ASSERT_FALSE(DecodeConfig(text, &cfg));
  EXPECT_EQ(cfg.Id, "inst");
  EXPECT_EQ(cfg.Name, "n");
  EXPECT_EQ(cfg.DriverType, "dt");
  EXPECT_EQ(cfg.Device.Driver, "morvanta");
  EXPECT_EQ(cfg.Device.Settings.Key, "k0");
  EXPECT_EQ(cfg.Device.Settings.Interval, 10u);
  ASSERT_EQ(cfg.Device.Tags.size(), 1u);
  ASSERT_EQ(cfg.Tables.size(), 1u);
  const Table& t = cfg.Tables[0];
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "table one");
  // Data is unescaped once and kept as text; PrepareTablePoll and PrepareDevicePoll parse it
  // later.
  EXPECT_EQ(t.Device.Settings.Data, R"({"a":1})");
  EXPECT_TRUE(t.Device.Settings.CloseReadDevice);
  // The root sets interval 10, yet the table's stays empty: decoding does not inherit.
  // CompleteSettings does that afterwards.
  EXPECT_FALSE(t.Device.Settings.Interval.has_value());
  ASSERT_EQ(t.Device.Tags.size(), 1u);
  const Tag& tag = t.Device.Tags[0];
  EXPECT_EQ(tag.ID, "v");
  EXPECT_EQ(tag.Name, "V");
  EXPECT_EQ(tag.Path, "a.b");
  EXPECT_EQ(tag.DataType, "number");
  ASSERT_TRUE(tag.TagValue.has_value());
  EXPECT_EQ(tag.TagValue->MaxRaw, 100.0);
  // Comparing the optional with 0 also fails when it is empty, so a fixed of 0 is told from a
  // missing one.
  EXPECT_EQ(tag.Fixed, 0);
  EXPECT_EQ(tag.Mod, 2.5);
  ASSERT_TRUE(tag.Range.has_value());
  EXPECT_EQ(tag.Range->Method, "valid");
  EXPECT_EQ(tag.Range->FixedValue, 3.0);
  ASSERT_EQ(tag.Range->Conditions.size(), 1u);
  EXPECT_EQ(tag.Range->Conditions[0].Value, 1.0);
  ASSERT_EQ(t.Device.Commands.size(), 1u);
  const RunCMD& cmd = t.Device.Commands[0];
  EXPECT_EQ(cmd.Name, "open");
  EXPECT_EQ(cmd.Ops, (std::vector<Op>{{"op1"}, {"op2"}}));
  EXPECT_EQ(json::Encode(json::Value(cmd.Params)), R"({"open":{"a":1}})");
  ASSERT_EQ(t.Devices.size(), 1u);
  EXPECT_EQ(t.Devices[0].ID, "d1");
  EXPECT_EQ(t.Devices[0].Name, "dev");
  EXPECT_EQ(t.Devices[0].Device.Settings.Key, "kd");
  EXPECT_EQ(json::Encode(json::Value(t.Devices[0].Custom)), R"({"c":[1,"x"]})");
}

TEST(ConfigDecode, TagWithoutFixedHasNoRounding) {
  Config cfg;
  // Tag a leaves fixed out and tag b sets it to null; both must come out empty, not as 0.
  ASSERT_FALSE(DecodeConfig(R"({"tables":[{"device":{"tags":[{"id":"a"},{"id":"b","fixed":null}]}}]})", &cfg));
  EXPECT_FALSE(cfg.Tables[0].Device.Tags[0].Fixed.has_value());
  EXPECT_FALSE(cfg.Tables[0].Device.Tags[1].Fixed.has_value());
  EXPECT_FALSE(cfg.Tables[0].Device.Tags[0].Range.has_value());
}

TEST(ConfigDecode, MembersMatchWithoutRegardToCase) {
  Config cfg;
  ASSERT_FALSE(DecodeConfig(R"({"TABLES":[{"ID":"t","Devices":[{"Id":"d"}]}]})", &cfg));
  ASSERT_EQ(cfg.Tables.size(), 1u);
  EXPECT_EQ(cfg.Tables[0].ID, "t");
  EXPECT_EQ(cfg.Tables[0].Devices[0].ID, "d");
}

TEST(RunCMDDecode, Forms) {
  RunCMD c;
  // The op's extra member x is dropped, while the null param m is kept as an entry. The size is
  // checked before the lookup so that a lost m is noticed whatever the lookup does with a missing
  // key.
  ASSERT_FALSE(DecodeRunCMD(R"({"name":"n","ops":[{"key":"a","x":1}],"params":{"n":{"v":true},"m":null}})", &c));
  EXPECT_EQ(c.Name, "n");
  EXPECT_EQ(c.Ops, std::vector<Op>{{"a"}});
  ASSERT_EQ(c.Params.size(), 2u);
  EXPECT_TRUE(c.Params["m"].is_null());
  EXPECT_EQ(DecodeRunCMD(R"({"ops":"x"})", &c).Text(),
            "json: cannot unmarshal string into Go struct field RunCMD.ops of type []entity.Op");
  EXPECT_TRUE(DecodeRunCMD("nope", &c));
}

TEST(SchemaText, Wrapping) {
  ASSERT_GT(kSchema.size(), 4u);
  EXPECT_EQ(kSchema.substr(0, 2), "({");
  EXPECT_EQ(kSchema.substr(kSchema.size() - 2), "})");
  EXPECT_NE(kSchema.back(), '\n');
  // Drops one character at each end: "({})" has size 4, and substr(1, 2) leaves "{}".
  const std::string_view inner = kSchema.substr(1, kSchema.size() - 2);
  auto v = json::Parse(inner);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_TRUE(v->is_map());
  EXPECT_EQ(kSchema.find("\n "), std::string_view::npos) << "indentation is tabs only";
  EXPECT_EQ(kSchema.find("\r"), std::string_view::npos);
  EXPECT_EQ(kSchema.find(" \n"), std::string_view::npos) << "no trailing blanks";
}

// Members of an object in the order the text writes them.
std::vector<std::string> MemberOrder(std::string_view text, const std::string& path) {
  // path is the joined keys, "/model/properties" for example, and "" for the root object. For
  // {"a":{"b":1}} the root brace pushes nothing, a is found under "", the next brace pushes a, and
  // b is found under "/a".
  std::vector<std::string> out;
  // Walk the text keeping a stack of keys; collect the keys whose parent path is `path`.
  std::vector<std::string> stack;
  std::string lastKey;
  bool inString = false;
  std::string cur;
  int arrayDepth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the string.
      if (ch == '\\') {
        cur += ch;
        cur += text[++i];
      } else if (ch == '"') {
        inString = false;
        size_t j = i + 1;
        // A string counts as a key when a colon follows its closing quote directly. Keys inside
        // lists are left out.
        if (j < text.size() && text[j] == ':' && arrayDepth == 0) {
          lastKey = cur;
          std::string parent;
          for (const auto& s : stack) parent += "/" + s;
          if (parent == path) out.push_back(cur);
        }
      } else {
        cur += ch;
      }
      // Braces and brackets inside strings must not reach the nesting code below.
      continue;
    }
    if (ch == '"') {
      inString = true;
      cur.clear();
    } else if (ch == '{') {
      if (arrayDepth == 0 && !lastKey.empty()) stack.push_back(lastKey);
      lastKey.clear();
    } else if (ch == '}') {
      // The root's closing brace finds the stack empty, just as its opening brace pushed nothing.
      // Objects inside lists neither push nor pop.
      if (!stack.empty() && arrayDepth == 0) stack.pop_back();
    } else if (ch == '[') {
      ++arrayDepth;
    } else if (ch == ']') {
      --arrayDepth;
    }
  }
  return out;
}

TEST(SchemaText, MemberOrder) {
  const std::string_view s = kSchema.substr(1, kSchema.size() - 2);
  using V = std::vector<std::string>;
  EXPECT_EQ(MemberOrder(s, ""), (V{"title", "key", "driver", "model", "device"}));
  EXPECT_EQ(MemberOrder(s, "/driver/properties"), (V{"settings"}));
  EXPECT_EQ(MemberOrder(s, "/model/properties"), (V{"settings", "tags", "commands"}));
  EXPECT_EQ(MemberOrder(s, "/device/properties"), (V{"settings", "tags", "commands"}));
  EXPECT_EQ(MemberOrder(s, "/driver/properties/settings/properties"), (V{"key", "data", "interval", "prop"}));
  // Of the three levels the model alone offers closeReadDevice and network; a device's own
  // closeReadDevice does not count for DevicePolled.
  EXPECT_EQ(MemberOrder(s, "/model/properties/settings/properties"),
            (V{"key", "data", "interval", "closeReadDevice", "prop", "network"}));
  EXPECT_EQ(MemberOrder(s, "/device/properties/settings/properties"), (V{"key", "data", "interval", "prop"}));
  EXPECT_EQ(MemberOrder(s, "/model/properties/settings/properties/prop/properties"), (V{"data", "id", "time"}));
  EXPECT_EQ(MemberOrder(s, "/device/properties/settings/properties/prop/properties"), (V{"data", "time"}));
  EXPECT_EQ(MemberOrder(s, "/driver/properties/settings/properties/prop"),
            (V{"type", "title", "properties", "required"}));
  EXPECT_EQ(MemberOrder(s, "/device/properties/settings/properties/prop"), (V{"type", "title", "properties"}));
  EXPECT_EQ(MemberOrder(s, "/model/properties/tags/items/properties"), (V{"id", "name", "path", "dataType"}));
  EXPECT_EQ(MemberOrder(s, "/device/properties/tags/items/properties"), (V{"name", "id", "path", "dataType"}));
  EXPECT_EQ(MemberOrder(s, "/model/properties/commands/items/properties"), (V{"name", "form", "ops", "paramScript"}));
  EXPECT_EQ(MemberOrder(s, "/device/properties/commands/items/properties/form/items/properties"),
            (V{"name", "type", "format", "enum", "enum_title", "required", "default", "mod", "tagValue"}));
  EXPECT_EQ(MemberOrder(s, "/model/properties/settings/properties/data"),
            (V{"type", "title", "fieldType", "defaultScript", "description"}));
  EXPECT_EQ(MemberOrder(s, "/model/properties/settings/properties/network/properties/timeout"),
            (V{"title", "description", "type"}));
}

TEST(SchemaText, Lines) {
  const std::string text(kSchema);
  EXPECT_THAT(text, HasSubstr("\t\"key\": \"morvanta\",\n"));
  EXPECT_THAT(text, HasSubstr("\t\t\t\t\t\t\"required\": [\"id\"]\n"));
  EXPECT_THAT(text, HasSubstr("\"enum\": [\"\", \"date\", \"datetime\", \"email\"],\n"));
  EXPECT_THAT(text, HasSubstr("\"required\": [\"name\", \"id\", \"path\"]\n"));
  EXPECT_THAT(text,
              HasSubstr("\"description\": \"经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍\",\n"));
  // Every line is indented by as many tabs as it is nested.
  int depth = 0;
  std::istringstream in(text.substr(1, text.size() - 2));
  for (std::string line; std::getline(in, line);) {
    size_t tabs = line.find_first_not_of('\t');
    const char first = line[tabs];
    // A closing brace stands at the level of the line that opened it, so the depth drops before
    // the comparison; an opening brace deepens the lines after it. Brackets do not count, so lists
    // have to stay on one line.
    if (first == '}') --depth;
    EXPECT_EQ(static_cast<int>(tabs), depth) << line;
    if (line.back() == '{') ++depth;
  }
  EXPECT_EQ(depth, 0);
}

}  // namespace
}  // namespace morvanta::dataservice
