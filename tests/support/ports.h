// Loopback ports for test servers, chosen at run time.
#pragma once

namespace morvanta::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice). Never
// returns the same port twice in one process. Aborts when no socket can be bound.
int FreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace morvanta::testsupport
