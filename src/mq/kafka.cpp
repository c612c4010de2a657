#include "mq/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "log/log.h"
#include "mq/inflight.h"
#include "mq/tls_openssl.h"

namespace morvanta::mq {
namespace {

constexpr auto kMetadataTimeoutMs = 10000;
// How long the poller waits for an event before it looks whether it should stop; reports
// that arrive are served at once.
constexpr int kPollMs = 20;
// How long a publish whose message found the client's queue full waits before it tries again.
constexpr int kQueueFullPollMs = 5;
// After the clean-up dropped what was left, how long the client may take to hand back the
// dropped messages.
constexpr int kPurgeFlushMs = 1000;

uint32_t Fnv1a32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32Ieee(const std::string& s) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Places keyed messages as the configured balancer says.
class Balancer final : public RdKafka::PartitionerCb {
 public:
  explicit Balancer(std::string kind) : kind_(std::move(kind)) {}
  int32_t partitioner_cb(const RdKafka::Topic*, const std::string* key, int32_t partition_cnt, void*) override {
    if (partition_cnt <= 0) return RdKafka::Topic::PARTITION_UA;
    if (kind_ == "Murmur2Balancer") {
      return static_cast<int32_t>(next_.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(partition_cnt));
    }
    const std::string k = key ? *key : std::string();
    if (kind_ == "ReferenceHash") {
      return (static_cast<int32_t>(Fnv1a32(k)) & 0x7fffffff) % partition_cnt;
    }
    if (kind_ == "CRC32Balancer") {
      return static_cast<int32_t>(Crc32Ieee(k) % static_cast<uint32_t>(partition_cnt));
    }
    int32_t p = static_cast<int32_t>(Fnv1a32(k)) % partition_cnt;
    return p < 0 ? -p : p;
  }

 private:
  const std::string kind_;
  std::atomic<uint32_t> next_{0};
};

// The delivery report of a message answers the ticket it carries.
class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    auto* ticket = static_cast<InFlight::Ticket*>(message.msg_opaque());
    if (!ticket) return;
    if (message.err() == RdKafka::ERR_NO_ERROR) {
      InFlight::Answer(ticket, Error());
      return;
    }
    std::string text = message.errstr();
    InFlight::Answer(ticket,
                     Errorf("发送消息错误:%w", Error::New(text.empty() ? RdKafka::err2str(message.err()) : text)));
  }
};

// Kafka version texts: "2.8.0" or "0.10.2.0".
bool ValidVersion(const std::string& v) {
  static const std::regex re(R"(^\d+\.\d+\.\d+$|^0\.\d+\.\d+\.\d+$)");
  return std::regex_match(v, re);
}

bool Set(RdKafka::Conf* conf, const std::string& key, const std::string& value, std::string* err) {
  return conf->set(key, value, *err) == RdKafka::Conf::CONF_OK;
}

// Checks the broker's certificate against mq.kafka.tls.serverName instead of the broker's
// host name (which the client would check).
class ServerNameCheck final : public RdKafka::SslCertificateVerifyCb {
 public:
  explicit ServerNameCheck(std::string name) : name_(std::move(name)) {}
  bool ssl_cert_verify_cb(const std::string&, int32_t, int* x509_error, int depth, const char* buf, size_t size,
                          std::string& errstr) override {
    if (*x509_error != 0) return false;  // the chain: the client reports OpenSSL's reason
    if (depth != 0) return true;
    if (CertificateNames(reinterpret_cast<const unsigned char*>(buf), size, name_)) return true;
    errstr = "certificate does not name mq.kafka.tls.serverName \"" + name_ + "\"";
    return false;
  }

 private:
  const std::string name_;
};

// Errors the client reports, kept for the start-up message (a refused TLS handshake or
// login shows here, not in the failed request) and logged once the link is up; the
// client's own log lines of warning and worse go to the log.
class ClientEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    switch (e.type()) {
      case RdKafka::Event::EVENT_ERROR: {
        std::string text = RdKafka::err2str(e.err());
        if (!e.str().empty() && e.str() != text) text += ": " + e.str();
        if (started_.load(std::memory_order_acquire)) {
          log::Errorf("kafka错误: %s", text);
        } else {
          MutexLock lock(mu_);
          if (first_.empty() || (!Security(first_kind_) && Security(e.err()))) {
            first_ = text;
            first_kind_ = e.err();
          }
        }
        break;
      }
      case RdKafka::Event::EVENT_LOG:
        if (e.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) log::Warnf("kafka: %s: %s", e.fac(), e.str());
        break;
      default:
        break;
    }
  }
  static bool Security(RdKafka::ErrorCode c) { return c == RdKafka::ERR__SSL || c == RdKafka::ERR__AUTHENTICATION; }
  void Started() { started_.store(true, std::memory_order_release); }
  // The first error reported during start-up, a TLS or authentication error before others.
  std::string StartError() {
    MutexLock lock(mu_);
    return first_;
  }

 private:
  std::atomic<bool> started_{false};
  Mutex mu_;
  std::string first_ GUARDED_BY(mu_);
  RdKafka::ErrorCode first_kind_ GUARDED_BY(mu_) = RdKafka::ERR_NO_ERROR;
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class KafkaMQ;

// One subscription: a consumer group session on the first topic part, filtered by the
// parts as an MQTT-style pattern.
class KafkaSubscription : public RdKafka::RebalanceCb {
 public:
  KafkaSubscription(KafkaMQ* k, std::vector<std::string> parts, int splitN, Handler handler, Context ctx,
                    std::function<void()> cancel)
      : k_(k),
        parts_(std::move(parts)),
        topic_string_(Join(parts_, "/")),
        split_n_(splitN),
        handler_(std::move(handler)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      ++generation_;
      log::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", parts_, consumer->memberid(),
                 generation_);
      consumer->assign(partitions);
    } else {
      log::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", parts_, consumer->memberid(),
                 generation_);
      consumer->unassign();
      if (assigned_once_) cancel_();
    }
    assigned_once_ = true;
  }

  void Run(RdKafka::KafkaConsumer* consumer);
  void PostError(Error err) {
    MutexLock lock(err_mu_);
    if (!err_) err_ = std::move(err);  // room for one error; later ones have no receiver
    err_cv_.notify_all();
  }
  // Waits for the end of the context or an error; returns the error (null on the context's end).
  Error WaitEvent() {
    UniqueLock lock(err_mu_);
    while (!err_ && !ctx_.Done()) {
      lock.unlock();
      ctx_.WaitDone(std::chrono::milliseconds(100));
      lock.lock();
    }
    return err_;
  }

  KafkaMQ* k_;
  const std::vector<std::string> parts_;
  const std::string topic_string_;
  const int split_n_;
  Handler handler_;
  Context ctx_;
  std::function<void()> cancel_;
  int generation_ = 0;
  bool assigned_once_ = false;
  Mutex err_mu_;
  std::condition_variable err_cv_;
  Error err_;
  std::thread watcher_, session_;
};

class KafkaMQ final : public MQ {
 public:
  KafkaMQ(KafkaConfig cfg, const PublishLimits& limits)
      : cfg_(std::move(cfg)),
        balancer_(cfg_.Balancer),
        close_timeout_(limits.closeTimeout),
        inflight_(static_cast<size_t>(limits.maxInFlight)) {}
  ~KafkaMQ() override { Close(); }

  Error Open() {
    MutexLock lock(lock_);
    if (cfg_.Brokers.empty()) return Error::New("kafka地址为空");
    if (!cfg_.Version.empty() && !ValidVersion(cfg_.Version)) {
      return Errorf("解析kafka的version错误:%w", Error::New(Sprintf("invalid version `%s`", cfg_.Version)));
    }
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    const int64_t linger = cfg_.LingerMs >= 0 ? cfg_.LingerMs : KafkaConfig{}.LingerMs;
    const int64_t batch = cfg_.BatchNumMessages > 0 ? cfg_.BatchNumMessages : KafkaConfig{}.BatchNumMessages;
    if (!Set(conf.get(), "bootstrap.servers", Join(cfg_.Brokers, ","), &err) ||
        (!cfg_.ClientID.empty() && !Set(conf.get(), "client.id", cfg_.ClientID, &err)) ||
        (cfg_.MaxOpenRequests != 0 &&
         !Set(conf.get(), "max.in.flight.requests.per.connection", std::to_string(cfg_.MaxOpenRequests), &err)) ||
        !Set(conf.get(), "acks", "1", &err) || !Set(conf.get(), "message.max.bytes", "1000000", &err) ||
        // Messages are handed over without waiting: holding each a little lets them share
        // a request.
        !Set(conf.get(), "linger.ms", std::to_string(linger), &err) ||
        !Set(conf.get(), "batch.num.messages", std::to_string(batch), &err) ||
        conf->set("dr_cb", &reports_, err) != RdKafka::Conf::CONF_OK ||
        conf->set("event_cb", static_cast<RdKafka::EventCb*>(&events_), err) != RdKafka::Conf::CONF_OK) {
      return Errorf("创建kafka客户端错误:%w", Error::New(err));
    }
    if (Error e = Secure(conf.get())) return Errorf("创建kafka客户端错误:%w", e);
    topic_conf_.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    if (topic_conf_->set("partitioner_cb", &balancer_, err) != RdKafka::Conf::CONF_OK) {
      return Errorf("创建kafka客户端错误:%w", Error::New(err));
    }
    producer_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!producer_) return Errorf("创建kafka客户端错误:%w", Error::New(err));
    // Like a client that fetches the cluster's metadata before it is handed out.
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode code = producer_->metadata(false, nullptr, &md, kMetadataTimeoutMs);
    delete md;
    if (code != RdKafka::ERR_NO_ERROR) {
      producer_->poll(0);  // the client's reports of why
      std::string text = RdKafka::err2str(code);
      if (std::string why = events_.StartError(); !why.empty()) text += " (" + why + ")";
      producer_.reset();
      return Errorf("创建kafka客户端错误:%w", Error::New(text));
    }
    events_.Started();
    // Serves the delivery reports, which answer the messages in flight.
    poller_ = std::thread([this, producer = producer_] {
      while (!poll_stop_.load(std::memory_order_acquire)) producer->poll(kPollMs);
    });
    return Error();
  }

  // Stops taking messages, waits up to the close limit for the outcomes of those in
  // flight, reports and fails the ones it had to drop, then lets the producer go.
  Error Close() {
    if (stop_.exchange(true)) return Error();
    log::Infof("关闭kafka客户端");
    std::list<std::shared_ptr<KafkaSubscription>> subs;
    {
      MutexLock lock(subs_mu_);
      subs.swap(subs_);
    }
    for (auto& s : subs) {
      s->cancel_();
      if (s->session_.joinable()) s->session_.join();
      if (s->watcher_.joinable()) s->watcher_.join();
    }
    std::vector<std::thread> ended;
    {
      UniqueLock lock(subs_mu_);
      while (leaving_ != 0) leaving_cv_.wait(lock.Native());
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
    inflight_.Close(Error::New("客户端为空"));
    if (size_t dropped = inflight_.Drain(close_timeout_, Error::New("关闭kafka客户端, 消息未发送"))) {
      log::Errorf("关闭kafka客户端: 未完成消息=%d. 等待超时,消息丢弃", dropped);
    }
    poll_stop_.store(true, std::memory_order_release);
    if (poller_.joinable()) poller_.join();
    // Publishes from now on find no client; one already under way keeps the producer alive
    // until its message is handed over, and its outcome has been given above.
    std::shared_ptr<RdKafka::Producer> producer;
    std::map<std::string, std::shared_ptr<RdKafka::Topic>> topics;
    {
      MutexLock lock(lock_);
      producer.swap(producer_);
      topics.swap(topics_);
    }
    if (producer) {
      // What is left has had its outcome: take it back from the client, whose reports then
      // free the tickets.
      producer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      RdKafka::ErrorCode code = producer->flush(kPurgeFlushMs);
      if (code != RdKafka::ERR_NO_ERROR) return Error::New(RdKafka::err2str(code));
    }
    return Error();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    MutexLock lock(lock_);
    callbacks_.push_back(std::move(cb));
  }

  Error Publish(const Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    if (topic.empty()) return Error::New("topic为空");
    Target target;
    if (Error err = Find(topic, &target)) return err;
    Outcome out;
    Send(target, payload, Clock::time_point::max(), [&out](const Error& err) { out.Set(err); });
    return out.Wait();
  }

  void PublishAsync(const Context&, const std::vector<std::string>& topic, std::string payload,
                    Clock::time_point deadline, Completion done) override {
    if (topic.empty()) return done(Error::New("topic为空"));
    Target target;
    if (Error err = Find(topic, &target)) return done(err);
    Send(target, payload, deadline, std::move(done));
  }

  bool Flush(Duration timeout) override { return inflight_.WaitEmpty(timeout); }

  // The producer keeps its own links to the brokers and reconnects by itself: it counts as
  // connected from the start until the clean-up.
  State Status() const override {
    State st;
    st.connected = !stop_.load(std::memory_order_acquire);
    st.inFlight = inflight_.Pending();
    return st;
  }

  Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN, Handler handler) override {
    if (topic.empty()) return Error::New("topic为空");
    JoinEnded();
    auto [child, cancel] = WithCancel(ctx);
    auto sub = std::make_shared<KafkaSubscription>(this, topic, splitN, std::move(handler), child, cancel);
    sub->watcher_ = std::thread([this, sub] { Watch(sub); });
    bool added = false;
    {
      MutexLock lock(subs_mu_);
      if (!stop_.load()) {
        subs_.push_back(sub);
        added = true;
      }
    }
    if (!added) {
      // The client is being closed: the clean-up would not see this one.
      sub->cancel_();
      sub->watcher_.join();
      return Error::New("客户端为空");
    }

    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    bool auto_commit = cfg_.AutoCommit.value_or(true);
    if (!Set(conf.get(), "bootstrap.servers", Join(cfg_.Brokers, ","), &err) ||
        !Set(conf.get(), "group.id", cfg_.GroupID, &err) ||
        (!cfg_.ClientID.empty() && !Set(conf.get(), "client.id", cfg_.ClientID, &err)) ||
        !Set(conf.get(), "enable.auto.commit", auto_commit ? "true" : "false", &err) ||
        !Set(conf.get(), "auto.commit.interval.ms", "1000", &err) ||
        !Set(conf.get(), "auto.offset.reset", "latest", &err) ||
        conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(sub.get()), err) != RdKafka::Conf::CONF_OK) {
      return Errorf("创建消费者错误:%w", Error::New(err));
    }
    if (Error e = Secure(conf.get())) return Errorf("创建消费者错误:%w", e);
    std::shared_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
    if (!consumer) return Errorf("创建消费者错误:%w", Error::New(err));
    sub->session_ = std::thread([sub, consumer] { sub->Run(consumer.get()); });
    return Error();
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    if (topic.empty()) return Error::New("topic为空");
    return Error();
  }

 private:
  // Where one message goes. The producer comes first so that it outlives the topic handle.
  struct Target {
    std::shared_ptr<RdKafka::Producer> producer;
    std::shared_ptr<RdKafka::Topic> topic;
    std::string key;
  };

  Error Find(const std::vector<std::string>& parts, Target* target) {
    KafkaAddress addr = KafkaTopic(parts);
    MutexLock lock(lock_);
    if (!producer_) return Error::New("客户端为空");
    // The balancer applies to topic handles, one per Kafka topic, kept for the client's life.
    auto& handle = topics_[addr.topic];
    if (!handle) {
      std::string err;
      handle.reset(RdKafka::Topic::create(producer_.get(), addr.topic, topic_conf_.get(), err));
      if (!handle) {
        topics_.erase(addr.topic);
        return Errorf("创建生产者错误:%w", Error::New(err));
      }
    }
    target->producer = producer_;
    target->topic = handle;
    target->key = std::move(addr.key);
    return Error();
  }

  // Hands one message to the client with its ticket; the delivery report answers it. A
  // full client queue is waited out until the deadline.
  void Send(Target& target, std::string_view payload, Clock::time_point deadline, Completion done) {
    InFlight::Ticket* ticket = inflight_.Add(deadline, std::move(done));
    if (!ticket) return;
    for (;;) {
      RdKafka::ErrorCode code =
          target.producer->produce(target.topic.get(), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                   const_cast<char*>(payload.data()), payload.size(), &target.key, ticket);
      if (code == RdKafka::ERR_NO_ERROR) return;
      if (code != RdKafka::ERR__QUEUE_FULL) {
        InFlight::Answer(ticket, Errorf("发送消息错误:%w", Error::New(RdKafka::err2str(code))));
        return;
      }
      // The deadline's failure is given by InFlight; this only lets the ticket go.
      if (Clock::now() >= deadline) return InFlight::Answer(ticket, InFlight::TimedOut());
      if (poll_stop_.load(std::memory_order_acquire)) return InFlight::Answer(ticket, Error::New("客户端为空"));
      target.producer->poll(kQueueFullPollMs);
    }
  }

  // Waits for the end of a subscription, runs the callbacks (with which the owner subscribes
  // again), then lets the subscription go: its session is joined here, and this thread by
  // the next Consume or the clean-up.
  void Watch(const std::shared_ptr<KafkaSubscription>& sub) {
    WatchEnd(sub);
    {
      MutexLock lock(subs_mu_);
      auto it = std::find(subs_.begin(), subs_.end(), sub);
      if (it == subs_.end()) return;  // the clean-up took it and joins its threads
      subs_.erase(it);
      ++leaving_;
    }
    sub->cancel_();
    if (sub->session_.joinable()) sub->session_.join();
    MutexLock lock(subs_mu_);
    ended_.push_back(std::move(sub->watcher_));
    --leaving_;
    leaving_cv_.notify_all();
  }

  // Joins the watchers of subscriptions that ended; each has nothing left to do.
  void JoinEnded() {
    std::vector<std::thread> ended;
    {
      MutexLock lock(subs_mu_);
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

  void WatchEnd(const std::shared_ptr<KafkaSubscription>& sub) {
    Error err = sub->WaitEvent();
    if (err) {
      log::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", sub->parts_, err);
    } else {
      log::Infof("订阅数据,发起停止,topic:%+v", sub->parts_);
    }
    if (stop_) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (stop_) return;
    {
      MutexLock lock(lock_);
      log::Infof("lost callback");
      for (auto& cb : callbacks_) {
        if (Error e = cb->Lost(*this)) log::Fatalf("lost callback err, %s", e.Text());
      }
    }
    {
      MutexLock lock(lock_);
      log::Infof("connect callback");
      for (auto& cb : callbacks_) {
        if (Error e = cb->Connect(*this)) log::Fatalf("connect callback err, %s", e.Text());
      }
    }
  }

  const KafkaConfig cfg_;
  // Sets the security properties of the link on a client's configuration.
  Error Secure(RdKafka::Conf* conf) {
    auto props = KafkaSecurityProperties(cfg_);
    if (!props.ok()) return props.error();
    std::string err;
    for (const auto& [k, v] : *props) {
      // The value is left out of the error: it may be the password.
      if (!Set(conf, k, v, &err)) return Error::New(Sprintf("%s: %s", k, err));
    }
    if (cfg_.TLS.Enabled() && !cfg_.TLS.InsecureSkipVerify && !cfg_.TLS.ServerName.empty()) {
      if (conf->set("ssl_cert_verify_cb", &server_name_, err) != RdKafka::Conf::CONF_OK) return Error::New(err);
    }
    return Error();
  }

  Balancer balancer_;
  DeliveryReports reports_;
  ClientEvents events_;
  ServerNameCheck server_name_{cfg_.TLS.ServerName};
  const Duration close_timeout_;
  InFlight inflight_;
  Mutex lock_;
  std::unique_ptr<RdKafka::Conf> topic_conf_;
  std::shared_ptr<RdKafka::Producer> producer_ GUARDED_BY(lock_);  // once open
  std::map<std::string, std::shared_ptr<RdKafka::Topic>> topics_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  Mutex subs_mu_;
  std::list<std::shared_ptr<KafkaSubscription>> subs_ GUARDED_BY(subs_mu_);
  // Watchers of ended subscriptions, to be joined.
  std::vector<std::thread> ended_ GUARDED_BY(subs_mu_);
  int leaving_ GUARDED_BY(subs_mu_) = 0;  // watchers between leaving subs_ and entering ended_
  std::condition_variable leaving_cv_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> poll_stop_{false};
  std::thread poller_;
};

void KafkaSubscription::Run(RdKafka::KafkaConsumer* consumer) {
  const std::string& kafka_topic = parts_[0];
  log::Infof("订阅数据,topic:%s", kafka_topic);
  RdKafka::ErrorCode code = consumer->subscribe({kafka_topic});
  if (code != RdKafka::ERR_NO_ERROR) {
    Error err = Error::New(RdKafka::err2str(code));
    log::Errorf("订阅数据,消费错误,topic:%s,错误:%v", kafka_topic, err);
    PostError(err);
  }
  while (code == RdKafka::ERR_NO_ERROR && !ctx_.Done()) {
    std::unique_ptr<RdKafka::Message> msg(consumer->consume(200));
    if (!msg) continue;
    switch (msg->err()) {
      case RdKafka::ERR_NO_ERROR: {
        std::string text = msg->topic_name() + "/" + (msg->key() ? *msg->key() : std::string());
        if (MqttMatch(topic_string_, text)) {
          std::string value(static_cast<const char*>(msg->payload()), msg->len());
          handler_(text, SplitN(text, '/', split_n_), value);
        }
        break;  // consumed either way; the automatic commit records it
      }
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default: {
        Error err = Error::New(msg->errstr());
        log::Errorf("订阅数据,收到错误,topic:%s,错误:%v", kafka_topic, err);
        cancel_();
        PostError(err);
        break;
      }
    }
  }
  if (ctx_.Done() && !err_) log::Infof("订阅数据,上下文消费错误停止,topic:%s", kafka_topic);
  consumer->close();
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> KafkaSecurityProperties(const KafkaConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> props;
  const TLSConfig& t = cfg.TLS;
  const KafkaSASLConfig& sasl = cfg.SASL;
  const bool tls = t.Enabled();
  if (!tls && !sasl.Enabled()) return props;
  if (Error err = t.Check("mq.kafka.tls")) return err;
  std::string mechanism;
  if (sasl.Enabled()) {
    mechanism = Upper(sasl.Mechanism);
    if (mechanism.empty()) {
      return Error::New(
          "mq.kafka.sasl.mechanism: required with a user name or password (PLAIN, SCRAM-SHA-256 or "
          "SCRAM-SHA-512)");
    }
    if (mechanism != "PLAIN" && mechanism != "SCRAM-SHA-256" && mechanism != "SCRAM-SHA-512") {
      return Error::New(Sprintf("mq.kafka.sasl.mechanism: unknown mechanism %q (PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512)",
                                sasl.Mechanism));
    }
    if (sasl.Username.empty()) return Error::New("mq.kafka.sasl.username: required with mq.kafka.sasl.mechanism");
  }
  props.emplace_back("security.protocol", sasl.Enabled() ? (tls ? "SASL_SSL" : "SASL_PLAINTEXT") : "SSL");
  if (tls) {
    if (!t.CAFile.empty()) props.emplace_back("ssl.ca.location", t.CAFile);
    if (!t.CertFile.empty()) props.emplace_back("ssl.certificate.location", t.CertFile);
    if (!t.KeyFile.empty()) props.emplace_back("ssl.key.location", t.KeyFile);
    props.emplace_back("enable.ssl.certificate.verification", t.InsecureSkipVerify ? "false" : "true");
    // Another name than the broker's host is checked by ServerNameCheck.
    props.emplace_back("ssl.endpoint.identification.algorithm",
                       t.InsecureSkipVerify || !t.ServerName.empty() ? "none" : "https");
  }
  if (sasl.Enabled()) {
    props.emplace_back("sasl.mechanisms", mechanism);
    props.emplace_back("sasl.username", sasl.Username);
    props.emplace_back("sasl.password", sasl.Password);
  }
  return props;
}

Result<Connection> NewKafkaClient(const KafkaConfig& cfg, const PublishLimits& limits) {
  if (std::string w = cfg.TLS.InsecureWarning("mq.kafka.tls"); !w.empty()) log::Warnf("%s", w);
  auto client = std::make_shared<KafkaMQ>(cfg, limits);
  if (Error err = client->Open()) return err;
  Connection conn;
  conn.mq = client;
  conn.clean = [client] {
    if (Error err = client->Close()) log::Errorf("关闭kafka客户端错误:%v", err);
  };
  return conn;
}

}  // namespace morvanta::mq
