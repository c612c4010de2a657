// The optional metrics listener: "/metrics" (the text exposition of every metric),
// "/healthz" (the process serves) and "/readyz" (200 while the driver-service link is up
// and the bus connected, else 503 with the reason).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace morvanta::runtime {

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();  // stops the server
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds `host`:`port` ("0" picks a free port) and serves in a background task; an
  // address that cannot be bound is the error, and nothing is served then.
  Error Start(const std::string& host, const std::string& port);
  // Stops serving and waits for the task.
  void Stop();
  // The port bound, after a successful Start.
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// The readiness the "/readyz" answer gives: empty when ready, else why not.
std::string NotReadyReason();

}  // namespace morvanta::runtime
