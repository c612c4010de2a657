#pragma once

#include "mq/mq.h"

namespace morvanta::mq {

// MQTT 3.1.1 connector: QoS 0 publishes to the parts joined with "/", automatic
// reconnection, connection callbacks. Connects before returning.
Result<Connection> NewMQTTClient(const MQTTConfig& cfg, const PublishLimits& limits = {});

}  // namespace morvanta::mq
