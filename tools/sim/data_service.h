// The data service: "/dataService.DataService/Proxy" answers the data interfaces of the
// configuration by key (fixed bodies, generated bodies, the request echoed, or an HTTP
// call forwarded with libcurl), after checking the caller's token.
//
// Proxy is served by gRPC's callback API, so that a slow interface costs no thread per
// call: answers without delay are given in the callback, delayed ones wait in one
// time-ordered queue served by a single thread, and forwarded calls (blocking HTTP) run
// on a small pool of their own. An interface's delay can be changed at run time, and an
// interface can be stalled: its answers are held until the stall ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/result.h"
#include "config.h"
#include "dataService/ds.grpc.pb.h"
#include "generator.h"
#include "output.h"
#include "tokens.h"

namespace sim {

class DataService final : public ::dataService::DataService::CallbackService {
 public:
  using Clock = std::chrono::steady_clock;

  DataService(const Config& cfg, TokenStore& tokens);
  ~DataService() override;
  // Compiles the interfaces' templates and starts the threads.
  morvanta::Error Init();
  // Ends the calls still waiting (UNAVAILABLE) and answers later calls without waiting;
  // before the server shuts down, which waits for every call to be finished.
  void Stop();

  ::grpc::ServerUnaryReactor* Proxy(::grpc::CallbackServerContext* ctx, const ::dataService::Request* req,
                                    ::dataService::ProxyResponse* resp) override;

  // Run-time changes; false when no interface has that key.
  // The delay applies to calls arriving afterwards.
  bool SetDelay(const std::string& key, double seconds);
  // Holds every answer of the interface, waiting ones included, for `seconds` from now
  // (0: ends a stall at once).
  bool Stall(const std::string& key, double seconds);
  // Calls waiting for their delay or a stall.
  size_t Waiting() const;

 private:
  struct Entry {
    Interface def;
    std::unique_ptr<Generator> gen;
    std::mutex mu;  // generators keep state
    // Guarded by DataService::mu_.
    double delay_seconds = 0;
    Clock::time_point stall_until{};
  };

  // One call not answered yet.
  struct Call {
    ::grpc::CallbackServerContext* ctx;
    const ::dataService::Request* req;
    ::dataService::ProxyResponse* resp;
    ::grpc::ServerUnaryReactor* reactor;
    Entry* entry;
    Line line;
  };

  struct Held {
    Clock::time_point due;    // when it is answered: the later of delay and stall
    Clock::time_point ready;  // the end of its delay alone
    uint64_t seq;
    Call* call;
    // Heap order: the earliest due on top, arrival order among equals.
    bool operator<(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  // The answer, the output line and the end of the call; deletes `call`.
  void Complete(Call* call);
  // Completes inline, or on the forwarding pool for forwarded interfaces.
  void Dispatch(Call* call);
  void Answer(Entry& e, const morvanta::json::Value& request, const std::string& raw,
              ::dataService::ProxyResponse* resp);
  void DelayLoop();
  void ForwardLoop();

  const Config& cfg_;
  TokenStore& tokens_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Held> held_;  // a heap
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread delay_thread_;

  std::mutex fw_mu_;
  std::condition_variable fw_cv_;
  std::deque<Call*> fw_queue_;
  bool fw_end_ = false;
  std::vector<std::thread> fw_threads_;
};

}  // namespace sim
