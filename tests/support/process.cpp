/*
 * Starts children with fork and execve, either as a Process that lives on or as a RunCommand that
 * collects output through a pipe until the end. Both use Spawn, which resolves the program and
 * builds the argument and environment arrays before the fork. A Process learns of its child's end
 * through Reap, which stores the decoded result in status_; later queries answer from there, since
 * a child can be waited for only once.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace morvanta::testsupport {

namespace {

// The program's path: as given when it holds a slash, else found in PATH.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= gives an empty last entry its turn: for "/bin:" start reaches 5, the size, and the
  // candidate is in ".", as an empty PATH entry means the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
    candidate.push_back('/');
    candidate.append(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// This process's environment with `extra` ("NAME=value") set on top.
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  // A later entry replaces the value of an earlier one with the same name but keeps its place, so
  // each name appears once in the result.
  auto set = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) set(*e);
  for (const auto& e : extra) set(e);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(vars[name]);
  return out;
}

// The pointers refer to the strings' own buffers: `strings` must outlive the result and stay
// unchanged. The closing null is what execve ends on.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Forks and execs; in the child, `out_fd` (or /dev/null) becomes stdout and stderr.
// Only async-signal-safe calls happen between fork and exec.
Result<pid_t> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
                    const std::string& dir, bool own_group) {
  if (args.empty()) return Error::New("no program given");
  std::string path = Resolve(args[0]);
  if (path.empty()) return Errorf("program %s not found", args[0]);
  std::vector<std::string> argv_s = args;
  std::vector<std::string> env_s = MergeEnv(env);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  // Taken before the fork for the child to compare with. If the parent dies before prctl takes
  // effect, no death signal will come; getppid then differs and the child exits by itself.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) dup2(null_fd, 0);
    // dup2 copies do not inherit close-on-exec, so a log file or pipe opened with that flag
    // survives the exec just as descriptors 1 and 2.
    int fd = out_fd >= 0 ? out_fd : null_fd;
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    // Signals blocked or ignored by the test runner must not leak into servers.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The parent has its pid by then, so the failure shows as exit
    // code 127, not as an error from Spawn.
    _exit(127);
  }
  if (own_group) setpgid(pid, pid);  // also here, so the group exists before we signal it
  return pid;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int fd = -1;
  if (!options.log_file.empty()) {
    // O_APPEND keeps what an earlier run wrote to the same file.
    fd = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Errorf("open %s: %s", options.log_file, std::strerror(errno));
  }
  auto pid = Spawn(options.args, options.env, fd, options.dir, true);
  // The child has its own copy; ours is closed whether or not the spawn worked.
  if (fd >= 0) close(fd);
  if (!pid.ok()) return pid.error();
  return std::unique_ptr<Process>(new Process(options, *pid));
}

Process::~Process() {
  if (Running()) Kill();
}

// Returns true once the child has ended, with status_ set from then on. Without `block`, waitpid
// returns 0 while the child still runs, and so false comes back.
bool Process::Reap(bool block) {
  if (status_) return true;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    status_ = -1;  // not our child any more (reaped elsewhere)
    return true;
  }
}

bool Process::Running() { return !Reap(false); }

void Process::Signal(int sig) {
  // A reaped pid may be given to another process, so nothing is sent any more.
  if (status_) return;
  // A negative pid addresses the whole group; the child alone is the fallback when that fails.
  if (kill(-pid_, sig) != 0) kill(pid_, sig);
}

int Process::Wait() {
  Reap(true);
  // A blocking Reap returns only with status_ set, so it can be read here.
  return *status_;
}

std::optional<int> Process::WaitFor(Duration timeout) {
  const auto until = Clock::now() + timeout;
  // The child is checked before the clock, so even a zero timeout notices one that has already
  // ended.
  while (!Reap(false)) {
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Stop(Duration grace) {
  Signal(SIGTERM);
  if (auto st = WaitFor(grace)) {
    Signal(SIGKILL);  // children left in the group
    return *st;
  }
  return Kill();
}

int Process::Kill() {
  if (!status_) {
    // SIGKILL also ends a child stopped by SIGSTOP, so the blocking Reap finishes for a paused
    // server too.
    Signal(SIGKILL);
    Reap(true);
  } else if (pid_ > 0) {
    kill(-pid_, SIGKILL);  // children left in the group, if any
  }
  return *status_;
}

Result<CommandResult> RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 Duration timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  // The child stays in our process group, so the kill after a timeout goes to that one process.
  auto pid = Spawn(args, env, fds[1], "", false);
  // While our copy of the write end is open, read would never report the end of the output.
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return pid.error();
  }
  CommandResult result;
  const auto until = Clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second a round and then works out the rest anew: 2500 ms left means rounds
    // of about 1000, 1000 and 500 ms. The cap also keeps the value within an int.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(*pid, SIGKILL);
  int status = 0;
  // Runs after a timeout as well, so that the killed child does not stay behind as a zombie.
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Errorf("%s: still running after %v: %s", args[0], timeout, result.output);
  result.exit_code = DecodeStatus(status);
  return result;
}

}  // namespace morvanta::testsupport
