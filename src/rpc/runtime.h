// Process-wide settings of the gRPC runtime, applied once at start-up before any channel
// or server exists.
#pragma once

namespace morvanta::rpc {

// Turns off the lock-order tracking of the runtime's lock library. It is a debugging aid,
// on by default in the distribution's build, that records every lock taken on every call in
// a global graph: a large part of a call's cost when thousands of calls run each second.
void QuietLockTracking();

}  // namespace morvanta::rpc
