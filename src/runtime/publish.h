// Publishing of the runtime's messages (points, warnings, device logs) within the
// configured publish time-out.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mq/mq.h"

namespace morvanta::runtime {

// The latest time a publish handed over now may take: `timeout` (`mq.timeout`) from now, or
// no limit when the time-out is not positive.
Clock::time_point PublishDeadline(Duration timeout);

// Publishes and waits for the outcome, within PublishDeadline(timeout); a null queue is
// "消息队列未初始化".
Error PublishAndWait(mq::MQ* queue, Duration timeout, const std::vector<std::string>& parts, std::string payload);

}  // namespace morvanta::runtime
