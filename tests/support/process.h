// Child processes for tests: real servers started on loopback and stopped afterwards.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace morvanta::testsupport {

struct ProcessOptions {
  // The program (a path, or a name looked up in PATH) followed by its arguments.
  std::vector<std::string> args;
  // "NAME=value" entries set on top of this process's environment.
  std::vector<std::string> env;
  // Standard output and error are appended to this file; empty: discarded.
  std::string log_file;
  // Working directory; empty: this process's.
  std::string dir;
};

// A running child in a process group of its own (so that a server started through
// a script goes down with all its children). The child is killed if this process
// dies, and when the object is destroyed while it still runs.
//
// The kill-on-death tie is to the thread that started the child: start servers from
// the test's main thread (or another thread that outlives them).
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const ProcessOptions& options() const { return options_; }

  // False once the child has ended (it is reaped then).
  bool Running();
  // Sends a signal to the child's process group.
  void Signal(int sig);
  // Waits for the end: the exit code, or 128 + signal number.
  int Wait();
  // As Wait, giving up after `timeout`.
  std::optional<int> WaitFor(Duration timeout);
  // SIGTERM, then SIGKILL when it is still running after `grace`; the exit status.
  int Stop(Duration grace = std::chrono::seconds(10));
  // SIGKILL, and waits for the end.
  int Kill();

 private:
  Process(ProcessOptions options, pid_t pid) : options_(std::move(options)), pid_(pid) {}
  bool Reap(bool block);

  ProcessOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int exit_code = 0;   // or 128 + signal number
  std::string output;  // standard output and error together
};

// Runs a program to its end, collecting its output; an error when it cannot be
// started or runs past `timeout` (it is killed then).
Result<CommandResult> RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                 Duration timeout = std::chrono::seconds(60));

}  // namespace morvanta::testsupport
