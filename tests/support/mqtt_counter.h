// A lean MQTT 3.1.1 subscriber for benchmarks and load tests: one plain TCP connection,
// QoS 0, large reads, and a callback per PUBLISH with the topic and the payload's size. It
// costs the machine a small fraction of what a full client does per message, so the rates a
// benchmark measures through it are the publisher's and the broker's, not the counter's.
//
//   auto counter = MqttCounter::Start(broker_port, "data/#",
//                                     [&](std::string_view topic, size_t bytes) { ... });
//   ...
//   (*counter)->Stop();   // or let it go
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace morvanta::testsupport {

class MqttCounter {
 public:
  // Called on the counter's reading thread, once per message, in arrival order.
  using OnMessage = std::function<void(std::string_view topic, size_t payload_bytes)>;

  // Connects to 127.0.0.1:port, subscribes to `filter` and returns once the broker has
  // granted the subscription.
  static Result<std::unique_ptr<MqttCounter>> Start(int port, const std::string& filter, OnMessage on_message);
  ~MqttCounter();
  MqttCounter(const MqttCounter&) = delete;
  MqttCounter& operator=(const MqttCounter&) = delete;

  // Ends the connection and waits for the reading thread. Idempotent.
  void Stop();
  // The connection broke or a packet made no sense (then no more messages are counted).
  bool Failed() const;

 private:
  struct Impl;
  explicit MqttCounter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::testsupport
