#include "mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "log/log.h"

namespace morvanta::mq {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return Sprintf("Exception (%d) Reason: %q", static_cast<int>(m->reply_code),
                       std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return Sprintf("Exception (%d) Reason: %q", static_cast<int>(m->reply_code),
                       std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len));
      }
      return Sprintf("server exception, method id 0x%08X", r.reply.id);
  }
  return "unknown AMQP error";
}

// One AMQP connection. rabbitmq-c connections are not thread-safe: every use is
// under mu.
struct Link {
  std::mutex mu;
  amqp_connection_state_t conn = nullptr;
  bool broken = false;

  ~Link() { Close(); }

  Error Open(const RabbitMQConfig& cfg) {
    conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (!socket) return Error::New("creating TCP socket failed");
    int st = amqp_socket_open(socket, cfg.Host.c_str(), static_cast<int>(cfg.Port));
    if (st != AMQP_STATUS_OK) return Error::New(amqp_error_string2(st));
    // An empty virtual host means the broker's default one.
    std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
    amqp_rpc_reply_t r = amqp_login(conn, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                    cfg.Username.c_str(), cfg.Password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r));
    return Error();
  }

  Error Close() {
    if (!conn) return Error();
    Error err;
    if (!broken) {
      amqp_rpc_reply_t r = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) err = Error::New(ReplyText(r));
    }
    int st = amqp_destroy_connection(conn);
    conn = nullptr;
    if (!err && st != AMQP_STATUS_OK) err = Error::New(amqp_error_string2(st));
    return err;
  }

  // Reads frames already waiting (heartbeats, a channel closed by the broker) without
  // blocking; returns the channel the broker closed, or 0.
  void Pump(std::map<amqp_channel_t, bool>* closed_channels) {
    if (!conn || broken) return;
    for (;;) {
      amqp_frame_t frame;
      struct timeval tv {0, 0};
      int st = amqp_simple_wait_frame_noblock(conn, &frame, &tv);
      if (st == AMQP_STATUS_TIMEOUT) return;
      if (st != AMQP_STATUS_OK) {
        broken = true;
        return;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD) {
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          if (closed_channels) (*closed_channels)[frame.channel] = true;
        } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          broken = true;
          return;
        }
      }
    }
  }
};

class Subscription {
 public:
  Subscription(std::string tag, int splitN, Handler handler)
      : tag_(std::move(tag)), split_n_(splitN), handler_(std::move(handler)) {}

  ~Subscription() { Stop(); }

  Error Start(const RabbitMQConfig& cfg, const std::string& queue, const std::string& exchange) {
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
    std::lock_guard<std::mutex> lock(link_.mu);
    link_.Close();
  }

  const std::string& tag() const { return tag_; }

 private:
  static constexpr amqp_channel_t kChannel = 1;

  void Loop() {
    while (!stop_) {
      amqp_envelope_t env;
      struct timeval tv {0, 200000};
      amqp_maybe_release_buffers(link_.conn);
      amqp_rpc_reply_t r = amqp_consume_message(link_.conn, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
          // A method frame (cancel by the broker, channel close) instead of a delivery.
          amqp_frame_t frame;
          if (amqp_simple_wait_frame(link_.conn, &frame) != AMQP_STATUS_OK) break;
          if (frame.frame_type == AMQP_FRAME_METHOD &&
              (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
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
  Link link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RabbitMQ final : public MQ {
 public:
  explicit RabbitMQ(RabbitMQConfig cfg) : cfg_(std::move(cfg)) {}
  ~RabbitMQ() override { Close(); }

  Error Open() {
    std::lock_guard<std::mutex> lock(pub_.mu);
    if (Error err = pub_.Open(cfg_)) {
      pub_.Close();
      return err;
    }
    heartbeat_ = std::thread([this] { Heartbeat(); });
    return Error();
  }

  Error Close() {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      if (stopped_) return Error();
      stopped_ = true;
    }
    stop_cv_.notify_all();
    if (heartbeat_.joinable()) heartbeat_.join();
    {
      std::lock_guard<std::mutex> lock(subs_mu_);
      subs_.clear();
    }
    std::lock_guard<std::mutex> lock(pub_.mu);
    return pub_.Close();
  }

  void Callback(std::shared_ptr<mq::Callback>) override {}

  Error Publish(const Context& ctx, const std::vector<std::string>& topic, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(pub_.mu);
    if (Error err = EnsureChannel()) return err;
    const std::string* exchange = ExchangeFrom(ctx);
    // Callers that name no exchange publish to the configured one.
    if (!exchange && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;
    if (!exchange) return Error::New("context exchange not found");
    std::string key = RabbitRoutingKey(topic);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
    int st = amqp_basic_publish(pub_.conn, channel_, amqp_cstring_bytes(exchange->c_str()),
                                amqp_cstring_bytes(key.c_str()), 0, 0, &props, body);
    if (st != AMQP_STATUS_OK) {
      if (st == AMQP_STATUS_SOCKET_ERROR || st == AMQP_STATUS_CONNECTION_CLOSED || st == AMQP_STATUS_HEARTBEAT_TIMEOUT)
        pub_.broken = true;
      return Error::New(amqp_error_string2(st));
    }
    return Error();
  }

  Error Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN, Handler handler) override {
    {
      // A channel is opened first, as every operation of this connector does.
      std::lock_guard<std::mutex> lock(pub_.mu);
      if (Error err = EnsureChannel()) return err;
    }
    const std::string* queue = QueueFrom(ctx);
    if (!queue && !cfg_.Queue.empty()) queue = &cfg_.Queue;
    if (!queue) return Error::New("context queue not found");
    const std::string* exchange = ExchangeFrom(ctx);
    if (!exchange && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;
    if (!exchange) return Error::New("context exchange not found");
    auto sub = std::make_unique<Subscription>(RabbitRoutingKey(topic), splitN, std::move(handler));
    if (Error err = sub->Start(cfg_, *queue, *exchange)) return err;
    std::lock_guard<std::mutex> lock(subs_mu_);
    subs_.emplace(sub->tag(), std::move(sub));
    return Error();
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    {
      std::lock_guard<std::mutex> lock(pub_.mu);
      if (Error err = EnsureChannel()) return err;
    }
    std::string tag = RabbitRoutingKey(topic);
    std::unique_ptr<Subscription> sub;
    {
      std::lock_guard<std::mutex> lock(subs_mu_);
      auto it = subs_.find(tag);
      if (it != subs_.end()) {
        sub = std::move(it->second);
        subs_.erase(it);
      }
    }
    if (sub) sub->Stop();  // cancels the consumer on the channel it was started on
    return Error();
  }

 private:
  // Keeps one publishing channel; a broken link is opened again on the next use.
  Error EnsureChannel() {
    pub_.Pump(&closed_channels_);
    if (closed_channels_.count(channel_)) {
      closed_channels_.clear();
      channel_open_ = false;
    }
    if (pub_.broken || !pub_.conn) {
      pub_.Close();
      pub_.broken = false;
      channel_open_ = false;
      if (Error err = pub_.Open(cfg_)) {
        pub_.Close();
        pub_.broken = true;
        return err;
      }
    }
    if (channel_open_) return Error();
    channel_ = static_cast<amqp_channel_t>(channel_ % 60000 + 1);
    amqp_channel_open(pub_.conn, channel_);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(pub_.conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) pub_.broken = true;
      return Error::New(ReplyText(r));
    }
    channel_open_ = true;
    return Error();
  }

  void Heartbeat() {
    std::unique_lock<std::mutex> lock(stop_mu_);
    while (!stopped_) {
      stop_cv_.wait_for(lock, std::chrono::seconds(1));
      if (stopped_) break;
      lock.unlock();
      {
        std::lock_guard<std::mutex> pl(pub_.mu);
        pub_.Pump(&closed_channels_);
      }
      lock.lock();
    }
  }

  const RabbitMQConfig cfg_;
  Link pub_;
  amqp_channel_t channel_ = 0;
  bool channel_open_ = false;
  std::map<amqp_channel_t, bool> closed_channels_;  // guarded by pub_.mu
  std::mutex subs_mu_;
  std::map<std::string, std::unique_ptr<Subscription>> subs_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread heartbeat_;
};

}  // namespace

Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg, const PublishLimits&) {
  auto client = std::make_shared<RabbitMQ>(cfg);
  if (Error err = client->Open()) return Errorf("创建AMQP客户端错误: %+v", err);
  Connection conn;
  conn.mq = client;
  conn.clean = [client] {
    if (Error err = client->Close()) log::Errorf("rabbitmq close error: %s", err.Text());
  };
  return conn;
}

}  // namespace morvanta::mq
