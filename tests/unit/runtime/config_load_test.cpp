/*
 * Checks how the runtime's configuration is put together from command-line flags, environment
 * variables, a YAML file and built-in defaults, and how the result is converted, bounded and
 * printed. Each test writes a config.yaml into a directory of its own, points --config at it and
 * compares the filled Config or the stage at which loading stopped. The environment is mostly a
 * map handed to the store as a lookup function, so variables can be set without touching the
 * process. Tests that load several times build a new flag set and store for each round, so that
 * nothing carries over from the round before.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "runtime/app.h"
#include "runtime/config.h"

namespace morvanta::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a private directory, a fake environment and one set of loading objects. Files
// and variables must be in place before Load is called.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The process id separates test binaries running at the same time, and the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("morvanta-load-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_);
    // A name missing from the map yields nullopt, which differs from a variable set to an empty
    // text. The lookup reads env_ when it is called, so tests may fill the map after SetUp.
    store_.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& text, const std::string& name = "config.yaml") {
    std::ofstream(dir_ / name) << text;
  }
  // Adds --config after the caller's arguments. It reuses flags_ and store_, so tests call it once
  // and loops build their own.
  LoadResult Load(std::vector<std::string> args = {}) {
    args.push_back("--config=" + dir_.string());
    return LoadConfig(args, flags_, store_, &cfg_);
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  config::FlagSet flags_{"morvanta"};
  config::Store store_;
  Config cfg_;
};

// The file holds just serviceId, so the other values checked here come from the defaults.
TEST_F(LoadConfigTest, DefaultsFillEveryKeyWithADefault) {
  WriteFile("serviceId: s1\n");
  LoadResult r = Load();
  ASSERT_EQ(r.stage, LoadStage::Done) << r.err.Text();
  EXPECT_EQ(cfg_.ServiceID, "s1");
  EXPECT_EQ(cfg_.Project, "default");
  EXPECT_EQ(cfg_.GroupID, "");
  EXPECT_EQ(cfg_.DriverGrpc.Port, 9224);
  EXPECT_EQ(cfg_.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(cfg_.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(cfg_.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(cfg_.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(cfg_.DriverGrpc.Limit, 100);
  EXPECT_EQ(cfg_.Log.Level, log::InfoLevel);
  EXPECT_EQ(cfg_.Log.Format, "json");
  EXPECT_EQ(cfg_.Log.Output, "stdout");
  EXPECT_EQ(cfg_.MQ.Type, "mqtt");
  EXPECT_EQ(cfg_.MQ.Timeout, 60s);
  EXPECT_EQ(cfg_.MQ.MQTT.Port, 1883);
  EXPECT_EQ(cfg_.MQ.MQTT.Username, "admin");
  EXPECT_EQ(cfg_.MQ.MQTT.Password, "kormel");
  EXPECT_EQ(cfg_.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(cfg_.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(cfg_.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(cfg_.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(cfg_.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  // These two have no default: an empty optional tells "not configured" apart from 0 or false.
  EXPECT_FALSE(cfg_.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(cfg_.MQ.Kafka.AutoCommit.has_value());
  EXPECT_FALSE(cfg_.Pprof.Enable);
}

TEST_F(LoadConfigTest, ServiceIdFlagOverEnvironmentOverFile) {
  // The sources are taken away one at a time, from the strongest down, and the next one must then
  // win.
  struct Case {
    bool flag, env;
    std::string want;
  } cases[] = {{true, true, "flag"}, {false, true, "env"}, {false, false, "file"}};
  for (const auto& c : cases) {
    config::FlagSet flags("morvanta");
    config::Store store;
    std::map<std::string, std::string> env;
    // The variable's name is the key in upper case; for nested keys the dots stay, as in
    // MQ.MQTT.HOST.
    if (c.env) env["SERVICEID"] = "env";
    store.SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    WriteFile("serviceId: file\n");
    // Passes the directory as a separate argument, where Load uses the --config=dir form; both
    // must work.
    std::vector<std::string> args = {"--config", dir_.string()};
    if (c.flag) args.insert(args.end(), {"--serviceId", "flag"});
    Config cfg;
    ASSERT_EQ(LoadConfig(args, flags, store, &cfg).stage, LoadStage::Done);
    EXPECT_EQ(cfg.ServiceID, c.want);
  }
}

TEST_F(LoadConfigTest, EnvironmentOverridesOnlyKeysKnownFromFileOrDefaults) {
  env_["DRIVER.ID"] = "env-id";
  env_["DRIVER.NAME"] = "env-name";
  env_["MQ.MQTT.HOST"] = "broker";
  // A list is given as one text and split at the commas.
  env_["MQ.KAFKA.BROKERS"] = "k1:9092,k2:9092";
  env_["DRIVERGRPC.WAITTIME"] = "7s";
  // The file makes driver.name a known key, so its variable counts. mq.mqtt.host is not in the
  // file and is known through the defaults.
  WriteFile("driver:\n  name: file-name\n");
  ASSERT_EQ(Load().stage, LoadStage::Done);
  EXPECT_EQ(cfg_.Driver.ID, "");  // no driver.id anywhere: the variable has no effect
  EXPECT_EQ(cfg_.Driver.Name, "env-name");
  EXPECT_EQ(cfg_.MQ.MQTT.Host, "broker");
  EXPECT_EQ(cfg_.MQ.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(cfg_.DriverGrpc.WaitTime, 7s);
}

// A number without a unit is not read as seconds: 2 becomes 2 ns, while 1m30s becomes 90 s.
TEST_F(LoadConfigTest, BareNumberDurationCountsNanoseconds) {
  WriteFile("driverGrpc:\n  waitTime: 2\n  timeout: 1m30s\n");
  ASSERT_EQ(Load().stage, LoadStage::Done);
  EXPECT_EQ(cfg_.DriverGrpc.WaitTime, 2ns);
  EXPECT_EQ(cfg_.DriverGrpc.Timeout, 90s);
}

// Link waits are forced into the range from zero to kLongestLinkWait. 87599h passes unchanged,
// 87600h comes out as the upper bound, and negative values become zero. Without the upper bound,
// adding the largest duration to the current time would overflow the clock's 64-bit count.
TEST_F(LoadConfigTest, LinkDurationsBeyondTheClockAreBroughtWithinIt) {
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"2562047h47m16.854775807s", kLongestLinkWait},  // the largest duration
      {"9223372036854775807", kLongestLinkWait},       // the same in nanoseconds
      {"87600h", kLongestLinkWait},
      {"87599h", 87599h},
      {"-2562047h47m16.854775808s", Duration::zero()},
      {"-1s", Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Quoted in the YAML, so that the bare digits arrive as text just like the values with units.
    const std::string v = std::string("\"") + c.value + "\"";
    WriteFile("driverGrpc:\n  waitTime: " + v + "\n  timeout: " + v + "\n  health:\n    requestTime: " + v +
              "\n    retry: 9223372036854775807\n  limit: 9223372036854775807\n");
    config::FlagSet flags("morvanta");
    config::Store store;
    Config cfg;
    std::vector<std::string> args{"--config=" + dir_.string()};
    LoadResult r = LoadConfig(args, flags, store, &cfg);
    ASSERT_EQ(r.stage, LoadStage::Done) << r.err.Text();
    EXPECT_EQ(cfg.DriverGrpc.WaitTime, c.want);
    EXPECT_EQ(cfg.DriverGrpc.Timeout, c.want);
    EXPECT_EQ(cfg.DriverGrpc.Health.RequestTime, c.want);
    // Retry is a count, not a duration, and so keeps the largest int64 unchanged.
    EXPECT_EQ(cfg.DriverGrpc.Health.Retry, std::numeric_limits<int64_t>::max());
    // A deadline that far ahead is still a time the clock can hold.
    auto [ctx, cancel] = WithTimeout(Background(), cfg.DriverGrpc.Timeout);
    // A zero timeout is over at once. A long one must still be pending; a deadline that had
    // wrapped into the past would show up here as done.
    EXPECT_EQ(ctx.Done(), c.want == Duration::zero());
    cancel();
  }
}

// Keys match in any letter case, but values keep theirs, so KAFKA stays upper case. Scalars are
// converted to the field's type: 42 becomes "42", "10" becomes 10, 1.9 is cut to 1, and 1 becomes
// true.
TEST_F(LoadConfigTest, LooseTypingAndLetterCase) {
  WriteFile(
      "SERVICEID: 42\nDriverGrpc:\n  PORT: \"10\"\n  limit: 1.9\nmq:\n  type: KAFKA\n  kafka:\n"
      "    partition: \"3\"\n    autoCommit: 1\npprof:\n  enable: \"true\"\n  port: 6060\n");
  LoadResult r = Load();
  ASSERT_EQ(r.stage, LoadStage::Done) << r.err.Text();
  EXPECT_EQ(cfg_.ServiceID, "42");
  EXPECT_EQ(cfg_.DriverGrpc.Port, 10);
  EXPECT_EQ(cfg_.DriverGrpc.Limit, 1);
  EXPECT_EQ(cfg_.MQ.Type, "KAFKA");
  EXPECT_EQ(cfg_.MQ.Kafka.Partition, 3);
  EXPECT_EQ(cfg_.MQ.Kafka.AutoCommit, true);
  EXPECT_TRUE(cfg_.Pprof.Enable);
  EXPECT_EQ(cfg_.Pprof.Port, "6060");
}

// The --config flag alone decides which directory is searched. A config key inside the file, or a
// CONFIG variable, naming another directory must not redirect it.
TEST_F(LoadConfigTest, ConfigKeyOrVariableDoesNotMoveTheSearch) {
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "config.yaml") << "serviceId: other\n";
  env_["CONFIG"] = (dir_ / "other").string();
  WriteFile("serviceId: here\nconfig: " + (dir_ / "other").string() + "\n");
  ASSERT_EQ(Load().stage, LoadStage::Done);
  EXPECT_EQ(cfg_.ServiceID, "here");
}

// The stage tells the caller how far loading got. The cases for flags and help supply a valid
// file, so that a read failure cannot be what stops them.
TEST_F(LoadConfigTest, FailuresStopAtTheirStage) {
  struct Case {
    std::string file;  // empty: no file at all
    std::vector<std::string> args;
    LoadStage stage;
    std::string textPrefix;
  } cases[] = {
      {"", {}, LoadStage::Read, "Config File \"config\" Not Found in \"["},
      {"a: [1\n", {}, LoadStage::Read, "While parsing config: yaml: "},
      {"driverGrpc:\n  port: abc\n",
       {},
       LoadStage::Decode,
       "1 error(s) decoding:\n\n* cannot parse 'driverGrpc.port' as int: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {"driverGrpc:\n  waitTime: soon\n",
       {},
       LoadStage::Decode,
       "1 error(s) decoding:\n\n* error decoding 'driverGrpc.waitTime': time: invalid duration"},
      {"serviceId: s\n", {"--nope"}, LoadStage::Flags, "unknown flag: --nope"},
      {"serviceId: s\n", {"-h"}, LoadStage::Help, "pflag: help requested"},
  };
  for (const auto& c : cases) {
    // Starts from an empty directory each time; otherwise the first case's "no file" would depend
    // on what was there before.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.file.empty()) WriteFile(c.file);
    config::FlagSet flags("morvanta");
    config::Store store;
    Config cfg;
    std::vector<std::string> args = c.args;
    args.push_back("--config=" + dir_.string());
    LoadResult r = LoadConfig(args, flags, store, &cfg);
    EXPECT_EQ(r.stage, c.stage) << c.file;
    // rfind with position 0 finds the text only at the very start, which makes this a prefix test.
    // The rest of a message may vary, such as the directory in the "Not Found" text.
    EXPECT_EQ(r.err.Text().rfind(c.textPrefix, 0), 0u) << r.err.Text();
  }
}

// Masking happens only when the configuration is printed; the loaded value stays intact for the
// connection. Both sample passwords contain "secret", so a single search covers them.
TEST_F(LoadConfigTest, DumpNamesFieldsAndMasksPasswords) {
  WriteFile("serviceId: s1\nmq:\n  mqtt:\n    password: top-secret\n  rabbit:\n    password: other-secret\n");
  ASSERT_EQ(Load().stage, LoadStage::Done);
  EXPECT_EQ(cfg_.MQ.MQTT.Password, "top-secret");
  std::string d = Sprintf("%+v", cfg_);
  EXPECT_EQ(d.find("secret"), std::string::npos) << d;
  EXPECT_NE(d.find("Password:******"), std::string::npos);
  // Pins the order and names of the fields. The log level prints as its number, and durations
  // print with units, so 600 s reads 10m0s.
  EXPECT_EQ(d.rfind("{ServiceID:s1 GroupID: Project:default Driver:{ID: Name:} DriverGrpc:{Host:driver "
                    "Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100} "
                    "Log:{Level:4 Format:json Output:stdout ",
                    0),
            0u)
      << d;
}

// An IPv6 address has colons of its own, and the brackets keep them apart from the one before the
// port. An empty host leaves just ":6060".
TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(JoinHostPort("", "6060"), ":6060");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6060"), "127.0.0.1:6060");
}

TEST(GroupID, SetAndRead) {
  SetGroupID("g1");
  EXPECT_EQ(GroupID(), "g1");
  // The group id is shared by the whole process, so it is put back to empty for the tests that
  // follow.
  SetGroupID("");
}

}  // namespace
}  // namespace morvanta::runtime
