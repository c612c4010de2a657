// The simulator's configuration: one YAML file (see etc/demo/sim.yaml for every key).
// ${NAME} and ${NAME:-default} in the file are replaced by environment variables before
// it is read, so that tests and scripts can hand in ports chosen at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/tls.h"
#include "json/value.h"

namespace sim {

struct RegistryEntry {
  std::string name;     // service name: the key is /microservices/<name>/<id>
  std::string id;       // instance id; default "<name>-sim-<pid>"
  std::string version;  // default "v1"
  std::map<std::string, std::string> metadata;
  std::optional<int64_t> weight;  // written as the metadata member "weight"
  bool grpc = true;               // a "grpc" endpoint (the simulator's gRPC address)
  bool http = false;              // an "http" endpoint (the control server's address)
  // Endpoints written as given instead of the simulator's own (scheme://host:port).
  std::vector<std::string> endpoints;
};

struct Failure {
  int32_t code = 500;
  std::string info;
  std::string detail;
};

struct Forward {
  std::string url;
  std::string method = "POST";
  std::map<std::string, std::string> headers;
  double timeout_seconds = 30;
};

// One data interface of the data service, found by its key.
struct Interface {
  std::string key;
  // Exactly one of these gives the body.
  std::optional<morvanta::json::Value> body;      // fixed JSON value
  std::optional<std::string> text;                // fixed raw bytes (need not be JSON)
  std::optional<morvanta::json::Value> generate;  // template, see generator.h
  bool echo = false;                              // the request object itself
  std::optional<Forward> forward;                 // an HTTP call
  // Answer shape.
  int32_t http_code = 200;
  std::map<std::string, std::vector<std::string>> headers;
  double delay_seconds = 0;
  std::optional<Failure> fail;  // status false with these texts
};

struct Preset {
  std::string table;
  std::string id;
  std::vector<std::string> ids;  // batch commands
  std::string serial_no;
  morvanta::json::Value command;
};

struct Config {
  std::string file;  // the YAML file (relative paths are relative to its folder)
  std::string dir;

  std::vector<std::string> etcd_endpoints;
  std::string etcd_username;
  std::string etcd_password;
  morvanta::TLSConfig etcd_tls;  // etcd.tls: the registry link
  int64_t lease_ttl = 10;

  std::string listen = "127.0.0.1:0";  // gRPC server
  // tls: the gRPC server's certificate and key; with caFile, clients must show a
  // certificate from that CA (mutual TLS).
  morvanta::TLSConfig tls;
  std::string control = "127.0.0.1:0";  // HTTP control server
  std::string advertise;                // host in registry endpoints; default: listen's host

  std::vector<RegistryEntry> registry;

  // Driver service.
  std::string health = "SERVING";
  std::vector<std::pair<std::string, std::string>> health_errors;  // (ErrorCode name, message)
  std::string instance_file;                                       // instance configuration sent on the start stream
  std::string instance;                                            // its bytes (read at start-up)
  bool schema_on_connect = true;
  bool start_on_connect = true;
  double reply_timeout_seconds = 30;
  std::vector<morvanta::json::Map> devices;  // extra device records: {"table","id",...}

  // Token services.
  std::string ak;
  std::string sk;
  int64_t token_ttl = 3600;
  bool check_token = true;

  std::map<std::string, Interface> interfaces;
  std::map<std::string, Preset> commands;

  std::vector<std::string> quiet = {"health"};  // output kinds not printed
};

// Reads the file, expanding ${NAME} / ${NAME:-default} from the environment.
morvanta::Result<Config> LoadConfig(const std::string& path);

// Expands ${NAME} and ${NAME:-default}; a missing variable without default is an error.
morvanta::Result<std::string> ExpandEnv(const std::string& text);

// "30s", "500ms", "2m", "1h" or a bare number of seconds.
morvanta::Result<double> ParseSeconds(const std::string& text);

}  // namespace sim
