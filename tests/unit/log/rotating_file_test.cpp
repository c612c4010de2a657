/*
 * Runs RotatingFile in a real temporary directory and compares the names and contents left there
 * with exact expectations. A test fills in Settings, writes entries and calls WaitIdle before
 * looking at the directory, because compression and clean-up may still be going on when Write
 * returns. Where a backup's name matters, a fake clock makes it predictable. The last test goes
 * through NewLogger instead and polls the directory, since it holds no RotatingFile to wait on.
 */
#include "log/rotating_file.h"
#include "support/wait_for.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace morvanta::log {
namespace {

using namespace std::chrono_literals;

// timegm reads the fields as UTC, so the result does not depend on the machine's time zone. struct
// tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
TimePoint At(int y, int mo, int d, int h, int mi, int s, int64_t ms) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

using morvanta::testsupport::WaitFor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The marker text keeps a file that cannot be opened apart from an empty one. gzread gives 0 at
// the end of the data and a negative number on an error; both end the loop.
std::string ReadGzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Creates no directories, so tests that prepare files make logs/ first.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rotating_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // SetUp does not create logs/; tests that don't make it themselves rely on RotatingFile to do
    // so.
    path_ = dir_ + "/logs/app.log";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // readdir promises no order, so the names are sorted. '-' sorts before '.', which puts backups
  // ahead of app.log. A missing logs directory gives an empty list.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir((dir_ + "/logs").c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  size_t CountSuffix(const std::string& suffix) const {
    size_t n = 0;
    for (const auto& name : Names()) {
      // The length check must come first: for a name shorter than the suffix the subtraction would
      // wrap round. Only the end counts, so app.log.gz does not match .log.
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    }
    return n;
  }

  // Every line of the current file and of all rotated files, compressed or not.
  std::multiset<std::string> AllLines() const {
    // A multiset keeps duplicates, so a line stored twice is noticed just as a lost one is.
    std::multiset<std::string> out;
    for (const auto& name : Names()) {
      std::string full = dir_ + "/logs/" + name;
      std::string text = name.size() > 3 && name.substr(name.size() - 3) == ".gz" ? ReadGzip(full) : ReadFile(full);
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) out.insert(line);
    }
    return out;
  }

  std::string dir_, path_;
};

// The time goes in front of the last extension only, so x.tar.gz still ends in .gz. Without an
// extension it is appended, and a path without a directory gets "./" in front.
TEST_F(RotatingFileTest, BackupNames) {
  EXPECT_EQ(RotatingFile::BackupName("/var/log/app.log", At(2024, 3, 5, 6, 7, 8, 9)),
            "/var/log/app-2024-03-05T06-07-08.009.log");
  EXPECT_EQ(RotatingFile::BackupName("app", At(2024, 12, 31, 23, 59, 59, 999)), "./app-2024-12-31T23-59-59.999");
  EXPECT_EQ(RotatingFile::BackupName("/x.tar.gz", At(2024, 1, 1, 0, 0, 0, 0)), "/x.tar-2024-01-01T00-00-00.000.gz");
}

TEST_F(RotatingFileTest, RotatesBySizeAndCompresses) {
  // Declared before the RotatingFile because the clock lambda refers to it and must not outlive
  // it.
  std::atomic<int64_t> ms{0};
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 100;
  s.now = [&] { return At(2024, 3, 5, 6, 7, 8, 0) + std::chrono::milliseconds(ms.load()); };
  RotatingFile f(s);
  const std::string line(39, 'a');  // 40 bytes with the line break
  f.Write(line + "\n");
  f.Write(line + "\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"app.log"});
  // The backup is named after the write that causes the rotation, not after the entries in it,
  // hence .001 below.
  ms = 1;
  f.Write("b" + line.substr(1) + "\n");  // 120 > 100: rotate first
  f.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-05T06-07-08.001.log.gz", "app.log"}));
  EXPECT_EQ(ReadGzip(dir_ + "/logs/app-2024-03-05T06-07-08.001.log.gz"), line + "\n" + line + "\n");
  EXPECT_EQ(ReadFile(path_), "b" + line.substr(1) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 6 + 5 bytes would pass the limit, so the first entry is moved out. 5 + 5 then fills the new file
// to exactly 10, which is still allowed.
TEST_F(RotatingFileTest, ExactFitDoesNotRotate) {
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 10;
  RotatingFile f(s);
  f.Write("12345\n");
  f.Write("abcd\n");  // 11 > 10
  f.Write("xyzw\n");  // 10 == 10
  f.WaitIdle();
  EXPECT_EQ(ReadFile(path_), "abcd\nxyzw\n");
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  std::atomic<int64_t> ms{0};
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 10;
  s.maxBackups = 2;
  s.now = [&] { return At(2024, 3, 5, 6, 7, 8, 0) + std::chrono::milliseconds(ms.load()); };
  RotatingFile f(s);
  // A second entry would make 16 > 10, so the writes from i = 1 on each rotate, and two of the
  // five backups stay. Entry 3 is moved out by the write at i = 4, hence 06-07-12.
  for (int i = 0; i < 6; ++i) {
    ms = i * 1000;
    f.Write("entry " + std::to_string(i) + "\n");  // 8 bytes: one per file
  }
  f.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-05T06-07-12.000.log.gz",
                                               "app-2024-03-05T06-07-13.000.log.gz", "app.log"}));
  EXPECT_EQ(ReadGzip(dir_ + "/logs/app-2024-03-05T06-07-12.000.log.gz"), "entry 3\n");
  EXPECT_EQ(ReadGzip(dir_ + "/logs/app-2024-03-05T06-07-13.000.log.gz"), "entry 4\n");
  EXPECT_EQ(ReadFile(path_), "entry 5\n");
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAge) {
  ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
  const std::string d = dir_ + "/logs/";
  // With the clock at 5 March and three days allowed, both February backups of app go, compressed
  // or not. The one of 4 March stays and gets compressed. The last two "unrelated" files must be
  // left alone: one has no valid time in its name, the other a different prefix.
  WriteFile(d + "app-2024-02-20T00-00-00.000.log.gz", "old gz");
  WriteFile(d + "app-2024-02-25T00-00-00.000.log", "old plain\n");
  WriteFile(d + "app-2024-03-04T00-00-00.000.log", "recent\n");
  WriteFile(d + "app-notatime.log", "unrelated");
  WriteFile(d + "other-2024-02-20T00-00-00.000.log", "unrelated");
  WriteFile(d + "app.log", "current\n");
  RotatingFile::Settings s;
  s.path = path_;
  s.maxAgeDays = 3;
  s.now = [] { return At(2024, 3, 5, 0, 0, 0, 0); };
  RotatingFile f(s);
  f.Write("next\n");  // opening the file runs the clean-up
  f.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-04T00-00-00.000.log.gz", "app-notatime.log", "app.log",
                                               "other-2024-02-20T00-00-00.000.log"}));
  EXPECT_EQ(ReadGzip(d + "app-2024-03-04T00-00-00.000.log.gz"), "recent\n");
  EXPECT_EQ(ReadFile(path_), "current\nnext\n");  // an existing file is appended to
}

// Bytes already in the file count towards the limit: 9 + 4 = 13 is over 12, so the old content
// becomes a backup before the first entry is written.
TEST_F(RotatingFileTest, ExistingFileTooFullIsRotatedAtOpen) {
  ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
  WriteFile(path_, "12345678\n");
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 12;
  s.now = [] { return At(2024, 3, 5, 0, 0, 0, 0); };
  RotatingFile f(s);
  f.Write("abc\n");  // 9 + 4 >= 12
  f.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-05T00-00-00.000.log.gz", "app.log"}));
  EXPECT_EQ(ReadFile(path_), "abc\n");
}

TEST_F(RotatingFileTest, EntryLargerThanTheLimitIsKeptWhole) {
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 10;
  RotatingFile f(s);
  f.Write("small\n");
  // 26 bytes with the line break, too much even for an empty file. It gets a file of its own,
  // which the next write rotates out.
  const std::string big = std::string(25, 'x') + "\n";
  f.Write(big);
  f.Write("after\n");
  f.WaitIdle();
  EXPECT_EQ(AllLines(), (std::multiset<std::string>{"small", std::string(25, 'x'), "after"}));
  EXPECT_EQ(ReadFile(path_), "after\n");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondLoseNothing) {
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 8;
  s.now = [] { return At(2024, 3, 5, 0, 0, 0, 0); };  // the clock never moves
  RotatingFile f(s);
  std::multiset<std::string> want;
  // A line takes 7 bytes, so two never fit into 8 and five writes make four rotations. The stopped
  // clock offers the same time for all four backups, so the checks below fail if one replaces
  // another.
  for (int i = 0; i < 5; ++i) {
    std::string line = "line " + std::to_string(i);
    want.insert(line);
    f.Write(line + "\n");
  }
  f.WaitIdle();
  EXPECT_EQ(CountSuffix(".log.gz"), 4u);
  EXPECT_EQ(AllLines(), want);
}

TEST_F(RotatingFileTest, ConcurrentWritersDuringRotation) {
  RotatingFile::Settings s;
  s.path = path_;
  s.maxSizeBytes = 4096;
  RotatingFile f(s);
  constexpr int kThreads = 6, kEach = 400;
  std::vector<std::thread> threads;
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      want.insert("t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(40, 'z'));
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        f.Write("t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(40, 'z') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  f.WaitIdle();
  // The entries take 47 to 49 bytes, 116940 in all, so files of at most 4096 bytes mean at least
  // 28 backups; 10 leaves a wide margin.
  EXPECT_GT(CountSuffix(".gz"), 10u);
  EXPECT_EQ(CountSuffix(".log"), 1u);  // only the current file is left uncompressed
  EXPECT_EQ(AllLines(), want);
}

TEST_F(RotatingFileTest, LoggerWritesToTheConfiguredFile) {
  Config c;
  c.Level = InfoLevel;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = path_;
  c.RotationCount = 1;
  Options o;
  o.rotationSizeBytes = 150;
  o.utcOffset = std::chrono::seconds(0);
  std::atomic<int64_t> ms{0};
  o.now = [&] { return At(2024, 3, 5, 6, 7, 8, 0) + std::chrono::milliseconds(ms.load()); };
  {
    // The inner scope destroys the logger before the contents are compared, while ms, which its
    // clock reads, lives on.
    Logger l = NewLogger(c, o);
    for (int i = 0; i < 4; ++i) {
      // Two entries take 126 bytes and a third would make 189 > 150, so the write at i = 2 rotates
      // and gives the backup its time, 06-07-10.
      ms = i * 1000;
      l.Infof("entry %d", i);  // 63 bytes each: two per file
    }
    // Waiting for the .gz alone could end while the plain backup is still there, so the count of
    // .log files must be back to one as well.
    EXPECT_TRUE(WaitFor([&] { return CountSuffix(".gz") == 1 && CountSuffix(".log") == 1; }, 10s));
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-05T06-07-10.000.log.gz", "app.log"}));
  EXPECT_EQ(ReadGzip(dir_ + "/logs/app-2024-03-05T06-07-10.000.log.gz"),
            "{\"time\":\"2024-03-05T06:07:08Z\",\"level\":\"INFO\",\"msg\":\"entry 0\"}\n"
            "{\"time\":\"2024-03-05T06:07:09Z\",\"level\":\"INFO\",\"msg\":\"entry 1\"}\n");
  EXPECT_EQ(ReadFile(path_),
            "{\"time\":\"2024-03-05T06:07:10Z\",\"level\":\"INFO\",\"msg\":\"entry 2\"}\n"
            "{\"time\":\"2024-03-05T06:07:11Z\",\"level\":\"INFO\",\"msg\":\"entry 3\"}\n");
}

}  // namespace
}  // namespace morvanta::log
