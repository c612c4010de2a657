/*
 * Runs a scriptable gRPC DriverService: the test sets behaviour and reads records from its own
 * threads while the handlers run on gRPC's threads. Each streaming handler hands its typed stream
 * to Serve, which registers a Session under the stream's name, then reads replies into a shared
 * list until the peer finishes or the call is cancelled; Send writes through that Session in the
 * other direction. Scripted answers and records share mu_, while a Session has its own mutex for
 * writing and for its open flag. Where both are held, mu_ is taken first.
 */
#include "mocks/link/fake_driver_service.h"

#include <grpcpp/security/server_credentials.h>

#include <thread>

namespace morvanta::linktest {

namespace {

const std::string& IdOf(const ::driver::SchemaResult& m) { return m.request(); }
const std::string& IdOf(const ::driver::StartResult& m) { return m.request(); }
const std::string& IdOf(const ::driver::RunResult& m) { return m.request(); }
const std::string& IdOf(const ::driver::BatchRunResult& m) { return m.request(); }
const std::string& IdOf(const ::driver::Debug& m) { return m.request(); }
const std::string& IdOf(const ::driver::HttpProxyResult& m) { return m.request(); }

const std::string& BodyOf(const ::driver::SchemaResult& m) { return m.message(); }
const std::string& BodyOf(const ::driver::StartResult& m) { return m.message(); }
const std::string& BodyOf(const ::driver::RunResult& m) { return m.message(); }
const std::string& BodyOf(const ::driver::BatchRunResult& m) { return m.message(); }
// Debug and HttpProxyResult keep their body in data() rather than message(), and BodyOf hides that
// difference from Serve.
const std::string& BodyOf(const ::driver::Debug& m) { return m.data(); }
const std::string& BodyOf(const ::driver::HttpProxyResult& m) { return m.data(); }

}  // namespace

const std::vector<std::string>& AllStreams() {
  static const std::vector<std::string> all = {kSchemaStream,   kStartStream, kRunStream,      kWriteTagStream,
                                               kBatchRunStream, kDebugStream, kHttpProxyStream};
  return all;
}

FakeDriverService::FakeDriverService() = default;

FakeDriverService::~FakeDriverService() { Shutdown(); }

int FakeDriverService::Start(int port) {
  // Clears the flag an earlier Shutdown left set; otherwise a Silent health check on the restarted
  // server would return at once instead of waiting.
  shuttingDown_ = false;
  grpc::ServerBuilder builder;
  int chosen = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &chosen);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  // gRPC fills chosen while BuildAndStart binds the address, so it is read only afterwards. With
  // port 0 this is the port the system picked.
  port_ = chosen;
  return chosen;
}

void FakeDriverService::Shutdown() {
  // A null server_ means not started or already stopped, so an explicit Shutdown followed by the
  // destructor's call does nothing the second time.
  if (!server_) return;
  // Set before the server waits for its handlers, so that a Silent health check leaves its sleep
  // loop.
  shuttingDown_ = true;
  {
    // Streams blocked in a read end when their calls are cancelled.
    std::lock_guard lock(mu_);
    for (auto& [name, s] : sessions_) {
      std::lock_guard slock(s->mu);
      // ctx belongs to the running handler. Serve clears open under the same mutex before it
      // returns, so an open session's ctx is still alive here.
      if (s->open) s->ctx->TryCancel();
    }
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

void FakeDriverService::SetHealth(HealthMode mode, ::driver::HealthCheckResponse::ServingStatus status) {
  std::lock_guard lock(mu_);
  healthMode_ = mode;
  healthStatus_ = status;
}

void FakeDriverService::SetHealthErrors(std::vector<std::pair<::driver::Error::ErrorCode, std::string>> errors) {
  std::lock_guard lock(mu_);
  healthErrors_ = std::move(errors);
}

::driver::HealthCheckRequest FakeDriverService::lastHealthRequest() const {
  std::lock_guard lock(mu_);
  return lastHealth_;
}

grpc::Status FakeDriverService::HealthCheck(grpc::ServerContext* ctx, const ::driver::HealthCheckRequest* req,
                                            ::driver::HealthCheckResponse* resp) {
  // The mode is copied so that the lock is gone before the Silent loop, which could otherwise hold
  // up the setters and the streams for as long as the caller waits.
  HealthMode mode;
  {
    std::lock_guard lock(mu_);
    lastHealth_ = *req;
    mode = healthMode_;
    resp->set_status(healthStatus_);
    for (const auto& [code, message] : healthErrors_) {
      auto* e = resp->add_errors();
      e->set_code(code);
      e->set_message(message);
    }
  }
  // Counted after lastHealth_ is stored and before Silent starts waiting, so a test that sees the
  // count rise can already read that request.
  ++healthCalls_;
  switch (mode) {
    case HealthMode::Answer:
      return grpc::Status::OK;
    case HealthMode::Fail:
      return grpc::Status(grpc::StatusCode::INTERNAL, "health failed");
    case HealthMode::Silent:
      // Never answers: the caller's deadline (or a shutdown) ends the call.
      while (!ctx->IsCancelled() && !shuttingDown_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
  }
  return grpc::Status::OK;
}

void FakeDriverService::Refuse(const std::string& stream, bool refuse) {
  std::lock_guard lock(mu_);
  if (refuse) {
    refused_.insert(stream);
  } else {
    refused_.erase(stream);
  }
}

// True means that cancellation was requested, not that the stream has ended: IsOpen can stay true
// until Serve's Read fails and clears the flag.
bool FakeDriverService::Close(const std::string& stream) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(stream);
  if (it == sessions_.end()) return false;
  std::lock_guard slock(it->second->mu);
  if (!it->second->open) return false;
  it->second->ctx->TryCancel();
  return true;
}

int FakeDriverService::OpenCount() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [name, s] : sessions_) {
    std::lock_guard slock(s->mu);
    n += s->open ? 1 : 0;
  }
  return n;
}

bool FakeDriverService::IsOpen(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(stream);
  if (it == sessions_.end()) return false;
  std::lock_guard slock(it->second->mu);
  return it->second->open;
}

// Refused attempts count too, because Serve increments the counter before it looks at refused_:
// one refused and one accepted open give 2.
int FakeDriverService::Opened(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = opened_.find(stream);
  return it == opened_.end() ? 0 : it->second;
}

std::multimap<std::string, std::string> FakeDriverService::Metadata(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = metadata_.find(stream);
  return it == metadata_.end() ? std::multimap<std::string, std::string>{} : it->second;
}

bool FakeDriverService::Send(const std::string& stream, const google::protobuf::Message& msg) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(stream);
    if (it == sessions_.end()) return false;
    // The shared_ptr keeps the Session alive after mu_ is released, even if Serve erases it from
    // the map. Writing without mu_ lets Serve go on recording replies during a slow write.
    s = it->second;
  }
  std::lock_guard slock(s->mu);
  // open is tested under the mutex that Serve takes to clear it, so write never uses the handler's
  // rw after the handler has returned.
  return s->open && s->write(msg);
}

template <class Out, class In>
grpc::Status FakeDriverService::Serve(const std::string& name, grpc::ServerContext* ctx,
                                      grpc::ServerReaderWriter<Out, In>* rw) {
  auto s = std::make_shared<Session>();
  s->name = name;
  s->ctx = ctx;
  // The cast is valid only when m really is an Out. The typed Send wrappers ensure this by pairing
  // each stream name with its message type.
  s->write = [rw](const google::protobuf::Message& m) { return rw->Write(static_cast<const Out&>(m)); };
  {
    std::lock_guard lock(mu_);
    ++opened_[name];
    auto& md = metadata_[name];
    md.clear();
    for (const auto& [k, v] : ctx->client_metadata())
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    if (refused_.count(name)) {
      cv_.notify_all();
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused");
    }
    sessions_[name] = s;
  }
  In in;
  while (rw->Read(&in)) {
    Reply r{name, IdOf(in), BodyOf(in)};
    std::function<void(const Reply&)> hook;
    {
      std::lock_guard lock(mu_);
      replies_.push_back(r);
      hook = onReply_;
    }
    cv_.notify_all();
    // The hook runs without mu_, so it may call back into the fake, for instance to send the next
    // request, without deadlocking.
    if (hook) hook(r);
    in = In();
  }
  {
    std::lock_guard slock(s->mu);
    s->open = false;
  }
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(name);
    // If a newer stream has taken the name, the entry holds another Session and must stay; erasing
    // by name alone would cut Send off from the live stream.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  return grpc::Status::OK;
}

std::vector<Reply> FakeDriverService::Replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}

size_t FakeDriverService::ReplyCount() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

void FakeDriverService::OnReply(std::function<void(const Reply&)> fn) {
  std::lock_guard lock(mu_);
  onReply_ = std::move(fn);
}

std::optional<Reply> FakeDriverService::WaitReply(const std::string& stream, const std::string& id,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Reply> found;
  // The scan starts from the first reply recorded, so one that arrived before the call is found at
  // once. On timeout found stays empty.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : replies_) {
      if (r.stream == stream && r.request == id) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeDriverService::SetResponse(const std::string& method, ::driver::Response resp) {
  std::lock_guard lock(mu_);
  responses_[method] = std::move(resp);
}

std::vector<::driver::Request> FakeDriverService::Requests(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(method);
  return it == requests_.end() ? std::vector<::driver::Request>{} : it->second;
}

std::vector<::driver::TableDataRequest> FakeDriverService::FindRequests() const {
  std::lock_guard lock(mu_);
  return finds_;
}

grpc::Status FakeDriverService::Unary(const std::string& method, const ::driver::Request* req,
                                      ::driver::Response* resp) {
  std::lock_guard lock(mu_);
  requests_[method].push_back(*req);
  auto it = responses_.find(method);
  // A set response is reused for every later call of the method until it is replaced; without one,
  // the call succeeds with code 200.
  if (it != responses_.end()) {
    *resp = it->second;
  } else {
    resp->set_status(true);
    resp->set_code(200);
  }
  return grpc::Status::OK;
}

grpc::Status FakeDriverService::Event(grpc::ServerContext*, const ::driver::Request* req, ::driver::Response* resp) {
  return Unary("Event", req, resp);
}
grpc::Status FakeDriverService::CommandLog(grpc::ServerContext*, const ::driver::Request* req,
                                           ::driver::Response* resp) {
  return Unary("CommandLog", req, resp);
}
grpc::Status FakeDriverService::UpdateTableData(grpc::ServerContext*, const ::driver::Request* req,
                                                ::driver::Response* resp) {
  return Unary("UpdateTableData", req, resp);
}
grpc::Status FakeDriverService::FindTableData(grpc::ServerContext*, const ::driver::TableDataRequest* req,
                                              ::driver::Response* resp) {
  std::lock_guard lock(mu_);
  finds_.push_back(*req);
  auto it = responses_.find("FindTableData");
  if (it != responses_.end()) {
    *resp = it->second;
  } else {
    resp->set_status(true);
  }
  return grpc::Status::OK;
}

grpc::Status FakeDriverService::SchemaStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* rw) {
  return Serve(kSchemaStream, ctx, rw);
}
grpc::Status FakeDriverService::StartStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* rw) {
  return Serve(kStartStream, ctx, rw);
}
grpc::Status FakeDriverService::RunStream(grpc::ServerContext* ctx,
                                          grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) {
  return Serve(kRunStream, ctx, rw);
}
// Same message types as RunStream, so only the name keeps the two streams' sessions and replies
// apart.
grpc::Status FakeDriverService::WriteTagStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) {
  return Serve(kWriteTagStream, ctx, rw);
}
grpc::Status FakeDriverService::BatchRunStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* rw) {
  return Serve(kBatchRunStream, ctx, rw);
}
grpc::Status FakeDriverService::DebugStream(grpc::ServerContext* ctx,
                                            grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* rw) {
  return Serve(kDebugStream, ctx, rw);
}
grpc::Status FakeDriverService::HttpProxyStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>* rw) {
  return Serve(kHttpProxyStream, ctx, rw);
}

}  // namespace morvanta::linktest
