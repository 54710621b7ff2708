/*
 * Turns SIGINT, SIGTERM and a server failure into one blocking wait that returns the reason for
 * stopping. The constructor opens a signalfd and an eventfd; postServerError stores the error and
 * then writes to the eventfd, while wait polls both descriptors. The signals must stay blocked, or
 * their normal handling would take them before the signalfd.
 */
#include "app/stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zz::app {
namespace {
std::atomic_flag posted = ATOMIC_FLAG_INIT;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

StopSignal::StopSignal() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  eventFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || eventFd_ < 0) {
    std::perror("stop signal");
    std::abort();
  }
}

StopSignal::~StopSignal() {
  close(signalFd_);
  close(eventFd_);
}

void StopSignal::postServerError(Error error) {
  if (posted.test_and_set()) return;
  serverError_ = std::move(error);
  std::uint64_t one = 1;
  (void)!write(eventFd_, &one, sizeof one);
}

StopReason StopSignal::wait() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {eventFd_, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The signal is looked at first, so it wins when both descriptors are ready.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == sizeof info)
        return {.signal = info.ssi_signo == SIGINT ? "interrupt" : "terminated"};
    }
    if (fds[1].revents & POLLIN) return {.serverError = serverError_};
  }
}

}  // namespace zz::app
