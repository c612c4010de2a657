/*
 * Launches a real etcd process and controls it through its life. Start picks the ports and the log
 * path once, and Launch builds the command line from them, so a Restart comes back at the same
 * address. Once the process is started, Launch waits until the health endpoint, polled over a
 * small raw-socket HTTP client, answers true, the process exits or the timeout passes. Stop or
 * Kill must come before Restart or Wipe, which refuse to act on a running server.
 */
#include "support/etcd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "support/ports.h"
#include "support/wait_for.h"

namespace morvanta::testsupport {

namespace {

// A plain HTTP/1.0 GET on loopback; the body, or empty on any failure.
std::string HttpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Bounds each send and receive to two seconds, so that a server that accepts but does not answer
  // cannot hang a health poll.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 makes the server close the connection after the answer, so the read loop can run to
    // end of stream without parsing a length.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t body = response.find("\r\n\r\n");
  // Skips the four bytes that end the headers: for "HTTP/1.0 200 OK\r\n\r\n{}" body is 15 and the
  // result starts at 19.
  return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace

EtcdServer::EtcdServer(EtcdOptions options, const std::string& tag) : options_(std::move(options)), dir_(tag) {}

Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(EtcdOptions options) {
  std::unique_ptr<EtcdServer> s(new EtcdServer(std::move(options), "etcd"));
  s->client_port_ = FreePort();
  s->peer_port_ = FreePort();
  // HttpGet speaks no TLS, so a TLS server needs a plain listener for its health.
  if (s->options_.tls) s->metrics_port_ = FreePort();
  s->log_file_ = s->dir_.Sub("etcd.log");
  if (Error err = s->Launch()) return err;
  return s;
}

EtcdServer::~EtcdServer() {
  // The process is killed before the members are destroyed, so it is gone when dir_ removes its
  // directory.
  if (process_) process_->Kill();
}

std::string EtcdServer::Endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

std::string EtcdServer::Url() const { return (options_.tls ? "https://" : "http://") + Endpoint(); }

std::string EtcdServer::Log() const {
  std::ifstream in(log_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  constexpr size_t kTail = 8000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

bool EtcdServer::Running() const { return process_ && process_->Running(); }

bool EtcdServer::Healthy() const {
  return HttpGet(options_.tls ? metrics_port_ : client_port_, "/health").find("\"health\":\"true\"") !=
         std::string::npos;
}

Error EtcdServer::WaitHealthy(Duration timeout) const {
  bool exited = false;
  bool ok = WaitFor(
      [&] {
        if (!Running()) {
          // Returning true ends the wait early when the process has died, so ok is true in that
          // case too; that is why exited is checked before ok below.
          exited = true;
          return true;
        }
        return Healthy();
      },
      timeout, std::chrono::milliseconds(50));
  if (exited) return Errorf("etcd exited during start-up; its log:\n%s", Log());
  if (!ok) return Errorf("etcd not healthy after %v; its log:\n%s", timeout, Log());
  return Error();
}

Error EtcdServer::Launch() {
  const std::string client = Url();
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  ProcessOptions po;
  // The name t must match the key in --initial-cluster, and the peer URL there must match the
  // advertised one, or etcd refuses to start.
  po.args = {"etcd",
             "--data-dir",
             dir_.Sub("data"),
             "--name",
             "t",
             "--listen-client-urls",
             client,
             "--advertise-client-urls",
             client,
             "--listen-peer-urls",
             peer,
             "--initial-advertise-peer-urls",
             peer,
             "--initial-cluster",
             "t=" + peer};
  if (const auto& t = options_.tls) {
    po.args.insert(po.args.end(),
                   {"--cert-file", t->cert_file, "--key-file", t->key_file, "--trusted-ca-file", t->ca_file,
                    "--listen-metrics-urls", "http://127.0.0.1:" + std::to_string(metrics_port_)});
    if (t->client_cert_auth) po.args.push_back("--client-cert-auth");
  }
  po.args.insert(po.args.end(), options_.extra_args.begin(), options_.extra_args.end());
  po.log_file = log_file_;
  auto p = Process::Start(po);
  if (!p.ok()) return Errorf("start etcd: %w", p.error());
  process_ = std::move(*p);
  return WaitHealthy(options_.start_timeout);
}

void EtcdServer::Stop() {
  if (process_) process_->Stop();
}

void EtcdServer::Kill() {
  if (process_) process_->Kill();
}

Error EtcdServer::Restart() {
  // Launch would replace process_ and reuse ports the running server still holds.
  if (Running()) return Error::New("etcd is still running");
  return Launch();
}

Error EtcdServer::Wipe() {
  if (Running()) return Error::New("etcd is still running");
  std::error_code ec;
  std::filesystem::remove_all(dir_.Sub("data"), ec);
  if (ec) return Errorf("remove %s: %s", dir_.Sub("data"), ec.message());
  return Error();
}

// Adds no TLS or login options: callers pass --cacert or --user in args when the server needs
// them.
Result<CommandResult> EtcdServer::Etcdctl(const std::vector<std::string>& args) const {
  std::vector<std::string> cmd = {"etcdctl", "--endpoints", Endpoint()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return RunCommand(cmd, {"ETCDCTL_API=3"});
}

Error EtcdServer::EnableAuth(const std::string& root_password) const {
  // The order matters: etcd refuses to enable authentication while no root user exists.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"user", "add", "root:" + root_password}, {"auth", "enable"}}) {
    auto r = Etcdctl(args);
    if (!r.ok()) return r.error();
    if (r->exit_code != 0) return Errorf("etcdctl %v: exit %d: %s", args, r->exit_code, r->output);
  }
  return Error();
}

}  // namespace morvanta::testsupport
