#include "runtime/publish.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/config.h"

namespace morvanta::runtime {

Clock::time_point PublishDeadline() {
  if (Cfg.MQ.Timeout <= Duration::zero()) return Clock::time_point::max();
  return Clock::now() + Cfg.MQ.Timeout;
}

Error PublishAndWait(mq::MQ* queue, const std::vector<std::string>& parts, std::string payload) {
  if (!queue) return Error::New("消息队列未初始化");
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  // Shared with the completion, which may come after this call gave up waiting.
  auto out = std::make_shared<Outcome>();
  queue->PublishAsync(Background(), parts, std::move(payload), PublishDeadline(), [out](const Error& err) {
    std::lock_guard<std::mutex> lock(out->mu);
    out->err = err;
    out->done = true;
    out->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(out->mu);
  out->cv.wait(lock, [&] { return out->done; });
  return out->err;
}

}  // namespace morvanta::runtime
