// Start-up step 3.6: the queue connection chosen by the `mq` settings.
#include "runtime/app.h"

namespace morvanta::runtime {

// The connectors are wired in with the message-queue work (mq::NewMQ); until then the App
// runs without a queue and its clean-up action does nothing.
Result<mq::Connection> NewQueue(const mq::Config& /*cfg*/) {
  return mq::Connection{nullptr, [] {}};
}

}  // namespace morvanta::runtime
