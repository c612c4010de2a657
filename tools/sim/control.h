// The control interface: HTTP on loopback, for people and tests.
//
//   GET  /status                     streams open, health status, counts, Proxy calls held
//   GET  /received?kind=K&since=N     what the simulator received (JSON list)
//   GET  /devices                    the device store
//   POST /command[?preset=P]         a run request ({"table","id","serialNo","command"}); the
//                                    driver's GrpcResult is the answer (X-Request-Id header)
//   POST /request?stream=S           any stream: schema, start, run, writeTag, batchRun,
//                                    debug, httpProxy (body as for DriverService::Send)
//   POST /config                     a new instance configuration (body), sent as a start
//                                    request and used for later connections; empty body:
//                                    the current one again
//   POST /health?status=S            health status; optional body [{"code","message"}]
//   POST /streams/close?stream=S     ends the open streams of S ("all": every stream)
//   POST /tokens/revoke              refuses every token issued so far
//   POST /interfaces/delay           {"key", "seconds"}: a data interface's delay from now on;
//                                    {"key", "stallSeconds"}: holds all its answers that long
//   POST /registry/deregister?name=N removes the registry entries of service N
//   POST /registry/register?name=N   writes them again
//   *    /echo                       answers with what it received (forward target)
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "config.h"
#include "data_service.h"
#include "driver_service.h"
#include "registry.h"
#include "tokens.h"

namespace httplib {
class Server;
}

namespace sim {

class Control {
 public:
  Control(const Config& cfg, DriverService& driver, TokenStore& tokens, DataService& data);
  ~Control();

  // Set once the registry entries exist (they need the bound address).
  void SetRegistrar(Registrar* registrar) { registrar_ = registrar; }

  // Binds the configured address; returns the "host:port" bound.
  morvanta::Result<std::string> Bind();
  void Start();
  void Stop();

 private:
  void Routes();

  const Config& cfg_;
  DriverService& driver_;
  TokenStore& tokens_;
  DataService& data_;
  std::atomic<Registrar*> registrar_{nullptr};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace sim
