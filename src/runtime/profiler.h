// The optional profiling endpoint: an HTTP server under "/debug/pprof/" serving an index,
// the command line, a CPU profile (?seconds=N) and a heap profile.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace morvanta::runtime {

class Profiler {
 public:
  Profiler();
  ~Profiler();  // stops the server
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Serves on `address` ("host:port", "[v6]:port", ":port" for every interface) in a
  // background task; a failure to listen is logged and ends that task only.
  void Start(const std::string& address);
  // Stops serving and waits for the task (a CPU profile in progress is cut short).
  void Stop();

  // True once the server listens (for tests).
  bool Listening() const;
  // True while a CPU profile is being taken.
  bool CpuProfileRunning() const;
  // Whether this build can take CPU and heap profiles (gperftools).
  static bool HaveCpuProfile();

  // The port it listens on, after Listening() (":0" picks a free one).
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace morvanta::runtime
