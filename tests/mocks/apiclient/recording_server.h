// A gRPC server that takes every method of every platform service, records each call
// (method, metadata, the request messages) and answers as the test says. It also hands
// out tokens on the two token methods and has no health service (so it counts as serving).
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.pb.h"

namespace morvanta::apiclient::fakes {

struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> messages;  // serialized requests, in order
  bool cancelled = false;             // the client gave up on the call

  // The values of a metadata key.
  std::vector<std::string> Values(const std::string& key) const {
    std::vector<std::string> out;
    auto [b, e] = metadata.equal_range(key);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
  // The first value, or "<none>".
  std::string Value(const std::string& key) const {
    auto v = Values(key);
    return v.empty() ? std::string("<none>") : v.front();
  }
  template <class M>
  M Request(size_t i = 0) const {
    M m;
    if (i < messages.size()) m.ParseFromString(messages[i]);
    return m;
  }
};

// What the server does with a call once the client has sent everything.
struct Reply {
  std::vector<std::string> messages;  // serialized answers, sent in order
  grpc::Status status;                // then the call ends with this status

  static Reply Of(const google::protobuf::Message& m) { return Reply{{m.SerializeAsString()}, grpc::Status::OK}; }
  static Reply Response(bool status, int code, const std::string& result, int64_t count = 0,
                        const std::string& info = "", const std::string& detail = "") {
    api::Response r;
    r.set_status(status);
    r.set_code(code);
    r.set_result(result);
    r.set_count(count);
    r.set_info(info);
    r.set_detail(detail);
    return Of(r);
  }
};

class RecordingServer {
 public:
  using ReplyFn = std::function<Reply(const RecordedCall&)>;

  RecordingServer() : service_(this) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  ~RecordingServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // How calls are answered from now on (default: status true, code 200, result
  // {"ok":1}, count 3).
  void SetReply(ReplyFn fn) {
    std::lock_guard lock(mu_);
    reply_ = std::move(fn);
  }
  // The calls recorded so far (token calls not included), forgotten here.
  std::vector<RecordedCall> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  int tokenCalls() {
    std::lock_guard lock(mu_);
    return tokenCalls_;
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingServer* s, grpc::GenericCallbackServerContext* ctx) : s_(s), ctx_(ctx) {
      call_.method = ctx->method();
      for (const auto& [k, v] : ctx->client_metadata()) {
        call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      if (call_.method == "/grpc.health.v1.Health/Watch") {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no health service"));
        return;
      }
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        call_.messages.push_back(Text(in_));
        in_.Clear();
        StartRead(&in_);
        return;
      }
      if (ctx_->IsCancelled()) {
        Finish(grpc::Status::CANCELLED);  // recorded when done
        return;
      }
      answered_ = true;
      reply_ = s_->Answer(call_);
      Next();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return;
      }
      Next();
    }
    void OnDone() override {
      if (!answered_ && call_.method != "/grpc.health.v1.Health/Watch") {
        call_.cancelled = ctx_->IsCancelled();
        s_->Note(call_);
      }
      delete this;
    }

   private:
    static std::string Text(const grpc::ByteBuffer& b) {
      std::vector<grpc::Slice> slices;
      (void)b.Dump(&slices);
      std::string s;
      for (const auto& sl : slices) s.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      return s;
    }
    void Next() {
      if (next_ < reply_.messages.size()) {
        grpc::Slice slice(reply_.messages[next_++]);
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&out_);
        return;
      }
      Finish(reply_.status);
    }

    RecordingServer* s_;
    grpc::GenericCallbackServerContext* ctx_;
    bool answered_ = false;
    RecordedCall call_;
    grpc::ByteBuffer in_, out_;
    Reply reply_;
    size_t next_ = 0;
  };

  struct Service : grpc::CallbackGenericService {
    explicit Service(RecordingServer* s) : s(s) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(s, ctx);
    }
    RecordingServer* s;
  };

  void Note(const RecordedCall& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }

  Reply Answer(const RecordedCall& call) {
    if (call.method == "/spm.UserService/GetToken" || call.method == "/core.AppService/GetToken") {
      std::lock_guard lock(mu_);
      ++tokenCalls_;
      return Reply::Response(true, 200, R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tok"})");
    }
    ReplyFn fn;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      fn = reply_;
    }
    if (fn) return fn(call);
    return Reply::Response(true, 200, R"({"ok":1})", 3);
  }

  std::mutex mu_;
  std::vector<RecordedCall> calls_;
  ReplyFn reply_;
  int tokenCalls_ = 0;
  int port_ = 0;
  Service service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace morvanta::apiclient::fakes
