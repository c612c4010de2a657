/*
 * Relays TCP connections from a loopback port to a target port, and can break or freeze them on
 * request. One thread runs Loop and owns the connection pairs. Callers change the wanted state
 * under mu, take a number from wanted, write to the wake pipe and wait until applied has reached
 * their number, so Cut, Restore, Pause and Resume return only when the loop has taken the change
 * in. The destructor sets stop, wakes the loop and joins it.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "support/ports.h"

namespace morvanta::testsupport {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets Restore bind the same port again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, as a broken network would look to the peer.
void Reset(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send RST instead of the usual
  // FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct TcpProxy::Impl {
  int target = 0;
  int port = 0;
  int wake[2] = {-1, -1};
  std::mutex mu;
  int listener = -1;
  bool cut = false;     // wanted state, applied by the loop
  bool paused = false;  // wanted state: nothing relayed or accepted (a half-open link)
  bool stop = false;
  uint64_t wanted = 0;   // state changes asked for
  uint64_t applied = 0;  // state changes the loop has carried out
  std::condition_variable applied_cv;
  std::atomic<int> accepted{0};
  std::vector<std::pair<int, int>> pairs;  // client side, server side (loop thread only)
  std::thread thread;

  void Wake() {
    char c = 1;
    // The pipe does not block. If it is full the write fails, but the bytes already in it wake the
    // loop just the same.
    [[maybe_unused]] ssize_t n = write(wake[1], &c, 1);
  }

  void CloseAll() {
    for (auto& [a, b] : pairs) {
      Reset(a);
      Reset(b);
    }
    pairs.clear();
  }

  void Loop() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      int lfd;
      bool hold;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop) break;
        if (cut) {
          // Existing connections are reset and the listener is closed, so new clients are refused
          // until Restore.
          CloseAll();
          if (listener >= 0) {
            close(listener);
            listener = -1;
          }
        } else if (listener < 0) {
          // May fail. Then applied stays behind, the caller keeps waiting, and the poll timeout of
          // 100 ms below brings the next try.
          listener = Listen(port);
        }
        lfd = listener;
        hold = paused && !cut;
        if (cut || listener >= 0) {
          // One pass can answer several requests: with wanted at 3, callers waiting for 2 and 3
          // are both released, and the state set last is the one in force.
          applied = wanted;
          applied_cv.notify_all();
        }
      }
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      // While held, only the wake pipe is polled. Connections stay open, data waits in the
      // kernel's buffers, and new clients can still queue in the listen backlog.
      if (lfd >= 0 && !hold) fds.push_back({lfd, POLLIN, 0});
      const size_t first_pair = fds.size();
      if (!hold) {
        for (auto& [a, b] : pairs) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      int r = poll(fds.data(), fds.size(), lfd < 0 && !cut ? 100 : -1);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char tmp[64];
        // Takes several wake bytes at once; the state was set before its byte was written, so the
        // next pass sees it.
        [[maybe_unused]] ssize_t n = read(wake[0], tmp, sizeof tmp);
        continue;  // apply the new state first
      }
      if (lfd >= 0 && !hold && fds[1].revents) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr = Loopback(target);
          // A client counts as accepted only when the target has been reached too; otherwise it
          // gets a reset.
          if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            pairs.emplace_back(c, s);
            accepted.fetch_add(1);
          } else {
            if (s >= 0) close(s);
            Reset(c);
          }
        }
      }
      // Only the pairs that were polled: one accepted just now has no entry in fds yet.
      const size_t polled = (fds.size() - first_pair) / 2;
      std::vector<size_t> dead;
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          // Each pair has two entries in a row: with first_pair at 2, the server side of pair 1 is
          // at 2 + 2 * 1 + 1 = 5.
          if (!fds[first_pair + 2 * i + side].revents) continue;
          int from = side == 0 ? pairs[i].first : pairs[i].second;
          int to = side == 0 ? pairs[i].second : pairs[i].first;
          ssize_t n = recv(from, buf.data(), buf.size(), 0);
          // The end of either direction closes both sides. The break keeps a pair from being
          // listed in dead twice, which would erase a neighbour below.
          if (n <= 0 || !WriteAll(to, buf.data(), static_cast<size_t>(n))) {
            dead.push_back(i);
            break;
          }
        }
      }
      // From the back, so that the remaining indices stay right: with 0 and 2 dead, erasing 0
      // first would move pair 2 to index 1.
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        close(pairs[*it].first);
        close(pairs[*it].second);
        pairs.erase(pairs.begin() + static_cast<long>(*it));
      }
    }
    CloseAll();
    std::lock_guard<std::mutex> lock(mu);
    if (listener >= 0) close(listener);
    listener = -1;
  }
};

TcpProxy::TcpProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int target_port) {
  auto impl = std::make_unique<Impl>();
  impl->target = target_port;
  impl->port = FreePort();
  impl->listener = Listen(impl->port);
  if (impl->listener < 0) return Errorf("listen on port %d: %s", impl->port, std::strerror(errno));
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(impl->listener);
    return Errorf("pipe: %s", std::strerror(errno));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<TcpProxy>(new TcpProxy(std::move(impl)));
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  impl_->thread.join();
  // Closed only after the join, because the loop polls and reads this pipe until it ends.
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

int TcpProxy::port() const { return impl_->port; }

void TcpProxy::Cut() { Change(true); }

void TcpProxy::Restore() { Change(false); }

void TcpProxy::Change(bool cut) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cut = cut;
  uint64_t want = ++impl_->wanted;
  impl_->Wake();
  // The wait releases mu, which the loop needs to apply the change.
  impl_->applied_cv.wait(lock, [&] { return impl_->applied >= want; });
}

void TcpProxy::Pause() { Hold(true); }

void TcpProxy::Resume() { Hold(false); }

// Works as Change does, but leaves pairs and listener open: what arrives during a pause is relayed
// after Resume. During a cut the flag is only stored, and takes effect after Restore.
void TcpProxy::Hold(bool paused) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->paused = paused;
  uint64_t want = ++impl_->wanted;
  impl_->Wake();
  impl_->applied_cv.wait(lock, [&] { return impl_->applied >= want; });
}

int TcpProxy::accepted() const { return impl_->accepted.load(); }

}  // namespace morvanta::testsupport
