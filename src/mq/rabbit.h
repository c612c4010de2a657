#pragma once

#include "mq/mq.h"

namespace morvanta::mq {

// AMQP 0-9-1 connector: publishes to the exchange named by the call context with the
// parts joined with "." as routing key. Connects before returning.
Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg, const PublishLimits& limits = {});

}  // namespace morvanta::mq
