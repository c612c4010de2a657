/*
 * Serves metrics and health answers from one httplib server on a background thread. Start checks
 * the port text, registers the handlers and binds on the caller's thread, so a bind failure can be
 * returned; only then does it launch the thread that accepts connections. The handlers read the
 * metrics state at each request, so readiness is computed afresh every time. Stop and the serving
 * thread share a flag that tells when the accept loop has returned.
 */
#include "runtime/metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "config/parse.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace morvanta::runtime {

struct MetricsServer::Impl {
  httplib::Server server;
  std::atomic<int> port{0};
  std::atomic<bool> done{false};
};

MetricsServer::MetricsServer() : impl_(std::make_unique<Impl>()) {}

MetricsServer::~MetricsServer() { Stop(); }

int MetricsServer::Port() const { return impl_->port; }

std::string NotReadyReason() {
  const bool link = metrics::DriverLinkUp().Value() == 1;
  const bool bus = metrics::ReadBusState().connected;
  if (link && bus) return "";
  if (!link && !bus) return "driver service link down, bus not connected";
  return link ? "bus not connected" : "driver service link down";
}

Error MetricsServer::Start(const std::string& host, const std::string& portText) {
  const std::string address = host + ":" + portText;
  auto port = config::ParseUint(portText, 16);
  if (portText.empty() || !port.ok()) {
    return Error::New(Sprintf("metrics启动: 地址=%s. listen tcp: address %s: invalid port", address, address));
  }
  Impl* impl = impl_.get();
  impl->server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Default().Expose(), "text/plain; version=0.0.4; charset=utf-8");
  });
  impl->server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}\n", "application/json");
  });
  impl->server.Get("/readyz", [](const httplib::Request&, httplib::Response& res) {
    std::string why = NotReadyReason();
    if (why.empty()) {
      res.set_content("{\"ready\":true}\n", "application/json");
      return;
    }
    res.status = 503;
    res.set_content("{\"ready\":false,\"reason\":\"" + why + "\"}\n", "application/json");
  });
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let the
  // listener share a port another process holds instead of failing.
  impl->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  std::string bindHost = host.empty() ? "0.0.0.0" : host;
  // An IPv6 host may be written in brackets, but the bind needs it bare: "[::1]" becomes "::1".
  if (bindHost.size() >= 2 && bindHost.front() == '[' && bindHost.back() == ']')
    bindHost = bindHost.substr(1, bindHost.size() - 2);
  // Cleared so that an older failure's code is not reported for this bind; if the bind fails and
  // leaves it zero, the message falls back to address in use.
  errno = 0;
  int bound = *port == 0
                  ? impl->server.bind_to_any_port(bindHost)
                  : (impl->server.bind_to_port(bindHost, static_cast<int>(*port)) ? static_cast<int>(*port) : -1);
  if (bound <= 0) {
    int e = errno;
    return Error::New(
        Sprintf("metrics启动: 地址=%s. listen tcp %s: bind: %s", address, address, std::strerror(e ? e : EADDRINUSE)));
  }
  impl->port = bound;
  log::Infof("metrics启动: 地址=%s:%d", bindHost, bound);
  // The thread holds a bare pointer to the Impl, which stays valid because the destructor calls
  // Stop, and Stop joins the thread before the members are destroyed.
  thread_ = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->done = true;
  });
  return Error();
}

void MetricsServer::Stop() {
  // Not joinable means no thread was launched or it was already joined, so a repeated Stop returns
  // at once.
  if (!thread_.joinable()) return;
  // The task may not be serving yet: ask again until it is over.
  while (!impl_->done) {
    impl_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

}  // namespace morvanta::runtime
