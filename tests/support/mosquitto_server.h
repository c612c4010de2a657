// A real mosquitto broker on a loopback port, for tests. Any user name and password
// are accepted.
//
//   auto broker = MosquittoServer::Start();
//   ASSERT_TRUE(broker.ok()) << broker.error().Text();
//   cfg.Port = (*broker)->port();
//   (*broker)->Kill(); (*broker)->Restart();   // same port: an outage
//   (*broker)->Pause(); (*broker)->Resume();   // a stalled broker
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morvanta::testsupport {

// A TLS listener instead of the plain one: the broker's certificate and key, the CA that
// client certificates are checked against, and whether a client must show one.
struct MosquittoTLS {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool require_certificate = false;
};

class MosquittoServer {
 public:
  static Result<std::unique_ptr<MosquittoServer>> Start();
  static Result<std::unique_ptr<MosquittoServer>> StartTLS(const MosquittoTLS& tls);
  ~MosquittoServer();

  int port() const { return port_; }
  bool Running() const;
  // SIGKILL, waiting for the end.
  void Kill();
  // Stops and resumes the broker (SIGSTOP, SIGCONT): its connections stay open while it
  // reads nothing, a broker that has stalled.
  void Pause();
  void Resume();
  // Starts again on the same port and waits until it accepts connections.
  Error Restart();
  std::string Log() const;

 private:
  MosquittoServer() : dir_("mosquitto") {}
  static Result<std::unique_ptr<MosquittoServer>> Launched(const MosquittoTLS* tls);
  Error Launch();

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace morvanta::testsupport
