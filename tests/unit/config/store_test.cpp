/*
 * Checks which source wins when several give the same key: flag, then environment, then file, then
 * default. Fixture wires a Store to a map that plays the environment and to a parsed FlagSet, and
 * the tests then change the map or the file settings and read keys back as text. Lookups ignore
 * letter case, and dots in a key lead into nested maps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "config/flags.h"
#include "config/store.h"

namespace morvanta::config {
namespace {

// The lookup set below holds this, so a Fixture must stay where it was built and not be copied or
// moved.
struct Fixture {
  std::map<std::string, std::string> env;
  FlagSet flags{"morvanta"};
  Store store;

  explicit Fixture(std::vector<std::string> args = {}) {
    flags.String("serviceId", "", "服务id");
    flags.String("project", "default", "项目id");
    // EXPECT and not ASSERT, since a fatal assertion returns and cannot be used in a constructor.
    EXPECT_FALSE(flags.Parse(args));
    // The map is searched at each call, so tests may set variables after construction.
    store.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    store.SetDefault("driverGrpc.port", 9224);
    store.SetDefault("mq.mqtt.host", "mqtt");
    store.AutomaticEnv();
    EXPECT_FALSE(store.BindFlags(flags));
  }
  std::string Text(std::string_view key) {
    auto v = store.Get(key);
    // The marker keeps a missing key apart from a key whose value is the empty text.
    return v ? v->String() : "<absent>";
  }
};

// Each block drops the highest source of the block before it, so the next one down has to show.
TEST(Store, FlagOverEnvironmentOverFileOverDefault) {
  {
    Fixture f({"--serviceId", "flag"});
    f.env["SERVICEID"] = "env";
    f.store.SetFileSettings({{"serviceId", "file"}});
    EXPECT_EQ(f.Text("serviceId"), "flag");
  }
  {
    Fixture f;
    f.env["SERVICEID"] = "env";
    f.store.SetFileSettings({{"serviceId", "file"}});
    EXPECT_EQ(f.Text("serviceid"), "env");
  }
  {
    Fixture f;
    f.store.SetFileSettings({{"serviceId", "file"}});
    EXPECT_EQ(f.Text("SERVICEID"), "file");
  }
  {
    Fixture f;
    EXPECT_EQ(f.Text("serviceId"), "");       // the flag's default
    EXPECT_EQ(f.Text("project"), "default");  // the flag's default
    EXPECT_EQ(f.Text("driverGrpc.port"), "9224");
  }
}

TEST(Store, EnvironmentOnlyOverridesKnownKeys) {
  Fixture f;
  // The variable name is the key in upper case with its dots kept. No other source knows driver.id
  // yet, so the variable is ignored until the file names the key below.
  f.env["DRIVER.ID"] = "from-env";
  f.env["MQ.MQTT.HOST"] = "broker";
  EXPECT_EQ(f.Text("driver.id"), "<absent>");
  EXPECT_EQ(f.Text("mq.mqtt.host"), "broker");  // known from the defaults
  auto all = f.store.AllSettings();
  EXPECT_EQ(all.count("driver"), 0u);

  f.store.SetFileSettings({{"driver", Value::Map{{"id", "file"}, {"name", "n"}}}});
  EXPECT_EQ(f.Text("driver.id"), "from-env");
  EXPECT_EQ(f.store.AllSettings()["driver"].as_map().at("id").as_string(), "from-env");
}

TEST(Store, EmptyEnvironmentVariableCountsAsUnset) {
  Fixture f;
  f.env["MQ.MQTT.HOST"] = "";
  EXPECT_EQ(f.Text("mq.mqtt.host"), "mqtt");
}

TEST(Store, FileKeysAreCaseInsensitiveAndDottedKeysNest) {
  Fixture f;
  // The dotted key lands in the same nested map as the default mq.mqtt.host, which stays readable
  // beside it.
  f.store.SetFileSettings({{"DriverGrpc", Value::Map{{"WaitTime", "2s"}}}, {"mq.MQTT.port", 1884}});
  EXPECT_EQ(f.Text("drivergrpc.waittime"), "2s");
  EXPECT_EQ(f.Text("MQ.mqtt.PORT"), "1884");
  EXPECT_EQ(f.Text("mq.mqtt.host"), "mqtt");
  auto keys = f.store.AllKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "drivergrpc.waittime"), keys.end());
}

TEST(Store, NullInFileFallsThroughButKeyIsKnown) {
  Fixture f;
  // A null gives no value but makes the key known, and that is enough for the environment to
  // supply one.
  f.store.SetFileSettings({{"driver", Value::Map{{"id", Value()}}}});
  EXPECT_EQ(f.Text("driver.id"), "<absent>");
  f.env["DRIVER.ID"] = "e";
  EXPECT_EQ(f.Text("driver.id"), "e");
}

TEST(Store, MergeIntoFileLevelKeepsHigherLevelsWinning) {
  Fixture f({"--serviceId", "flag"});
  f.store.SetFileSettings({{"app", Value::Map{{"api", Value::Map{{"ak", "a"}, {"keep", 1}}}}}});
  f.store.MergeFileSettings(
      {{"App", Value::Map{{"API", Value::Map{{"AK", "b"}, {"new", true}}}}}, {"serviceId", "merged"}});
  auto section = f.store.Get("App.API");
  ASSERT_TRUE(section && section->is_map());
  // The merge goes down into nested maps: ak is replaced, keep survives and new is added, with
  // keys in lower case.
  EXPECT_EQ(section->String(), "map[ak:b keep:1 new:true]");
  // The merged serviceId sits at file level, so the flag still wins.
  EXPECT_EQ(f.Text("serviceId"), "flag");
}

}  // namespace
}  // namespace morvanta::config
