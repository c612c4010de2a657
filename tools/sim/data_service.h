// The data service: "/dataService.DataService/Proxy" answers the data interfaces of the
// configuration by key (fixed bodies, generated bodies, the request echoed, or an HTTP
// call forwarded with libcurl), after checking the caller's token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/result.h"
#include "config.h"
#include "dataService/ds.grpc.pb.h"
#include "generator.h"
#include "tokens.h"

namespace sim {

class DataService final : public ::dataService::DataService::Service {
 public:
  DataService(const Config& cfg, TokenStore& tokens);
  // Compiles the interfaces' templates.
  morvanta::Error Init();

  ::grpc::Status Proxy(::grpc::ServerContext* ctx, const ::dataService::Request* req,
                       ::dataService::ProxyResponse* resp) override;

 private:
  struct Entry {
    Interface def;
    std::unique_ptr<Generator> gen;
    std::mutex mu;  // generators keep state
  };

  void Answer(Entry& e, const morvanta::json::Value& request, const std::string& raw,
              ::dataService::ProxyResponse* resp);

  const Config& cfg_;
  TokenStore& tokens_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace sim
