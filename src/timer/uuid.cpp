#include "timer/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log/log.h"

namespace morvanta::timer {

namespace {

// Random bytes are read from the kernel in blocks; ids are made in bulk when a driver
// adds its polls.
struct RandomPool {
  uint8_t buf[512];
  size_t pos = sizeof(buf);

  void Fill(uint8_t* out, size_t n) {
    if (pos + n > sizeof(buf)) {
      size_t got = 0;
      while (got < sizeof(buf)) {
        ssize_t r = getrandom(buf + got, sizeof(buf) - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          log::Fatalf("timer: cannot read random bytes for a job id: %s", std::strerror(errno));
        }
        got += static_cast<size_t>(r);
      }
      pos = 0;
    }
    std::memcpy(out, buf + pos, n);
    std::memset(buf + pos, 0, n);  // never hand out the same bytes twice
    pos += n;
  }
};

thread_local RandomPool t_pool;

}  // namespace

std::string NewUUID() {
  uint8_t b[16];
  t_pool.Fill(b, sizeof(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace morvanta::timer
