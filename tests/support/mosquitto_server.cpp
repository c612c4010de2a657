/*
 * Writes a broker configuration into a temp directory, runs mosquitto on it as a child process and
 * takes an open port as the sign that it is ready. Both start functions go through Launched, which
 * picks the port and writes the file once. Launch can then run again on that same file, which is
 * how Restart brings the broker back on the same port.
 */
#include "support/mosquitto_server.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include "support/ports.h"
#include "support/wait_for.h"

namespace morvanta::testsupport {

Result<std::unique_ptr<MosquittoServer>> MosquittoServer::Start() { return Launched(nullptr); }

Result<std::unique_ptr<MosquittoServer>> MosquittoServer::StartTLS(const MosquittoTLS& tls) { return Launched(&tls); }

Result<std::unique_ptr<MosquittoServer>> MosquittoServer::Launched(const MosquittoTLS* tls) {
  std::unique_ptr<MosquittoServer> s(new MosquittoServer());
  s->port_ = FreePort();
  std::ofstream conf(s->dir_.Sub("mosquitto.conf"));
  conf << "listener " << s->port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
       << "max_queued_messages 0\nmax_queued_bytes 0\n";
  if (tls) {
    conf << "cafile " << tls->ca_file << "\ncertfile " << tls->cert_file << "\nkeyfile " << tls->key_file
         << "\nrequire_certificate " << (tls->require_certificate ? "true" : "false") << "\n";
  }
  // Closed before the launch, so that buffered text is in the file when the broker reads it.
  conf.close();
  if (Error err = s->Launch()) return err;
  return s;
}

MosquittoServer::~MosquittoServer() {
  if (process_) process_->Kill();
}

Error MosquittoServer::Launch() {
  ProcessOptions opts;
  opts.args = {"mosquitto", "-c", dir_.Sub("mosquitto.conf")};
  opts.log_file = dir_.Sub("mosquitto.log");
  auto p = Process::Start(opts);
  if (!p.ok()) return p.error();
  process_ = std::move(*p);
  // A child that dies ends the wait at once instead of after 20 s; the second Running check tells
  // that case from an open port.
  if (!WaitFor([&] { return PortOpen(port_) || !process_->Running(); }, std::chrono::seconds(20)) ||
      !process_->Running()) {
    return Error::New("mosquitto did not start: " + Log());
  }
  return Error();
}

bool MosquittoServer::Running() const { return process_ && process_->Running(); }

void MosquittoServer::Kill() {
  if (process_) process_->Kill();
  process_.reset();
}

void MosquittoServer::Pause() {
  if (process_) process_->Signal(SIGSTOP);
}

void MosquittoServer::Resume() {
  if (process_) process_->Signal(SIGCONT);
}

Error MosquittoServer::Restart() {
  Kill();
  return Launch();
}

std::string MosquittoServer::Log() const {
  // Process::Start opens the log for appending, so after a Restart this holds the output of the
  // earlier runs too.
  std::ifstream in(dir_.Sub("mosquitto.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace morvanta::testsupport
