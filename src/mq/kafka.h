#pragma once

#include "mq/mq.h"

namespace morvanta::mq {

// Kafka connector: the first topic part is the Kafka topic, the rest joined with "/"
// the message key. Connects before returning.
Result<Connection> NewKafkaClient(const KafkaConfig& cfg, const PublishLimits& limits = {});

}  // namespace morvanta::mq
