// A log file rotated by size. When a write would make the file exceed its size
// limit, the file is renamed to <name>-<UTC 2006-01-02T15-04-05.000><ext>, a new one
// is started, and the rotated file is gzip-compressed (<...><ext>.gz) in the
// background. Rotated files beyond the backup count or older than the age limit
// are deleted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/log.h"

namespace morvanta::log {

class RotatingFile : public Writer {
 public:
  struct Settings {
    std::string path;
    int64_t maxSizeBytes = 100 * 1024 * 1024;
    int64_t maxAgeDays = 0;          // 0 keeps rotated files regardless of age
    uint32_t maxBackups = 0;         // 0 keeps all rotated files
    std::function<TimePoint()> now;  // system clock when empty
  };

  explicit RotatingFile(Settings settings);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one entry; rotates first when the entry would not fit.
  void Write(std::string_view entry) override;

  // Waits until the background compression and clean-up have caught up.
  void WaitIdle();

  // The name a file rotated at `t` gets (before compression).
  static std::string BackupName(const std::string& path, TimePoint t);

 private:
  bool OpenExistingOrNew(size_t writeLen);
  bool OpenNew();
  bool Rotate();
  void Mill();
  void MillLoop();
  void MillRunOnce();
  TimePoint Now() const;

  Settings settings_;
  std::mutex mu_;  // guards fd_, size_ and the file itself
  int fd_ = -1;
  int64_t size_ = 0;
  bool reportedFailure_ = false;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millRequested_ = false;
  bool millRunning_ = false;
  bool stopping_ = false;
  std::thread mill_;
};

}  // namespace morvanta::log
