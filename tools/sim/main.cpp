// morvanta-sim: plays the platform around a morvanta process on one machine.
//
//   morvanta-sim --config etc/demo/sim.yaml [--listen HOST:PORT] [--control HOST:PORT]
//                [--etcd HOST:PORT[,HOST:PORT...]]
//   morvanta-sim --check --config FILE      reads the file and its instance configuration
//   morvanta-sim --free-ports N             prints N free loopback TCP ports
//
// Standard output carries one JSON line per thing received (see output.h); diagnostics go
// to standard error. SIGINT or SIGTERM removes the registry entries and ends with status 0.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "config.h"
#include "control.h"
#include "data_service.h"
#include "driver_service.h"
#include "output.h"
#include "registry.h"
#include "rpc/runtime.h"
#include "tokens.h"
#include "rpc/tls.h"

namespace {

constexpr const char* kUsage =
    "usage: morvanta-sim --config FILE [--listen HOST:PORT] [--control HOST:PORT] [--etcd ENDPOINTS]\n"
    "       morvanta-sim --check --config FILE\n"
    "       morvanta-sim --free-ports N\n";

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// sockets are closed before returning, so a port is free for the caller but no longer reserved.
int FreePorts(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("morvanta-sim: free port");
      return 1;
    }
    // Held until all are chosen, so that the N ports differ.
    fds.push_back(fd);
    std::printf("%d\n", ntohs(addr.sin_port));
  }
  for (int fd : fds) close(fd);
  return 0;
}

// Empty parts are dropped, so "a,,b," gives "a" and "b", and an empty text gives no parts at all.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) out.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Turns a listen address into one that can be dialled: wildcard or missing hosts become loopback.
// Cutting at the last colon keeps a bracketed IPv6 host whole, so "[::1]:7000" gives "[::1]".
std::string HostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]") return "127.0.0.1";
  return host;
}

std::string PortOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? "" : addr.substr(colon + 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sim;
  std::string config_file, listen, control, etcd;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances the loop's `i` past it, so that
    // the value is not parsed as an option itself. Exits with status 2 when nothing follows.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "morvanta-sim: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      *out = argv[++i];
    };
    if (a == "--config" || a == "-c") {
      value(&config_file);
    } else if (a == "--listen") {
      value(&listen);
    } else if (a == "--control") {
      value(&control);
    } else if (a == "--etcd") {
      value(&etcd);
    } else if (a == "--check") {
      check = true;
    } else if (a == "--free-ports") {
      std::string n;
      value(&n);
      // atoi gives 0 for text that is not a number, and the lower bound of 1 then still prints one
      // port.
      return FreePorts(std::max(1, std::atoi(n.c_str())));
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "morvanta-sim: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (config_file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto loaded = LoadConfig(config_file);
  if (!loaded.ok()) {
    std::fprintf(stderr, "morvanta-sim: %s\n", loaded.error().Text().c_str());
    return 1;
  }
  Config cfg = std::move(*loaded);
  morvanta::rpc::QuietLockTracking();
  // Command line values win over the file. They are applied before the services are built, because
  // DriverService keeps a reference to cfg, which therefore has to live until main returns.
  if (!listen.empty()) cfg.listen = listen;
  if (!control.empty()) cfg.control = control;
  if (!etcd.empty()) cfg.etcd_endpoints = Split(etcd, ',');
  Output::Get().SetQuiet({cfg.quiet.begin(), cfg.quiet.end()});

  TokenStore tokens(cfg.ak, cfg.sk, cfg.token_ttl);
  DataService data(cfg, tokens);
  // Runs before the --check exit below, so a check also reports errors found by Init, and before
  // any port is opened.
  if (morvanta::Error err = data.Init()) {
    std::fprintf(stderr, "morvanta-sim: %s\n", err.Text().c_str());
    return 1;
  }
  if (check) {
    std::printf("%s: %zu interfaces, %zu registry entries, instance %zu bytes\n", config_file.c_str(),
                cfg.interfaces.size(), cfg.registry.size(), cfg.instance.size());
    return 0;
  }

  // Before any thread starts, so that only the wait below receives these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, and sigwait needs its signals
  // blocked; otherwise their default action would end the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed would otherwise kill the process; ignored, the
  // write just fails with an error.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  DriverService driver(cfg);
  SpmUserService spm(tokens);
  CoreAppService core(tokens);

  // Takes effect only for servers built afterwards, so it has to precede BuildAndStart.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  auto creds = morvanta::rpc::ServerCredentials(cfg.tls, "tls");
  if (!creds.ok()) {
    std::fprintf(stderr, "morvanta-sim: %s\n", creds.error().Text().c_str());
    return 1;
  }
  // grpc_port is filled in by BuildAndStart with the port really bound, which matters when the
  // configuration asks for port 0. It stays 0 when binding fails, hence the second test below.
  builder.AddListeningPort(cfg.listen, *creds, &grpc_port);
  builder.RegisterService(&driver);
  builder.RegisterService(&data);
  builder.RegisterService(&spm);
  builder.RegisterService(&core);
  // 100 MiB each way; gRPC by default refuses received messages above 4 MiB.
  builder.SetMaxReceiveMessageSize(100 * 1024 * 1024);
  builder.SetMaxSendMessageSize(100 * 1024 * 1024);
  // Drivers may ping their link; do not punish them for it.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // Accepts pings while no call is open. Without these two settings the server would count
  // frequent pings as abuse and close the connection.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || grpc_port == 0) {
    std::fprintf(stderr, "morvanta-sim: cannot listen on %s\n", cfg.listen.c_str());
    return 1;
  }
  std::string grpc_addr = HostOf(cfg.listen) + ":" + std::to_string(grpc_port);

  Control ctl(cfg, driver, tokens, data);
  // Binding is separate from Start, so the real address is known, and a failure can still shut the
  // gRPC server down, before any control request is served.
  auto control_addr = ctl.Bind();
  if (!control_addr.ok()) {
    std::fprintf(stderr, "morvanta-sim: %s\n", control_addr.error().Text().c_str());
    server->Shutdown();
    return 1;
  }
  ctl.Start();
  if (std::string h = HostOf(*control_addr); h.rfind("127.", 0) != 0 && h != "localhost" && h != "[::1]")
    Output::Note("warning: the control interface listens on " + *control_addr +
                 ": anyone who reaches it can send commands to devices; keep it on loopback");

  // Registry entries carry the advertised host if one is configured, else the listen host, always
  // with the ports really bound.
  std::string advertise_host = cfg.advertise.empty() ? HostOf(cfg.listen) : cfg.advertise;
  Registrar registrar(cfg, advertise_host + ":" + std::to_string(grpc_port),
                      (cfg.advertise.empty() ? HostOf(*control_addr) : cfg.advertise) + ":" + PortOf(*control_addr));
  if (morvanta::Error err = registrar.Start()) {
    std::fprintf(stderr, "morvanta-sim: %s\n", err.Text().c_str());
    ctl.Stop();
    server->Shutdown();
    return 1;
  }

  // The control interface is already running here; it gets the registrar only once Start has
  // succeeded.
  ctl.SetRegistrar(&registrar);

  // Printed after everything is up, so a script can wait for this line and read the chosen ports
  // from it.
  Output::Get().Emit(std::move(
      Line("ready").Add("grpc", grpc_addr).Add("control", *control_addr).Add("pid", static_cast<int64_t>(getpid()))));
  Output::Note("driver service, data service and token services on " + grpc_addr + ", control on http://" +
               *control_addr);

  int sig = 0;
  sigwait(&signals, &sig);
  Output::Note(std::string("stopping on ") + strsignal(sig));
  // Ends the waits inside DriverService::Send first, so that stopping the control interface need
  // not sit out their timeouts.
  driver.Abort();
  ctl.Stop();
  registrar.Stop();
  // Calls held by a delay or a stall would keep the shutdown waiting.
  data.Stop();
  // The driver's streams stay open for as long as it is connected, so a shutdown without a
  // deadline could wait on them forever. After two seconds the remaining calls are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  Output::Get().Emit(Line("stopped"));
  curl_global_cleanup();
  return 0;
}
