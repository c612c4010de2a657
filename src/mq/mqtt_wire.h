// A publishing link to an MQTT 3.1.1 broker over plain TCP, for the connector's QoS 0
// messages: many PUBLISH packets go out in one write, so a message costs a copy into the
// batch instead of a system call and a hand-over between threads. The link only publishes
// and keeps itself alive (PINGREQ); it subscribes to nothing.
//
// One thread uses a Link at a time; Wake may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace morvanta::mq::wire {

struct Options {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::chrono::seconds keepAlive{60};  // 0: no keep-alive
  std::chrono::seconds connectTimeout{20};
};

// The protocol's remaining-length field (1 to 4 bytes), and a string with its 2-byte length.
void AppendLength(std::string& out, size_t n);
void AppendString(std::string& out, std::string_view s);

// Appends one QoS 0 PUBLISH packet (no retain) to `out`.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload);

// The CONNECT packet: clean session, an empty client id (the broker names the session),
// the keep-alive and the login when there is one.
std::string ConnectPacket(const Options& opt);

// The broker's words for a CONNACK return code.
std::string RefusalText(int code);

class Link {
 public:
  // Connects and logs in, within opt.connectTimeout. `wake_fd` (an eventfd, or -1) ends a
  // wait early when it becomes readable; it is not read here.
  static Result<std::unique_ptr<Link>> Dial(const Options& opt, int wake_fd);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes `bytes` whole. `*written` is how much of it the broker's socket took, also on
  // failure. Gives up with an error when the link breaks, when no byte could be written
  // for a keep-alive period (a link that passes nothing), or when `give_up()` turns true
  // while it waits (checked whenever wake_fd fires).
  template <class GiveUp>
  Error Write(std::string_view bytes, size_t* written, GiveUp give_up);

  // Waits until the wake fd fires, the broker sends something or `timeout` passes, and
  // keeps the link alive: a PINGREQ when one is due, an error when the broker has not
  // answered the last one within a keep-alive period or has closed the link.
  Error Idle(std::chrono::milliseconds timeout);

  // Sends DISCONNECT (best effort) and closes.
  void Disconnect();

 private:
  Link(const Options& opt, int fd, int wake_fd);
  // One wait on the socket (and the wake fd): reads what the broker sent. `want_write`
  // adds writability. *woken: the wake fd fired.
  Error Poll(bool want_write, std::chrono::milliseconds timeout, bool* woken);
  Error Tick();
  Error WriteSome(std::string_view bytes, size_t* written, bool* blocked);

  Options opt_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::chrono::steady_clock::time_point last_ping_;
  bool ping_out_ = false;
};

template <class GiveUp>
Error Link::Write(std::string_view bytes, size_t* written, GiveUp give_up) {
  using Clock = std::chrono::steady_clock;
  *written = 0;
  auto progress = Clock::now();
  const auto stuck = opt_.keepAlive.count() > 0 ? std::chrono::duration_cast<Clock::duration>(opt_.keepAlive)
                                                : Clock::duration(std::chrono::seconds(60));
  while (*written < bytes.size()) {
    bool blocked = false;
    size_t before = *written;
    if (Error err = WriteSome(bytes, written, &blocked)) return err;
    if (*written > before) progress = Clock::now();
    if (!blocked) continue;
    if (Clock::now() - progress >= stuck) return Error::New("MQTT 发布连接: 写入停滞, 连接视为断开");
    bool woken = false;
    if (Error err = Poll(true, std::chrono::milliseconds(200), &woken)) return err;
    if (woken && give_up()) return Error::New("MQTT 发布连接: 写入中止");
  }
  // Between whole packets only: a ping when one is due.
  return Tick();
}

}  // namespace morvanta::mq::wire
