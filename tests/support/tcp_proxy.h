// A TCP relay on a loopback port in front of a real server, whose connections a test
// can cut (a network failure without stopping the server) and restore.
#pragma once

#include <memory>

#include "base/result.h"

namespace morvanta::testsupport {

class TcpProxy {
 public:
  // Listens on a free loopback port and relays each connection to 127.0.0.1:target_port.
  static Result<std::unique_ptr<TcpProxy>> Start(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const;
  // Resets every relayed connection and refuses new ones until Restore; done when it
  // returns.
  void Cut();
  // Accepts connections again, on the same port.
  void Restore();
  // A half-open link: stops relaying bytes in both directions and accepting new
  // connections, while every connection stays open (new ones wait in the listen queue,
  // connected as far as the client can tell). Done when it returns.
  void Pause();
  // Relays again what was held, and accepts the waiting connections.
  void Resume();
  // Connections accepted so far.
  int accepted() const;

 private:
  struct Impl;
  explicit TcpProxy(std::unique_ptr<Impl> impl);
  void Change(bool cut);
  void Hold(bool paused);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::testsupport
