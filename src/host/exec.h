#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace zz::host {

// Runs one host command as an argument vector (never through a shell). Standard input is
// empty; standard output and standard error are collected separately. Success yields the
// standard output exactly as written. A failure yields
//   name [arg1 arg2]: <cause> (stderr: <standard error>)
// where the cause is "exit status N", "signal: killed", `exec: "x": executable file not found
// in $PATH` or "fork/exec /path: <errno text>".
class CommandRunner {
 public:
  virtual ~CommandRunner();
  // timeout 0 means no time limit; past the deadline the process is killed with SIGKILL.
  virtual Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) = 0;
};

// Spawns real processes. Stateless, so any number of threads may share one instance.
class ProcessRunner : public CommandRunner {
 public:
  Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) override;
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

}  // namespace zz::host
