#include "host/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

extern char** environ;

namespace zz::host {
namespace {

using Clock = std::chrono::steady_clock;

std::string signalName(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}


bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Finds the program the way a shell-less exec does: a name with a slash is used as is, any
// other name is searched on $PATH. Executables found through a relative $PATH entry (such
// as "." or an empty entry) are refused so the working directory never supplies programs.
Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // Every ':'-separated entry counts; an empty one stands for the working directory.
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    std::size_t colon = std::min(path.find(':', start), path.size());
    std::string candidate(path.substr(start, colon - start));
    start = colon + 1;
    if (candidate.empty()) candidate = ".";
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (!isExecutable(candidate)) continue;
    if (candidate[0] != '/')
      return fail("exec: \"" + name + "\": cannot run executable found relative to current directory");
    return candidate;
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

using files::Fd;

// A pipe whose ends never take the numbers 0-2, so the dup2 onto the child's standard
// streams cannot collide with them even if the daemon runs with those closed.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  for (int& fd : p) {
    if (fd > STDERR_FILENO) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  readEnd = Fd(p[0]);
  writeEnd = Fd(p[1]);
  return p[0] >= 0 && p[1] >= 0;
}

// Reaps the child on every path out of run(), killing it first if it is still unreaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Blocking reap. Returns the wait status, or -errno when the child cannot be waited for
  // (for instance when the process ignores SIGCHLD and the kernel reaped it already).
  int wait() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return r < 0 ? -errno : status;
  }
  // Non-blocking reap: false while the child runs, else true with *status as from wait().
  bool tryWait(int* status) {
    pid_t r;
    while ((r = ::waitpid(pid_, status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return false;
    if (r < 0) *status = -errno;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_;
};

class SpawnSetup {
 public:
  // inFd < 0: standard input reads /dev/null. errFd may equal outFd.
  SpawnSetup(int inFd, int outFd, int errFd) {
    posix_spawn_file_actions_init(&actions_);
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions_, inFd, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, errFd, STDERR_FILENO);
    posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals and default dispositions, whatever the
    // daemon ignores or blocks (SIGPIPE in particular).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Fd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Reads what is available; false once the pipe is at its end (or broken).
bool readSome(int fd, std::string& into) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Writes what the pipe takes now; false once the reader has gone (or on another error).
bool writeSome(int fd, std::string_view& data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

// Keeps a write into a pipe whose reader has gone from raising SIGPIPE: the signal is
// blocked on this thread meanwhile and, if it was raised, taken back before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(status);
}

CommandRunner::~CommandRunner() = default;

std::string bracketArgs(const std::vector<std::string>& args) {
  std::string s = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  s += ']';
  return s;
}

std::string commandErrorText(const std::string& name, const std::vector<std::string>& args,
                             const std::string& cause, const std::string& stderrText) {
  return name + " " + bracketArgs(args) + ": " + cause + " (stderr: " + stderrText + ")";
}

Result<std::string> CommandRunner::run(const std::string& name, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  RunOptions options;
  options.timeout = timeout;
  auto out = execute(name, args, options);
  if (!out.status) return fail(std::move(out.status.error()));
  return std::move(out.output);
}

RunOutput ProcessRunner::execute(const std::string& name, const std::vector<std::string>& args,
                                 const RunOptions& options) {
  RunOutput result;
  auto finish = [&](const std::string& cause) -> RunOutput& {
    result.status = fail(Error::withCause(commandErrorText(name, args, cause, result.errorOutput), Error(cause)));
    return result;
  };

  auto path = lookPath(name);
  if (!path) return finish(path.error().message());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const bool combined = options.combineOutput;
  Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
  if (!makePipe(outRead, outWrite) || (!combined && !makePipe(errRead, errWrite)) ||
      (!options.input.empty() && !makePipe(inRead, inWrite)))
    return finish("pipe: " + text::errnoText(errno));
  // Our end of standard input never blocks, so a command that does not read it cannot
  // stall the collection of its output.
  if (inWrite) ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  std::optional<SigpipeBlock> sigpipe;
  if (inWrite) sigpipe.emplace();

  pid_t pid = -1;
  {
    SpawnSetup setup(inRead.get(), outWrite.get(), combined ? outWrite.get() : errWrite.get());
    int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return finish("fork/exec " + *path + ": " + text::errnoText(rc));
  }
  Child child(pid);
  outWrite.reset();
  errWrite.reset();
  inRead.reset();
  Fd pidFd = openPidFd(pid);

  // A stop wakes the wait below through an event descriptor.
  Fd stopFd;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (options.stop.stop_possible()) {
    stopFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd) return finish("eventfd: " + text::errnoText(errno));
    onStop.emplace(options.stop, [fd = stopFd.get()] { (void)::eventfd_write(fd, 1); });
  }
  bool killed = false;  // by a stop or the output sink
  auto kill = [&] {
    if (killed) return;
    ::kill(pid, SIGKILL);
    killed = true;
  };

  bool limited = options.timeout.count() > 0;  // cleared once the deadline's kill is sent
  Clock::time_point deadline = limited ? Clock::now() + options.timeout : Clock::time_point::max();

  std::string& out = result.output;
  std::string& err = result.errorOutput;
  std::string_view input = options.input;
  bool exited = false;  // seen through the pid descriptor; the child is reaped below
  int status = 0;
  bool reaped = false;
  std::chrono::microseconds reapBackoff{50};

  // Collect both streams until they end. Once the child has ended, whatever is still
  // buffered is drained and the wait stops, so a grandchild holding the pipes open cannot
  // keep the caller waiting.
  while (outRead || errRead || !(exited || reaped)) {
    if (inWrite && (exited || input.empty())) inWrite.reset();  // end of input for the command
    int waitMs = -1;
    if (exited) {
      waitMs = 0;
    } else if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        limited = false;  // now wait for the kill to land
        continue;
      }
      waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }

    pollfd fds[5];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1, stopIdx = -1;
    auto watch = [&](int fd, short events) {
      fds[n] = {fd, events, 0};
      return static_cast<int>(n++);
    };
    if (outRead) outIdx = watch(outRead.get(), POLLIN);
    if (errRead) errIdx = watch(errRead.get(), POLLIN);
    if (inWrite) inIdx = watch(inWrite.get(), POLLOUT);
    if (pidFd && !exited) pidIdx = watch(pidFd.get(), POLLIN);
    if (stopFd && !killed && !exited) stopIdx = watch(stopFd.get(), POLLIN);

    if (n == 0) {
      // Both pipes closed but the child lives on and there is no pid descriptor to watch.
      if (!limited) break;
      if (child.tryWait(&status)) {
        reaped = true;
        break;
      }
      // Usually the child is just finishing its exit; back off gently up to 5 ms.
      std::this_thread::sleep_for(reapBackoff);
      reapBackoff = std::min(reapBackoff * 2, std::chrono::microseconds(5000));
      continue;
    }

    int ready = ::poll(fds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);  // cannot watch it any more; do not leave it running unattended
      break;
    }
    if (ready == 0) {
      if (exited) break;
      continue;
    }
    if (stopIdx >= 0 && fds[stopIdx].revents) kill();
    if (outIdx >= 0 && fds[outIdx].revents) {
      bool open = readSome(outRead.get(), out);
      if (options.outputSink && !out.empty()) {
        if (!killed && !options.outputSink(out)) kill();
        out.clear();
      }
      if (!open) outRead.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents && !readSome(errRead.get(), err)) errRead.reset();
    // A command that closes its input early simply gets no more of it.
    if (inIdx >= 0 && fds[inIdx].revents && !writeSome(inWrite.get(), input)) inWrite.reset();
    if (pidIdx >= 0 && fds[pidIdx].revents) exited = true;
  }
  inWrite.reset();

  if (!reaped) status = child.wait();
  if (status < 0) return finish("wait: " + text::errnoText(-status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  return finish(exitStatusText(status));
}

CommandRunner& systemRunner() {
  static ProcessRunner runner;
  return runner;
}

Result<std::string> RunCmd(const std::string& name, const std::vector<std::string>& args) {
  return systemRunner().run(name, args, kCommandTimeout);
}

Result<std::string> RunCmd(CommandRunner& runner, const std::string& name, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  return runner.run(name, args, timeout);
}

ExecQueue::ExecQueue(CommandRunner& runner) : runner_(runner) {}

Result<std::string> ExecQueue::Run(const std::string& name, const std::vector<std::string>& args) {
  std::scoped_lock lock(mu_);
  auto& logger = log::def();
  if (logger.enabled(log::Level::Debug)) logger.debug("exec", {{"cmd", name}, {"args", bracketArgs(args)}});
  return runner_.run(name, args, std::chrono::milliseconds::zero());
}

std::string ExecQueue::RunIgnoreError(const std::string& name, const std::vector<std::string>& args) {
  auto out = Run(name, args);
  if (out) return std::move(*out);
  log::def().warn("exec failed (ignored)", {{"cmd", name}, {"args", bracketArgs(args)}, {"error", out.error()}});
  return "";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& name, const std::vector<std::string>& args) {
  auto path = lookPath(name);
  if (!path) return fail(path.error());
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  {
    SpawnSetup setup(-1, STDOUT_FILENO, STDERR_FILENO);
    int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return fail("fork/exec " + *path + ": " + text::errnoText(rc));
  }
  Fd pidfd = openPidFd(pid);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd.release()));
}

ChildProcess::~ChildProcess() {
  Kill();
  Wait();
  if (pidfd_ >= 0) ::close(pidfd_);
}

int ChildProcess::Wait() {
  std::unique_lock lock(mu_);
  if (reaping_) {
    done_.wait(lock, [this] { return reaped_; });
    return status_;
  }
  if (reaped_) return status_;
  reaping_ = true;
  lock.unlock();
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  lock.lock();
  status_ = r < 0 ? -errno : status;
  reaped_ = true;
  reaping_ = false;
  done_.notify_all();
  return status_;
}

void ChildProcess::Kill() {
  std::scoped_lock lock(mu_);
  if (reaped_) return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);  // ESRCH once it is gone
    return;
  }
#endif
  // Without a pidfd: the waiter sets reaped_ only after waitpid returns, so the pid may be
  // reused for a moment here; the window is a few instructions wide.
  ::kill(pid_, SIGKILL);
}

}  // namespace zz::host
