/*
 * Builds the process's configuration at start-up and cuts from it the settings that components are
 * built with. Init passes the command line to LoadConfig, which takes flags, defaults, environment
 * and file in a fixed order, decodes the filled store into a record and reports the stage it ended
 * at without ending the process. Init then turns that stage into output and an exit status. The
 * record Cfg is shared by the whole process, and the lock here guards its group id alone.
 */
#include "runtime/config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "config/file.h"

#ifndef MORVANTA_VERSION
#define MORVANTA_VERSION "v0.0.0"
#endif

namespace morvanta::runtime {

const char* const VERSION = MORVANTA_VERSION;

Config Cfg;

namespace {
std::mutex& GroupMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

// Returns a copy made under the lock, so a later SetGroupID cannot change the string the caller
// holds.
std::string GroupID() {
  std::lock_guard lock(GroupMu());
  return Cfg.GroupID;
}

void SetGroupID(std::string groupId) {
  std::lock_guard lock(GroupMu());
  Cfg.GroupID = std::move(groupId);
}

std::string Config::GoString(bool) const { return config::Dump(*this); }

// The braces fill DriverIdentity by position and its four fields are all strings, so a swapped
// pair would still compile; keep the order service id, project, driver id, driver name.
DriverIdentity IdentityOf(const Config& cfg) { return {cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name}; }

ClientSettings ClientSettingsOf(const Config& cfg) { return {IdentityOf(cfg), cfg.DriverGrpc}; }

AppSettings AppSettingsOf(const Config& cfg) {
  return {cfg.Project, cfg.MQ.Type, cfg.MQ.Timeout, ClientSettingsOf(cfg)};
}

void RegisterFlags(config::FlagSet& flags) {
  flags.String("project", "default", "项目id");
  flags.String("serviceId", "", "服务id");
  flags.String("groupId", "", "组id");
  flags.String("config", "./etc/", "配置文件");
}

void SetDefaults(config::Store& store) {
  using config::Value;
  store.SetDefault("driverGrpc.host", "driver");
  store.SetDefault("driverGrpc.port", 9224);
  store.SetDefault("driverGrpc.health.requestTime", "10s");
  store.SetDefault("driverGrpc.health.retry", 3);
  store.SetDefault("driverGrpc.waitTime", "5s");
  store.SetDefault("driverGrpc.timeout", "600s");
  store.SetDefault("driverGrpc.limit", 100);

  store.SetDefault("log.level", 4);
  store.SetDefault("log.format", "json");
  store.SetDefault("log.output", "stdout");

  store.SetDefault("mq.type", "mqtt");
  store.SetDefault("mq.timeout", "60s");
  store.SetDefault("mq.maxInFlight", 20000);
  store.SetDefault("mq.closeTimeout", "5s");
  store.SetDefault("mq.mqtt.host", "mqtt");
  store.SetDefault("mq.mqtt.port", 1883);
  store.SetDefault("mq.mqtt.username", "admin");
  store.SetDefault("mq.mqtt.password", "kormel");
  store.SetDefault("mq.mqtt.keepAlive", 60);
  store.SetDefault("mq.mqtt.connectTimeout", 20);
  store.SetDefault("mq.mqtt.protocolVersion", 4);
  store.SetDefault("mq.mqtt.offlineBuffer", 10000);
  store.SetDefault("mq.rabbit.host", "rabbitmq");
  store.SetDefault("mq.rabbit.port", 5672);
  store.SetDefault("mq.rabbit.username", "admin");
  store.SetDefault("mq.rabbit.password", "kormel");
  store.SetDefault("mq.kafka.brokers", Value(Value::List{Value("kafka:9092")}));
  store.SetDefault("mq.kafka.maxOpenRequests", 0);
  store.SetDefault("mq.kafka.lingerMs", 5);
  store.SetDefault("mq.kafka.batchNumMessages", 10000);

  store.SetDefault("pprof.enable", false);
  store.SetDefault("metrics.enable", false);
  store.SetDefault("metrics.host", "127.0.0.1");
  // Quoted because MetricsConfig keeps the port as a string, whereas driverGrpc.port fills an
  // integer field.
  store.SetDefault("metrics.port", "9464");
}

LoadResult LoadConfig(const std::vector<std::string>& args, config::FlagSet& flags, config::Store& store, Config* cfg) {
  RegisterFlags(flags);
  if (Error err = flags.Parse(args)) {
    // The parser reports a request for help as an error too, so it is told apart first; otherwise
    // Init would exit with 2 instead of 0.
    if (err.SameAs(config::ErrHelp())) return {LoadStage::Help, err};
    return {LoadStage::Flags, err};
  }
  SetDefaults(store);
  store.AutomaticEnv();
  // Only the flag moves the search: a "config" key in the file or the environment does not.
  const std::string dir = flags.Get("config");
  if (Error err = store.BindFlags(flags)) return {LoadStage::Bind, err};
  auto file = config::ReadConfigFile(dir, "config");
  if (!file) return {LoadStage::Read, file.error()};
  store.SetFileSettings(*file);
  if (Error err = config::Decode(store.AllSettings(), cfg)) return {LoadStage::Decode, err};
  // Must follow Decode, which fills these fields: a waitTime of -5s becomes zero and a timeout of
  // 20 years becomes ten.
  for (Duration* d : {&cfg->DriverGrpc.WaitTime, &cfg->DriverGrpc.Timeout, &cfg->DriverGrpc.Health.RequestTime}) {
    *d = std::clamp(*d, Duration::zero(), kLongestLinkWait);
  }
  return {};
}

void FatalStartup(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + text;
  // Error texts may or may not end in a newline; adding one only where it is absent avoids a blank
  // line.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

void Init(int argc, char** argv) {
  // Skips the program name; with an argc of 0 the range is empty and a fixed name stands in for it
  // below.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  config::FlagSet flags(argc > 0 ? argv[0] : "morvanta");
  LoadResult res = LoadConfig(args, flags, config::Default(), &Cfg);
  switch (res.stage) {
    case LoadStage::Done:
      return;
    case LoadStage::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case LoadStage::Flags:
      // The parser's own report on standard error, then the error text on standard output.
      std::fprintf(stderr, "%s\n%s", res.err.Text().c_str(), flags.Usage().c_str());
      std::fprintf(stdout, "%s\n", res.err.Text().c_str());
      std::fflush(stdout);
      std::exit(2);
    // This case and the two after it need no break: FatalStartup is declared noreturn, so control
    // cannot run on into the next message.
    case LoadStage::Bind:
      FatalStartup("读取命令行参数错误, " + res.err.Text());
    case LoadStage::Read:
      FatalStartup("读取配置错误, " + res.err.Text());
    case LoadStage::Decode:
      FatalStartup("配置解析错误:  " + res.err.Text());
  }
}

}  // namespace morvanta::runtime
