#include "mq/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "log/log.h"

namespace morvanta::mq {
namespace {

// How long a publish may wait for the client to take the message while connected.
constexpr auto kSendTimeout = std::chrono::seconds(30);
// Work in progress allowed at clean-up.
constexpr auto kDisconnectTimeout = std::chrono::milliseconds(250);

std::string PahoErrorText(const mqtt::exception& e) {
  std::string text = e.get_message();
  if (text.empty()) text = e.what();
  return text;
}

class MqttMQ final : public MQ {
 public:
  explicit MqttMQ(const MQTTConfig& cfg)
      : offline_buffer_(cfg.OfflineBuffer < 0 ? 0 : cfg.OfflineBuffer),
        client_(cfg.DNS(), "", CreateOptions(offline_buffer_), nullptr) {}

  ~MqttMQ() override { Close(); }

  Error Connect(const MQTTConfig& cfg) {
    auto builder = mqtt::connect_options_builder();
    builder.mqtt_version(MQTTVERSION_3_1_1)
        .clean_session(true)
        .keep_alive_interval(std::chrono::seconds(cfg.KeepAlive))
        .connect_timeout(std::chrono::seconds(cfg.ConnectTimeout))
        .automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
    if (!cfg.Username.empty()) builder.user_name(cfg.Username);
    if (!cfg.Password.empty()) builder.password(cfg.Password);
    auto opts = builder.finalize();

    client_.set_connected_handler([this](const std::string&) { OnConnected(); });
    client_.set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });
    client_.set_message_callback([this](mqtt::const_message_ptr msg) { OnMessage(msg); });
    try {
      client_.connect(opts)->wait();
    } catch (const mqtt::exception& e) {
      return Error::New(PahoErrorText(e));
    }
    started_ = true;
    // The connected event may have fired before started_ was set.
    connected_ = client_.is_connected();
    return Error();
  }

  void Close() {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return;
    try {
      client_.disable_callbacks();
      if (client_.is_connected()) client_.disconnect(kDisconnectTimeout)->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
      // Closing a link that is already gone is not an error worth reporting.
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard<std::mutex> lock(lock_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context&, const std::vector<std::string>& topic, int splitN, Handler handler) override {
    std::string filter = MQTTTopic(topic);
    {
      std::lock_guard<std::mutex> lock(handlers_mu_);
      handlers_.push_back({filter, splitN, std::move(handler)});
    }
    try {
      client_.subscribe(filter, 0)->wait();
    } catch (const mqtt::exception& e) {
      RemoveHandlers(filter);
      return Error::New(PahoErrorText(e));
    }
    return Error();
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    std::string filter = MQTTTopic(topic);
    try {
      client_.unsubscribe(filter)->wait();
    } catch (const mqtt::exception& e) {
      return Error::New(PahoErrorText(e));
    }
    RemoveHandlers(filter);
    return Error();
  }

  Error Publish(const Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    std::string t = MQTTTopic(topic);
    if (!connected_.load(std::memory_order_acquire)) {
      if (closed_ || !started_) return Error::New("not Connected");
      if (offline_buffer_ == 0) return Error();  // the bare client drops QoS 0 while reconnecting
      try {
        // Held by the client while it reconnects and sent in order once connected.
        client_.publish(t, payload.data(), payload.size(), 0, false);
      } catch (const mqtt::exception& e) {
        if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
          return Error::New(Sprintf("MQTT 发布: 主题=%s. 离线缓冲已满(%d条), 消息未发送", t, offline_buffer_));
        }
        return Error::New(PahoErrorText(e));
      }
      return Error();
    }
    try {
      auto tok = client_.publish(t, payload.data(), payload.size(), 0, false);
      if (!tok->wait_for(kSendTimeout)) return Error::New("publish was not sent within 30s");
    } catch (const mqtt::exception& e) {
      if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
        return Error::New(Sprintf("MQTT 发布: 主题=%s. 离线缓冲已满(%d条), 消息未发送", t, offline_buffer_));
      }
      return Error::New(PahoErrorText(e));
    }
    return Error();
  }

 private:
  struct Subscription {
    std::string filter;
    int splitN;
    Handler handler;
  };

  static mqtt::create_options CreateOptions(int64_t offline_buffer) {
    mqtt::create_options opts(MQTTVERSION_3_1_1);
    if (offline_buffer > 0) {
      opts.set_send_while_disconnected(true);
      opts.set_max_buffered_messages(static_cast<int>(offline_buffer));
      opts.set_delete_oldest_messages(false);
    }
    return opts;
  }

  void OnConnected() {
    connected_.store(true, std::memory_order_release);
    log::Infof("MQTT 已连接");
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& cb : callbacks_) {
      if (Error err = cb->Connect(*this)) log::Fatalf("connect callback err, %s", err.Text());
    }
  }

  void OnLost(const std::string& cause) {
    connected_.store(false, std::memory_order_release);
    log::Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& cb : callbacks_) {
      if (Error err = cb->Lost(*this)) log::Fatalf("lost callback err, %s", err.Text());
    }
  }

  void OnMessage(const mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    std::vector<Subscription> matched;
    {
      std::lock_guard<std::mutex> lock(handlers_mu_);
      for (const auto& s : handlers_) {
        if (FilterMatches(s.filter, topic)) matched.push_back(s);
      }
    }
    for (const auto& s : matched) s.handler(topic, SplitN(topic, '/', s.splitN), msg->get_payload_str());
  }

  void RemoveHandlers(const std::string& filter) {
    std::lock_guard<std::mutex> lock(handlers_mu_);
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

  const int64_t offline_buffer_;
  mqtt::async_client client_;
  std::mutex lock_;  // guards callbacks_ and a whole pass of Connect or Lost calls
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::mutex handlers_mu_;
  std::vector<Subscription> handlers_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& cfg) {
  std::shared_ptr<MqttMQ> client;
  try {
    client = std::make_shared<MqttMQ>(cfg);
  } catch (const mqtt::exception& e) {
    return Error::New(PahoErrorText(e));
  }
  if (Error err = client->Connect(cfg)) return err;
  Connection conn;
  conn.mq = client;
  conn.clean = [client] { client->Close(); };
  return conn;
}

}  // namespace morvanta::mq
