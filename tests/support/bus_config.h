// Connector configurations for the buses the test servers run on loopback.
#pragma once

#include "mq/mq.h"

namespace morvanta::testsupport {

// The MQTT connector on a local mosquitto (no login).
inline mq::Config LocalMqtt(int port) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  return cfg;
}

// The RabbitMQ connector on a local node, with its guest login.
inline mq::Config LocalRabbit(int port) {
  mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = "guest";
  cfg.Rabbit.Password = "guest";
  return cfg;
}

}  // namespace morvanta::testsupport
