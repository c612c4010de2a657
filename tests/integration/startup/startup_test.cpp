// Runs build/bin/morvanta as a subprocess with configurations in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/etcd_server.h"
#include "support/mosquitto_server.h"
#include "support/files.h"
#include "support/wait_for.h"
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using morvanta::testsupport::WaitFor;

// An absolute location matters if BinDir() is relative, because the child changes its directory
// before it runs the binary.
std::string Binary() { return morvanta::testsupport::BinDir() + "/morvanta"; }

// A running morvanta process with its standard output and error collected.
class Process {
 public:
  // Creates both pipes before the fork so that parent and child share them, then starts a thread
  // that collects the output until both streams end.
  Process(std::vector<std::string> args, std::map<std::string, std::string> env, const std::string& cwd) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Once the write ends are copied to descriptors 1 and 2 the originals are closed, so the
      // pipes end when the program's own output does.
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      // _exit leaves without running the exit handlers and stdio flushes inherited from the test
      // process. Status 127 stands for a child that never became the program.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      // Adds to the inherited environment and overwrites a variable that is already set.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string bin = Binary();
      argv.push_back(bin.data());
      // argv points into args and bin, which stay alive until execv replaces the process; the list
      // must end with a null pointer.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    // The parent must drop its copies of the write ends: while one is open the reader sees no end
    // of file, and joining it would hang.
    close(out[1]);
    close(err[1]);
    // Draining both pipes in the background keeps the child from blocking on a full pipe while the
    // test sits in Wait().
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }
  // Covers a test that gave up before Wait(): the child is killed and reaped, so it does not
  // outlive the test.
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Returns a copy of what has arrived so far, so a test can poll it while the process is still
  // running.
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Exit status (128+N for a signal), waiting for the end.
  int Wait() {
    // A child can be reaped only once, so later calls return the stored status.
    if (status_ >= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    // For example, a process killed by SIGKILL (9) gives 137, while one that returns 2 from main
    // gives 2.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Output may still be in the pipes when the process ends; after this join Out() and Err() are
    // complete.
    if (reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  void Read(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // A hang-up is handled by reading too, so data left in the pipe is collected before read
        // returns 0 and the stream is closed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          // poll skips entries with a negative descriptor, so the other stream can go on alone.
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  // Stays -1 until the child has been reaped; the destructor and Wait() both rely on that.
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_, err_;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The process id separates parallel test runs and the counter separates tests within one run.
    dir_ = fs::temp_directory_path() / ("morvanta-startup-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The driver reads its platform client's settings from the `etcd` and `api` sections: every
  // file gets them, pointing at an etcd of the test's own.
  void WriteConfig(const std::string& text) {
    if (!etcd_) {
      auto e = morvanta::testsupport::EtcdServer::Start();
      if (e.ok()) etcd_ = std::move(*e);
    }
    std::string extra;
    if (etcd_) {
      extra = "\netcd: {endpoints: [\"" + etcd_->Endpoint() +
              "\"], dialTimeout: 5}\n"
              "api: {type: tenant, ak: t-ak, sk: t-sk, timeout: 30}\n";
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Run(). A second call replaces the earlier text.
    std::ofstream(dir_ / "etc" / "config.yaml") << text << extra;
  }
  std::unique_ptr<Process> Run(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    // The queue is created at start-up: point it at a broker of the test's own.
    if (!broker_) {
      auto b = morvanta::testsupport::MosquittoServer::Start();
      if (b.ok()) broker_ = std::move(*b);
    }
    if (!etcd_) {
      auto e = morvanta::testsupport::EtcdServer::Start();
      if (e.ok()) etcd_ = std::move(*e);
    }
    if (broker_) {
      // emplace does not replace an existing key, so a broker address given by the test wins.
      env.emplace("MQ.MQTT.HOST", "127.0.0.1");
      env.emplace("MQ.MQTT.PORT", std::to_string(broker_->port()));
    }
    return std::make_unique<Process>(std::move(args), std::move(env), dir_.string());
  }
  fs::path dir_;
  std::unique_ptr<morvanta::testsupport::MosquittoServer> broker_;
  std::unique_ptr<morvanta::testsupport::EtcdServer> etcd_;
};

// Ends with a newline at the top level, so that a test can append further sections. The password
// is there to be searched for in the output.
constexpr const char* kValid =
    "serviceId: s1\n"
    "driver:\n  id: d1\n  name: n1\n"
    "log:\n  level: 5\n  format: json\n  output: stdout\n"
    "mq:\n  mqtt:\n    password: very-secret-pw\n";

// No configuration file exists here either, yet the status is 2 and not the 1 of the next test:
// the command line is judged first.
TEST_F(Startup, RejectedCommandLineExitsTwo) {
  auto p = Run({"--nope"});
  EXPECT_EQ(p->Wait(), 2);
  EXPECT_EQ(p->Out(), "unknown flag: --nope\n");
  EXPECT_NE(p->Err().find("Usage of "), std::string::npos);
  EXPECT_NE(p->Err().find("      --serviceId string   服务id\n"), std::string::npos);
}

// The ids come from a flag and the environment, which shows that they do not make up for a missing
// file.
TEST_F(Startup, MissingFileExitsOneEvenWithEverythingGiven) {
  auto p = Run({"--serviceId", "s1"}, {{"DRIVER.ID", "d"}, {"DRIVER.NAME", "n"}});
  EXPECT_EQ(p->Wait(), 1);
  std::string err = p->Err();
  EXPECT_NE(err.find(" 读取配置错误, Config File \"config\" Not Found in \"["), std::string::npos) << err;
  EXPECT_EQ(p->Out(), "");
}

TEST_F(Startup, StartUpFailuresAndTheirMessages) {
  // In the second case the file has the name and only the environment has the id, and the id still
  // counts as missing.
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    int status;
    std::string text;
  } cases[] = {
      {"driver:\n  id: d1\n  name: n1\n", {}, 1, "服务id不能为空"},
      {"serviceId: s1\ndriver:\n  name: n1\n", {{"DRIVER.ID", "d1"}}, 1, "驱动id或name不能为空"},
      {"serviceId: s1\ndriver: [1\n", {}, 1, "读取配置错误, While parsing config: yaml: "},
      {"serviceId: s1\ndriverGrpc:\n  port: abc\n",
       {},
       1,
       "配置解析错误:  1 error(s) decoding:\n\n* cannot parse 'driverGrpc.port' as int"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    auto p = Run({}, c.env);
    EXPECT_EQ(p->Wait(), c.status) << c.text;
    std::string err = p->Err();
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    // The date and time come first: "2006/01/02 15:04:05 ".
    auto line = err.rfind('\n', err.find(c.text));
    // Takes the 20 characters at the start of the line holding the message. In "2006/01/02
    // 15:04:05 " index 4 is the first slash and index 19 the closing space. With no newline before
    // the message, the line starts at 0.
    std::string stamp = err.substr(line == std::string::npos ? 0 : line + 1, 20);
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp[4], '/') << stamp;
    EXPECT_EQ(stamp[19], ' ') << stamp;
  }
}

TEST_F(Startup, RunsUntilTerminatedAndExitsZero) {
  WriteConfig(kValid);
  auto p = Run();
  // The configuration line marks the point from which the log can be examined and the process
  // signalled.
  ASSERT_TRUE(WaitFor([&] { return p->Out().find("\"msg\":\"配置: ") != std::string::npos; }, std::chrono::seconds(30)))
      << p->Err() << p->Out();
  // The version line goes through the initial logger, before the switch to JSON lines.
  EXPECT_NE(p->Err().find("启动服务: 版本=v4.0.22"), std::string::npos) << p->Err();
  std::string out = p->Out();
  EXPECT_EQ(out.find("very-secret-pw"), std::string::npos) << out;
  EXPECT_NE(out.find("Password:******"), std::string::npos) << out;
  // rfind with position 0 tests for a prefix: standard output has to begin with a JSON line.
  EXPECT_EQ(out.rfind("{\"time\":\"", 0), 0u) << out;
  EXPECT_NE(out.find("\"level\":\"DEBUG\""), std::string::npos);
  // The service name is put together from project, service id and driver id, here the default
  // project with s1 and d1.
  EXPECT_NE(out.find("Syslog:{ServiceName:default-s1-d1 ProjectId:default}"), std::string::npos) << out;

  p->Signal(SIGTERM);
  p->Signal(SIGTERM);  // a second signal does not break the stop sequence
  // Zero means the process ended by itself; death by SIGTERM (15) would give 143.
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Out().find("关闭服务: 信号=terminated"), std::string::npos) << p->Out();
}

TEST_F(Startup, InterruptAlsoStops) {
  WriteConfig(kValid);
  auto p = Run({"--config", "./etc/", "--project", "p9"});
  ASSERT_TRUE(WaitFor([&] { return p->Out().find("配置: ") != std::string::npos; }, std::chrono::seconds(30)));
  // With --project p9 the same name becomes p9-s1-d1.
  EXPECT_NE(p->Out().find("ServiceName:p9-s1-d1 ProjectId:p9"), std::string::npos) << p->Out();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Out().find("关闭服务: 信号=interrupt"), std::string::npos);
}

TEST_F(Startup, ProfilingEndpointServesTheIndex) {
  // A free port: bind, note, release.
  httplib::Server probe;
  int port = probe.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  probe.stop();
  WriteConfig(std::string(kValid) + "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + std::to_string(port) +
              "\"\n");
  auto p = Run();
  std::string want = "pprof启动: 地址=127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitFor([&] { return p->Out().find(want) != std::string::npos; }, std::chrono::seconds(30))) << p->Out();
  httplib::Client cli("127.0.0.1", port);
  // Declared outside the lambda so that the last attempt's response, or its error, is still there
  // for the checks and the failure message.
  httplib::Result res{nullptr, httplib::Error::Unknown};
  ASSERT_TRUE(WaitFor(
      [&] {
        // The log line alone does not prove that the port accepts connections yet, so the request
        // is repeated until one gets a response.
        res = cli.Get("/debug/pprof/");
        return static_cast<bool>(res);
      },
      std::chrono::seconds(30)))
      << httplib::to_string(res.error()) << "\n"
      << p->Out();
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("/debug/pprof/"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
