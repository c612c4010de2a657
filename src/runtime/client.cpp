/*
 * Keeps a driver linked to the driver service for as long as the client runs. Start launches a
 * background loop in which each cycle dials a new connection, starts the streams and stays in the
 * health check; when that gives up, the cycle is cancelled, the connection closed and, after a
 * pause, the next cycle begins. CallBinding ties a call to its context and connection, so that the
 * end of either cancels it, and CallError words the failure. Stop is final: it cancels everything,
 * then waits for tasks and handlers.
 */
#include "runtime/client.h"

#include "runtime/driver_connection.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <climits>
#include <thread>

#include "base/format.h"
#include "config/decode.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "rpc/status.h"
#include "rpc/tls.h"

namespace morvanta::runtime {

namespace {

constexpr int64_t kMegabyte = 1048576;
// How long Stop waits for request handlers still running once their contexts are cancelled.
constexpr auto kHandlersStopWait = std::chrono::seconds(5);

// gRPC takes the deadline on the system clock, so the time left on Clock is added to the system's
// present time: 2 s ahead stays 2 s ahead.
std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

// The log context of the client's own lines: "module" and, when set, "group".
Context ModuleContext(const Context& parent, const char* module) {
  Context ctx = log::NewModuleContext(parent, module);
  std::string group = GroupID();
  if (!group.empty()) ctx = log::NewGroupContext(ctx, group);
  return ctx;
}

// `from` moved on by `n` periods of `d`, at most to the clock's end (a product beyond it
// means never); a period or count of zero or less leaves it where it is.
Clock::time_point After(Clock::time_point from, Duration d, int64_t n) {
  int64_t span = 0;
  if (d <= Duration::zero() || n <= 0) return from;
  // The span is compared with the room left before it is added, so the sum cannot overflow. A
  // period of 10 s and a count of 3 give `from` plus 30 s.
  if (__builtin_mul_overflow(d.count(), n, &span) || span > (Clock::time_point::max() - from).count()) {
    return Clock::time_point::max();
  }
  return from + Duration(span);
}

// The message-size limit in bytes, within what a channel argument can hold.
int LimitBytes(int64_t megabytes) {
  if (megabytes < 0) return -1;  // a negative limit lifts it
  // INT_MAX / kMegabyte is 2047: that limit still gives 2146435072 bytes, while 2048 would
  // overflow an int and is cut to INT_MAX.
  if (megabytes > INT_MAX / kMegabyte) return INT_MAX;
  return static_cast<int>(megabytes * kMegabyte);
}

}  // namespace

// ---- DriverConnection ----

DriverConnection::DriverConnection(std::shared_ptr<grpc::Channel> channel, std::string target, bool secure)
    : channel_(std::move(channel)),
      stub_(::driver::DriverService::NewStub(channel_)),
      target_(std::move(target)),
      secure_(secure) {}

// Shares mu_ with Close, so a call is either in the set when Close goes through it or finds
// closed_ set and is cancelled here. False means it was not entered and needs no Untrack.
bool DriverConnection::Track(grpc::ClientContext* cc) {
  MutexLock lock(mu_);
  if (closed_) {
    cc->TryCancel();
    return false;
  }
  calls_.insert(cc);
  return true;
}

void DriverConnection::Untrack(grpc::ClientContext* cc) {
  MutexLock lock(mu_);
  calls_.erase(cc);
}

void DriverConnection::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (grpc::ClientContext* cc : calls_) cc->TryCancel();
}

bool DriverConnection::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

// ---- CallBinding ----

CallBinding::CallBinding(const Context& ctx, DriverConnection* conn, grpc::ClientContext* cc, bool applyDeadline)
    : ctx_(ctx), conn_(conn), cc_(cc), guard_(std::make_shared<Guard>()) {
  if (applyDeadline) {
    if (auto d = ctx.Deadline()) cc->set_deadline(ToSystem(*d));
  }
  guard_->cc = cc;
  // The callback shares the guard and not the binding, so one that runs late, while or after the
  // binding is destroyed, still has valid memory to look at.
  std::shared_ptr<Guard> guard = guard_;
  onDone_ = ctx.OnDone([guard] {
    MutexLock lock(guard->mu);
    if (guard->cc) guard->cc->TryCancel();
  });
  if (conn_) tracked_ = conn_->Track(cc);
}

CallBinding::~CallBinding() {
  ctx_.RemoveOnDone(onDone_);
  {
    // Taking the mutex waits for a callback in the middle of TryCancel; a later one finds null and
    // leaves the ClientContext alone, which may then be destroyed.
    MutexLock lock(guard_->mu);
    guard_->cc = nullptr;
  }
  if (conn_ && tracked_) conn_->Untrack(cc_);
}

Error StatusError(grpc::StatusCode code, const std::string& message) {
  return Error::New(rpc::StatusText(code, message));
}

Error CallError(const grpc::Status& status, const Context& ctx, const DriverConnection* conn) {
  auto code = status.error_code();
  // The only deadline a call gets is its context's.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline()) {
    return StatusError(code, DeadlineExceeded().Text());
  }
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (ctx.Done()) {
      // A context that timed out may cancel the call through TryCancel, which gRPC reports as
      // CANCELLED; the context's own error restores the cause, and the call ends as
      // DEADLINE_EXCEEDED.
      bool deadline = Is(ctx.Err(), DeadlineExceeded());
      return StatusError(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                         ctx.Err().Text());
    }
    if (code == grpc::StatusCode::CANCELLED && conn && conn->Closed()) {
      return StatusError(code, "grpc: the client connection is closing");
    }
  }
  if (code == grpc::StatusCode::UNAVAILABLE && conn && conn->Secure()) {
    return StatusError(code, rpc::TLSCallMessage("driverGrpc.tls", status.error_message()));
  }
  return StatusError(code, status.error_message());
}

// ---- Client ----

std::shared_ptr<Client> Client::New(ClientSettings settings, App& app, std::shared_ptr<Driver> driver,
                                    std::shared_ptr<DeviceTableCache> tables) {
  if (!tables) tables = std::make_shared<DeviceTableCache>();
  return std::shared_ptr<Client>(new Client(std::move(settings), app, std::move(driver), std::move(tables)));
}

Client::Client(ClientSettings settings, App& app, std::shared_ptr<Driver> driver,
               std::shared_ptr<DeviceTableCache> tables)
    : settings_(std::move(settings)), app_(app), driver_(std::move(driver)), tables_(std::move(tables)) {
  auto [life, cancel] = WithCancel(Background());
  life_ = life;
  cancelLife_ = cancel;
}

Client::~Client() {
  // Background tasks hold the client, so none is left once this runs; only the connection
  // may still be open when Stop was never called.
  if (conn_) conn_->Close();
}

std::shared_ptr<DriverConnection> Client::Current() const {
  std::shared_lock lock(lock_);
  return conn_;
}

// The thread is detached but counted in tasks_, and its copy of `self` keeps the client alive
// until after Leave. shared_from_this needs a client held by a shared_ptr, as New makes it.
void Client::Spawn(std::function<void()> fn) {
  if (!tasks_.Enter()) return;  // stopping
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->tasks_.Leave();
  }).detach();
}

void Client::Start() {
  MutexLock lock(startMu_);
  if (started_ || stopped_) return;  // once stopped, a client stays stopped
  started_ = true;
  streamCount_ = 0;
  Context base = ModuleContext(Background(), "运行驱动");
  auto [ctx, cancel] = WithCancel(base);
  clean_ = cancel;
  Spawn([this, ctx = ctx] { Loop(ctx); });
}

// Contexts are cancelled and the connection closed before the waits, as the loop runs until its
// context is done. startMu_ is released before that, so a second Stop returns at once, even while
// the first still waits.
void Client::Stop() {
  std::function<void()> clean;
  {
    MutexLock lock(startMu_);
    if (stopped_) return;
    stopped_ = true;
    clean = clean_;
  }
  Context ctx = ModuleContext(Background(), "运行驱动");
  log::WithContext(ctx).Infof("停止驱动管理连接");
  if (clean) clean();
  cancelLife_();
  close();
  tasks_.Close();
  tasks_.Wait();
  // The handlers' contexts are cancelled: they end soon, and nothing new starts.
  handlers_.Close();
  if (!handlers_.Wait(kHandlersStopWait)) {
    log::WithContext(ctx).Warnf("停止驱动管理连接: 仍有请求处理未结束=%d", handlers_.Inside());
  }
}

void Client::Loop(const Context& base) {
  while (!base.Done()) {
    Duration wait = settings_.grpc.WaitTime;
    if (Error err = run(base)) {
      // A cycle cut short by Stop is not a failure worth a line.
      if (!base.Done()) log::WithContext(base).Errorf("%s", err.Text());
    }
    // The pause follows a cycle that ended without an error too, so redialling is spaced by
    // WaitTime in both cases.
    SleepFor(base, wait);
  }
}

Error Client::run(const Context& base) {
  if (Error err = connDriver(base)) return err;
  // The first cycle is not a reconnect, and a failed dial has returned above uncounted: three
  // cycles that got past the dial add 2.
  if (cycles_++ > 0) metrics::DriverLinkReconnects().Inc();
  std::shared_ptr<DriverConnection> conn = Current();
  auto [cycle, cancel] = WithCancel(base);
  startStreams(cycle, conn);
  healthCheck(cycle);
  metrics::DriverLinkUp().Set(0);
  // The context goes first, so calls of this cycle cut short by the close report the context's
  // error rather than a closing connection.
  cancel();
  close();
  return Error();
}

// Makes the credentials only to learn whether they can be made, then drops them; nothing is
// dialled. The warning is logged here and not in connDriver, which runs for every cycle.
Error CheckDriverLink(const DriverGrpcConfig& cfg) {
  const TLSConfig& tls = cfg.TLS;
  if (!tls.Enabled()) return Error();
  grpc::ChannelArguments args;
  if (auto creds = rpc::ChannelCredentials(tls, "driverGrpc.tls", &args); !creds.ok()) {
    return Errorf("grpc.Dial error: %w", creds.error());
  }
  if (std::string w = tls.InsecureWarning("driverGrpc.tls"); !w.empty()) log::Warnf("%s", w);
  return Error();
}

Error Client::connDriver(const Context& base) {
  // Held from the check to the assignment of conn_. Stop cancels `base` before close() asks for
  // this lock, so either the check sees it or close() finds the new connection and closes it.
  std::unique_lock lock(lock_);
  // Stop may have closed the last connection a moment ago: dial no more.
  if (base.Done()) return base.Err();
  const DriverGrpcConfig& cfg = settings_.grpc;
  log::WithContext(base).Infof("连接driver: 配置=%s", config::Dump(cfg));
  std::string target = Sprintf("%s:%d", cfg.Host, cfg.Port);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(LimitBytes(cfg.Limit));
  args.SetMaxSendMessageSize(LimitBytes(cfg.Limit));
  // A fresh connection for every cycle: never share a transport with the closed one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto creds = rpc::ChannelCredentials(cfg.TLS, "driverGrpc.tls", &args);
  if (!creds.ok()) return Errorf("grpc.Dial error: %w", creds.error());
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, *creds, args);
  if (!channel) return Errorf("grpc.Dial error: %w", Error::New("cannot create a channel to " + target));
  // Connect in the background; the dial itself does not wait.
  channel->GetState(true);
  conn_ = std::make_shared<DriverConnection>(std::move(channel), std::move(target), cfg.TLS.Enabled());
  ++dials_;
  return Error();
}

void Client::close() {
  std::unique_lock lock(lock_);
  // The closed connection stays in conn_: Current still returns it, and Track cancels the calls
  // bound to it.
  if (conn_) conn_->Close();
}

Result<::driver::HealthCheckResponse> Client::healthRequest(const Context& cycle) {
  auto [ctx, cancel] = WithTimeout(cycle, settings_.grpc.Health.RequestTime);
  ::driver::HealthCheckRequest req;
  req.set_service(settings_.identity.serviceId);
  req.set_projectid(settings_.identity.project);
  req.set_driverid(settings_.identity.driverId);
  ::driver::HealthCheckResponse resp;
  Error err = CallDriver(*this, ctx, &::driver::DriverService::Stub::HealthCheck, req, &resp);
  cancel();
  if (err) return err;
  return resp;
}

void Client::healthCheck(const Context& cycle) {
  log::WithContext(cycle).Infof("健康检查: 启动");
  const int64_t retry = settings_.grpc.Health.Retry;
  // The first stream count waits for `retry` periods, 30 s with a WaitTime of 10 s and a retry of
  // 3, which leaves the streams time to come up.
  auto nextCheck = After(Clock::now(), settings_.grpc.WaitTime, retry);
  while (!cycle.Done()) {
    Duration wait = settings_.grpc.WaitTime;
    Context pass = ModuleContext(cycle, "健康检查");
    log::WithContext(pass).Debugf("健康检查: 开始");
    bool broken = false;
    // A retry of 3 allows four requests, r going from 3 to 0, with failures logged as 1 to 4; only
    // the fourth failure marks the link as broken.
    for (int64_t r = retry; r >= 0; --r) {
      auto resp = healthRequest(cycle);
      // Stop or the end of the cycle: not a failure of the service.
      if (cycle.Done()) break;
      if (resp) {
        switch (resp->status()) {
          case ::driver::HealthCheckResponse::SERVING:
            metrics::DriverLinkUp().Set(1);
            log::WithContext(pass).Debugf("健康检查: 正常");
            for (const auto& e : resp->errors()) {
              log::WithContext(pass).Errorf("健康检查: code=%s,错误=%s", ::driver::Error::ErrorCode_Name(e.code()),
                                            e.message());
            }
            break;
          case ::driver::HealthCheckResponse::SERVICE_UNKNOWN:
            metrics::DriverLinkUp().Set(0);
            log::WithContext(pass).Errorf("健康检查: 服务端未找到本驱动服务");
            broken = true;
            break;
          default:
            break;
        }
        // The breaks above leave only the switch. An answer of any status ends the attempts, as
        // retries are for failed requests.
        break;
      }
      metrics::DriverLinkUp().Set(0);
      log::WithContext(log::NewErrorContext(pass, resp.error()))
          .Errorf("健康检查: 健康检查第 %d 次错误", retry - r + 1);
      SleepFor(cycle, wait);
      if (r == 0) broken = true;
    }
    if (broken) return;
    if (cycle.Done()) break;
    auto now = Clock::now();
    if (now > nextCheck) {
      auto following = After(now, wait, retry);
      int32_t count = streamCount_.load();
      log::WithContext(pass).Debugf("健康检查: 找到流数量=%d", count);
      // Too few streams end the cycle even when the service answers as healthy, so that the next
      // cycle starts them on a new connection.
      if (count < kStreamTotal) {
        log::WithContext(pass).Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kStreamTotal, count);
        return;
      }
      nextCheck = following;
    }
    SleepFor(cycle, wait);
  }
  log::WithContext(cycle).Infof("健康检查: 停止");
}

}  // namespace morvanta::runtime
