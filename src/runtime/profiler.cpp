/*
 * Runs a small HTTP server on a thread of its own that answers profiling requests under one path
 * prefix. Start registers the routes and then launches the thread, which splits the address,
 * binds, publishes the port and blocks serving until Stop. The caller, that thread and the request
 * handlers share one Impl: atomics carry the status flags and the port, while a mutex and
 * condition variable carry the stop request. Stop raises that request, which also wakes a CPU
 * profile in its wait, and returns once the thread has been joined.
 */
#include "runtime/profiler.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/parse.h"
#include "log/log.h"

#ifdef MORVANTA_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace morvanta::runtime {

struct Profiler::Impl {
  httplib::Server server;
  std::atomic<bool> listening{false};
  std::atomic<bool> done{false};
  std::atomic<int> port{0};
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::mutex cpuMu;  // one CPU profile at a time
  std::atomic<bool> cpuRunning{false};

  // Waits `seconds` unless the profiler stops first; false when stopped.
  bool Wait(int seconds) {
    // The predicate form of wait_for returns the value of stopping at the end, so a full wait
    // yields true here. It also covers a stop raised before the wait began, which returns at once.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping; });
  }
};

namespace {

#ifdef MORVANTA_HAVE_GPERFTOOLS
constexpr bool kHaveCpu = true;
#else
constexpr bool kHaveCpu = false;
#endif

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Index() {
  std::string s =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n";
#ifdef MORVANTA_HAVE_GPERFTOOLS
  s += "<a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools format; ?seconds=N, default 30)<br>\n";
  s += "<a href=\"heap\">heap</a>: heap sample (gperftools format; sampling needs "
       "TCMALLOC_SAMPLE_PARAMETER set, e.g. 524288)<br>\n";
#else
  s += "profile: not available (built without gperftools)<br>\n";
  s += "heap: not available (built without gperftools)<br>\n";
#endif
  s += "</body></html>\n";
  return s;
}

}  // namespace

Profiler::Profiler() : impl_(std::make_unique<Impl>()) {}

// The serving thread and the handlers hold a raw pointer to Impl, so the thread must be joined
// before impl_ is destroyed.
Profiler::~Profiler() { Stop(); }

bool Profiler::Listening() const { return impl_->listening; }
bool Profiler::CpuProfileRunning() const { return impl_->cpuRunning; }
bool Profiler::HaveCpuProfile() { return kHaveCpu; }
int Profiler::Port() const { return impl_->port; }

// Call at most once per object: assigning over a thread that is still joinable ends the process,
// and stopping is never reset after Stop.
void Profiler::Start(const std::string& address) {
  Impl* impl = impl_.get();
  auto& srv = impl->server;
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Index(), "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/debug/pprof/"); });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [impl](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) {
      auto n = config::ParseInt(req.get_param_value("seconds"));
      // Anything unparsable or outside 1 to 3600 keeps the default: 0, 3601 and "abc" all profile
      // for 30 seconds.
      if (n.ok() && *n > 0 && *n <= 3600) seconds = static_cast<int>(*n);
    }
    (void)impl;
    (void)seconds;
    if (!kHaveCpu) {
      res.status = 501;
      res.set_content("CPU profiling is not available in this build\n", "text/plain; charset=utf-8");
      return;
    }
#ifdef MORVANTA_HAVE_GPERFTOOLS
    // A second request is refused at once instead of queueing behind a profile that may last an
    // hour.
    std::unique_lock cpu(impl->cpuMu, std::try_to_lock);
    if (!cpu.owns_lock()) {
      res.status = 500;
      res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
      return;
    }
    // A writable array, because mkstemp replaces the X characters in place with the name it
    // picked.
    char path[] = "/tmp/morvanta-cpu-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      res.status = 500;
      res.set_content(std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n",
                      "text/plain; charset=utf-8");
      return;
    }
    close(fd);
    if (!ProfilerStart(path)) {
      unlink(path);
      res.status = 500;
      res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
      return;
    }
    impl->cpuRunning = true;
    impl->Wait(seconds);
    // Stopping flushes the samples to the file, so it must come before the read below.
    ProfilerStop();
    impl->cpuRunning = false;
    std::string data = ReadFile(path);
    unlink(path);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
#endif
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
#ifdef MORVANTA_HAVE_GPERFTOOLS
    std::string sample;
    MallocExtension::instance()->GetHeapSample(&sample);
    res.set_content(sample, "text/plain; charset=utf-8");
#else
    res.status = 501;
    res.set_content("heap profiling is not available in this build\n", "text/plain; charset=utf-8");
#endif
  });

  thread_ = std::thread([impl, address] {
    // Sets done on every way out of the task, early returns included; without it Stop would loop
    // forever after a failed bind.
    struct Done {
      Impl* impl;
      ~Done() { impl->done = true; }
    } markDone{impl};
    log::Infof("pprof启动: 地址=%s", address);
    std::string host = address;
    std::string portText;
    // The last colon separates the port, so "[::1]:6060" gives host "[::1]" and port "6060". With
    // no colon the port text stays empty and is rejected below.
    if (auto colon = address.rfind(':'); colon != std::string::npos) {
      host = address.substr(0, colon);
      portText = address.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    auto port = config::ParseUint(portText, 16);
    if (portText.empty() || !port.ok()) {
      log::Errorf("pprof启动: 地址=%s. %v", address, Error::New("listen tcp: address " + address + ": invalid port"));
      return;
    }
    int bound = 0;
    if (*port == 0) {
      bound = impl->server.bind_to_any_port(host);
    } else {
      bound = impl->server.bind_to_port(host, static_cast<int>(*port)) ? static_cast<int>(*port) : -1;
    }
    if (bound <= 0) {
      // Read before the logging and string building, which may change errno; zero is reported as
      // EADDRINUSE.
      int e = errno;
      log::Errorf("pprof启动: 地址=%s. %v", address,
                  Error::New("listen tcp " + address + ": bind: " + std::strerror(e ? e : EADDRINUSE)));
      return;
    }
    // Stored before listening turns true, so a caller that has seen Listening() reads the bound
    // port.
    impl->port = bound;
    {
      std::lock_guard lock(impl->mu);
      // A stop that arrived during binding ends the task here, before it begins to serve.
      if (impl->stopping) return;
    }
    impl->listening = true;
    // Blocks while serving; a false return counts as an error only when no stop was requested.
    if (!impl->server.listen_after_bind()) {
      std::lock_guard lock(impl->mu);
      if (!impl->stopping) {
        log::Errorf("pprof启动: 地址=%s. %v", address, Error::New("http: server closed unexpectedly"));
      }
    }
    impl->listening = false;
  });
}

void Profiler::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a waiter cannot miss the change between testing the flag and
    // going to sleep.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Covers a profiler that was never started and a repeated call, such as the destructor's after
  // an explicit Stop.
  if (!thread_.joinable()) return;
  // The server may be between binding and running: ask again until the task is over.
  while (!impl_->done) {
    impl_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  thread_.join();
}

}  // namespace morvanta::runtime
