#include "mq/mqtt.h"

#include <MQTTAsync.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "log/log.h"
#include "mq/drop_count.h"
#include "mq/inflight.h"
#include "mq/mqtt_wire.h"
#include "mq/tls_openssl.h"

namespace morvanta::mq {
namespace {

// How long a blocking publish may wait for the client to take the message.
constexpr auto kSendTimeout = std::chrono::seconds(30);
// Work in progress allowed at clean-up.
constexpr int kDisconnectTimeoutMs = 250;
// Low-priority messages dropped while the link is down are logged at most this often.
constexpr auto kDropReportInterval = std::chrono::seconds(10);
// One write of the publishing link carries at most this many messages, or about this many
// bytes.
constexpr size_t kBatchMessages = 2048;
constexpr size_t kBatchBytes = 512 * 1024;
// After a write, the publishing link lingers this long for more messages before it sleeps
// until woken: under load a write then carries many messages and no publisher has to wake
// it, at the price of this much latency for a lone message.
constexpr auto kLinger = std::chrono::microseconds(500);
// Waits between attempts to reopen the publishing link: doubling from the first to the last.
constexpr auto kRedialFirst = std::chrono::milliseconds(500);
constexpr auto kRedialLast = std::chrono::seconds(5);

// True on the client library's own threads, which run message handlers, connection
// callbacks and the answers to requests. A call made there must not wait for an answer:
// the answer would come on the thread that waits.
thread_local bool tl_client_thread = false;

std::string CodeText(int rc) {
  const char* text = MQTTAsync_strerror(rc);
  return text ? std::string(text) : Sprintf("MQTT error %d", rc);
}

std::string FailureText(const MQTTAsync_failureData* f) {
  if (!f) return "MQTT operation failed";
  if (f->message && *f->message) return f->message;
  return CodeText(f->code);
}

// The outcome of one subscribe, unsubscribe or connect, waited for by its caller.
struct Waiter {
  Mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;

  static void OnSuccess(void* ctx, MQTTAsync_successData*) {
    tl_client_thread = true;
    static_cast<Waiter*>(ctx)->Finish(Error());
  }
  static void OnFailure(void* ctx, MQTTAsync_failureData* f) {
    tl_client_thread = true;
    static_cast<Waiter*>(ctx)->Finish(Error::New(FailureText(f)));
  }
  void Finish(Error e) {
    MutexLock lock(mu);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
  Error Wait() {
    UniqueLock lock(mu);
    cv.wait(lock.Native(), [this] { return done; });
    return err;
  }
};

// A subscribe or unsubscribe asked for on a client thread, which does not wait for its
// answer: a refusal is logged when it comes.
struct Request {
  std::string filter;
  bool subscribe;

  static void OnSuccess(void* ctx, MQTTAsync_successData*) { delete static_cast<Request*>(ctx); }
  static void OnFailure(void* ctx, MQTTAsync_failureData* f) {
    std::unique_ptr<Request> r(static_cast<Request*>(ctx));
    log::Errorf(r->subscribe ? "MQTT 订阅失败: 主题=%s, %s" : "MQTT 取消订阅失败: 主题=%s, %s", r->filter,
                FailureText(f));
  }
};

class MqttMQ final : public MQ {
 public:
  MqttMQ(const MQTTConfig& cfg, const PublishLimits& limits)
      : offline_buffer_(cfg.OfflineBuffer < 0 ? 0 : cfg.OfflineBuffer),
        close_timeout_(limits.closeTimeout),
        inflight_(static_cast<size_t>(limits.maxInFlight)) {}

  ~MqttMQ() override {
    Close();
    StopWriter();
    if (client_) MQTTAsync_destroy(&client_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Error Connect(const MQTTConfig& cfg) {
    if (cfg.TLS.Enabled()) {
      if (Error err = cfg.TLS.Check("mq.mqtt.tls")) return err;
      // The client checks the broker's certificate against the host it dials and has no
      // way to check another name.
      if (!cfg.TLS.ServerName.empty() && cfg.TLS.ServerName != cfg.Host) {
        return Error::New(Sprintf(
            "mq.mqtt.tls.serverName: the MQTT client checks the broker's certificate against mq.mqtt.host (%s); "
            "set mq.mqtt.host to %s instead",
            cfg.Host, cfg.TLS.ServerName));
      }
      if (std::string w = cfg.TLS.InsecureWarning("mq.mqtt.tls"); !w.empty()) log::Warnf("%s", w);
    }
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    // The client holds messages while it reconnects only when there is an offline buffer.
    // Its own count of held messages walks its whole queue on every send, so the bound is
    // kept here instead (the messages in flight) and the client's is set out of reach.
    co.sendWhileDisconnected = offline_buffer_ > 0 ? 1 : 0;
    co.maxBufferedMessages = std::numeric_limits<int>::max();
    co.deleteOldestMessages = 1;
    const std::string uri = cfg.DNS();
    int rc = MQTTAsync_createWithOptions(&client_, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    if (rc != MQTTASYNC_SUCCESS) {
      client_ = nullptr;
      return Error::New(CodeText(rc));
    }
    MQTTAsync_setCallbacks(client_, this, &MqttMQ::OnLost, &MqttMQ::OnMessage, nullptr);
    MQTTAsync_setConnected(client_, this, &MqttMQ::OnConnected);

    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.cleansession = 1;
    opts.keepAliveInterval = static_cast<int>(cfg.KeepAlive);
    opts.connectTimeout = static_cast<int>(cfg.ConnectTimeout);
    opts.automaticReconnect = 1;
    opts.minRetryInterval = 1;
    opts.maxRetryInterval = 600;
    if (!cfg.Username.empty()) opts.username = cfg.Username.c_str();
    if (!cfg.Password.empty()) opts.password = cfg.Password.c_str();
    // The client keeps its own copy of these for every reconnection.
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (cfg.TLS.Enabled()) {
      const TLSConfig& t = cfg.TLS;
      if (!t.CAFile.empty()) ssl.trustStore = t.CAFile.c_str();
      if (!t.CertFile.empty()) ssl.keyStore = t.CertFile.c_str();
      if (!t.KeyFile.empty()) ssl.privateKey = t.KeyFile.c_str();
      ssl.enableServerCertAuth = t.InsecureSkipVerify ? 0 : 1;
      ssl.verify = t.InsecureSkipVerify ? 0 : 1;  // the host name in the certificate
      ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
      ssl.ssl_error_cb = &MqttMQ::OnTLSError;
      ssl.ssl_error_context = this;
      opts.ssl = &ssl;
    }
    Waiter w;
    opts.onSuccess = &Waiter::OnSuccess;
    opts.onFailure = &Waiter::OnFailure;
    opts.context = &w;
    rc = MQTTAsync_connect(client_, &opts);
    if (rc != MQTTASYNC_SUCCESS) return Error::New(CodeText(rc));
    if (Error err = w.Wait()) {
      if (!cfg.TLS.Enabled()) return err;
      // The client tells the TLS library's reason only for some failures, and not the
      // certificate's fault (expired, another name, an unknown CA): one connection of our
      // own finds it.
      std::string client_reason = TakeTLSError();
      std::string reason = DiagnoseTLS(cfg.Host, static_cast<int>(cfg.Port), cfg.TLS, cfg.Host);
      if (reason.empty()) reason = client_reason;
      return Error::Wrap(Sprintf("mq.mqtt.tls: %s: %s%s", uri, err.Text(), reason.empty() ? "" : " (" + reason + ")"),
                         err);
    }
    TakeTLSError();
    // Plain links publish through a link of their own that writes many messages at once;
    // TLS links publish through the client.
    if (!cfg.TLS.Enabled()) {
      wire_opt_.host = cfg.Host;
      wire_opt_.port = static_cast<int>(cfg.Port);
      wire_opt_.username = cfg.Username;
      wire_opt_.password = cfg.Password;
      wire_opt_.keepAlive = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(cfg.KeepAlive, 65535)));
      wire_opt_.connectTimeout =
          std::chrono::seconds(static_cast<int64_t>(std::clamp<uint64_t>(cfg.ConnectTimeout, 1, 3600)));
      wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake_fd_ < 0) return Error::New(Sprintf("eventfd: %s", std::strerror(errno)));
      auto link = wire::Link::Dial(wire_opt_, wake_fd_);
      if (!link.ok()) return link.error();
      link_ = std::move(*link);
      use_wire_ = true;
      wire_up_ = true;
      writer_ = std::thread([this] { WriterLoop(); });
    }
    started_ = true;
    // The connected event may have fired before started_ was set.
    connected_ = MQTTAsync_isConnected(client_) != 0;
    return Error();
  }

  // Waits for the messages in flight (up to the close limit), reports the ones that had
  // to be dropped, then disconnects.
  void Close() {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return;
    if (!client_) return;
    inflight_.Close(Error::New("not Connected"));
    if (size_t dropped = inflight_.Drain(close_timeout_, Error::New("MQTT 连接关闭, 消息未发送"))) {
      log::Errorf("MQTT 关闭: 未完成消息=%d. 等待超时,消息丢弃", dropped);
    }
    StopWriter();
    ReportDropped(dropped_low_.Take());
    size_t held = 0;
    {
      MutexLock lock(queue_mu_);
      for (Outgoing& m : queue_) InFlight::Expired(m.ticket);
      queue_.clear();
      low_queued_ = 0;
      held = static_cast<size_t>(window_);
    }
    // Messages whose deadline passed while the client held them for the link's return go
    // with the client.
    if (held > 0 && !MQTTAsync_isConnected(client_)) {
      log::Warnf("MQTT 关闭: 离线缓冲中已超时的消息=%d条, 丢弃", held);
    }
    MQTTAsync_setCallbacks(client_, nullptr, nullptr, nullptr, nullptr);
    MQTTAsync_setConnected(client_, nullptr, nullptr);
    if (MQTTAsync_isConnected(client_)) {
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
      d.timeout = kDisconnectTimeoutMs;
      Waiter w;
      d.onSuccess = &Waiter::OnSuccess;
      d.onFailure = &Waiter::OnFailure;
      d.context = &w;
      if (MQTTAsync_disconnect(client_, &d) == MQTTASYNC_SUCCESS) {
        UniqueLock lock(w.mu);
        w.cv.wait_for(lock.Native(), std::chrono::seconds(2), [&] { return w.done; });
      }
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    MutexLock lock(lock_);
    callbacks_.push_back(std::move(cb));
  }

  // Subscribing again to a filter replaces its handler. On a client thread (a handler or a
  // connection callback) the subscription is asked for without waiting for the broker's answer.
  Error Consume(const Context&, const std::vector<std::string>& topic, int splitN, Handler handler) override {
    std::string filter = MQTTTopic(topic);
    {
      MutexLock lock(handlers_mu_);
      std::erase_if(handlers_, [&](const Subscription& s) { return s.filter == filter; });
      handlers_.push_back({filter, splitN, std::move(handler)});
    }
    if (tl_client_thread) return Ask(filter, true);
    Waiter w;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = &Waiter::OnSuccess;
    r.onFailure = &Waiter::OnFailure;
    r.context = &w;
    int rc = MQTTAsync_subscribe(client_, filter.c_str(), 0, &r);
    Error err = rc == MQTTASYNC_SUCCESS ? w.Wait() : Error::New(CodeText(rc));
    if (err) RemoveHandlers(filter);
    return err;
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    std::string filter = MQTTTopic(topic);
    if (tl_client_thread) {
      RemoveHandlers(filter);
      return Ask(filter, false);
    }
    Waiter w;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = &Waiter::OnSuccess;
    r.onFailure = &Waiter::OnFailure;
    r.context = &w;
    int rc = MQTTAsync_unsubscribe(client_, filter.c_str(), &r);
    if (rc != MQTTASYNC_SUCCESS) return Error::New(CodeText(rc));
    if (Error err = w.Wait()) return err;
    RemoveHandlers(filter);
    return Error();
  }

  Error Publish(const Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    // Shared with the completion, which comes after this call returned for a message the
    // client holds while it reconnects.
    auto out = std::make_shared<Outcome>();
    auto done = [out](const Error& err) { out->Set(err); };
    if (!PublishUp()) {
      // Held by the client until the link is back, sent in order then: taken, unless the
      // offline buffer is full or the client refuses it at once.
      Send(MQTTTopic(topic), std::string(payload), Clock::time_point::max(), done);
      Error err;
      return out->Done(&err) ? err : Error();
    }
    if (tl_client_thread) {
      // Its answer would come on this thread: taken unless refused at once, and a failure
      // that comes later is logged.
      std::string name = MQTTTopic(topic);
      return SendTaken(name, std::string(payload), Clock::now() + kSendTimeout, /*low=*/false,
                       [name](const Error& err) {
                         if (err) log::Errorf("MQTT 发布: 主题=%s. %s", name, err.Text());
                       });
    }
    Send(MQTTTopic(topic), std::string(payload), Clock::now() + kSendTimeout, done);
    Error err = out->Wait();
    if (err.SameAs(InFlight::TimedOut())) return Error::New("publish was not sent within 30s");
    return err;
  }

  void PublishAsync(const Context&, const std::vector<std::string>& topic, std::string payload,
                    Clock::time_point deadline, Completion done) override {
    if (HoldsOffline()) return SendHeld(MQTTTopic(topic), std::move(payload), std::move(done), /*low=*/false);
    Send(MQTTTopic(topic), std::move(payload), deadline, std::move(done));
  }

  void PublishLowPriority(const Context&, const std::vector<std::string>& topic, std::string payload,
                          Clock::time_point deadline, Completion done) override {
    if (HoldsOffline()) return SendHeld(MQTTTopic(topic), std::move(payload), std::move(done), /*low=*/true);
    Send(MQTTTopic(topic), std::move(payload), deadline, std::move(done), /*low=*/true);
  }

  bool Flush(Duration timeout) override { return inflight_.WaitEmpty(timeout); }

  State Status() const override {
    State st;
    st.connected = PublishUp();
    st.inFlight = inflight_.Pending();
    if (!st.connected) st.offlineHeld = st.inFlight;
    return st;
  }

 private:
  struct Subscription {
    std::string filter;
    int splitN;
    Handler handler;
  };

  // A message taken by the connector and not yet handed to the client.
  struct Outgoing {
    std::string topic;
    std::string payload;
    InFlight::Ticket* ticket = nullptr;
    bool low = false;
  };

  // Takes one QoS 0 message; it is handed to the client in order, at most kWindow at a
  // time, and its outcome arrives through OnSent/OnNotSent. While the link is down the
  // messages wait in the offline buffer; from half full on, low-priority ones are dropped,
  // and when it is full a message of normal priority takes the place of the oldest
  // low-priority one still waiting.
  void Send(std::string topic, std::string payload, Clock::time_point deadline, Completion done, bool low = false) {
    if (closed_ || !started_) return done(Error::New("not Connected"));
    if (!PublishUp()) {
      if (offline_buffer_ == 0) return done(Error());  // the bare client drops QoS 0 while reconnecting
      const size_t held = inflight_.Pending();
      if (low && held >= static_cast<size_t>(offline_buffer_) / 2) {
        ReportDropped(dropped_low_.Add());
        return done(Error::New(Sprintf("MQTT 发布: 主题=%s. 离线缓冲过半, 低优先级消息丢弃", topic)));
      }
      if (held >= static_cast<size_t>(offline_buffer_) && (low || !DropOldestLow())) {
        return done(Error::New(Sprintf("MQTT 发布: 主题=%s. 离线缓冲已满(%d条), 消息未发送", topic, offline_buffer_)));
      }
    }
    InFlight::Ticket* ticket = inflight_.Add(deadline, std::move(done));
    if (!ticket) return;
    ticket->client = this;
    if (use_wire_) {
      bool wake = false;
      {
        MutexLock lock(queue_mu_);
        queue_.push_back({std::move(topic), std::move(payload), ticket, low});
        if (low) ++low_queued_;
        wake = std::exchange(writer_idle_, false);
      }
      if (wake) Wake();
      return;
    }
    {
      MutexLock lock(queue_mu_);
      queue_.push_back({std::move(topic), std::move(payload), ticket, low});
      if (low) ++low_queued_;
      if (feeding_ || window_ >= kWindow) return;
      feeding_ = true;
    }
    Feed();
  }

  // The link is down and messages wait for it in the offline buffer.
  bool HoldsOffline() const { return offline_buffer_ > 0 && started_ && !closed_ && !PublishUp(); }

  // Whether messages can go out now: the client is connected (as its callbacks report) and
  // so is the publishing link.
  bool PublishUp() const {
    return connected_.load(std::memory_order_acquire) && (!use_wire_ || wire_up_.load(std::memory_order_acquire));
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  void StopWriter() {
    if (!writer_.joinable()) return;
    stop_writer_ = true;
    Wake();
    writer_.join();
  }

  // Waits up to `d` or until woken.
  void Nap(Duration d) {
    pollfd p{wake_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) > 0) {
      uint64_t n;
      while (::read(wake_fd_, &n, sizeof(n)) > 0) {
      }
    }
  }

  // The publishing link's own thread: takes the queued messages in order, writes them in
  // batches, answers each one once its bytes are with the broker's socket, and reopens the
  // link when it breaks (the messages not written wait for it, in order).
  void WriterLoop() {
    tl_client_thread = true;
    std::vector<Outgoing> batch;
    std::vector<size_t> ends;  // where each message of the batch ends in buf
    std::string buf;
    Duration redial = kRedialFirst;
    bool wrote = false;  // the last pass wrote a batch
    while (!stop_writer_.load()) {
      if (!link_) {
        auto link = wire::Link::Dial(wire_opt_, wake_fd_);
        if (!link.ok()) {
          log::Errorf("MQTT 发布连接失败: %s", link.error().Text());
          Nap(redial);
          redial = std::min<Duration>(redial * 2, kRedialLast);
          continue;
        }
        link_ = std::move(*link);
        redial = kRedialFirst;
        wire_up_.store(true, std::memory_order_release);
        log::Infof("MQTT 发布连接已恢复");
        if (connected_.load(std::memory_order_acquire)) ReportDropped(dropped_low_.Take());
      }
      batch.clear();
      if (!connected_.load(std::memory_order_acquire)) {
        // The messages wait for the client's link too, as its callbacks report it.
        {
          MutexLock lock(queue_mu_);
          writer_idle_ = true;
        }
        if (Error err = link_->Idle(std::chrono::milliseconds(1000))) Lost(err);
        continue;
      }
      {
        MutexLock lock(queue_mu_);
        size_t bytes = 0;
        while (!queue_.empty() && batch.size() < kBatchMessages && bytes < kBatchBytes) {
          Outgoing& m = queue_.front();
          bytes += m.topic.size() + m.payload.size() + 8;
          if (m.low) --low_queued_;
          batch.push_back(std::move(m));
          queue_.pop_front();
        }
        if (batch.empty() && !wrote) writer_idle_ = true;
      }
      if (batch.empty() && wrote) {
        wrote = false;
        std::this_thread::sleep_for(kLinger);
        continue;
      }
      if (batch.empty()) {
        if (Error err = link_->Idle(std::chrono::milliseconds(1000))) Lost(err);
        continue;
      }
      buf.clear();
      ends.clear();
      for (Outgoing& m : batch) {
        if (InFlight::Expired(m.ticket)) {
          m.ticket = nullptr;
          ends.push_back(buf.size());
          continue;
        }
        wire::AppendPublish(buf, m.topic, m.payload);
        ends.push_back(buf.size());
      }
      size_t written = 0;
      wrote = true;
      Error err = link_->Write(buf, &written, [this] { return stop_writer_.load(); });
      size_t k = 0;
      for (; k < batch.size() && ends[k] <= written; ++k) {
        if (batch[k].ticket) InFlight::Answer(batch[k].ticket, Error());
      }
      if (!err) continue;
      // What the broker did not take waits for the link's return, ahead of what came since.
      {
        MutexLock lock(queue_mu_);
        for (size_t j = batch.size(); j-- > k;) {
          if (!batch[j].ticket) continue;
          if (batch[j].low) ++low_queued_;
          queue_.push_front(std::move(batch[j]));
        }
      }
      if (!stop_writer_.load()) Lost(err);
    }
    if (link_) link_->Disconnect();
    link_.reset();
    wire_up_.store(false, std::memory_order_release);
  }

  void Lost(const Error& err) {
    wire_up_.store(false, std::memory_order_release);
    link_.reset();
    log::Errorf("MQTT 发布连接断开: %s", err.Text());
  }

  // While the link is down: a message the offline buffer takes counts as taken at once, as
  // for the waiting publish, and is sent in order once the link is back (no deadline while
  // held: the buffer's size bounds it). A refusal at once (buffer full) is the outcome;
  // what happens to a held message later is counted by the buffer and the clean-up.
  void SendHeld(std::string topic, std::string payload, Completion done, bool low) {
    done(SendTaken(std::move(topic), std::move(payload), Clock::time_point::max(), low, nullptr));
  }

  // Hands a message over and returns at once: its refusal when it is refused at once, else
  // no error; an outcome that comes after the return goes to `later` (when given).
  Error SendTaken(std::string topic, std::string payload, Clock::time_point deadline, bool low, Completion later) {
    struct Handed {
      Mutex mu;
      bool returned = false;
      bool answered = false;
      Error err;
    };
    auto h = std::make_shared<Handed>();
    Send(
        std::move(topic), std::move(payload), deadline,
        [h, later = std::move(later)](const Error& err) {
          {
            MutexLock lock(h->mu);
            if (!h->returned) {
              h->answered = true;
              h->err = err;
              return;
            }
          }
          if (later) later(err);
        },
        low);
    MutexLock lock(h->mu);
    h->returned = true;
    return h->answered ? h->err : Error();
  }

  // Fails the oldest low-priority message not yet handed to the client, making room for
  // another; false when there is none.
  bool DropOldestLow() {
    Outgoing m;
    {
      MutexLock lock(queue_mu_);
      if (low_queued_ == 0) return false;
      auto it = std::find_if(queue_.begin(), queue_.end(), [](const Outgoing& o) { return o.low; });
      if (it == queue_.end()) return false;
      m = std::move(*it);
      queue_.erase(it);
      --low_queued_;
    }
    ReportDropped(dropped_low_.Add());
    InFlight::Answer(m.ticket, Error::New(Sprintf("MQTT 发布: 主题=%s. 离线缓冲已满, 低优先级消息丢弃", m.topic)));
    return true;
  }

  void ReportDropped(size_t n) {
    if (n > 0) log::Warnf("MQTT 离线缓冲: 丢弃低优先级消息=%d条", n);
  }

  // Asks for a subscribe or unsubscribe without waiting for the answer.
  Error Ask(const std::string& filter, bool subscribe) {
    auto* req = new Request{filter, subscribe};
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = &Request::OnSuccess;
    r.onFailure = &Request::OnFailure;
    r.context = req;
    int rc = subscribe ? MQTTAsync_subscribe(client_, filter.c_str(), 0, &r)
                       : MQTTAsync_unsubscribe(client_, filter.c_str(), &r);
    if (rc == MQTTASYNC_SUCCESS) return Error();
    delete req;  // a refused request never calls back
    if (subscribe) RemoveHandlers(filter);
    return Error::New(CodeText(rc));
  }

  // Hands queued messages to the client while its window has room. Only one task feeds at
  // a time (the one that set feeding_), so that messages reach the client in order.
  void Feed() {
    for (;;) {
      Outgoing m;
      {
        MutexLock lock(queue_mu_);
        if (queue_.empty() || window_ >= kWindow) {
          feeding_ = false;
          return;
        }
        m = std::move(queue_.front());
        queue_.pop_front();
        if (m.low) --low_queued_;
        ++window_;
      }
      int rc = MQTTASYNC_SUCCESS;
      if (!InFlight::Expired(m.ticket)) {
        MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
        r.onSuccess = &MqttMQ::OnSent;
        r.onFailure = &MqttMQ::OnNotSent;
        r.context = m.ticket;
        rc = MQTTAsync_send(client_, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(), 0, 0, &r);
        if (rc == MQTTASYNC_SUCCESS) continue;
        // A refused send never calls back: its answer is this one.
        InFlight::Answer(m.ticket, Error::New(CodeText(rc)));
      }
      MutexLock lock(queue_mu_);
      --window_;
    }
  }

  // The client answered one message: its window has room again.
  void Answered() {
    {
      MutexLock lock(queue_mu_);
      --window_;
      if (feeding_ || queue_.empty()) return;
      feeding_ = true;
    }
    Feed();
  }

  static void OnSent(void* ctx, MQTTAsync_successData*) {
    tl_client_thread = true;
    auto* ticket = static_cast<InFlight::Ticket*>(ctx);
    auto* self = static_cast<MqttMQ*>(ticket->client);
    InFlight::Answer(ticket, Error());
    self->Answered();
  }
  static void OnNotSent(void* ctx, MQTTAsync_failureData* f) {
    tl_client_thread = true;
    auto* ticket = static_cast<InFlight::Ticket*>(ctx);
    auto* self = static_cast<MqttMQ*>(ticket->client);
    InFlight::Answer(ticket, Error::New(FailureText(f)));
    self->Answered();
  }

  static void OnConnected(void* ctx, char*) {
    tl_client_thread = true;
    auto* self = static_cast<MqttMQ*>(ctx);
    self->connected_.store(true, std::memory_order_release);
    log::Infof("MQTT 已连接");
    if (self->PublishUp()) self->ReportDropped(self->dropped_low_.Take());
    if (self->use_wire_) self->Wake();
    MutexLock lock(self->lock_);
    for (auto& cb : self->callbacks_) {
      if (Error err = cb->Connect(*self)) log::Fatalf("connect callback err, %s", err.Text());
    }
  }

  // The TLS library's reasons for a failed handshake, kept for the connect error and
  // logged for a reconnection.
  static int OnTLSError(const char* str, size_t len, void* ctx) {
    auto* self = static_cast<MqttMQ*>(ctx);
    std::string reason(str, len);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    if (!self->started_.load(std::memory_order_acquire)) {
      MutexLock lock(self->tls_mu_);
      if (!self->tls_error_.empty()) self->tls_error_ += "; ";
      self->tls_error_ += reason;
    } else {
      log::Errorf("MQTT TLS错误: %s", reason);
    }
    return 0;
  }

  std::string TakeTLSError() {
    MutexLock lock(tls_mu_);
    return std::exchange(tls_error_, std::string());
  }

  static void OnLost(void* ctx, char* cause) {
    tl_client_thread = true;
    auto* self = static_cast<MqttMQ*>(ctx);
    self->connected_.store(false, std::memory_order_release);
    log::Errorf("MQTT Lost错误: %s", cause && *cause ? std::string(cause) : std::string("connection lost"));
    MutexLock lock(self->lock_);
    for (auto& cb : self->callbacks_) {
      if (Error err = cb->Lost(*self)) log::Fatalf("lost callback err, %s", err.Text());
    }
  }

  static int OnMessage(void* ctx, char* topicName, int topicLen, MQTTAsync_message* m) {
    tl_client_thread = true;
    auto* self = static_cast<MqttMQ*>(ctx);
    std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topicName);
    std::vector<Subscription> matched;
    {
      MutexLock lock(self->handlers_mu_);
      for (const auto& s : self->handlers_) {
        if (FilterMatches(s.filter, topic)) matched.push_back(s);
      }
    }
    for (const auto& s : matched) s.handler(topic, SplitN(topic, '/', s.splitN), payload);
    return 1;
  }

  void RemoveHandlers(const std::string& filter) {
    MutexLock lock(handlers_mu_);
    std::erase_if(handlers_, [&](const Subscription& s) { return s.filter == filter; });
  }

  // MQTT topic filter semantics ("+" one level, "#" the rest).
  static bool FilterMatches(std::string_view filter, std::string_view topic) {
    size_t f = 0, t = 0;
    while (f < filter.size()) {
      size_t fe = filter.find('/', f);
      if (fe == std::string_view::npos) fe = filter.size();
      std::string_view level = filter.substr(f, fe - f);
      if (level == "#") return true;
      if (t > topic.size()) return false;
      size_t te = topic.find('/', t);
      if (te == std::string_view::npos) te = topic.size();
      if (level != "+" && level != topic.substr(t, te - t)) return false;
      f = fe + 1;
      t = te + 1;
      if (fe == filter.size()) return te == topic.size();
    }
    return t > topic.size();
  }

  // Messages handed to the client at once: its queue is searched from end to end on
  // several of its steps, so a short one is much faster than a long one.
  static constexpr int kWindow = 64;

  const int64_t offline_buffer_;
  const Duration close_timeout_;
  InFlight inflight_;
  Mutex queue_mu_;
  std::deque<Outgoing> queue_ GUARDED_BY(queue_mu_);
  size_t low_queued_ GUARDED_BY(queue_mu_) = 0;  // low-priority messages in queue_
  DropCount dropped_low_{kDropReportInterval};
  int window_ GUARDED_BY(queue_mu_) = 0;        // messages with the client
  bool feeding_ GUARDED_BY(queue_mu_) = false;  // a task is handing messages over
  MQTTAsync client_ = nullptr;
  Mutex lock_;  // guards callbacks_ and a whole pass of Connect or Lost calls
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  Mutex handlers_mu_;
  std::vector<Subscription> handlers_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  Mutex tls_mu_;
  std::string tls_error_ GUARDED_BY(tls_mu_);

  // The publishing link of a plain (not TLS) connection, used by the writer thread only.
  std::atomic<bool> use_wire_{false};  // set before the writer starts
  wire::Options wire_opt_;
  std::unique_ptr<wire::Link> link_;
  std::atomic<bool> wire_up_{false};
  bool writer_idle_ GUARDED_BY(queue_mu_) = false;  // the writer waits for messages
  std::atomic<bool> stop_writer_{false};
  int wake_fd_ = -1;
  std::thread writer_;
};

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& cfg, const PublishLimits& limits) {
  auto client = std::make_shared<MqttMQ>(cfg, limits);
  if (Error err = client->Connect(cfg)) return err;
  Connection conn;
  conn.mq = client;
  conn.clean = [client] { client->Close(); };
  return conn;
}

}  // namespace morvanta::mq
