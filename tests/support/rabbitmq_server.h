// A real RabbitMQ node on a loopback port, in a temp directory, for tests. The user
// guest/guest works from loopback. Starting takes a few seconds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morvanta::testsupport {

// A TLS listener beside the plain one: the node's certificate and key, the CA client
// certificates are checked against, and whether a client must show one.
struct RabbitMQTLS {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool require_certificate = false;
};

class RabbitMQServer {
 public:
  static Result<std::unique_ptr<RabbitMQServer>> Start();
  static Result<std::unique_ptr<RabbitMQServer>> StartTLS(const RabbitMQTLS& tls);
  ~RabbitMQServer();

  int port() const { return port_; }
  // The TLS listener's port (StartTLS only).
  int tls_port() const { return tls_port_; }
  // Runs rabbitmqctl against this node.
  Result<CommandResult> Ctl(const std::vector<std::string>& args) const;

 private:
  RabbitMQServer() : dir_("rabbitmq") {}
  static Result<std::unique_ptr<RabbitMQServer>> Launched(const RabbitMQTLS* tls);

  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string node_;
  std::vector<std::string> env_;
  std::unique_ptr<Process> process_;
};

}  // namespace morvanta::testsupport
