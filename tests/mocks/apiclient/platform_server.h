// An in-process stand-in for the platform services the client talks to: the data
// service's Proxy, the token services of spm and core, and the standard health service.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/core.grpc.pb.h"
#include "dataService/ds.grpc.pb.h"
#include "json/json.h"
#include "spm/spm.grpc.pb.h"

namespace morvanta::apiclient::fakes {

using Headers = std::multimap<grpc::string_ref, grpc::string_ref>;

inline std::string Md(const Headers& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? std::string("<none>") : std::string(it->second.data(), it->second.size());
}

class PlatformServer {
 public:
  using ProxyFn =
      std::function<grpc::Status(grpc::ServerContext*, const dataService::Request&, dataService::ProxyResponse*)>;

  explicit PlatformServer(std::string id) : id_(std::move(id)), ds_(this), spmUser_(this), coreApp_(this) {
    // This is a process-wide gRPC switch read when a server is built, so it must come before
    // BuildAndStart; SetServing depends on the health service it adds.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&ds_);
    b.RegisterService(&spmUser_);
    b.RegisterService(&coreApp_);
    server_ = b.BuildAndStart();
  }
  // Running calls are cancelled at once because the deadline has already passed.
  ~PlatformServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& id() const { return id_; }
  void SetServing(bool serving) { server_->GetHealthCheckService()->SetServingStatus(serving); }

  // The registry record of this instance.
  std::string Record(const std::string& name, const std::string& metadata = "null") const {
    // `metadata` is inserted without quotes and must itself be valid JSON: the default gives
    // "metadata":null, while {"a":1} gives a nested object. The id and name are not escaped.
    return R"({"id":")" + id_ + R"(","name":")" + name + R"(","version":"v1","metadata":)" + metadata +
           R"(,"endpoints":["grpc://)" + Address() + R"("]})";
  }

  // Guards the functions and strings below. The two counters are atomic and change outside it, so
  // a count can rise before the strings of that call are stored.
  std::mutex mu;
  ProxyFn proxy;                   // default: echo (see below)
  std::string lastAuthorization;   // of the last Proxy call
  std::string lastProject;         // x-request-project of the last Proxy call
  std::string lastOther;           // "x-other" of the last Proxy call
  std::string lastData;            // request data of the last Proxy call
  std::string tokenProject;        // x-request-project of the last token call
  std::string tokenAuthorization;  // authorization of the last token call
  std::atomic<int> tokenCalls{0};
  std::atomic<int> proxyCalls{0};
  std::function<void(api::Response*)> tokenAnswer;  // fills the token answer

 private:
  struct Ds : dataService::DataService::Service {
    explicit Ds(PlatformServer* s) : s(s) {}
    grpc::Status Proxy(grpc::ServerContext* ctx, const dataService::Request* req,
                       dataService::ProxyResponse* resp) override {
      s->proxyCalls++;
      ProxyFn fn;
      {
        std::lock_guard lock(s->mu);
        const auto& md = ctx->client_metadata();
        s->lastAuthorization = Md(md, "authorization");
        s->lastProject = Md(md, "x-request-project");
        s->lastOther = Md(md, "x-other");
        s->lastData = req->data();
        // The function is copied so it can run after the lock is released; it may then lock `mu`
        // itself, and a slow one does not hold up other calls.
        fn = s->proxy;
      }
      if (fn) return fn(ctx, *req, resp);
      resp->set_status(true);
      resp->set_http_code(200);
      resp->set_headers("h");
      // The default result is this instance's id, so a test with several servers can tell which
      // one answered.
      resp->set_result(s->id_);
      return grpc::Status::OK;
    }
    PlatformServer* s;
  };
  // Shared by both token services, so `tokenCalls` and the recorded token headers do not show
  // which of the two was asked.
  struct Token {
    static grpc::Status Answer(PlatformServer* s, grpc::ServerContext* ctx, api::Response* resp) {
      s->tokenCalls++;
      std::function<void(api::Response*)> fn;
      {
        std::lock_guard lock(s->mu);
        s->tokenProject = Md(ctx->client_metadata(), "x-request-project");
        s->tokenAuthorization = Md(ctx->client_metadata(), "authorization");
        fn = s->tokenAnswer;
      }
      if (fn) {
        fn(resp);
      } else {
        resp->set_status(true);
        resp->set_result(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tok"})");
      }
      return grpc::Status::OK;
    }
  };
  struct SpmUser : spm::UserService::Service {
    explicit SpmUser(PlatformServer* s) : s(s) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest*, api::Response* resp) override {
      return Token::Answer(s, ctx, resp);
    }
    PlatformServer* s;
  };
  struct CoreApp : core::AppService::Service {
    explicit CoreApp(PlatformServer* s) : s(s) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest*, api::Response* resp) override {
      return Token::Answer(s, ctx, resp);
    }
    PlatformServer* s;
  };

  std::string id_;
  int port_ = 0;
  Ds ds_;
  SpmUser spmUser_;
  CoreApp coreApp_;
  // Declared last so that it is destroyed before the services registered with it.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace morvanta::apiclient::fakes
