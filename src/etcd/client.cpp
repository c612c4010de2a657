#include "etcd/client.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "etcd/internal.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "log/log.h"
#include "rpc/tls.h"

namespace morvanta::etcd {

const Error& ErrNoAvailableEndpoints() {
  static const Error kErr = Error::New("etcdclient: no available endpoints");
  return kErr;
}

const Error& ErrClosed() {
  static const Error kErr = Error::New("etcdclient: client is closed");
  return kErr;
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
    unsigned char c = static_cast<unsigned char>(end[i - 1]);
    if (c < 0xff) {
      end[i - 1] = static_cast<char>(c + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string(1, '\0');
}

namespace {

namespace pb = etcdserverpb;
using grpc::Status;
using std::chrono::milliseconds;

enum class Level { kInfo, kWarn, kError };

// Writes one entry through the process logger, with `detail` as the entry's detail.
template <class... A>
void Logf(Level level, const Context& ctx, const Error& detail, std::string_view format, const A&... args) {
  auto logger = log::WithContext(detail ? log::NewErrorContext(ctx, detail) : ctx);
  switch (level) {
    case Level::kInfo:
      logger.Infof(format, args...);
      break;
    case Level::kWarn:
      logger.Warnf(format, args...);
      break;
    case Level::kError:
      logger.Errorf(format, args...);
      break;
  }
}

// Repeatable calls that find no endpoint answering are tried again, round after
// round, for this long before the failure is returned.
constexpr Duration kRetryWindow = std::chrono::seconds(5);
constexpr Duration kRetryBackoffMin = milliseconds(50);
constexpr Duration kRetryBackoffMax = milliseconds(1000);
// Background streams (watches, keep-alives) reconnect with this backoff.
constexpr Duration kStreamBackoffMin = milliseconds(100);
constexpr Duration kStreamBackoffMax = milliseconds(2000);
// Shortest pause between two refreshes of a lease.
constexpr Duration kMinKeepAliveInterval = milliseconds(500);

std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Ties a gRPC call to contexts: the earliest deadline becomes the call's deadline,
// and the call is cancelled as soon as one of them is done.
class CallGuard {
 public:
  CallGuard(grpc::ClientContext* cc, const Context& a, const Context& b,
            std::optional<Clock::time_point> deadline = std::nullopt)
      : a_(a), b_(b), state_(std::make_shared<State>()) {
    deadline = Earliest(Earliest(a.Deadline(), b.Deadline()), deadline);
    if (deadline) cc->set_deadline(ToSystem(*deadline));
    state_->cc = cc;
    auto cancel = [s = state_] {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->cc) s->cc->TryCancel();
    };
    id_a_ = a_.OnDone(cancel);
    id_b_ = b_.OnDone(cancel);
  }
  ~CallGuard() {
    a_.RemoveOnDone(id_a_);
    b_.RemoveOnDone(id_b_);
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cc = nullptr;
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  Context a_, b_;
  std::shared_ptr<State> state_;
  uint64_t id_a_ = 0, id_b_ = 0;
};

KeyValue FromPb(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

// One endpoint: its channel and stubs.
struct Conn {
  std::string name;  // as configured
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Auth::Stub> auth;
};

class Job;

// The state shared by the client and its background jobs.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Config cfg) : cfg_(std::move(cfg)) {
    auto [life, cancel] = WithCancel(Background());
    life_ = life;
    cancel_life_ = cancel;
    has_credentials_ = !cfg_.username.empty() && !cfg_.password.empty();
  }

  Error Init() {
    if (cfg_.endpoints.empty()) return ErrNoAvailableEndpoints();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(-1);
    // Come back quickly after a restart of the cluster. A connection attempt made
    // while etcd starts up can hang in the handshake: give up on it after two
    // seconds (the default is 20) and try again. A failed channel also reconnects
    // when its address is resolved again, which by default may wait 30 seconds.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 2000);
    args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 500);
    // Notice a peer that vanished without closing the connection (idle watches).
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    std::shared_ptr<grpc::ChannelCredentials> tlsCreds;
    grpc::ChannelArguments tlsArgs = args;
    if (cfg_.tls.Enabled()) {
      auto creds = rpc::ChannelCredentials(cfg_.tls, "etcd.tls", &tlsArgs);
      if (!creds.ok()) return creds.error();
      tlsCreds = *creds;
      if (std::string w = cfg_.tls.InsecureWarning("etcd.tls"); !w.empty()) log::Warnf("%s", w);
    }
    for (const std::string& text : cfg_.endpoints) {
      auto ep = internal::ParseEndpoint(text);
      if (!ep.ok()) return ep.error();
      if (tlsCreds && !ep->tls && text.rfind("http://", 0) == 0) {
        return Errorf("etcd.tls: endpoint %q is plaintext (use https:// or host:port)", text);
      }
      std::shared_ptr<grpc::ChannelCredentials> creds =
          tlsCreds
              ? tlsCreds
              : (ep->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials());
      Conn c;
      c.name = text;
      c.channel = grpc::CreateCustomChannel(ep->target, creds, tlsCreds ? tlsArgs : args);
      c.kv = pb::KV::NewStub(c.channel);
      c.watch = pb::Watch::NewStub(c.channel);
      c.lease = pb::Lease::NewStub(c.channel);
      c.auth = pb::Auth::NewStub(c.channel);
      conns_.push_back(std::move(c));
    }
    if (has_credentials_) {
      Context ctx = Background();
      std::function<void()> cancel = [] {};
      if (cfg_.dial_timeout_seconds > 0) {
        std::tie(ctx, cancel) = WithTimeout(Background(), std::chrono::seconds(cfg_.dial_timeout_seconds));
      }
      Error err = Authenticate(ctx, 0);
      cancel();
      if (err) return err;
    }
    return Error();
  }

  bool Closed() const { return closed_.load(); }
  const Context& Life() const { return life_; }
  const Config& config() const { return cfg_; }
  bool HasCredentials() const { return has_credentials_; }
  size_t ConnCount() const { return conns_.size(); }

  // The endpoint calls go to now, and moving on from a failing one.
  size_t Current() const { return current_.load(); }
  Conn& conn(size_t i) { return conns_[i % conns_.size()]; }
  void Advance(size_t from) {
    size_t expected = from % conns_.size();
    current_.compare_exchange_strong(expected, (expected + 1) % conns_.size());
  }

  // Adds the token (if any) to a call; returns the token's generation.
  uint64_t AddToken(grpc::ClientContext* cc) {
    std::lock_guard<std::mutex> lock(token_mu_);
    if (!token_.empty()) cc->AddMetadata("token", token_);
    return token_gen_;
  }
  uint64_t TokenGen() {
    std::lock_guard<std::mutex> lock(token_mu_);
    return token_gen_;
  }

  // Gets a new token, unless another caller already replaced the one of generation
  // `seen` meanwhile.
  Error Authenticate(const Context& ctx, uint64_t seen) {
    std::lock_guard<std::mutex> renew(renew_mu_);
    {
      std::lock_guard<std::mutex> lock(token_mu_);
      if (token_gen_ != seen) return Error();
    }
    pb::AuthenticateRequest req;
    req.set_name(cfg_.username);
    req.set_password(cfg_.password);
    pb::AuthenticateResponse resp;
    Status st = Invoke(ctx, true, false,
                       [&](Conn& c, grpc::ClientContext* cc) { return c.auth->Authenticate(cc, req, &resp); });
    std::string token;
    if (st.ok()) {
      token = resp.token();
    } else if (st.error_code() != grpc::StatusCode::FAILED_PRECONDITION ||
               st.error_message() != "etcdserver: authentication is not enabled") {
      return ToError(ctx, st);
    }
    std::lock_guard<std::mutex> lock(token_mu_);
    token_ = std::move(token);
    ++token_gen_;
    return Error();
  }

  // Waits until the endpoint's channel is connected, for at most the dial timeout.
  bool WaitConnected(const Context& ctx, Conn& c) {
    auto deadline = Clock::now() + std::chrono::seconds(cfg_.dial_timeout_seconds);
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    auto state = c.channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (ctx.Done() || life_.Done() || Clock::now() >= deadline) return false;
      auto step = std::min(deadline, Clock::now() + milliseconds(50));
      c.channel->WaitForStateChange(state, ToSystem(step));
      state = c.channel->GetState(true);
    }
    return true;
  }

  // Why a TLS connection could not be made, in gRPC's words (" (etcd.tls: ...)"), read from
  // one request that does not wait for the connection; "" for a plaintext endpoint.
  std::string DialFailure(Conn& c) {
    if (!cfg_.tls.Enabled() && c.name.rfind("https://", 0) != 0) return "";
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    pb::RangeRequest req;
    req.set_key("\0");
    pb::RangeResponse resp;
    grpc::Status st = c.kv->Range(&cc, req, &resp);
    if (st.ok() || st.error_code() != grpc::StatusCode::UNAVAILABLE) return "";
    std::string why = rpc::TLSCallMessage("etcd.tls", st.error_message());
    if (why == st.error_message()) why = "etcd.tls: " + why;
    return " (" + why + ")";
  }

  // Runs `call` on the current endpoint and moves on to the others while none can be
  // reached. A call that may have reached a server is tried again only when
  // `repeatable`. Rounds over all endpoints go on, with a growing pause, for
  // kRetryWindow, unless no endpoint could be connected within the dial timeout.
  template <class Fn>
  Status Invoke(const Context& ctx, bool repeatable, bool with_token, Fn&& call) {
    const auto start = Clock::now();
    Duration backoff = kRetryBackoffMin;
    Status last;
    for (;;) {
      const size_t first = Current();
      bool dialed = false;  // some endpoint was connected this round
      for (size_t i = 0; i < conns_.size(); ++i) {
        size_t idx = (first + i) % conns_.size();
        Conn& c = conns_[idx];
        if (ctx.Done() || life_.Done()) return Status(grpc::StatusCode::CANCELLED, "context canceled");
        if (cfg_.dial_timeout_seconds > 0 && !WaitConnected(ctx, c)) {
          if (ctx.Done() || life_.Done()) return Status(grpc::StatusCode::CANCELLED, "context canceled");
          last = Status(grpc::StatusCode::UNAVAILABLE,
                        Sprintf("etcdclient: dial %s: context deadline exceeded%s", c.name, DialFailure(c)));
          Advance(idx);
          continue;
        }
        dialed = true;
        grpc::ClientContext cc;
        CallGuard guard(&cc, ctx, life_);
        if (with_token) AddToken(&cc);
        Status st = call(c, &cc);
        if (st.ok()) return st;
        if (ctx.Done() || life_.Done()) return st;
        if (!internal::IsUnavailable(st) || (!repeatable && !internal::IsNotSent(st))) return st;
        last = st;
        Advance(idx);
      }
      // No endpoint could be connected within the dial timeout: that is the answer.
      if (cfg_.dial_timeout_seconds > 0 && !dialed) return last;
      if (Clock::now() - start + backoff > kRetryWindow) return last;
      if (!SleepFor(ctx, backoff) || life_.Done()) return last;
      backoff = std::min(backoff * 2, kRetryBackoffMax);
    }
  }

  // Invoke with the token, authenticating again once when the cluster rejects it.
  template <class Fn>
  Error Unary(const Context& ctx, bool repeatable, Fn&& call) {
    if (Closed()) return ErrClosed();
    for (int attempt = 0;; ++attempt) {
      uint64_t gen = TokenGen();
      Status st = Invoke(ctx, repeatable, true, call);
      if (st.ok()) return Error();
      if (has_credentials_ && attempt == 0 && internal::IsTokenRejected(st) && !ctx.Done()) {
        Logf(Level::kInfo, ctx, Error(), "etcd认证: 用户=%s. 令牌失效,重新认证", cfg_.username);
        if (Error err = Authenticate(ctx, gen)) return err;
        continue;
      }
      return ToError(ctx, st);
    }
  }

  // The error of a failed call: the context's own error when it ended the call.
  Error ToError(const Context& ctx, const Status& st) {
    if (Closed() && (st.error_code() == grpc::StatusCode::CANCELLED || life_.Done())) return ErrClosed();
    if (ctx.Done()) return ctx.Err();
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline() &&
        Clock::now() + milliseconds(20) >= *ctx.Deadline()) {
      return DeadlineExceeded();
    }
    return internal::StatusError(st);
  }

  Result<GetResponse> Range(const Context& ctx, const std::string& key, bool prefix) {
    pb::RangeRequest req;
    if (prefix) {
      req.set_key(key.empty() ? std::string(1, '\0') : key);
      req.set_range_end(PrefixRangeEnd(key));
    } else {
      req.set_key(key);
    }
    pb::RangeResponse resp;
    Error err = Unary(ctx, true, [&](Conn& c, grpc::ClientContext* cc) {
      resp.Clear();
      return c.kv->Range(cc, req, &resp);
    });
    if (err) return err;
    GetResponse out;
    out.revision = resp.header().revision();
    out.kvs.reserve(resp.kvs_size());
    for (const auto& kv : resp.kvs()) out.kvs.push_back(FromPb(kv));
    return out;
  }

  Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease) {
    pb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    pb::LeaseKeepAliveResponse resp;
    bool answered = false;
    Error err = Unary(ctx, true, [&](Conn& c, grpc::ClientContext* cc) {
      auto stream = c.lease->LeaseKeepAlive(cc);
      answered = stream->Write(req) && stream->Read(&resp);
      if (answered) {
        stream->WritesDone();
        cc->TryCancel();
        stream->Finish();
        return Status::OK;
      }
      return stream->Finish();
    });
    if (err) return err;
    if (!answered || resp.ttl() <= 0) return Error::New("etcdserver: requested lease not found");
    return resp.ttl();
  }

  // Background jobs, stopped by Close.
  // Registers and starts a job; fails once the client is closed.
  Error StartJob(uint64_t id, const std::shared_ptr<Job>& job);
  void ForgetJob(uint64_t id) {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    jobs_.erase(id);
  }
  uint64_t NextJobId() { return next_job_id_.fetch_add(1); }
  void Close() noexcept;

 private:
  const Config cfg_;
  bool has_credentials_ = false;
  std::vector<Conn> conns_;
  std::atomic<size_t> current_{0};

  std::mutex renew_mu_;  // one authentication at a time
  std::mutex token_mu_;
  std::string token_;
  uint64_t token_gen_ = 0;

  Context life_;  // done once the client is closed
  std::function<void()> cancel_life_;
  std::atomic<bool> closed_{false};

  std::mutex jobs_mu_;
  std::map<uint64_t, std::shared_ptr<Job>> jobs_;
  std::atomic<uint64_t> next_job_id_{1};
};

// A background thread working until its context is done.
class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(std::shared_ptr<Core> core, const Context& parent) : core_(std::move(core)) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
  }
  virtual ~Job() {
    // Normally joined by Stop; this only guards against a thread left behind.
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void Start() {
    auto self = shared_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    thread_ = std::thread([self] {
      try {
        self->Run();
      } catch (const std::exception& e) {
        Logf(Level::kError, Background(), Error::New(e.what()), "etcd后台任务. 异常退出");
      } catch (...) {
        Logf(Level::kError, Background(), Error(), "etcd后台任务. 异常退出");
      }
      std::lock_guard<std::mutex> lock(self->mu_);
      self->finished_ = true;
      self->finished_cv_.notify_all();
    });
    thread_id_ = thread_.get_id();
  }

  // Cancels the job and waits until its thread has ended (unless called from that
  // thread, which then ends by itself as soon as it returns).
  void Stop() noexcept {
    cancel_();
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_) return;
    if (thread_id_ == std::this_thread::get_id()) {
      if (thread_.joinable()) thread_.detach();
      return;
    }
    finished_cv_.wait(lock, [&] { return finished_; });
    std::thread t = std::move(thread_);
    lock.unlock();
    if (t.joinable()) t.join();
  }

 protected:
  virtual void Run() = 0;
  bool Done() const { return ctx_.Done() || core_->Life().Done(); }

  // Waits before the next connection attempt; false when the job is to end.
  bool Backoff(Duration* backoff) {
    bool slept = SleepFor(ctx_, *backoff) && !core_->Life().Done();
    *backoff = std::min(*backoff * 2, kStreamBackoffMax);
    return slept;
  }

  // The endpoint to open the next stream on (waiting for a connection first when a
  // dial timeout is set); nullopt while none can be reached.
  std::optional<size_t> PickConn() {
    const size_t first = core_->Current();
    if (core_->config().dial_timeout_seconds <= 0) return first;
    for (size_t i = 0; i < core_->ConnCount(); ++i) {
      size_t idx = (first + i) % core_->ConnCount();
      if (core_->WaitConnected(ctx_, core_->conn(idx))) return idx;
      if (Done()) return std::nullopt;
      core_->Advance(idx);
    }
    return std::nullopt;
  }

  std::shared_ptr<Core> core_;
  Context ctx_;
  std::function<void()> cancel_;

 private:
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool started_ = false;
  bool finished_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

Error Core::StartJob(uint64_t id, const std::shared_ptr<Job>& job) {
  std::lock_guard<std::mutex> lock(jobs_mu_);
  if (Closed()) return ErrClosed();
  jobs_.emplace(id, job);
  job->Start();
  return Error();
}

void Core::Close() noexcept {
  std::map<uint64_t, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    if (closed_.exchange(true)) return;
    jobs.swap(jobs_);
  }
  cancel_life_();
  for (auto& [id, job] : jobs) job->Stop();
}

class WatchJob : public Job {
 public:
  WatchJob(std::shared_ptr<Core> core, const Context& parent, std::string prefix, int64_t from, WatchCallback cb)
      : Job(std::move(core), parent), prefix_(std::move(prefix)), next_rev_(from), callback_(std::move(cb)) {}

 protected:
  enum class Outcome { kRetry, kResync, kRenewToken };

  void Run() override {
    bool resync = false;
    bool renewed = false;  // a token renewal since the last stream that worked
    while (!Done()) {
      if (resync) {
        if (!Resync()) {
          if (!Backoff(&backoff_)) return;
          continue;
        }
        resync = false;
      }
      auto idx = PickConn();
      if (!idx) {
        if (Done()) return;
        if (!failing_) Logf(Level::kWarn, ctx_, Error(), "etcd监听: 前缀=%s. 无法连接etcd,稍后重试", prefix_);
        failing_ = true;
        if (!Backoff(&backoff_)) return;
        continue;
      }
      bool created = false;
      Status st;
      uint64_t gen = 0;
      Outcome out = Stream(core_->conn(*idx), &created, &st, &gen);
      if (Done()) return;
      if (created) renewed = false;
      switch (out) {
        case Outcome::kResync:
          Logf(Level::kWarn, ctx_, Error(), "etcd监听: 前缀=%s,版本=%d. 历史版本已不可用,重新读取全部键", prefix_,
               next_rev_);
          resync = true;
          continue;
        case Outcome::kRenewToken:
          // Refused again right after a renewal: the user may lack the permission;
          // do not hammer the cluster.
          if (renewed) {
            if (!failing_) Logf(Level::kWarn, ctx_, Error(), "etcd监听: 前缀=%s. 没有权限,稍后重试", prefix_);
            failing_ = true;
            if (!Backoff(&backoff_)) return;
          }
          renewed = true;
          if (Error err = core_->Authenticate(ctx_, gen)) {
            if (Done()) return;
            Logf(Level::kWarn, ctx_, err, "etcd监听: 前缀=%s. 重新认证失败", prefix_);
            failing_ = true;
            if (!Backoff(&backoff_)) return;
          }
          continue;
        case Outcome::kRetry:
          break;
      }
      if (!failing_) {
        Logf(Level::kWarn, ctx_, internal::StatusError(st), "etcd监听: 前缀=%s,版本=%d. 监听中断,重新连接", prefix_,
             next_rev_);
      }
      failing_ = true;
      if (internal::IsUnavailable(st)) core_->Advance(*idx);
      // A stream that worked is re-opened after a short pause; failed attempts back off.
      if (created) {
        if (!SleepFor(ctx_, kStreamBackoffMin)) return;
      } else if (!Backoff(&backoff_)) {
        return;
      }
    }
  }

  // The server confirmed the watch.
  void OnCreated() {
    backoff_ = kStreamBackoffMin;
    if (failing_) Logf(Level::kInfo, ctx_, Error(), "etcd监听: 前缀=%s,版本=%d. 已恢复监听", prefix_, next_rev_);
    failing_ = false;
  }

  // One watch stream on one endpoint, until it breaks or must be re-opened.
  Outcome Stream(Conn& c, bool* created, Status* st, uint64_t* gen) {
    grpc::ClientContext cc;
    CallGuard guard(&cc, ctx_, core_->Life());
    *gen = core_->AddToken(&cc);
    auto stream = c.watch->Watch(&cc);
    pb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(prefix_.empty() ? std::string(1, '\0') : prefix_);
    create->set_range_end(PrefixRangeEnd(prefix_));
    create->set_start_revision(next_rev_);
    auto end = [&](Outcome out) {
      cc.TryCancel();
      stream->Finish();
      return out;
    };
    if (!stream->Write(req)) {
      *st = stream->Finish();
      return Outcome::kRetry;
    }
    pb::WatchResponse resp;
    while (stream->Read(&resp)) {
      if (resp.compact_revision() > 0 || (resp.canceled() && internal::IsWatchCompacted(resp.cancel_reason()))) {
        return end(Outcome::kResync);
      }
      if (resp.canceled()) {
        if (core_->HasCredentials() && internal::IsWatchAuthFailure(resp.cancel_reason())) {
          return end(Outcome::kRenewToken);
        }
        *st = Status(grpc::StatusCode::UNAVAILABLE,
                     resp.cancel_reason().empty() ? "watch canceled by the server" : resp.cancel_reason());
        end(Outcome::kRetry);
        return Outcome::kRetry;
      }
      const int64_t rev = resp.header().revision();
      if (resp.created()) {
        // The cluster is behind revisions already delivered: its history was lost
        // (restored from an old backup, or replaced), so the changes cannot be replayed.
        if (rev < seen_rev_) return end(Outcome::kResync);
        *created = true;
        OnCreated();
      }
      seen_rev_ = std::max(seen_rev_, rev);
      if (resp.events_size() == 0) continue;
      WatchResponse out;
      out.revision = rev;
      out.events.reserve(resp.events_size());
      for (const auto& ev : resp.events()) {
        out.events.push_back(
            Event{ev.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut, FromPb(ev.kv())});
      }
      next_rev_ = resp.events(resp.events_size() - 1).kv().mod_revision() + 1;
      Deliver(out);
      if (Done()) return end(Outcome::kRetry);
    }
    *st = stream->Finish();
    return Outcome::kRetry;
  }

  // Reads the whole prefix and hands it over as a snapshot; false when the read failed.
  bool Resync() {
    auto got = core_->Range(ctx_, prefix_, true);
    if (!got.ok()) {
      if (!Done()) {
        Logf(Level::kWarn, ctx_, got.error(), "etcd监听: 前缀=%s. 读取全部键失败,稍后重试", prefix_);
      }
      return false;
    }
    WatchResponse out;
    out.revision = got->revision;
    out.snapshot = true;
    out.kvs = std::move(got->kvs);
    next_rev_ = got->revision + 1;
    seen_rev_ = got->revision;  // the history starts anew here
    Deliver(out);
    return true;
  }

  void Deliver(const WatchResponse& resp) {
    try {
      callback_(resp);
    } catch (const std::exception& e) {
      Logf(Level::kError, ctx_, Error::New(e.what()), "etcd监听: 前缀=%s,版本=%d. 处理变化出错", prefix_,
           resp.revision);
    } catch (...) {
      Logf(Level::kError, ctx_, Error(), "etcd监听: 前缀=%s,版本=%d. 处理变化出错", prefix_, resp.revision);
    }
  }

 private:
  const std::string prefix_;
  int64_t next_rev_;      // the first revision not yet delivered
  int64_t seen_rev_ = 0;  // the highest store revision the server reported
  WatchCallback callback_;
  Duration backoff_ = kStreamBackoffMin;
  bool failing_ = false;  // the last attempt failed: log the recovery
};

class KeepAliveJob : public Job {
 public:
  KeepAliveJob(std::shared_ptr<Core> core, const Context& parent, int64_t lease, int64_t ttl,
               std::function<void()> on_lost)
      : Job(std::move(core), parent), lease_(lease), ttl_(ttl), on_lost_(std::move(on_lost)) {}

 protected:
  void Run() override {
    Duration backoff = kStreamBackoffMin;
    bool failing = false;
    while (!Done()) {
      auto idx = PickConn();
      if (!idx) {
        if (Done()) return;
        failing = true;
        if (!Backoff(&backoff)) return;
        continue;
      }
      Conn& c = core_->conn(*idx);
      grpc::ClientContext cc;
      CallGuard guard(&cc, ctx_, core_->Life());
      uint64_t gen = core_->AddToken(&cc);
      auto stream = c.lease->LeaseKeepAlive(&cc);
      pb::LeaseKeepAliveRequest req;
      req.set_id(lease_);
      pb::LeaseKeepAliveResponse resp;
      bool lost = false;
      while (!Done() && stream->Write(req) && stream->Read(&resp)) {
        if (resp.ttl() <= 0) {
          lost = true;
          break;
        }
        if (failing) Logf(Level::kInfo, ctx_, Error(), "etcd租约: 租约=%d. 已恢复续约", lease_);
        failing = false;
        backoff = kStreamBackoffMin;
        ttl_ = resp.ttl();
        Duration interval = std::max<Duration>(std::chrono::seconds(ttl_) / 3, kMinKeepAliveInterval);
        if (!SleepFor(ctx_, interval)) break;
      }
      if (lost || Done()) {
        cc.TryCancel();
        stream->Finish();
        if (lost) {
          Logf(Level::kWarn, ctx_, Error(), "etcd租约: 租约=%d. 租约已失效", lease_);
          if (on_lost_) {
            try {
              on_lost_();
            } catch (...) {
            }
          }
        }
        return;
      }
      Status st = stream->Finish();
      if (core_->HasCredentials() && internal::IsTokenRejected(st)) {
        if (!core_->Authenticate(ctx_, gen)) continue;
      }
      if (!failing) {
        Logf(Level::kWarn, ctx_, internal::StatusError(st), "etcd租约: 租约=%d. 续约中断,重新连接", lease_);
      }
      failing = true;
      if (internal::IsUnavailable(st)) core_->Advance(*idx);
      if (!Backoff(&backoff)) return;
    }
  }

 private:
  const int64_t lease_;
  int64_t ttl_;
  std::function<void()> on_lost_;
};

class GrpcClient final : public Client {
 public:
  explicit GrpcClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GrpcClient() override { Close(); }

  Result<GetResponse> Get(const Context& ctx, const std::string& key, bool prefix) override {
    return core_->Range(ctx, key, prefix);
  }

  Result<int64_t> Put(const Context& ctx, const std::string& key, const std::string& value, int64_t lease) override {
    pb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    req.set_lease(lease);
    pb::PutResponse resp;
    // Storing the same value twice leaves the same state: safe to try elsewhere.
    Error err = core_->Unary(ctx, true, [&](Conn& c, grpc::ClientContext* cc) { return c.kv->Put(cc, req, &resp); });
    if (err) return err;
    return resp.header().revision();
  }

  Result<int64_t> Delete(const Context& ctx, const std::string& key, bool prefix) override {
    pb::DeleteRangeRequest req;
    if (prefix) {
      req.set_key(key.empty() ? std::string(1, '\0') : key);
      req.set_range_end(PrefixRangeEnd(key));
    } else {
      req.set_key(key);
    }
    pb::DeleteRangeResponse resp;
    Error err =
        core_->Unary(ctx, true, [&](Conn& c, grpc::ClientContext* cc) { return c.kv->DeleteRange(cc, req, &resp); });
    if (err) return err;
    return resp.deleted();
  }

  Result<std::unique_ptr<Task>> Watch(const Context& ctx, const std::string& prefix, int64_t from_revision,
                                      WatchCallback callback) override {
    if (!callback) return Error::New("etcdclient: watch without a callback");
    if (core_->Closed()) return ErrClosed();
    if (from_revision <= 0) {
      // Learn the current revision now, so that every change made after this call
      // returns is delivered even if the stream takes a while to open.
      pb::RangeRequest req;
      req.set_key(prefix.empty() ? std::string(1, '\0') : prefix);
      req.set_range_end(PrefixRangeEnd(prefix));
      req.set_count_only(true);
      pb::RangeResponse resp;
      Error err =
          core_->Unary(ctx, true, [&](Conn& c, grpc::ClientContext* cc) { return c.kv->Range(cc, req, &resp); });
      if (err) return err;
      from_revision = resp.header().revision() + 1;
    }
    auto job = std::make_shared<WatchJob>(core_, ctx, prefix, from_revision, std::move(callback));
    return StartJob(job);
  }

  Result<LeaseGrant> Grant(const Context& ctx, int64_t ttl_seconds) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl_seconds);
    pb::LeaseGrantResponse resp;
    Error err =
        core_->Unary(ctx, false, [&](Conn& c, grpc::ClientContext* cc) { return c.lease->LeaseGrant(cc, req, &resp); });
    if (err) return err;
    if (!resp.error().empty()) return Error::New(resp.error());
    return LeaseGrant{resp.id(), resp.ttl()};
  }

  Error Revoke(const Context& ctx, int64_t lease) override {
    pb::LeaseRevokeRequest req;
    req.set_id(lease);
    pb::LeaseRevokeResponse resp;
    return core_->Unary(ctx, false,
                        [&](Conn& c, grpc::ClientContext* cc) { return c.lease->LeaseRevoke(cc, req, &resp); });
  }

  Result<int64_t> TimeToLive(const Context& ctx, int64_t lease) override {
    pb::LeaseTimeToLiveRequest req;
    req.set_id(lease);
    pb::LeaseTimeToLiveResponse resp;
    Error err = core_->Unary(
        ctx, true, [&](Conn& c, grpc::ClientContext* cc) { return c.lease->LeaseTimeToLive(cc, req, &resp); });
    if (err) {
      if (err.Text() == "etcdserver: requested lease not found") return int64_t{-1};
      return err;
    }
    return resp.ttl();
  }

  Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease) override { return core_->KeepAliveOnce(ctx, lease); }

  Result<std::unique_ptr<Task>> KeepAlive(const Context& ctx, int64_t lease, std::function<void()> on_lost) override {
    auto ttl = core_->KeepAliveOnce(ctx, lease);
    if (!ttl.ok()) return ttl.error();
    auto job = std::make_shared<KeepAliveJob>(core_, ctx, lease, *ttl, std::move(on_lost));
    return StartJob(job);
  }

  void Close() noexcept override { core_->Close(); }

 private:
  Result<std::unique_ptr<Task>> StartJob(std::shared_ptr<Job> job) {
    uint64_t id = core_->NextJobId();
    if (Error err = core_->StartJob(id, job)) return err;
    std::weak_ptr<Core> weak = core_;
    return std::make_unique<Task>([job, weak, id] {
      job->Stop();
      if (auto core = weak.lock()) core->ForgetJob(id);
    });
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const Config& config) {
  auto core = std::make_shared<Core>(config);
  if (Error err = core->Init()) {
    core->Close();
    return err;
  }
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(std::move(core)));
}

}  // namespace morvanta::etcd
