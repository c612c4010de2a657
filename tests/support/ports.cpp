/*
 * Picks and probes loopback TCP ports with sockets that are closed again at once. FreePort binds
 * port 0, reads back the number the kernel chose and leaves the port for a server to bind later.
 * PortOpen makes a real connection, so a listening server sees a client that comes and goes.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace morvanta::testsupport {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  // Shared by the whole process and guarded by mu, so ports stay distinct across threads too.
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mu);
  // A number already given out costs one attempt; a hundred of those, or one failed call, leads to
  // the abort.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      break;
    }
    close(fd);
    int port = ntohs(addr.sin_port);
    // Two servers started one after the other must not both get a port that the
    // first one has not bound yet.
    if (given.insert(port).second) return port;
  }
  std::perror("no free loopback port");
  std::abort();
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

}  // namespace morvanta::testsupport
