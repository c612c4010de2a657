#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mq/mq.h"

namespace morvanta::mq {

// Kafka connector: the first topic part is the Kafka topic, the rest joined with "/"
// the message key. Connects before returning.
Result<Connection> NewKafkaClient(const KafkaConfig& cfg, const PublishLimits& limits = {});

// The client properties that `mq.kafka.tls` and `mq.kafka.sasl` give, in the order they
// are set (security.protocol, ssl.*, sasl.*); none for a plaintext link. An error names the
// setting at fault. The password is among the values: never log them.
Result<std::vector<std::pair<std::string, std::string>>> KafkaSecurityProperties(const KafkaConfig& cfg);

}  // namespace morvanta::mq
