/*
 * Subscribes over a plain blocking socket and turns the incoming bytes into one callback per
 * PUBLISH. Start sends CONNECT and SUBSCRIBE together, starts the reading thread and waits until
 * that thread settles the outcome in granted. The thread runs Read, which cuts whole packets out
 * of its buffer and passes them to Handle; a bad packet or a lost connection ends in Fail. Stop
 * shuts the socket down to wake the thread, joins it and only then closes the descriptor.
 */
#include "support/mqtt_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "base/format.h"
#include "mq/mqtt_wire.h"

namespace morvanta::testsupport {

namespace {

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return; a SIGPIPE would end the whole test
    // process. send may take fewer bytes than offered, hence the loop.
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct MqttCounter::Impl {
  int fd = -1;
  OnMessage on_message;
  std::thread reader;
  std::atomic<bool> failed{false};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  int granted = -1;  // -1 waiting, 0 granted, 1 refused or broken

  void Settle(int outcome) {
    std::lock_guard<std::mutex> lock(mu);
    // The first outcome stands: a connection lost after the grant leaves granted at 0 and shows
    // only in failed.
    if (granted == -1) granted = outcome;
    cv.notify_all();
  }

  // One whole packet: its first byte and its body.
  bool Handle(unsigned char first, const char* body, size_t len) {
    switch (first >> 4) {
      case 2:  // CONNACK: the return code is the second byte
        if (len < 2 || body[1] != 0) return false;
        return true;
      case 9:  // SUBACK: 0x80 refuses
        if (len < 3 || static_cast<unsigned char>(body[2]) == 0x80) return false;
        Settle(0);
        return true;
      case 3: {  // PUBLISH
        if (len < 2) return false;
        size_t topic_len = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        // A packet identifier follows the topic only at QoS 1 or 2. A topic of 6 bytes at QoS 1
        // gives 2 + 6 + 2 = 10, so a body of 15 bytes has a payload of 5.
        size_t head = 2 + topic_len + (((first >> 1) & 3) ? 2 : 0);
        if (head > len) return false;
        // The topic points into the read buffer, so it is valid only during the callback.
        on_message(std::string_view(body + 2, topic_len), len - head);
        return true;
      }
      default:
        return true;
    }
  }

  void Read() {
    std::vector<char> buf(1 << 20);
    size_t begin = 0, end = 0;
    for (;;) {
      // Every whole packet in [begin, end).
      for (;;) {
        if (end - begin < 2) break;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.data() + begin);
        size_t len = 0, k = 1;
        int shift = 0;
        bool whole = false;
        // The length takes one to four bytes, seven bits each, lowest group first; a set high bit
        // means another byte follows. 0xC1 0x02 gives 65 + (2 << 7) = 321 and leaves k at 3, the
        // size of the whole header.
        for (; k < 5 && begin + k < end; ++k) {
          len |= static_cast<size_t>(p[k] & 0x7f) << shift;
          shift += 7;
          if (!(p[k] & 0x80)) {
            whole = true;
            ++k;
            break;
          }
        }
        if (!whole) {
          // Four length bytes that all announce another are malformed; a smaller k just means the
          // header has not fully arrived.
          if (k >= 5) return Fail();
          break;
        }
        if (end - begin < k + len) {
          // Grown to hold the whole packet, so the recv below has room left. A recv of zero bytes
          // would return 0 and pass for a closed connection.
          if (k + len > buf.size()) buf.resize(k + len);
          break;
        }
        if (!Handle(p[0], buf.data() + begin + k, len)) return Fail();
        begin += k + len;
      }
      if (begin == end) {
        begin = end = 0;
      } else if (begin > 0 && buf.size() - end < 65536) {
        // Moves the incomplete packet to the front when less than 64 KiB is free behind it, which
        // keeps copies rare while the buffer has space.
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Fail();
      end += static_cast<size_t>(r);
    }
  }

  void Fail() {
    // Stop sets stopping before the shutdown, so the end of stream it causes is not recorded as a
    // failure. Settle still runs, to release a Start that is waiting.
    if (!stopping.load()) failed = true;
    Settle(1);
  }
};

MqttCounter::MqttCounter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttCounter::~MqttCounter() { Stop(); }

Result<std::unique_ptr<MqttCounter>> MqttCounter::Start(int port, const std::string& filter, OnMessage on_message) {
  auto impl = std::make_unique<Impl>();
  impl->on_message = std::move(on_message);
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return Errorf("socket: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(impl->fd);
    return Errorf("connect to 127.0.0.1:%d: %s", port, std::strerror(e));
  }
  int size = 4 << 20;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

  // CONNECT (clean session, no keep-alive: nothing to ping), then the subscription at QoS 0.
  mq::wire::Options opt;
  opt.keepAlive = std::chrono::seconds(0);
  std::string packets = mq::wire::ConnectPacket(opt);
  std::string body;
  // The SUBSCRIBE body: packet identifier 1 in two bytes, the filter, then the requested QoS 0.
  body.push_back(0);
  body.push_back(1);
  mq::wire::AppendString(body, filter);
  body.push_back(0);
  packets.push_back(static_cast<char>(0x82));
  mq::wire::AppendLength(packets, body.size());
  packets += body;
  if (!SendAll(impl->fd, packets)) {
    int e = errno;
    ::close(impl->fd);
    return Errorf("send to 127.0.0.1:%d: %s", port, std::strerror(e));
  }

  // The Impl keeps its address when the unique_ptr moves into the counter, and the counter's
  // destructor joins the thread before freeing it.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->Read(); });
  std::unique_ptr<MqttCounter> counter(new MqttCounter(std::move(impl)));
  std::unique_lock<std::mutex> lock(raw->mu);
  if (!raw->cv.wait_for(lock, std::chrono::seconds(10), [raw] { return raw->granted != -1; })) {
    // Returning destroys the counter, which joins the reader; the reader may need mu in Settle, so
    // the lock must be released by then.
    lock.unlock();
    return Errorf("subscribing to %s at 127.0.0.1:%d: no answer within 10 s", filter.c_str(), port);
  }
  if (raw->granted != 0) {
    lock.unlock();
    return Errorf("subscribing to %s at 127.0.0.1:%d: refused or connection lost", filter.c_str(), port);
  }
  return counter;
}

void MqttCounter::Stop() {
  // After the first join the thread is no longer joinable, which makes a second call do nothing.
  // Must not be called from on_message: a thread cannot join itself.
  if (!impl_ || !impl_->reader.joinable()) return;
  impl_->stopping = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->reader.join();
  ::close(impl_->fd);
  impl_->fd = -1;
}

bool MqttCounter::Failed() const { return impl_->failed.load(); }

}  // namespace morvanta::testsupport
