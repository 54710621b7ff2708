#include "host/udp_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "core/log.h"
#include "core/thread_name.h"

namespace zz::host {

Result<int> bindUdp(const sockaddr_in& address, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::string("bind: ") + std::strerror(err));
  }
  return fd;
}

UdpServer::UdpServer(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}

UdpServer::~UdpServer() { Stop(); }

void UdpServer::Start(int fd) {
  std::scoped_lock lock(mu_);
  if (stop_ || owner_.joinable()) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  owner_ = std::thread([this, fd] { run(fd); });
}

void UdpServer::Serve(int fd) {
  {
    std::scoped_lock lock(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  }
  run(fd);
}

void UdpServer::Stop() {
  std::thread owner;
  {
    std::scoped_lock lock(mu_);
    if (!stop_) {
      stop_ = true;
      stopping_ = true;
      // Wakes every blocked read; later reads return at once. Sending still works, so a
      // batch in hand is answered. (An unconnected socket reports ENOTCONN but is shut down.)
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
    }
    owner = std::move(owner_);
  }
  if (owner.joinable()) owner.join();
}

// The calling thread is one worker; the others are its own.
void UdpServer::run(int fd) {
  if (!options_.threadName.empty()) nameThread(options_.threadName);
  std::vector<std::thread> extra;
  for (int i = 1; i < options_.workers; ++i)
    extra.emplace_back([this, fd] {
      if (!options_.threadName.empty()) nameThread(options_.threadName);
      work(fd);
    });
  work(fd);
  for (auto& t : extra) t.join();
  std::scoped_lock lock(mu_);
  fd_ = -1;
  ::close(fd);
}

void UdpServer::work(int fd) {
  const std::size_t n = std::max<std::size_t>(1, options_.maxBatch);
  const std::size_t len = std::max<std::size_t>(1, options_.maxDatagram);
  // Pages of a buffer are only resident once a datagram that long arrived.
  std::unique_ptr<char[]> bufs(new char[n * len]);
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iovs(n);
  std::vector<sockaddr_in> from(n);
  std::vector<Datagram> batch(n);

  while (!stopping_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {bufs.get() + i * len, len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    // Blocks for the first datagram, then takes what else is queued. The kernel wakes one
    // blocked worker per datagram, not all of them.
    const int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (got < 0) {
      if (errno != EINTR && options_.receiveFailed) options_.receiveFailed(errno);
      continue;
    }
    for (int i = 0; i < got; ++i) {
      Datagram& d = batch[static_cast<std::size_t>(i)];
      d.data = std::string_view(bufs.get() + static_cast<std::size_t>(i) * len, std::min<std::size_t>(msgs[i].msg_len, len));
      d.from = from[static_cast<std::size_t>(i)];
      d.reply.clear();
    }
    if (got == 0) continue;
    const std::span<Datagram> in(batch.data(), static_cast<std::size_t>(got));
    try {
      handler_(in);
    } catch (const std::exception& e) {
      log::app().error("udp: request handler failed", {{"thread", options_.threadName}, {"error", e.what()}});
      continue;
    }
    send(fd, in);
  }
}

void UdpServer::send(int fd, std::span<Datagram> batch) {
  thread_local std::vector<mmsghdr> out;
  thread_local std::vector<iovec> iov;
  out.clear();
  iov.clear();
  iov.reserve(batch.size());
  for (Datagram& d : batch) {
    if (d.reply.empty()) continue;
    iov.push_back({d.reply.data(), d.reply.size()});
    mmsghdr m{};
    m.msg_hdr.msg_name = &d.from;
    m.msg_hdr.msg_namelen = sizeof d.from;
    out.push_back(m);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].msg_hdr.msg_iov = &iov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  for (std::size_t sent = 0; sent < out.size();) {
    const int r = ::sendmmsg(fd, out.data() + sent, static_cast<unsigned>(out.size() - sent), 0);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // This one cannot go (an unreachable or full peer); the others still may.
    if (options_.sendFailed) options_.sendFailed(*static_cast<sockaddr_in*>(out[sent].msg_hdr.msg_name), errno);
    ++sent;
  }
}

}  // namespace zz::host
