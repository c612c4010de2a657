// The runtime configuration: one process-wide record `Cfg`, read once at start-up from the
// command line, the configuration file, the environment and the defaults, and the settings
// drawn from it that each component is built with.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "config/decode.h"
#include "config/flags.h"
#include "config/store.h"
#include "config/tls.h"
#include "log/log.h"
#include "mq/mq.h"

namespace morvanta::runtime {

// The build version, fixed when the program is built ("v4.0.22").
extern const char* const VERSION;

struct DriverConfig {
  std::string ID;
  std::string Name;
  static constexpr auto ConfigFields() {
    return std::make_tuple(config::Field("ID", "id", &DriverConfig::ID),
                           config::Field("Name", "name", &DriverConfig::Name));
  }
};

struct HealthConfig {
  Duration RequestTime{0};  // time limit of one health request
  int64_t Retry = 0;        // retries after the first attempt
  static constexpr auto ConfigFields() {
    return std::make_tuple(config::Field("RequestTime", "requestTime", &HealthConfig::RequestTime),
                           config::Field("Retry", "retry", &HealthConfig::Retry));
  }
};

// The longest wait and time limit of the link honoured (ten years): larger ones are taken
// as this when the configuration is read, and negative ones as zero, so that deadlines
// computed from them stay within what the clock holds.
inline constexpr Duration kLongestLinkWait = std::chrono::hours(24 * 365 * 10);

// Link to the platform's driver service.
struct DriverGrpcConfig {
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  Duration WaitTime{0};  // pause between health checks, reconnects and stream re-opens
  Duration Timeout{0};   // time limit of a dial and of each request handled from a stream
  int64_t Limit = 0;     // largest message, in megabytes
  TLSConfig TLS;         // "tls": gRPC SSL credentials
  static constexpr auto ConfigFields() {
    using T = DriverGrpcConfig;
    return std::make_tuple(config::Field("Host", "host", &T::Host), config::Field("Port", "port", &T::Port),
                           config::Field("Health", "health", &T::Health),
                           config::Field("WaitTime", "waitTime", &T::WaitTime),
                           config::Field("Timeout", "timeout", &T::Timeout), config::Field("Limit", "limit", &T::Limit),
                           config::Field("TLS", "tls", &T::TLS, config::kOmitUnset));
  }
};

// The optional profiling endpoint.
struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  static constexpr auto ConfigFields() {
    return std::make_tuple(config::Field("Enable", "enable", &PprofConfig::Enable),
                           config::Field("Host", "host", &PprofConfig::Host),
                           config::Field("Port", "port", &PprofConfig::Port));
  }
};

// The optional metrics and health listener.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  static constexpr auto ConfigFields() {
    return std::make_tuple(config::Field("Enable", "enable", &MetricsConfig::Enable),
                           config::Field("Host", "host", &MetricsConfig::Host),
                           config::Field("Port", "port", &MetricsConfig::Port));
  }
};

struct Config {
  std::string ServiceID;
  // The start-up group id. It changes at run time (start requests): read and write it
  // through GroupID() and SetGroupID() once start-up is over.
  std::string GroupID;
  std::string Project;
  DriverConfig Driver;
  DriverGrpcConfig DriverGrpc;
  log::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;

  static constexpr auto ConfigFields() {
    return std::make_tuple(
        config::Field("ServiceID", "serviceId", &Config::ServiceID),
        config::Field("GroupID", "groupId", &Config::GroupID), config::Field("Project", "project", &Config::Project),
        config::Field("Driver", "driver", &Config::Driver),
        config::Field("DriverGrpc", "driverGrpc", &Config::DriverGrpc), config::Field("Log", "log", &Config::Log),
        config::Field("MQ", "mq", &Config::MQ), config::Field("Pprof", "pprof", &Config::Pprof),
        config::Field("Metrics", "metrics", &Config::Metrics));
  }

  // Every field's name before its value; passwords masked.
  std::string GoString(bool plus) const;
};

// The process-wide runtime configuration, filled by Init. Only start-up reads it: the
// components get the settings they use when they are built.
extern Config Cfg;

// Who this driver is on the platform, sent with every health check, stream and callback of
// the driver-service link.
struct DriverIdentity {
  std::string serviceId{};   // serviceId
  std::string project{};     // project
  std::string driverId{};    // driver.id
  std::string driverName{};  // driver.name
};

// What the driver-service client is built with.
struct ClientSettings {
  DriverIdentity identity{};
  DriverGrpcConfig grpc{};  // driverGrpc
};

// What the App is built with.
struct AppSettings {
  std::string project{};       // project: GetProjectId and the second part of every topic
  std::string bus{};           // mq.type, any letter case: the bus's name in the metrics
  Duration publishTimeout{0};  // mq.timeout: time limit of every publish (0 or less: none)
  ClientSettings link{};       // the driver-service link the App starts
};

// The settings drawn from a loaded configuration, for start-up to build the components with.
DriverIdentity IdentityOf(const Config& cfg);
ClientSettings ClientSettingsOf(const Config& cfg);
AppSettings AppSettingsOf(const Config& cfg);

// The current group id (Cfg.GroupID behind its lock).
std::string GroupID();
void SetGroupID(std::string groupId);

// Registers the flags `project`, `serviceId`, `groupId` and `config`.
void RegisterFlags(config::FlagSet& flags);
// Registers the defaults of the configuration keys.
void SetDefaults(config::Store& store);

// How reading the configuration ended.
enum class LoadStage {
  Done,
  Help,    // help was asked for on the command line
  Flags,   // the command line was rejected
  Bind,    // the flags could not be bound as keys
  Read,    // the configuration file could not be found or read
  Decode,  // the keys could not be decoded into the record
};

struct LoadResult {
  LoadStage stage = LoadStage::Done;
  Error err;
};

// Start-up step 1: parses `args` (the arguments after the program name) into `flags`, fills
// `store` (defaults, environment overrides, flags, the file `config` in the directory given
// by the `config` flag) and decodes every known key into `cfg`.
LoadResult LoadConfig(const std::vector<std::string>& args, config::FlagSet& flags, config::Store& store, Config* cfg);

// Step 1 for the program: fills the process-wide store and Cfg from the command line, the
// file and the environment. A rejected command line prints the error and exits with 2;
// a failure to bind, read or decode prints its message on standard error and exits with 1.
void Init(int argc, char** argv);

// Writes "2006/01/02 15:04:05 text" on standard error and ends the process with status 1.
[[noreturn]] void FatalStartup(const std::string& text);

}  // namespace morvanta::runtime

namespace morvanta::config {

template <>
struct Describe<log::Syslog> {
  static constexpr auto Fields() {
    return std::make_tuple(Field("ServiceName", "serviceName", &log::Syslog::ServiceName, kNoKey),
                           Field("ProjectId", "projectId", &log::Syslog::ProjectId, kNoKey));
  }
};

template <>
struct Describe<log::Config> {
  static constexpr auto Fields() {
    using T = log::Config;
    return std::make_tuple(Field("Level", "level", &T::Level), Field("Format", "format", &T::Format),
                           Field("Output", "output", &T::Output), Field("OutputFile", "outputFile", &T::OutputFile),
                           Field("MaxAge", "maxAge", &T::MaxAge),
                           Field("RotationTime", "rotationTime", &T::RotationTime),
                           Field("RotationSize", "rotationSize", &T::RotationSize),
                           Field("RotationCount", "rotationCount", &T::RotationCount),
                           // The service identity is set by the runtime, never read from configuration.
                           Field("Syslog", "syslog", &T::Syslog, kNoKey));
  }
};

template <>
struct Describe<mq::MQTTConfig> {
  static constexpr auto Fields() {
    using T = mq::MQTTConfig;
    return std::make_tuple(
        Field("Host", "host", &T::Host), Field("Port", "port", &T::Port), Field("Username", "username", &T::Username),
        Field("Password", "password", &T::Password, kSecret), Field("KeepAlive", "keepAlive", &T::KeepAlive),
        Field("ConnectTimeout", "connectTimeout", &T::ConnectTimeout),
        Field("ProtocolVersion", "protocolVersion", &T::ProtocolVersion),
        Field("OfflineBuffer", "offlineBuffer", &T::OfflineBuffer), Field("TLS", "tls", &T::TLS, kOmitUnset));
  }
};

template <>
struct Describe<mq::RabbitMQConfig> {
  static constexpr auto Fields() {
    using T = mq::RabbitMQConfig;
    return std::make_tuple(Field("Host", "host", &T::Host), Field("Port", "port", &T::Port),
                           Field("Username", "username", &T::Username),
                           Field("Password", "password", &T::Password, kSecret), Field("VHost", "vHost", &T::VHost),
                           Field("Exchange", "exchange", &T::Exchange), Field("Queue", "queue", &T::Queue),
                           Field("TLS", "tls", &T::TLS, kOmitUnset));
  }
};

template <>
struct Describe<mq::KafkaConfig> {
  static constexpr auto Fields() {
    using T = mq::KafkaConfig;
    return std::make_tuple(Field("Brokers", "brokers", &T::Brokers), Field("Version", "version", &T::Version),
                           Field("GroupID", "groupID", &T::GroupID), Field("ClientID", "clientID", &T::ClientID),
                           Field("MaxOpenRequests", "maxOpenRequests", &T::MaxOpenRequests),
                           Field("Balancer", "balancer", &T::Balancer), Field("Partition", "partition", &T::Partition),
                           Field("AutoCommit", "autoCommit", &T::AutoCommit),
                           Field("LingerMs", "lingerMs", &T::LingerMs),
                           Field("BatchNumMessages", "batchNumMessages", &T::BatchNumMessages),
                           Field("TLS", "tls", &T::TLS, kOmitUnset), Field("SASL", "sasl", &T::SASL, kOmitUnset));
  }
};

template <>
struct Describe<mq::KafkaSASLConfig> {
  static constexpr bool kClosed = true;
  static constexpr auto Fields() {
    using T = mq::KafkaSASLConfig;
    return std::make_tuple(Field("Mechanism", "mechanism", &T::Mechanism), Field("Username", "username", &T::Username),
                           Field("Password", "password", &T::Password, kSecret));
  }
};

template <>
struct Describe<mq::Config> {
  static constexpr auto Fields() {
    using T = mq::Config;
    return std::make_tuple(Field("Type", "type", &T::Type), Field("Timeout", "timeout", &T::Timeout),
                           Field("MaxInFlight", "maxInFlight", &T::MaxInFlight),
                           Field("CloseTimeout", "closeTimeout", &T::CloseTimeout), Field("MQTT", "mqtt", &T::MQTT),
                           Field("Rabbit", "rabbit", &T::Rabbit), Field("Kafka", "kafka", &T::Kafka));
  }
};

}  // namespace morvanta::config
