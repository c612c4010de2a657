#include "runtime/publish.h"

#include <memory>

#include "mq/inflight.h"

namespace morvanta::runtime {

Clock::time_point PublishDeadline(Duration timeout) {
  if (timeout <= Duration::zero()) return Clock::time_point::max();
  return Clock::now() + timeout;
}

Error PublishAndWait(mq::MQ* queue, Duration timeout, const std::vector<std::string>& parts, std::string payload) {
  if (!queue) return Error::New("消息队列未初始化");
  // Shared with the completion, which may come after this call gave up waiting.
  auto out = std::make_shared<mq::Outcome>();
  queue->PublishAsync(Background(), parts, std::move(payload), PublishDeadline(timeout),
                      [out](const Error& err) { out->Set(err); });
  return out->Wait();
}

}  // namespace morvanta::runtime
