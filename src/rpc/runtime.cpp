/*
 * Switches off the lock library's deadlock detection for the whole process.
 */
#include "rpc/runtime.h"

#include <absl/synchronization/mutex.h>

namespace morvanta::rpc {

void QuietLockTracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace morvanta::rpc
