/*
 * Appends log entries to one file, renames that file to a UTC-stamped backup when the next entry
 * would push it past the size limit, and thins out and gzips the backups on a worker thread. Write
 * opens the file on first use through OpenExistingOrNew; Rotate closes it before OpenNew renames
 * it and starts an empty one. Mill just raises a flag under millMu_, and MillLoop then runs
 * MillRunOnce with no lock held, so compression does not hold up writers. The worker finds backups
 * by parsing directory entries, so the name format written by BackupName and the one read by
 * ParseBackupTimestamp must stay in step.
 */
#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "log/encode.h"

namespace morvanta::log {

namespace {

// MillRunOnce strips and tests this suffix with a literal length of 3, so a suffix of another
// length means changing those places too.
constexpr const char* kCompressSuffix = ".gz";

struct PathParts {
  std::string dir;     // "." when the path has none
  std::string prefix;  // base name without extension
  std::string ext;     // from the last dot of the base name, dot included
};

// The dot is searched in the base name alone, so a dot in a directory name is not taken for an
// extension. "logs/app.log" gives "logs", "app" and ".log"; "app" gives an empty ext.
PathParts SplitPath(const std::string& path) {
  PathParts p;
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos) {
    p.dir = ".";
  } else if (slash == 0) {
    p.dir = "/";
  } else {
    p.dir = path.substr(0, slash);
  }
  auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = base;
  } else {
    p.prefix = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// 2006-01-02T15-04-05.000 in UTC.
std::string BackupTimestamp(TimePoint t) {
  std::string civil;
  encode::AppendRFC3339Millis(civil, t, 0);  // 2006-01-02T15:04:05.000Z
  civil.pop_back();
  // Position 10 is the 'T'; the colons after it become dashes, and the 'Z' is already gone, which
  // leaves the 23 characters ParseBackupTimestamp insists on.
  std::replace(civil.begin() + 10, civil.end(), ':', '-');
  return civil;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// falls at the end and needs no special case. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy
// 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Does no bounds check: the caller must ensure that pos + n lies within s, as ParseBackupTimestamp
// does by testing the length first.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads a backup timestamp 2006-01-02T15-04-05.000 (UTC).
bool ParseBackupTimestamp(std::string_view s, TimePoint& out) {
  if (s.size() != 23) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') return false;
  int y, mo, d, h, mi, se, ms;
  if (!ParseDigits(s, 0, 4, y) || !ParseDigits(s, 5, 2, mo) || !ParseDigits(s, 8, 2, d) || !ParseDigits(s, 11, 2, h) ||
      !ParseDigits(s, 14, 2, mi) || !ParseDigits(s, 17, 2, se) || !ParseDigits(s, 20, 3, ms)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Checking the day against the month keeps a name with an impossible date, such as February 30,
  // from being taken for a backup and later deleted.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se;
  out = TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) + std::chrono::milliseconds(ms)));
  return true;
}

// Uses lstat so that a dangling symbolic link also counts as a name already taken.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool MkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MkdirAll(dir.substr(0, slash))) return false;
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Compresses src into dst (same permissions) and removes src.
bool CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // From here gz owns the descriptor out, and gzclose closes it; closing it separately as well
  // could hit an unrelated file that has reused the number.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzclose writes out the data still buffered, so its result decides whether the copy is
  // complete. The source is removed only after this succeeds; on failure the partial copy goes and
  // the source stays.
  if (gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

struct BackupFile {
  std::string name;
  TimePoint timestamp;
};

void ReportFailure(const std::string& what, int err) {
  std::string line = "log file: " + what + ": " + std::strerror(err) + "\n";
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace

std::string RotatingFile::BackupName(const std::string& path, TimePoint t) {
  PathParts p = SplitPath(path);
  return Join(p.dir, p.prefix + "-" + BackupTimestamp(t) + p.ext);
}

RotatingFile::RotatingFile(Settings settings) : settings_(std::move(settings)) {
  if (settings_.maxSizeBytes <= 0) settings_.maxSizeBytes = int64_t{100} * 1024 * 1024;
}

// The worker leaves its loop only when no request is pending, so a rotation just before
// destruction still gets its clean-up, and the join can take as long as that compression does.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Called by writers under mu_ and by the worker without it, so a supplied clock must allow calls
// from two threads at once.
TimePoint RotatingFile::Now() const { return settings_.now ? settings_.now() : std::chrono::system_clock::now(); }

void RotatingFile::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto len = static_cast<int64_t>(entry.size());
  bool ok = fd_ >= 0 || OpenExistingOrNew(entry.size());
  // An entry larger than the limit still goes out, alone in a fresh file.
  if (ok && size_ > 0 && size_ + len > settings_.maxSizeBytes) ok = Rotate();
  if (ok) {
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      // Counting after each partial write keeps size_ equal to what this object has put in the
      // file, even if a later part of the entry fails.
      size_ += n;
    }
    if (left == 0) {
      // A whole entry written re-arms reporting: a lasting fault is reported once rather than for
      // every entry, and a new one after recovery is reported again.
      reportedFailure_ = false;
      return;
    }
    if (!reportedFailure_) ReportFailure("write " + settings_.path, errno);
    reportedFailure_ = true;
  }
  // The file cannot take the entry: keep it on stderr rather than lose it.
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool RotatingFile::OpenExistingOrNew(size_t writeLen) {
  // Requested before the file is opened, so backups left uncompressed or out of date by an earlier
  // run are dealt with even if this run does not rotate.
  Mill();
  struct stat st;
  if (::stat(settings_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    if (!reportedFailure_) ReportFailure("stat " + settings_.path, errno);
    reportedFailure_ = true;
    return false;
  }
  // Stricter than the test in Write: with a limit of 100 and 90 bytes present, a first entry of 10
  // bytes rotates here, while on an open file it would still fit. An empty file is not rotated.
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(writeLen) >= settings_.maxSizeBytes) return Rotate();
  int fd = ::open(settings_.path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside by OpenNew, and logging
  // goes on in a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

bool RotatingFile::OpenNew() {
  PathParts parts = SplitPath(settings_.path);
  if (!MkdirAll(parts.dir)) {
    if (!reportedFailure_) ReportFailure("create directory " + parts.dir, errno);
    reportedFailure_ = true;
    return false;
  }
  mode_t mode = 0600;
  struct stat st;
  if (::stat(settings_.path.c_str(), &st) == 0) {
    // The new file takes over the permissions of the one it replaces; 0600 applies when there was
    // none.
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite each other.
    TimePoint t = Now();
    std::string backup = BackupName(settings_.path, t);
    // The compressed name is checked too, since the backup of that millisecond may already have
    // been gzipped and its plain name freed.
    while (Exists(backup) || Exists(backup + kCompressSuffix)) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(settings_.path, t);
    }
    if (::rename(settings_.path.c_str(), backup.c_str()) != 0) {
      if (!reportedFailure_) ReportFailure("rename " + settings_.path, errno);
      reportedFailure_ = true;
      return false;
    }
  }
  int fd = ::open(settings_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    if (!reportedFailure_) ReportFailure("open " + settings_.path, errno);
    reportedFailure_ = true;
    return false;
  }
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before OpenNew can fail, so that the next Write tries to open the file again instead
    // of using a closed descriptor.
    fd_ = -1;
  }
  if (!OpenNew()) return false;
  Mill();
  return true;
}

// Starts the worker on the first request. Requests made while a pass is running merge into one
// further pass, which suffices because each pass lists the directory afresh.
void RotatingFile::Mill() {
  std::lock_guard<std::mutex> lock(millMu_);
  millRequested_ = true;
  if (!mill_.joinable()) {
    mill_ = std::thread([this] { MillLoop(); });
  } else {
    millCv_.notify_all();
  }
}

void RotatingFile::MillLoop() {
  std::unique_lock<std::mutex> lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [this] { return millRequested_ || stopping_; });
    if (!millRequested_) return;  // stopping with nothing pending
    millRequested_ = false;
    millRunning_ = true;
    lock.unlock();
    MillRunOnce();
    lock.lock();
    millRunning_ = false;
    // Worker and WaitIdle callers share this condition variable, hence notify_all: waking a single
    // waiter could pick the wrong one.
    millCv_.notify_all();
  }
}

void RotatingFile::WaitIdle() {
  std::unique_lock<std::mutex> lock(millMu_);
  millCv_.wait(lock, [this] { return (!millRequested_ && !millRunning_) || !mill_.joinable(); });
}

void RotatingFile::MillRunOnce() {
  PathParts parts = SplitPath(settings_.path);
  const std::string prefix = parts.prefix + "-";
  std::vector<BackupFile> files;
  if (DIR* dir = ::opendir(parts.dir.c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      struct stat st;
      if (::lstat(Join(parts.dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      for (const std::string& ext : {parts.ext, parts.ext + kCompressSuffix}) {
        if (name.size() < prefix.size() + ext.size()) continue;
        if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        TimePoint t;
        // For prefix "app-" and ext ".log", "app-2006-01-02T15-04-05.000.log" leaves exactly the
        // timestamp. "app-web-2006-01-02T15-04-05.000.log" leaves more and is rejected, so another
        // log sharing the prefix is left alone.
        if (ParseBackupTimestamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()),
                                 t)) {
          files.push_back(BackupFile{name, t});
          break;
        }
      }
    }
    ::closedir(dir);
  }
  // Newest first.
  std::sort(files.begin(), files.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.timestamp > b.timestamp; });

  std::vector<BackupFile> remove;
  if (settings_.maxBackups > 0 && settings_.maxBackups < files.size()) {
    std::set<std::string> preserved;  // a file and its compressed copy count once
    std::vector<BackupFile> remaining;
    for (auto& f : files) {
      std::string fn = f.name;
      if (fn.size() > 3 && fn.compare(fn.size() - 3, 3, kCompressSuffix) == 0) fn.resize(fn.size() - 3);
      preserved.insert(fn);
      // With maxBackups 2 and the files A, A.gz, B, C from newest to oldest, the set holds one
      // name after A.gz and two after B; C makes it three and is removed.
      if (preserved.size() > settings_.maxBackups) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files.swap(remaining);
  }
  if (settings_.maxAgeDays > 0) {
    const int64_t days = std::min<int64_t>(settings_.maxAgeDays, 100000);  // keeps the sum in range
    const TimePoint cutoff = Now() - std::chrono::hours(24) * days;
    std::vector<BackupFile> remaining;
    for (auto& f : files) {
      if (f.timestamp < cutoff) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files.swap(remaining);
  }
  // Deleting before compressing avoids work on files about to go. A plain file whose .gz already
  // exists is compressed again over it, which repairs a run interrupted halfway.
  for (const auto& f : remove) ::unlink(Join(parts.dir, f.name).c_str());
  for (const auto& f : files) {
    const std::string& n = f.name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, kCompressSuffix) == 0) continue;
    const std::string src = Join(parts.dir, n);
    if (!CompressFile(src, src + kCompressSuffix)) ReportFailure("compress " + src, errno);
  }
}

}  // namespace morvanta::log
