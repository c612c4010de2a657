// Start-up step 3.6: the queue connection chosen by the `mq` settings.
#include "runtime/app.h"

namespace morvanta::runtime {

Result<mq::Connection> NewQueue(const mq::Config& cfg) { return mq::NewMQ(cfg); }

}  // namespace morvanta::runtime
