#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zz::host {

// How one command runs.
struct RunOptions {
  // 0 means no time limit; past the deadline the process is killed with SIGKILL.
  std::chrono::milliseconds timeout{0};
  // Written to the command's standard input, which is then closed; empty reads as /dev/null.
  std::string input;
  // Standard error goes into `output` too, interleaved as written (for logs shown to people).
  bool combineOutput = false;
  // When set, standard output is handed over piece by piece as it comes instead of being
  // collected; returning false kills the command.
  std::function<bool(std::string_view)> outputSink;
  // Once a stop is requested, the command is killed.
  std::stop_token stop;
};

// What a command wrote and how it ended.
struct RunOutput {
  std::string output;       // standard output (both streams with combineOutput)
  std::string errorOutput;  // standard error; empty with combineOutput
  // Failure text: name [arg1 arg2]: <cause> (stderr: <standard error>); the bare cause
  // ("exit status 3") stays reachable as the error's root().
  Result<> status;
};

// Runs one host command as an argument vector (never through a shell). The cause of a
// failure is "exit status N", "signal: killed", `exec: "x": executable file not found in
// $PATH` or "fork/exec /path: <errno text>".
class CommandRunner {
 public:
  virtual ~CommandRunner();
  virtual RunOutput execute(const std::string& name, const std::vector<std::string>& args,
                            const RunOptions& options) = 0;

  // The common case: empty input, separate streams; standard output on success, the
  // failure text otherwise.
  Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout);
};

// Spawns real processes. Stateless, so any number of threads may share one instance.
class ProcessRunner : public CommandRunner {
 public:
  RunOutput execute(const std::string& name, const std::vector<std::string>& args, const RunOptions& options) override;
};

// The process-wide real runner.
CommandRunner& systemRunner();

inline constexpr std::chrono::seconds kCommandTimeout{30};

// "[a b c]": how commands' arguments appear in error texts and logs.
std::string bracketArgs(const std::vector<std::string>& args);
// How a wait status reads in errors: "exit status 3", "signal: killed".
std::string exitStatusText(int status);
// The failed-command text: name [args]: cause (stderr: stderr).
std::string commandErrorText(const std::string& name, const std::vector<std::string>& args,
                             const std::string& cause, const std::string& stderrText);

// One-off command with a time limit (30 s by default).
Result<std::string> RunCmd(const std::string& name, const std::vector<std::string>& args);
Result<std::string> RunCmd(CommandRunner& runner, const std::string& name, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = kCommandTimeout);

// Runs the commands of one owner strictly one at a time, on the caller's thread, without a
// time limit. The lock covers exactly one command; an owner that needs a sequence to be
// atomic holds its own lock around it.
class ExecQueue {
 public:
  explicit ExecQueue(CommandRunner& runner = systemRunner());

  Result<std::string> Run(const std::string& name, const std::vector<std::string>& args);
  // For clean-up commands whose failure is expected: logs a warning and returns "".
  std::string RunIgnoreError(const std::string& name, const std::vector<std::string>& args);

 private:
  CommandRunner& runner_;
  std::mutex mu_;
};


// A long-running child such as a server the daemon keeps up. Standard input reads /dev/null;
// its output streams are the daemon's own. Signals go through a pidfd where the kernel has
// one, so a reaped child's reused pid is never hit.
class ChildProcess {
 public:
  // The error reads like CommandRunner's: `exec: "x": executable file not found in $PATH` or
  // "fork/exec /path: <errno text>".
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& name, const std::vector<std::string>& args);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has ended and returns its wait status. Any number of threads may
  // wait at once.
  int Wait();
  // SIGKILL; nothing once the child has been reaped.
  void Kill();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  const pid_t pid_;
  const int pidfd_;  // -1 without pidfd support
  std::mutex mu_;
  std::condition_variable done_;
  bool reaping_ = false;  // guarded by mu_: one thread is in waitpid
  bool reaped_ = false;   // guarded by mu_
  int status_ = 0;        // guarded by mu_
};

}  // namespace zz::host
