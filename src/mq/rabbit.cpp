#include "mq/rabbit.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "log/log.h"
#include "mq/inflight.h"
#include "mq/tls_openssl.h"

namespace morvanta::mq {
namespace {

constexpr int kFrameMax = 131072;
// Connecting to the broker (the TCP connection, then the login), each of its answers to a
// request (opening a channel, declaring a queue), and its answer to a connection close are
// waited for this long.
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kCloseTimeoutSeconds = 2;
// The publisher reads the broker's confirms after each this many messages or bytes written;
// reading often enough also shows a block announced by the broker before the socket fills.
constexpr size_t kWriteChunk = 256;
constexpr size_t kWriteChunkBytes = 1 << 20;
// After a failed attempt to open the publishing link, messages fail with its error for this
// long before the next attempt; the wait doubles with each failure up to the most.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(500);
constexpr auto kMostRetryWait = std::chrono::seconds(10);
// An idle publisher looks at the link this often, which sends and checks heartbeats.
constexpr int kIdlePollMs = 1000;

// The broker's reason for closing a channel or the connection, as the client prints it.
std::string CloseText(amqp_method_t m) {
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
    return Sprintf("Exception (%d) Reason: %q", static_cast<int>(c->reply_code),
                   std::string(static_cast<const char*>(c->reply_text.bytes), c->reply_text.len));
  }
  auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
  return Sprintf("Exception (%d) Reason: %q", static_cast<int>(c->reply_code),
                 std::string(static_cast<const char*>(c->reply_text.bytes), c->reply_text.len));
}

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD || r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        return CloseText(r.reply);
      }
      return Sprintf("server exception, method id 0x%08X", r.reply.id);
  }
  return "unknown AMQP error";
}

// One AMQP connection. rabbitmq-c connections are not thread-safe: every use holds mu.
struct Link {
  mutable Mutex mu;
  amqp_connection_state_t conn GUARDED_BY(mu) = nullptr;
  bool broken GUARDED_BY(mu) = false;

  ~Link() {
    MutexLock lock(mu);
    Close();
  }

  Error Open(const RabbitMQConfig& cfg) REQUIRES(mu) {
    // Before the connection: one without a socket cannot be closed.
    if (Error err = cfg.TLS.Check("mq.rabbit.tls")) return err;
    conn = amqp_new_connection();
    amqp_socket_t* socket = nullptr;
    if (cfg.TLS.Enabled()) {
      auto s = OpenTLSSocket(cfg.TLS, cfg.Host);
      if (!s.ok()) return s.error();
      socket = *s;
    } else {
      socket = amqp_tcp_socket_new(conn);
      if (!socket) return Error::New("creating TCP socket failed");
    }
    struct timeval timeout {
      kConnectTimeoutSeconds, 0
    };
    TakeSSLErrors();
    int st = amqp_socket_open_noblock(socket, cfg.Host.c_str(), static_cast<int>(cfg.Port), &timeout);
    if (st != AMQP_STATUS_OK) {
      if (!cfg.TLS.Enabled()) return Error::New(amqp_error_string2(st));
      return Error::New(TLSFailure(amqp_error_string2(st), cfg));
    }
    {
      // From here on Abort reaches the login too.
      MutexLock lock(fd_mu_);
      fd_ = amqp_get_sockfd(conn);
      if (aborted_) shutdown(fd_, SHUT_RDWR);
    }
    amqp_set_handshake_timeout(conn, &timeout);
    amqp_set_rpc_timeout(conn, &timeout);
    // The broker announces that it stops reading a publishing connection (a memory or disk
    // alarm) only to clients that say they understand it.
    amqp_table_entry_t capability;
    capability.key = amqp_cstring_bytes("connection.blocked");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = amqp_table_t{1, &capability};
    amqp_table_t properties{1, &property};
    // An empty virtual host means the broker's default one.
    std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
    amqp_rpc_reply_t r = amqp_login_with_properties(conn, vhost.c_str(), 0, kFrameMax, cfg.Heartbeat, &properties,
                                                    AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // With TLS 1.3 a broker refuses a client certificate after the client's side of the
      // handshake, so the refusal shows at the login.
      if (cfg.TLS.Enabled() && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        return Error::New(TLSFailure(ReplyText(r), cfg));
      }
      return Error::New(ReplyText(r));
    }
    TakeSSLErrors();
    return Error();
  }

  Error Close() REQUIRES(mu) {
    if (!conn) return Error();
    Error err;
    if (!broken) {
      // A broker that stopped reading (a resource alarm) does not hold the close up.
      struct timeval close_timeout {
        kCloseTimeoutSeconds, 0
      };
      amqp_set_rpc_timeout(conn, &close_timeout);
      amqp_rpc_reply_t r = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) err = Error::New(ReplyText(r));
    }
    {
      MutexLock lock(fd_mu_);
      fd_ = -1;
    }
    int st = amqp_destroy_connection(conn);
    conn = nullptr;
    if (!err && st != AMQP_STATUS_OK) err = Error::New(amqp_error_string2(st));
    return err;
  }

  // Ends the connection under whoever is using it, and any the link opens later: a write,
  // read or login blocked on the socket returns with an error. Needs no lock of the link.
  void Abort() {
    MutexLock lock(fd_mu_);
    aborted_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  // An SSL socket on `conn` set up from the link's TLS settings.
  Result<amqp_socket_t*> OpenTLSSocket(const TLSConfig& t, const std::string& host) REQUIRES(mu) {
    amqp_socket_t* socket = amqp_ssl_socket_new(conn);
    if (!socket) return Error::New("mq.rabbit.tls: creating SSL socket failed: " + TakeSSLErrors());
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    Error err;
    if (!t.CAFile.empty()) {
      if (int st = amqp_ssl_socket_set_cacert(socket, t.CAFile.c_str()); st != AMQP_STATUS_OK) {
        err = Error::New(Sprintf("caFile %s: %s", t.CAFile, TakeSSLErrors()));
      }
    } else {
      err = UseSystemRoots(ctx);
    }
    if (!err && !t.CertFile.empty()) {
      if (int st = amqp_ssl_socket_set_key(socket, t.CertFile.c_str(), t.KeyFile.c_str()); st != AMQP_STATUS_OK) {
        err = Error::New(Sprintf("certFile %s, keyFile %s: %s", t.CertFile, t.KeyFile, TakeSSLErrors()));
      }
    }
    // The name is checked by OpenSSL during the handshake (for IP addresses too), not by
    // the client library after it.
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    amqp_ssl_socket_set_verify_peer(socket, t.InsecureSkipVerify ? 0 : 1);
    if (!err && !t.InsecureSkipVerify) err = ExpectServerName(ctx, t.ServerName.empty() ? host : t.ServerName);
    RecordVerifyReason(ctx, &verify_reason_);
    if (err) return Error::Wrap("mq.rabbit.tls: " + err.Text(), err);
    return socket;
  }

  // A failed TLS connection or login: the client's error and the TLS library's reason.
  std::string TLSFailure(const std::string& what, const RabbitMQConfig& cfg) {
    std::string reason = verify_reason_.Take();
    std::string ssl = TakeSSLErrors();
    if (!ssl.empty()) reason += (reason.empty() ? "" : "; ") + ssl;
    // A refusal that came as an alert after the handshake reaches the client library
    // only as "a SSL error occurred": one connection of our own finds the reason.
    if (reason.empty()) {
      reason = DiagnoseTLS(cfg.Host, static_cast<int>(cfg.Port), cfg.TLS,
                           cfg.TLS.ServerName.empty() ? cfg.Host : cfg.TLS.ServerName);
    }
    return "mq.rabbit.tls: " + what + (reason.empty() ? "" : " (" + reason + ")");
  }

  VerifyReason verify_reason_;
  Mutex fd_mu_;  // guards fd_ and aborted_, so that Abort never reaches a descriptor already reused
  int fd_ = -1;
  bool aborted_ = false;
};

class Subscription {
 public:
  Subscription(std::string tag, int splitN, Handler handler)
      : tag_(std::move(tag)), split_n_(splitN), handler_(std::move(handler)) {}

  ~Subscription() { Stop(); }

  Error Start(const RabbitMQConfig& cfg, const std::string& queue, const std::string& exchange) {
    queue_ = queue;
    exchange_ = exchange;
    MutexLock lock(link_.mu);  // uncontended: the consuming thread starts at the end
    if (Error err = link_.Open(cfg)) return err;
    amqp_connection_state_t c = link_.conn;
    amqp_channel_open(c, kChannel);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    amqp_queue_declare(c, kChannel, amqp_cstring_bytes(queue.c_str()), 0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/1, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    amqp_exchange_declare(c, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0,
                          /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    amqp_queue_bind(c, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(tag_.c_str()), amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    amqp_basic_qos(c, kChannel, 0, 1, 0);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    amqp_basic_consume(c, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(tag_.c_str()),
                       /*no_local=*/0, /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    thread_ = std::thread([this] { Loop(); });
    return Error();
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    MutexLock lock(link_.mu);
    link_.Close();
  }

  const std::string& Tag() const { return tag_; }
  // The same binding: the same routing key from the same exchange into the same queue.
  bool SameAs(const Subscription& o) const { return tag_ == o.tag_ && queue_ == o.queue_ && exchange_ == o.exchange_; }

 private:
  static constexpr amqp_channel_t kChannel = 1;

  void Loop() {
    // Held throughout: the link is this thread's alone until Stop has joined it.
    MutexLock lock(link_.mu);
    while (!stop_) {
      amqp_envelope_t env;
      struct timeval tv {
        0, 200000
      };
      amqp_maybe_release_buffers(link_.conn);
      amqp_rpc_reply_t r = amqp_consume_message(link_.conn, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
          // A method frame (cancel by the broker, channel close) instead of a delivery.
          amqp_frame_t frame;
          if (amqp_simple_wait_frame(link_.conn, &frame) != AMQP_STATUS_OK) break;
          if (frame.frame_type == AMQP_FRAME_METHOD && (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
                                                        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD ||
                                                        frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD)) {
            break;
          }
          continue;
        }
        link_.broken = true;
        break;  // the delivery stream closed
      }
      std::string key(static_cast<const char*>(env.routing_key.bytes), env.routing_key.len);
      std::string body(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      amqp_destroy_envelope(&env);
      handler_(key, SplitN(key, '.', split_n_), body);
    }
    if (stop_ && !link_.broken && link_.conn) {
      amqp_basic_cancel(link_.conn, kChannel, amqp_cstring_bytes(tag_.c_str()));
    }
  }

  const std::string tag_;
  const int split_n_;
  Handler handler_;
  std::string queue_, exchange_;
  Link link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Outcomes found while the link's lock is held, given once it is released.
using Answers = std::vector<std::pair<InFlight::Ticket*, Error>>;

void Give(Answers& answers) {
  for (auto& [ticket, err] : answers) InFlight::Answer(ticket, err);
  answers.clear();
}

// Publishing is pipelined on one channel in confirm mode. PublishAsync queues the message;
// one publisher thread owns the socket, writes what is queued in batches and reads the
// broker's confirms in between. A message has its outcome when the broker confirmed it
// (or refused it, or the channel or the connection ended before it did).
class RabbitMQ final : public MQ {
 public:
  RabbitMQ(RabbitMQConfig cfg, const PublishLimits& limits)
      : cfg_(std::move(cfg)),
        close_timeout_(limits.closeTimeout),
        publish_timeout_(limits.publishTimeout),
        inflight_(static_cast<size_t>(limits.maxInFlight)) {}
  ~RabbitMQ() override {
    Close();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Error Open() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Error::New("creating the publisher's wake-up descriptor failed");
    {
      MutexLock lock(pub_.mu);
      if (Error err = pub_.Open(cfg_)) {
        pub_.Close();
        return err;
      }
    }
    publisher_ = std::thread([this] { Run(); });
    return Error();
  }

  // Stops taking messages, waits up to the close limit for the outcomes of those in
  // flight, reports and fails the ones it had to drop, then closes the links.
  Error Close() {
    {
      MutexLock lock(queue_mu_);
      if (closing_) return Error();
      closing_ = true;
    }
    closed_.store(true, std::memory_order_release);
    const auto until = Clock::now() + close_timeout_;
    inflight_.Close(Error::New("rabbitmq client closed"));
    if (size_t dropped = inflight_.Drain(close_timeout_, Error::New("关闭rabbitmq客户端, 消息未发送"))) {
      log::Errorf("关闭rabbitmq客户端: 未完成消息=%d. 等待超时,消息丢弃", dropped);
    }
    {
      UniqueLock lock(queue_mu_);
      quit_.store(true, std::memory_order_release);
      Wake();
      // A broker that stopped reading can hold the publisher in a write: the connection is
      // ended under it once the close limit has passed.
      while (publisher_.joinable() && !exited_ &&
             exited_cv_.wait_until(lock.Native(), until) != std::cv_status::timeout) {
      }
      if (publisher_.joinable() && !exited_) pub_.Abort();
    }
    if (publisher_.joinable()) publisher_.join();
    {
      MutexLock lock(subs_mu_);
      subs_.clear();
    }
    Answers answers;
    {
      // Queued after the publisher's last look: these had their outcome from the wait above.
      MutexLock lock(queue_mu_);
      for (auto& m : queue_) answers.emplace_back(m.ticket, Error::New("rabbitmq client closed"));
      queue_.clear();
    }
    Error err;
    {
      MutexLock lock(pub_.mu);
      // Messages the broker has not confirmed by now, or a connection it does not read: it
      // is not answering, and the close handshake would wait for it in vain.
      if (!unconfirmed_.empty() || blocked_.load(std::memory_order_acquire)) pub_.broken = true;
      FailUnconfirmed(Error::New("rabbitmq client closed"), &answers);
      err = pub_.Close();
    }
    Give(answers);
    return err;
  }

  void Callback(std::shared_ptr<mq::Callback>) override {}

  // Waits for the broker's confirm, at most the publish time limit when there is one.
  Error Publish(const Context& ctx, const std::vector<std::string>& topic, std::string_view payload) override {
    Outcome out;
    const auto deadline =
        publish_timeout_ > Duration::zero() ? Clock::now() + publish_timeout_ : Clock::time_point::max();
    PublishAsync(ctx, topic, std::string(payload), deadline, [&out](const Error& err) { out.Set(err); });
    return out.Wait();
  }

  void PublishAsync(const Context& ctx, const std::vector<std::string>& topic, std::string payload,
                    Clock::time_point deadline, Completion done) override {
    const std::string* exchange = ExchangeFrom(ctx);
    // Callers that name no exchange publish to the configured one.
    if (!exchange && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;
    if (!exchange) return done(Error::New("context exchange not found"));
    // The broker would not read it: failed now rather than at its deadline.
    if (blocked_.load(std::memory_order_acquire) && !closed_.load(std::memory_order_acquire)) {
      return done(BlockedError());
    }
    InFlight::Ticket* ticket = inflight_.Add(deadline, std::move(done));
    if (!ticket) return;
    bool wake;
    {
      MutexLock lock(queue_mu_);
      if (quit_.load(std::memory_order_acquire)) {
        wake = false;
      } else {
        queue_.push_back(Message{*exchange, RabbitRoutingKey(topic), std::move(payload), deadline, ticket});
        wake = sleeping_;
        sleeping_ = false;
        ticket = nullptr;
      }
    }
    // The publisher has gone: the clean-up gave this message its outcome already.
    if (ticket) return InFlight::Answer(ticket, Error::New("rabbitmq client closed"));
    if (wake) Wake();
  }

  bool Flush(Duration timeout) override { return inflight_.WaitEmpty(timeout); }

  State Status() const override {
    State st;
    {
      MutexLock lock(pub_.mu);
      st.connected = channel_open_ && !pub_.broken;
    }
    st.inFlight = inflight_.Pending();
    if (!st.connected) st.offlineHeld = st.inFlight;
    return st;
  }

  // Each subscription has a link of its own; the publishing link, and whatever holds it up,
  // plays no part.
  Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN, Handler handler) override {
    const std::string* queue = QueueFrom(ctx);
    if (!queue && !cfg_.Queue.empty()) queue = &cfg_.Queue;
    if (!queue) return Error::New("context queue not found");
    const std::string* exchange = ExchangeFrom(ctx);
    if (!exchange && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;
    if (!exchange) return Error::New("context exchange not found");
    auto sub = std::make_unique<Subscription>(RabbitRoutingKey(topic), splitN, std::move(handler));
    if (Error err = sub->Start(cfg_, *queue, *exchange)) return err;
    // Subscriptions of one routing key into other queues live side by side; one into the
    // same queue takes the place of the earlier one.
    std::unique_ptr<Subscription> replaced;
    {
      MutexLock lock(subs_mu_);
      auto [first, last] = subs_.equal_range(sub->Tag());
      for (auto it = first; it != last; ++it) {
        if (it->second->SameAs(*sub)) {
          replaced = std::move(it->second);
          subs_.erase(it);
          break;
        }
      }
      std::string tag = sub->Tag();
      subs_.emplace(std::move(tag), std::move(sub));
    }
    if (replaced) replaced->Stop();
    return Error();
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    std::string tag = RabbitRoutingKey(topic);
    std::vector<std::unique_ptr<Subscription>> subs;
    {
      MutexLock lock(subs_mu_);
      auto [first, last] = subs_.equal_range(tag);
      for (auto it = first; it != last; ++it) subs.push_back(std::move(it->second));
      subs_.erase(first, last);
    }
    for (auto& sub : subs) sub->Stop();  // cancels each consumer on the channel it was started on
    return Error();
  }

 private:
  struct Message {
    std::string exchange;
    std::string key;
    std::string payload;
    Clock::time_point deadline;
    InFlight::Ticket* ticket;
  };

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  // The publisher thread: writes what is queued, reads confirms, and sleeps until either
  // more is queued or the broker sends something.
  void Run() {
    std::deque<Message> batch;
    Answers answers;
    for (;;) {
      {
        MutexLock lock(queue_mu_);
        // While the broker blocks the connection, what is queued stays queued (nothing would
        // be read) until it is unblocked or the message's deadline passes.
        if (!blocked_.load(std::memory_order_acquire)) {
          batch.swap(queue_);
        } else {
          const auto now = Clock::now();
          std::erase_if(queue_, [now](const Message& m) { return m.deadline <= now && InFlight::Expired(m.ticket); });
        }
      }
      if (quit_.load(std::memory_order_acquire)) {
        // Every message still queued had its outcome from the clean-up.
        for (auto& m : batch) InFlight::Answer(m.ticket, Error::New("rabbitmq client closed"));
        MutexLock lock(queue_mu_);
        exited_ = true;
        exited_cv_.notify_all();
        return;
      }
      bool more;
      int fd = -1;
      {
        MutexLock lock(pub_.mu);
        Write(batch, &answers);
        ReadFrames(&answers);
        more = pub_.conn && !pub_.broken && (amqp_frames_enqueued(pub_.conn) || amqp_data_in_buffer(pub_.conn));
        if (pub_.conn && !pub_.broken) fd = amqp_get_sockfd(pub_.conn);
        // A block ends with the link it was announced on.
        if (fd < 0 && blocked_.load(std::memory_order_relaxed)) SetBlocked(false, "");
      }
      const bool wrote = !batch.empty();
      batch.clear();
      Give(answers);
      if (more || wrote) continue;
      Sleep(fd);
    }
  }

  // Waits until a message is queued, the socket has something to read, or the idle period
  // passed.
  void Sleep(int fd) {
    {
      MutexLock lock(queue_mu_);
      if ((!queue_.empty() && !blocked_.load(std::memory_order_acquire)) || quit_.load(std::memory_order_acquire)) {
        return;
      }
      sleeping_ = true;
    }
    struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, fd >= 0 ? 2 : 1, kIdlePollMs);
    {
      MutexLock lock(queue_mu_);
      sleeping_ = false;
    }
    uint64_t n;
    [[maybe_unused]] ssize_t r = read(wake_fd_, &n, sizeof n);
  }

  // Writes a batch in order, reading the broker's frames between chunks. A link that breaks
  // is opened again for the next message; when that fails the rest of the batch fails with it.
  // When the broker blocks the connection, the rest of the batch goes back to the queue.
  void Write(std::deque<Message>& batch, Answers* answers) REQUIRES(pub_.mu) {
    Error unreachable;
    size_t in_chunk = 0, chunk_bytes = 0;
    auto now = Clock::now();
    for (size_t i = 0; i < batch.size(); ++i) {
      Message& m = batch[i];
      if (!unreachable && blocked_.load(std::memory_order_relaxed) && !quit_.load(std::memory_order_relaxed)) {
        Requeue(batch, i);
        break;
      }
      if (unreachable || quit_.load(std::memory_order_relaxed)) {
        answers->emplace_back(m.ticket, unreachable ? unreachable : Error::New("rabbitmq client closed"));
        continue;
      }
      // A message that timed out while queued has had its outcome: it is not sent late.
      if (m.deadline <= now && InFlight::Expired(m.ticket)) continue;
      if (Error err = EnsureChannel(answers)) {
        if (pub_.broken) unreachable = err;
        answers->emplace_back(m.ticket, err);
        continue;
      }
      if (in_chunk == 0) Cork(true);
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      props.delivery_mode = 1;
      amqp_bytes_t exchange{m.exchange.size(), m.exchange.data()};
      amqp_bytes_t key{m.key.size(), m.key.data()};
      amqp_bytes_t body{m.payload.size(), m.payload.data()};
      int st = amqp_basic_publish(pub_.conn, channel_, exchange, key, 0, 0, &props, body);
      if (st != AMQP_STATUS_OK) {
        Error err = Error::New(amqp_error_string2(st));
        if (st == AMQP_STATUS_SOCKET_ERROR || st == AMQP_STATUS_CONNECTION_CLOSED ||
            st == AMQP_STATUS_HEARTBEAT_TIMEOUT || st == AMQP_STATUS_SSL_ERROR) {
          pub_.broken = true;
          FailUnconfirmed(err, answers);
          in_chunk = 0;
        }
        answers->emplace_back(m.ticket, err);
        continue;
      }
      unconfirmed_.push_back(m.ticket);
      chunk_bytes += m.payload.size();
      if (++in_chunk == kWriteChunk || chunk_bytes >= kWriteChunkBytes) {
        Cork(false);
        in_chunk = 0;
        chunk_bytes = 0;
        ReadFrames(answers);
        now = Clock::now();
      }
    }
    if (in_chunk > 0) Cork(false);
  }

  // Puts the messages of the batch from `from` on back in front of the queue, in order.
  void Requeue(std::deque<Message>& batch, size_t from) {
    {
      MutexLock lock(queue_mu_);
      queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(batch.end()));
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
  }

  Error BlockedError() {
    MutexLock lock(blocked_mu_);
    return Error::New("rabbitmq broker blocked the connection: " + blocked_reason_);
  }

  // The broker stopped or started again reading the publishing connection.
  void SetBlocked(bool blocked, const std::string& reason) {
    {
      MutexLock lock(blocked_mu_);
      blocked_reason_ = reason;
    }
    if (blocked_.exchange(blocked, std::memory_order_acq_rel) == blocked) return;
    if (blocked) {
      log::Warnf("rabbitmq broker blocked the connection: %s", reason);
    } else {
      log::Infof("rabbitmq broker unblocked the connection");
    }
  }

  // Holds small writes back while a chunk is written, so that the broker reads it in few
  // segments.
  void Cork(bool on) REQUIRES(pub_.mu) {
    if (!pub_.conn || pub_.broken) return;
    int v = on ? 1 : 0;
    setsockopt(amqp_get_sockfd(pub_.conn), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  // Reads the frames already waiting without blocking: confirms, a channel or the
  // connection closed by the broker. Sends heartbeats when due.
  void ReadFrames(Answers* answers) REQUIRES(pub_.mu) {
    if (!pub_.conn || pub_.broken) return;
    for (;;) {
      amqp_frame_t frame;
      struct timeval tv {
        0, 0
      };
      int st = amqp_simple_wait_frame_noblock(pub_.conn, &frame, &tv);
      if (st == AMQP_STATUS_TIMEOUT) break;
      if (st != AMQP_STATUS_OK) {
        pub_.broken = true;
        FailUnconfirmed(Error::New(amqp_error_string2(st)), answers);
        return;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_t& m = frame.payload.method;
      if (m.id == AMQP_BASIC_ACK_METHOD || m.id == AMQP_BASIC_NACK_METHOD) {
        if (frame.channel != channel_ || !channel_open_) continue;
        const bool ack = m.id == AMQP_BASIC_ACK_METHOD;
        const uint64_t tag = ack ? static_cast<amqp_basic_ack_t*>(m.decoded)->delivery_tag
                                 : static_cast<amqp_basic_nack_t*>(m.decoded)->delivery_tag;
        const bool multiple = ack ? static_cast<amqp_basic_ack_t*>(m.decoded)->multiple
                                  : static_cast<amqp_basic_nack_t*>(m.decoded)->multiple;
        Confirm(tag, multiple, ack ? Error() : Error::New("rabbitmq broker refused the message"), answers);
      } else if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
        Error err = Error::New(CloseText(m));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(pub_.conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (frame.channel == channel_) {
          // Everything written on it after the refused message is dropped by the broker.
          channel_open_ = false;
          FailUnconfirmed(err, answers);
        }
      } else if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
        Error err = Error::New(CloseText(m));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(pub_.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        pub_.broken = true;
        FailUnconfirmed(err, answers);
        return;
      } else if (m.id == AMQP_CONNECTION_BLOCKED_METHOD) {
        const amqp_bytes_t& reason = static_cast<amqp_connection_blocked_t*>(m.decoded)->reason;
        SetBlocked(true, std::string(static_cast<const char*>(reason.bytes), reason.len));
      } else if (m.id == AMQP_CONNECTION_UNBLOCKED_METHOD) {
        SetBlocked(false, "");
      }
    }
    amqp_maybe_release_buffers(pub_.conn);
  }

  // The broker's confirm of one delivery tag, or of every one up to it.
  void Confirm(uint64_t tag, bool multiple, const Error& err, Answers* answers) REQUIRES(pub_.mu) {
    if (tag < first_tag_) return;
    if (multiple) {
      while (!unconfirmed_.empty() && first_tag_ <= tag) {
        if (unconfirmed_.front()) answers->emplace_back(unconfirmed_.front(), err);
        unconfirmed_.pop_front();
        ++first_tag_;
      }
      return;
    }
    const uint64_t i = tag - first_tag_;
    if (i >= unconfirmed_.size() || !unconfirmed_[i]) return;
    answers->emplace_back(unconfirmed_[i], err);
    unconfirmed_[i] = nullptr;
    while (!unconfirmed_.empty() && !unconfirmed_.front()) {
      unconfirmed_.pop_front();
      ++first_tag_;
    }
  }

  // The channel or the connection ended: nothing written on it will be confirmed.
  void FailUnconfirmed(const Error& err, Answers* answers) REQUIRES(pub_.mu) {
    for (InFlight::Ticket* t : unconfirmed_) {
      if (t) answers->emplace_back(t, err);
    }
    unconfirmed_.clear();
    first_tag_ = 1;
  }

  // Keeps one publishing channel in confirm mode; a broken link is opened again on the next use.
  // After a failed attempt, the next one waits (kFirstRetryWait, doubling up to kMostRetryWait);
  // meanwhile each message fails at once with the last attempt's error.
  Error EnsureChannel(Answers* answers) REQUIRES(pub_.mu) {
    if (pub_.broken || !pub_.conn) {
      FailUnconfirmed(Error::New("rabbitmq connection lost"), answers);
      pub_.Close();
      pub_.broken = true;
      channel_open_ = false;
      SetBlocked(false, "");
      if (Clock::now() < retry_at_) return open_err_;
      pub_.broken = false;
      if (Error err = pub_.Open(cfg_)) {
        pub_.Close();
        pub_.broken = true;
        retry_wait_ = retry_wait_ == Duration::zero() ? Duration(kFirstRetryWait)
                                                      : std::min<Duration>(retry_wait_ * 2, kMostRetryWait);
        retry_at_ = Clock::now() + retry_wait_;
        open_err_ = err;
        log::Warnf("rabbitmq 连接失败: %s. %dms后重试", err.Text(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(retry_wait_).count());
        return err;
      }
      retry_wait_ = Duration::zero();
      retry_at_ = Clock::time_point();
    }
    if (channel_open_) return Error();
    FailUnconfirmed(Error::New("rabbitmq channel closed"), answers);
    channel_ = static_cast<amqp_channel_t>(channel_ % 60000 + 1);
    amqp_channel_open(pub_.conn, channel_);
    if (Error err = RpcResult()) return err;
    amqp_confirm_select(pub_.conn, channel_);
    if (Error err = RpcResult()) return err;
    channel_open_ = true;
    return Error();
  }

  // The outcome of the last call on the publishing link that waits for the broker's answer.
  Error RpcResult() REQUIRES(pub_.mu) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(pub_.conn);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return Error();
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ||
        (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD)) {
      pub_.broken = true;
    }
    return Error::New(ReplyText(r));
  }

  const RabbitMQConfig cfg_;
  const Duration close_timeout_;
  const Duration publish_timeout_;
  InFlight inflight_;
  Link pub_;
  // The publishing channel and what was written on it.
  amqp_channel_t channel_ GUARDED_BY(pub_.mu) = 0;
  bool channel_open_ GUARDED_BY(pub_.mu) = false;
  std::deque<InFlight::Ticket*> unconfirmed_ GUARDED_BY(pub_.mu);  // delivery tags first_tag_, first_tag_ + 1, ...
  uint64_t first_tag_ GUARDED_BY(pub_.mu) = 1;
  // The last failed attempt to open the publishing link.
  Error open_err_ GUARDED_BY(pub_.mu);
  Duration retry_wait_ GUARDED_BY(pub_.mu){0};
  Clock::time_point retry_at_ GUARDED_BY(pub_.mu);
  // The broker announced that it does not read the publishing connection (connection.blocked)
  // and has not announced the end of it yet.
  std::atomic<bool> blocked_{false};
  std::atomic<bool> closed_{false};  // the clean-up has begun
  Mutex blocked_mu_;
  std::string blocked_reason_ GUARDED_BY(blocked_mu_);
  // Messages handed over and not yet taken by the publisher.
  Mutex queue_mu_;
  std::deque<Message> queue_ GUARDED_BY(queue_mu_);
  bool sleeping_ GUARDED_BY(queue_mu_) = false;  // the publisher waits for a wake-up
  bool closing_ GUARDED_BY(queue_mu_) = false;
  bool exited_ GUARDED_BY(queue_mu_) = false;  // the publisher has returned
  std::condition_variable exited_cv_;
  std::atomic<bool> quit_{false};
  int wake_fd_ = -1;
  std::thread publisher_;
  Mutex subs_mu_;
  std::multimap<std::string, std::unique_ptr<Subscription>> subs_;  // by routing key
};

}  // namespace

Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg, const PublishLimits& limits) {
  if (std::string w = cfg.TLS.InsecureWarning("mq.rabbit.tls"); !w.empty()) log::Warnf("%s", w);
  auto client = std::make_shared<RabbitMQ>(cfg, limits);
  if (Error err = client->Open()) return Errorf("创建AMQP客户端错误: %+v", err);
  Connection conn;
  conn.mq = client;
  conn.clean = [client] {
    if (Error err = client->Close()) log::Errorf("rabbitmq close error: %s", err.Text());
  };
  return conn;
}

}  // namespace morvanta::mq
