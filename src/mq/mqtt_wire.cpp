/*
 * Builds MQTT packets as byte strings and runs one TCP socket to a broker. Dial connects, sends
 * CONNECT and checks the reply before handing out a Link. After that, traffic goes through Write,
 * whose loop uses WriteSome to send and Poll to wait, and through Idle when there is nothing to
 * send. Both end in Tick, which shares last_ping_ and ping_out_ with Poll to decide when to ping
 * and when the link counts as lost. The socket is non-blocking throughout, so waiting happens in
 * poll.
 */
#include "mq/mqtt_wire.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace morvanta::mq::wire {

namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline becomes 0, because poll takes a negative timeout as "wait forever". The cap
// keeps the value within an int.
int Millis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Reads until the descriptor has nothing left, so it must be non-blocking or the loop would hang.
void DrainWake(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof(n)) > 0) {
  }
}

// Connects a non-blocking socket to one address within `deadline`.
Error ConnectOne(int fd, const addrinfo* ai, Clock::time_point deadline) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return Error();
  if (errno != EINPROGRESS) return Error::New(std::strerror(errno));
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, Millis(deadline - Clock::now()));
    // The timeout is computed afresh from the deadline, so repeated signals do not extend the
    // wait.
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Error::New("connect timed out");
    if (r < 0) return Error::New(std::strerror(errno));
    break;
  }
  // The socket becomes writable on failure as well as on success; SO_ERROR tells the two apart.
  int so = 0;
  socklen_t len = sizeof(so);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
  return so == 0 ? Error() : Error::New(std::strerror(so));
}

}  // namespace

// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 gives 0xAC
// (44 with the top bit) and then 0x02. Zero still yields one byte, hence do-while.
void AppendLength(std::string& out, size_t n) {
  do {
    unsigned char byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>((s.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

void AppendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  out.push_back(0x30);
  // The 2 is the topic's length prefix; at QoS 0 there is no packet identifier to count. Topic
  // "a/b" with payload "hi" gives 2 + 3 + 2 = 7.
  AppendLength(out, 2 + topic.size() + payload.size());
  AppendString(out, topic);
  out.append(payload);
}

std::string ConnectPacket(const Options& opt) {
  // Built apart from the header because the length field in front needs its final size.
  std::string body;
  AppendString(body, "MQTT");
  body.push_back(4);           // 3.1.1
  unsigned char flags = 0x02;  // clean session
  if (!opt.username.empty()) flags |= 0x80;
  if (!opt.password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  // The field is two bytes wide, so longer periods are sent as 65535; 60 goes out as 0x00 0x3C.
  const auto ka = opt.keepAlive.count() > 65535 ? 65535 : opt.keepAlive.count();
  body.push_back(static_cast<char>((ka >> 8) & 0xff));
  body.push_back(static_cast<char>(ka & 0xff));
  // The broker reads client id, user name and password in this order, guided by the flags above.
  AppendString(body, "");
  if (!opt.username.empty()) AppendString(body, opt.username);
  if (!opt.password.empty()) AppendString(body, opt.password);
  std::string out;
  out.push_back(0x10);
  AppendLength(out, body.size());
  out += body;
  return out;
}

std::string RefusalText(int code) {
  switch (code) {
    case 1:
      return "Connection refused: Unacceptable protocol version";
    case 2:
      return "Connection refused: Identifier rejected";
    case 3:
      return "Connection refused: Server unavailable";
    case 4:
      return "Connection refused: Bad user name or password";
    case 5:
      return "Connection refused: Not authorized";
    default:
      return Sprintf("Connection refused: return code %d", code);
  }
}

// Starting last_ping_ at now keeps the Tick at the end of Dial's Write from pinging before the
// login is answered.
Link::Link(const Options& opt, int fd, int wake_fd) : opt_(opt), fd_(fd), wake_fd_(wake_fd), last_ping_(Clock::now()) {}

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Link>> Link::Dial(const Options& opt, int wake_fd) {
  // One deadline is shared by all address attempts and the wait for the CONNACK, not renewed for
  // each.
  const auto deadline = Clock::now() + opt.connectTimeout;
  const std::string where = Sprintf("%s:%d", opt.host, opt.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(opt.host.c_str(), std::to_string(opt.port).c_str(), &hints, &found); rc != 0) {
    return Error::New(Sprintf("MQTT 发布连接 %s: %s", where, ::gai_strerror(rc)));
  }
  // Survives only if the address list is empty; otherwise the last attempt's error is reported.
  Error last = Error::New("no address");
  int fd = -1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New(std::strerror(errno));
      continue;
    }
    last = ConnectOne(fd, ai, deadline);
    if (!last) break;
    ::close(fd);
    // Marks that no attempt has succeeded, which the check after the loop relies on.
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Error::Wrap(Sprintf("MQTT 发布连接 %s: %s", where, last.Text()), last);
  // Batches are already gathered before the write, so the kernel need not hold back a short last
  // segment.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // From here the Link owns fd, and its destructor closes it on every error return below.
  std::unique_ptr<Link> link(new Link(opt, fd, wake_fd));

  // CONNECT, then the CONNACK within the same time limit.
  const std::string hello = ConnectPacket(opt);
  size_t written = 0;
  if (Error err = link->Write(hello, &written, [&] { return Clock::now() >= deadline; })) {
    return Error::Wrap(Sprintf("MQTT 发布连接 %s: %s", where, err.Text()), err);
  }
  unsigned char ack[4];
  size_t got = 0;
  // TCP may deliver the four bytes in pieces, so they are collected until complete.
  while (got < sizeof(ack)) {
    ssize_t r = ::recv(fd, ack + got, sizeof(ack) - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error::New(Sprintf("MQTT 发布连接 %s: connection closed by the broker", where));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::New(Sprintf("MQTT 发布连接 %s: %s", where, std::strerror(errno)));
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, Millis(deadline - Clock::now()));
    if (pr == 0)
      return Error::New(Sprintf("MQTT 发布连接 %s: no CONNACK within %ds", where, opt.connectTimeout.count()));
    if (pr < 0 && errno != EINTR) return Error::New(Sprintf("MQTT 发布连接 %s: %s", where, std::strerror(errno)));
  }
  // A CONNACK is type 0x20 with remaining length 2; its last byte is the return code, 0 meaning
  // accepted.
  if (ack[0] != 0x20 || ack[1] != 0x02) return Error::New(Sprintf("MQTT 发布连接 %s: not an MQTT broker", where));
  if (ack[3] != 0) return Error::New(Sprintf("MQTT 发布连接 %s: %s", where, RefusalText(ack[3])));
  link->last_ping_ = Clock::now();
  return link;
}

// Returns after one successful send, which may be partial, and advances *written by that amount. A
// full socket buffer is not an error: it sets *blocked, and Write then waits in Poll. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE.
Error Link::WriteSome(std::string_view bytes, size_t* written, bool* blocked) {
  for (;;) {
    ssize_t w = ::send(fd_, bytes.data() + *written, bytes.size() - *written, MSG_NOSIGNAL);
    if (w > 0) {
      *written += static_cast<size_t>(w);
      return Error();
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *blocked = true;
      return Error();
    }
    return Error::New(Sprintf("MQTT 发布连接: %s", w == 0 ? "connection closed" : std::strerror(errno)));
  }
}

// Sets *woken but never clears it, so callers start it at false. An interrupted wait returns
// without error, as if nothing had happened.
Error Link::Poll(bool want_write, std::chrono::milliseconds timeout, bool* woken) {
  pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
  int r = ::poll(p, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (r < 0) return errno == EINTR ? Error() : Error::New(Sprintf("MQTT 发布连接: %s", std::strerror(errno)));
  if (wake_fd_ >= 0 && (p[1].revents & POLLIN)) {
    *woken = true;
    // Left unread, the descriptor would stay readable and end each later wait at once.
    DrainWake(wake_fd_);
  }
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    // Only PINGRESP is expected; whatever comes shows the broker is there.
    char buf[256];
    // Empties the socket until it would block, discarding the content; a return of 0 means the
    // broker closed its side.
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        ping_out_ = false;
        continue;
      }
      if (n == 0) return Error::New("MQTT 发布连接: connection closed by the broker");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Error::New(Sprintf("MQTT 发布连接: %s", std::strerror(errno)));
    }
  }
  return Error();
}

// last_ping_ moves only when a ping has gone out whole. With a 60-second period, a ping sent at
// second 60 must be followed by some incoming byte before the check at second 120, or the link is
// declared lost.
Error Link::Tick() {
  if (opt_.keepAlive.count() <= 0) return Error();
  const auto now = Clock::now();
  if (now - last_ping_ < opt_.keepAlive) return Error();
  if (ping_out_) return Error::New("MQTT 发布连接: no answer to the keep-alive ping, connection lost");
  static const char kPing[2] = {static_cast<char>(0xC0), 0};
  // A ping that does not fit now is not needed: the link is busy writing.
  ssize_t w = ::send(fd_, kPing, sizeof(kPing), MSG_NOSIGNAL);
  if (w == sizeof(kPing)) {
    ping_out_ = true;
    last_ping_ = now;
  } else if (w > 0) {
    // Half a ping leaves the stream in the middle of a packet, so whatever followed would be
    // misread.
    return Error::New("MQTT 发布连接: keep-alive ping cut short");
  }
  return Error();
}

Error Link::Idle(std::chrono::milliseconds timeout) {
  if (opt_.keepAlive.count() > 0) {
    // Shortens the wait so that it ends when the ping is due: 58 seconds into a 60-second period,
    // a 5000 ms timeout becomes about 2000 ms.
    auto until_ping = std::chrono::duration_cast<std::chrono::milliseconds>(last_ping_ + opt_.keepAlive - Clock::now());
    if (until_ping < timeout)
      timeout = until_ping < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : until_ping;
  }
  bool woken = false;
  // Polling comes before Tick so that an answer already received clears ping_out_ before it is
  // judged missing.
  if (Error err = Poll(false, timeout, &woken)) return err;
  return Tick();
}

void Link::Disconnect() {
  if (fd_ < 0) return;
  static const char kBye[2] = {static_cast<char>(0xE0), 0};
  (void)!::send(fd_, kBye, sizeof(kBye), MSG_NOSIGNAL);
  ::close(fd_);
  // Makes a second call return early and keeps the destructor from closing the descriptor again.
  fd_ = -1;
}

}  // namespace morvanta::mq::wire
