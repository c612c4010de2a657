#include "apiclient/grpc_conn.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include "base/format.h"
#include "log/log.h"
#include "rpc/status.h"
#include "rpc/tls.h"

namespace morvanta::apiclient {

namespace {

constexpr const char* kServiceConfig =
    R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})";

// How a call context is shown in the debug line of the node filter.
std::string ContextText(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return "context.Background";
  auto left = std::chrono::duration_cast<Duration>(*d - Clock::now());
  return Sprintf("context.Background.WithDeadline(%v)", left);
}

std::string MapText(const std::map<std::string, std::string>& m) { return Sprintf("%v", m); }

}  // namespace

Error StatusError(grpc::StatusCode code, const std::string& message) {
  return Error::WithPayload(rpc::StatusText(code, message), CallStatus{code, message});
}

grpc::StatusCode CodeOf(const Error& err) {
  if (const CallStatus* s = As<CallStatus>(err)) return s->code;
  return grpc::StatusCode::UNKNOWN;
}

GrpcConn::GrpcConn(std::string service, std::shared_ptr<const Registry> registry, DialOptions opts, Config cfg)
    : service_(std::move(service)),
      registry_(std::move(registry)),
      opts_(std::move(opts)),
      cfg_(std::move(cfg)),
      wanted_(WantedMetadata(cfg_, service_)),
      timeout_(CallTimeout(cfg_.Timeout, 60)),
      limitBytes_(MessageLimitBytes(cfg_.Limit)),
      targets_{Target()} {}

GrpcConn::~GrpcConn() { Close(); }

Error GrpcConn::Start(const Context& ctx) {
  // The same credentials for every instance: TLS from `api.tls`, or plaintext.
  grpc::ChannelArguments tlsArgs;
  auto creds = rpc::ChannelCredentials(cfg_.TLS, "api.tls", &tlsArgs);
  if (!creds.ok()) return creds.error();
  creds_ = *creds;
  serverName_ = cfg_.TLS.InsecureSkipVerify ? "" : cfg_.TLS.ServerName;
  std::weak_ptr<GrpcConn> self = weak_from_this();
  resolver_ =
      std::make_unique<Resolver>(registry_, service_, ConnKind::Grpc, cfg_.Debug, [self](const NodeList& nodes) {
        if (auto conn = self.lock()) conn->OnUpdate(nodes);
      });
  return resolver_->Start(std::chrono::seconds(10), ctx);
}

void GrpcConn::OnUpdate(const NodeList& nodes) {
  std::map<std::string, std::shared_ptr<grpc::Channel>> next;
  std::vector<std::shared_ptr<grpc::Channel>> fresh;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& n : nodes) {
      if (auto it = channels_->find(n.address); it != channels_->end()) {
        next[n.address] = it->second;
        continue;
      }
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(limitBytes_);
      args.SetMaxSendMessageSize(limitBytes_);
      args.SetServiceConfigJSON(kServiceConfig);
      args.SetInt("grpc.service_config_disable_resolution", 1);
      // A channel of its own per instance, so that instances never share a connection.
      args.SetInt("grpc.use_local_subchannel_pool", 1);
      // The service configuration sets no retry policy, so no call is ever retried; without
      // the retry machinery each call costs less. Nothing reads the channel statistics.
      args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
      args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
      if (!serverName_.empty()) args.SetSslTargetNameOverride(serverName_);
      auto ch = grpc::CreateCustomChannel(n.address, creds_, args);
      next[n.address] = ch;
      fresh.push_back(ch);
    }
    channels_ = std::make_shared<const ChannelMap>(std::move(next));
  }
  for (auto& ch : fresh) ch->GetState(true);  // connect (and start the health watch) now
}

std::shared_ptr<grpc::Channel> GrpcConn::PickChannel(const Context& ctx, std::string* address) {
  auto nodes = resolver_ ? resolver_->Nodes() : std::make_shared<const NodeList>();
  if (log::IsLevelEnabled(log::DebugLevel)) {
    log::Debugf("client context: %+v metadata %+v", ContextText(ctx), MapText(wanted_));
    for (const auto& n : *nodes) {
      log::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.scheme, MapText(n.metadata),
                  n.address);
    }
  }
  std::shared_ptr<const ChannelMap> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = channels_;
  }
  const ChannelMap& channels = *snapshot;
  // Kept by the thread between calls: no allocation on the call path.
  thread_local std::vector<const Node*> passing;
  thread_local std::vector<const Node*> serving;
  passing.clear();
  serving.clear();
  for (const auto& n : *nodes) {
    if (!NodeMatches(n.metadata, wanted_)) continue;
    auto it = channels.find(n.address);
    if (it == channels.end()) continue;
    passing.push_back(&n);
    // An instance whose health watch reports it not serving (or that cannot be reached)
    // is left out while others are usable.
    if (it->second->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE) serving.push_back(&n);
  }
  const auto& pool = serving.empty() ? passing : serving;
  if (pool.empty()) return nullptr;
  // A rotation over one instance always picks it and leaves its score as it was.
  const Node* picked = pool.size() == 1 ? pool[0] : pool[rotation_.Pick(pool)];
  if (address) *address = picked->address;
  return channels.at(picked->address);
}

Error GrpcConn::Invoke(const Context& ctx, const std::string& method, const google::protobuf::Message& request,
                       google::protobuf::Message* response) {
  // A fault inside the call path becomes an error of the call, never the end of the process.
  try {
    return InvokeImpl(ctx, method, request, response);
  } catch (const std::exception&) {
    return StatusError(grpc::StatusCode::INTERNAL, "unknown request error");
  } catch (...) {
    return StatusError(grpc::StatusCode::INTERNAL, "unknown request error");
  }
}

Result<std::shared_ptr<grpc::Channel>> GrpcConn::Prepare(const Context& ctx, const std::string& method,
                                                         grpc::ClientContext* cc) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return StatusError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
  }
  if (ctx.Done()) {
    return StatusError(
        Is(ctx.Err(), DeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
        ctx.Err().Text());
  }
  // The call's time limit; an earlier deadline of the caller still applies.
  auto deadline = Clock::now() + timeout_;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  auto channel = PickChannel(ctx, nullptr);
  if (!channel) return StatusError(grpc::StatusCode::UNAVAILABLE, "no_available_node");

  cc->set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Clock::now()));
  if (const Metadata* md = FromOutgoingContext(ctx)) {
    for (const auto& [k, vs] : *md) {
      for (const auto& v : vs) cc->AddMetadata(k, v);
    }
  }
  if (opts_.credentials) {
    Context callCtx = NewClientCallContext(ctx, ClientCallInfo{method});
    auto extra = opts_.credentials->GetRequestMetadata(callCtx, targets_);
    if (!extra.ok()) {
      // The caller gave up waiting for the token: its context says why.
      if (ctx.Done() && extra.error().SameAs(ctx.Err())) {
        return StatusError(
            Is(ctx.Err(), DeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
            ctx.Err().Text());
      }
      return StatusError(grpc::StatusCode::UNAUTHENTICATED,
                         "transport: per-RPC creds failed due to error: " + extra.error().Text());
    }
    for (const auto& [k, v] : *extra) {
      std::string key = k;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      cc->AddMetadata(key, v);
    }
  }
  return channel;
}

namespace {

// While it lives, the caller's cancellation cancels the call; a late callback never reaches
// a finished call.
class CancelHook {
 public:
  CancelHook(const Context& ctx, grpc::ClientContext* cc) : ctx_(ctx), guard_(std::make_shared<Guard>()) {
    guard_->cc = cc;
    id_ = ctx_.OnDone([g = guard_] {
      std::lock_guard lock(g->mu);
      if (g->cc) g->cc->TryCancel();
    });
  }
  ~CancelHook() {
    ctx_.RemoveOnDone(id_);
    std::lock_guard lock(guard_->mu);
    guard_->cc = nullptr;
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct Guard {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  Context ctx_;
  std::shared_ptr<Guard> guard_;
  uint64_t id_ = 0;
};

// The outcome of a finished call; a cancellation the caller's context caused reads as its
// reason.
Error CallError(const Context& ctx, const grpc::Status& st) {
  if (st.ok()) return {};
  if (st.error_code() == grpc::StatusCode::CANCELLED && ctx.Done()) {
    return StatusError(grpc::StatusCode::CANCELLED, ctx.Err().Text());
  }
  return StatusError(st.error_code(), st.error_message());
}

}  // namespace

Error GrpcConn::InvokeImpl(const Context& ctx, const std::string& method, const google::protobuf::Message& request,
                           google::protobuf::Message* response) {
  grpc::ClientContext cc;
  auto prepared = Prepare(ctx, method, &cc);
  if (!prepared.ok()) return prepared.error();
  std::shared_ptr<grpc::Channel> channel = std::move(*prepared);
  grpc::Status st;
  {
    CancelHook hook(ctx, &cc);
    grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    st = grpc::internal::BlockingUnaryCall(channel.get(), rpc, &cc, request, response);
  }
  return CallError(ctx, st);
}

namespace {

// One call in flight without a waiting thread; it frees itself when the call ends.
struct AsyncCall {
  AsyncCall(const Context& c, std::string m, GrpcConn::Done d) : ctx(c), method(std::move(m)), done(std::move(d)) {}

  // The call's end, on the queue's thread.
  void Finish() {
    std::unique_ptr<AsyncCall> own(this);
    hook.reset();  // no cancellation reaches the call from here on
    Error err = CallError(ctx, status);
    GrpcConn::Done fn = std::move(done);
    own.reset();
    fn(std::move(err));
  }

  Context ctx;
  std::string method;  // the call keeps a pointer to it
  grpc::ClientContext cc;
  std::shared_ptr<grpc::Channel> channel;
  std::optional<CancelHook> hook;
  GrpcConn::Done done;
  grpc::Status status;
  // Lives in the call's memory, which `cc` holds: declared after it, so it goes first.
  std::unique_ptr<grpc::ClientAsyncResponseReader<google::protobuf::Message>> reader;
};

// The completion queue of every call made without waiting, and the threads that drive it
// (one per core, up to four): they read the answers off the connections and end the calls,
// each completion running on the thread that read its answer. (gRPC's callback interface
// hands every answer on to two more threads before its callback runs.) It lives as long as
// the process.
class CallQueue {
 public:
  static grpc::CompletionQueue* Get() {
    static CallQueue* queue = new CallQueue();
    return &queue->cq_;
  }

 private:
  CallQueue() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "grpc-calls");
        void* tag = nullptr;
        bool ok = false;
        while (cq_.Next(&tag, &ok)) static_cast<AsyncCall*>(tag)->Finish();
      }).detach();
    }
  }

  grpc::CompletionQueue cq_;
};

}  // namespace

void GrpcConn::InvokeAsync(const Context& ctx, const std::string& method, const google::protobuf::Message& request,
                           google::protobuf::Message* response, Done done) {
  auto call = std::make_unique<AsyncCall>(ctx, method, std::move(done));
  try {
    auto prepared = Prepare(ctx, method, &call->cc);
    if (!prepared.ok()) return call->done(prepared.error());
    call->channel = std::move(*prepared);
    call->hook.emplace(call->ctx, &call->cc);
    grpc::internal::RpcMethod rpc(call->method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    call->reader.reset(
        grpc::internal::ClientAsyncResponseReaderHelper::Create<google::protobuf::Message, google::protobuf::Message>(
            call->channel.get(), CallQueue::Get(), rpc, &call->cc, request));
    call->reader->StartCall();
    call->reader->Finish(response, &call->status, call.get());
    call.release();  // the queue owns it now
  } catch (const std::exception&) {
    if (call && call->done) call->done(StatusError(grpc::StatusCode::INTERNAL, "unknown request error"));
  }
}

namespace {

// What both stream kinds keep: the call's context, its channel, and the hook that cancels
// the call when the caller's context is done.
class StreamBase {
 protected:
  StreamBase(const Context& ctx, std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> cc,
             std::string method)
      : ctx_(ctx),
        channel_(std::move(channel)),
        cc_(std::move(cc)),
        method_(std::move(method)),
        hook_(ctx_, cc_.get()) {}
  Error StatusOf(const grpc::Status& st) const { return CallError(ctx_, st); }

  Context ctx_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::ClientContext> cc_;
  std::string method_;  // the call keeps a pointer to it
  CancelHook hook_;
};

class GrpcClientStream : public ClientStream, StreamBase {
 public:
  GrpcClientStream(const Context& ctx, std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> cc,
                   std::string method, google::protobuf::Message* response)
      : StreamBase(ctx, std::move(channel), std::move(cc), std::move(method)) {
    grpc::internal::RpcMethod rpc(method_.c_str(), grpc::internal::RpcMethod::CLIENT_STREAMING);
    writer_.reset(grpc::internal::ClientWriterFactory<google::protobuf::Message>::Create(channel_.get(), rpc, cc_.get(),
                                                                                         response));
  }
  ~GrpcClientStream() override {
    if (!finished_) {
      cc_->TryCancel();
      Finish();
    }
  }

  Error Send(const google::protobuf::Message& msg) override {
    if (writer_->Write(msg)) return {};
    return Finish();  // the stream broke: its status says why
  }
  Error CloseSend() override {
    if (closed_ || writer_->WritesDone()) {
      closed_ = true;
      return {};
    }
    return Finish();
  }
  Error Finish() override {
    if (!finished_) {
      finished_ = true;
      status_ = writer_->Finish();
    }
    return status_.ok() ? Error() : StatusOf(status_);
  }

 private:
  std::unique_ptr<grpc::ClientWriter<google::protobuf::Message>> writer_;
  bool closed_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

class GrpcServerStream : public ServerStream, StreamBase {
 public:
  GrpcServerStream(const Context& ctx, std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> cc,
                   std::string method, const google::protobuf::Message& request)
      : StreamBase(ctx, std::move(channel), std::move(cc), std::move(method)) {
    grpc::internal::RpcMethod rpc(method_.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
    reader_.reset(grpc::internal::ClientReaderFactory<google::protobuf::Message>::Create(channel_.get(), rpc, cc_.get(),
                                                                                         request));
  }
  ~GrpcServerStream() override { Close(); }

  Result<bool> Recv(google::protobuf::Message* msg) override {
    if (finished_) return status_.ok() ? Result<bool>(false) : Result<bool>(StatusOf(status_));
    if (reader_->Read(msg)) return true;
    finished_ = true;
    status_ = reader_->Finish();
    if (status_.ok()) return false;
    return StatusOf(status_);
  }
  void Close() override {
    if (finished_) return;
    finished_ = true;
    cc_->TryCancel();
    status_ = reader_->Finish();
  }

 private:
  std::unique_ptr<grpc::ClientReader<google::protobuf::Message>> reader_;
  bool finished_ = false;
  grpc::Status status_;
};

}  // namespace

Result<std::unique_ptr<ClientStream>> GrpcConn::OpenClientStream(const Context& ctx, const std::string& method,
                                                                 google::protobuf::Message* response) {
  auto cc = std::make_unique<grpc::ClientContext>();
  auto channel = Prepare(ctx, method, cc.get());
  if (!channel.ok()) return channel.error();
  return std::unique_ptr<ClientStream>(
      std::make_unique<GrpcClientStream>(ctx, std::move(*channel), std::move(cc), method, response));
}

Result<std::unique_ptr<ServerStream>> GrpcConn::OpenServerStream(const Context& ctx, const std::string& method,
                                                                 const google::protobuf::Message& request) {
  auto cc = std::make_unique<grpc::ClientContext>();
  auto channel = Prepare(ctx, method, cc.get());
  if (!channel.ok()) return channel.error();
  return std::unique_ptr<ServerStream>(
      std::make_unique<GrpcServerStream>(ctx, std::move(*channel), std::move(cc), method, request));
}

Error GrpcConn::Close() {
  std::shared_ptr<const ChannelMap> channels;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    channels = std::exchange(channels_, std::make_shared<const ChannelMap>());
  }
  if (resolver_) resolver_->Stop();
  return {};
}

Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string& service, std::shared_ptr<const Registry> registry,
                                             const DialOptions& opts, const Config& cfg, const Context& ctx) {
  Config c = cfg;
  if (c.Timeout == 0) c.Timeout = 60;
  if (c.Limit == 0) c.Limit = 100;
  log::Infof("grpc create conn,serviceName: %s config: %+v", service, c);
  auto conn = std::make_shared<GrpcConn>(service, std::move(registry), opts, c);
  if (Error err = conn->Start(ctx)) return err;
  return conn;
}

}  // namespace morvanta::apiclient
