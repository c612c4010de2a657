// A real single-member etcd cluster on loopback ports, in a temp directory, for tests.
//
//   auto etcd = EtcdServer::Start();
//   ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
//   cfg.endpoints = {(*etcd)->Endpoint()};
//   (*etcd)->Kill(); (*etcd)->Restart();   // same ports, same data
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morvanta::testsupport {

// A TLS client listener: the server's certificate and key, the CA client certificates are
// checked against, and whether a client must show one (--client-cert-auth).
struct EtcdTLS {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool client_cert_auth = false;
};

struct EtcdOptions {
  // TLS on the client listener (its health is then read on a plain metrics listener).
  std::optional<EtcdTLS> tls;
  // Added to the server's command line (for example "--auth-token-ttl=2").
  std::vector<std::string> extra_args;
  // How long to wait for the server to report itself healthy.
  Duration start_timeout = std::chrono::seconds(30);
};

class EtcdServer {
 public:
  // Picks ports, makes the data directory, starts the server and waits until healthy.
  static Result<std::unique_ptr<EtcdServer>> Start(EtcdOptions options = {});
  // Kills the server and removes its directory.
  ~EtcdServer();

  // "127.0.0.1:<port>", as a client endpoint.
  std::string Endpoint() const;
  // "http://127.0.0.1:<port>" ("https://" with TLS)
  std::string Url() const;
  int client_port() const { return client_port_; }
  const std::string& dir() const { return dir_.path(); }
  // The server's own output so far (for failure messages).
  std::string Log() const;

  bool Running() const;
  // Whether the server answers its health endpoint with "true".
  bool Healthy() const;
  Error WaitHealthy(Duration timeout) const;

  // A clean shutdown (SIGTERM), waiting for the end.
  void Stop();
  // SIGKILL, waiting for the end: a crash.
  void Kill();
  // Starts the server again on the same ports with the same data, after Stop or
  // Kill, and waits until healthy.
  Error Restart();

  // Removes the data directory of a stopped server: the next Restart makes a new,
  // empty cluster on the same address.
  Error Wipe();

  // Runs etcdctl against this server; `args` follow the endpoint option.
  Result<CommandResult> Etcdctl(const std::vector<std::string>& args) const;
  // Creates the user root with this password and turns authentication on.
  Error EnableAuth(const std::string& root_password) const;

 private:
  EtcdServer(EtcdOptions options, const std::string& tag);
  Error Launch();

  EtcdOptions options_;
  TempDir dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  int metrics_port_ = 0;  // with TLS: plain /health
  std::unique_ptr<Process> process_;
  std::string log_file_;
};

}  // namespace morvanta::testsupport
