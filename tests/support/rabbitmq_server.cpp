/*
 * Runs one RabbitMQ node with its files in a temp directory and controls it through rabbitmqctl.
 * Launched writes the files, chooses the ports, starts the server and then asks through Ctl until
 * startup is complete. The server and the Ctl calls share env_, so both mean the same node. The
 * destructor asks the node to stop and kills it if it does not end in time; this also cleans up
 * after a failed start.
 */
#include "support/rabbitmq_server.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/ports.h"

namespace morvanta::testsupport {
namespace {

// The server runs as the rabbitmq user when we are root; its files must be its own.
void GiveToRabbit(const std::string& path) {
  // Giving files away needs root. Otherwise the server inherits our user, who owns them already.
  if (geteuid() != 0) return;
  if (struct passwd* pw = getpwnam("rabbitmq")) {
    if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      // Left as it is; the start then reports the problem in its log.
    }
  }
}

}  // namespace

Result<std::unique_ptr<RabbitMQServer>> RabbitMQServer::Start() { return Launched(nullptr); }

Result<std::unique_ptr<RabbitMQServer>> RabbitMQServer::StartTLS(const RabbitMQTLS& tls) { return Launched(&tls); }

Result<std::unique_ptr<RabbitMQServer>> RabbitMQServer::Launched(const RabbitMQTLS* tls) {
  std::unique_ptr<RabbitMQServer> s(new RabbitMQServer());
  // The rabbitmq user must be able to pass through the temp directory to reach its files in base.
  chmod(s->dir_.path().c_str(), 0755);
  std::string base = s->dir_.Sub("rmq");
  mkdir(base.c_str(), 0755);
  GiveToRabbit(base);
  {
    std::ofstream plugins(base + "/plugins");
    // An empty Erlang list: no plugins enabled. The block closes the file before it changes hands.
    plugins << "[].\n";
  }
  GiveToRabbit(base + "/plugins");
  s->port_ = FreePort();
  int dist = FreePort();
  // FreePort does not repeat within a process, so node names differ as well: port 40001 gives
  // t40001@localhost.
  s->node_ = "t" + std::to_string(s->port_) + "@localhost";
  s->env_ = {"RABBITMQ_MNESIA_BASE=" + base + "/mnesia",
             "RABBITMQ_LOG_BASE=" + base + "/log",
             "RABBITMQ_FEATURE_FLAGS_FILE=" + base + "/ff",
             "RABBITMQ_ENABLED_PLUGINS_FILE=" + base + "/plugins",
             "RABBITMQ_NODENAME=" + s->node_,
             "RABBITMQ_NODE_PORT=" + std::to_string(s->port_),
             "RABBITMQ_DIST_PORT=" + std::to_string(dist)};
  if (tls) {
    // A third port; the plain listener keeps port_.
    s->tls_port_ = FreePort();
    const std::string conf = base + "/rabbitmq.conf";
    {
      std::ofstream f(conf);
      // With verify_peer a certificate that a client shows is checked against the CA in either
      // case; the last option decides whether a client without one is turned away.
      f << "listeners.ssl.default = 127.0.0.1:" << s->tls_port_ << "\n"
        << "ssl_options.cacertfile = " << tls->ca_file << "\n"
        << "ssl_options.certfile = " << tls->cert_file << "\n"
        << "ssl_options.keyfile = " << tls->key_file << "\n"
        << "ssl_options.verify = verify_peer\n"
        << "ssl_options.fail_if_no_peer_cert = " << (tls->require_certificate ? "true" : "false") << "\n";
    }
    GiveToRabbit(conf);
    s->env_.push_back("RABBITMQ_CONFIG_FILE=" + conf);
  }
  ProcessOptions opts;
  opts.args = {"rabbitmq-server"};
  opts.env = s->env_;
  opts.log_file = s->dir_.Sub("server.log");
  auto p = Process::Start(opts);
  if (!p.ok()) return p.error();
  s->process_ = std::move(*p);
  // The node is unknown to rabbitmqctl until its Erlang VM is up: retry until it answers.
  std::string last;
  for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
    // A server that has exited ends the loop at once, not after the full 120 s.
    if (!s->process_->Running()) break;
    auto r = s->Ctl({"await_startup", "--timeout", "60"});
    // An error here means rabbitmqctl could not be run or ran out of time, and ends the start. A
    // nonzero exit code means not ready yet; its output is kept for the final message.
    if (!r.ok()) return r.error();
    if (r->exit_code == 0) return s;
    last = r->output;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return Error::New("rabbitmq did not start: " + last);
}

RabbitMQServer::~RabbitMQServer() {
  // process_ is null when the server could not be started, and there is no node to stop then.
  if (process_ && process_->Running()) {
    auto r = Ctl({"stop"});
    (void)r;
    if (!process_->WaitFor(std::chrono::seconds(30))) process_->Kill();
  }
  // The node leaves the Erlang port mapper running; it ends itself once no node is left.
  auto r = RunCommand({"epmd", "-kill"}, {}, std::chrono::seconds(10));
  (void)r;
}

Result<CommandResult> RabbitMQServer::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> cmd = {"rabbitmqctl", "-n", node_};
  cmd.insert(cmd.end(), args.begin(), args.end());
  // Longer than the 60 s given to await_startup, so that rabbitmqctl reaches its own limit first
  // and can report it.
  return RunCommand(cmd, env_, std::chrono::seconds(150));
}

}  // namespace morvanta::testsupport
