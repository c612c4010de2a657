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

class RabbitMQServer {
 public:
  static Result<std::unique_ptr<RabbitMQServer>> Start();
  ~RabbitMQServer();

  int port() const { return port_; }
  // Runs rabbitmqctl against this node.
  Result<CommandResult> Ctl(const std::vector<std::string>& args) const;

 private:
  RabbitMQServer() : dir_("rabbitmq") {}

  TempDir dir_;
  int port_ = 0;
  std::string node_;
  std::vector<std::string> env_;
  std::unique_ptr<Process> process_;
};

}  // namespace morvanta::testsupport
