/*
 * Receives RADIUS datagrams in batches, passes the decoded ones to a handler and sends back the
 * replies it filled in. ListenAndServe binds the socket and then runs work on the calling thread
 * and on extra threads, all sharing the one descriptor; work decodes and calls handle, which runs
 * the handler and sends. Stopping is cooperative: Shutdown sets stop_, the workers notice it
 * between batches or when a receive times out, and serving_ with cv_ tells Shutdown when the
 * socket is closed. stop_ is never cleared, so an object serves once and a restart needs a new
 * one.
 */
#include "subscribers/radius_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <thread>

#include "core/log.h"

namespace zz::radius {
namespace {

// A worker wakes this often to see whether it should stop.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Splits at the last colon and takes a numeric IPv4 host; names are not resolved, and ":1812"
// fails for its empty host. Port 0 is accepted and lets the kernel choose.
Result<sockaddr_in> parseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  const std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing text such as "1812x". Parsing into an int lets 70000 be read
  // and then refused by the range test.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
    return fail("invalid port \"" + portText + "\"");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return fail("invalid address \"" + host + "\"");
  return a;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string endpointText(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

PacketServer::PacketServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

// The workers use this object's members, so ListenAndServe must have returned before the object
// goes; RadiusService joins its threads before it lets go of the servers.
PacketServer::~PacketServer() { (void)Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

Result<> PacketServer::ListenAndServe() {
  {
    std::scoped_lock lock(mu_);
    // Tested under the same lock that sets serving_: a Shutdown that came first prevents the bind,
    // and a later one sees serving_ and waits.
    if (stop_) return {};
    serving_ = true;
  }
  // Clears serving_ on the error returns too, so Shutdown does not wait for a listener that failed
  // to bind. Notifying under the lock keeps a waiting Shutdown from returning before notify_all is
  // done.
  struct Done {
    PacketServer* s;
    ~Done() {
      std::scoped_lock lock(s->mu_);
      s->serving_ = false;
      s->cv_.notify_all();
    }
  } done{this};

  const std::string op = "listen udp " + options_.address;
  auto addr = parseAddress(options_.address);
  if (!addr) return fail(Error::wrap(op, addr.error()));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(op + ": socket: " + errnoText(errno));
  // 100 ms becomes 100000 in the microseconds field, which must stay below one million, so
  // kPollInterval has to be under a second.
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kPollInterval).count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Room for a burst while the handler is busy (a commit, say); the kernel caps it.
  int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(op + ": bind: " + errnoText(err));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_ = ntohs(bound.sin_port);

  // Set before the extra threads start, since handle reads it without a lock.
  fd_ = fd;
  std::vector<std::thread> extra;
  // Counts from 1 because the calling thread is a worker itself: 2 workers mean one extra thread.
  for (int i = 1; i < options_.workers; ++i) extra.emplace_back([this, fd] { work(fd); });
  work(fd);
  // The descriptor is closed only after the joins; otherwise its number could be reused while a
  // worker still receives on it.
  for (auto& t : extra) t.join();
  ::close(fd);
  fd_ = -1;
  port_ = 0;
  return {};
}

Result<> PacketServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stop_ = true;
  // Returns at once when nothing is being served. After a timeout stop_ stays set, and a further
  // call can wait again.
  if (!cv_.wait_until(lock, deadline, [&] { return !serving_; })) return fail("context deadline exceeded");
  return {};
}

void PacketServer::work(int fd) {
  constexpr std::size_t kBufLen = kMaxPacketLen;  // a longer datagram's tail is padding
  const std::size_t n = std::max<std::size_t>(1, options_.maxBatch);
  std::vector<char> bufs(n * kBufLen);
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iovs(n);
  std::vector<sockaddr_in> from(n);
  std::vector<Incoming> batch;
  batch.reserve(n);
  auto& logger = log::app();

  while (!stop_.load(std::memory_order_relaxed)) {
    // The headers are rebuilt each round because recvmmsg overwrites fields such as msg_namelen.
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {bufs.data() + i * kBufLen, kBufLen};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued:
    // with 3 waiting and room for 8 it returns 3, so a lone request is not held back to fill a
    // batch.
    int got = recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (got <= 0) continue;  // timeout (to look at stop_), signal, or a transient error

    batch.clear();
    for (int i = 0; i < got; ++i) {
      std::string_view datagram(bufs.data() + static_cast<std::size_t>(i) * kBufLen,
                                std::min<std::size_t>(msgs[i].msg_len, kBufLen));
      // The Packet owns a copy of the bytes, so the buffers can be reused while the batch lives
      // on.
      auto packet = decodeRequest(datagram, options_.secret);
      if (!packet) {
        if (logger.enabled(log::Level::Debug))
          logger.debug("radius: dropped packet", {{"from", endpointText(from[i])}, {"error", packet.error()}});
        continue;
      }
      batch.push_back({std::move(*packet), from[i], {}});
    }
    if (!batch.empty()) handle(batch);
  }
}

// Runs the handler over a batch and sends the answers it filled in.
void PacketServer::handle(std::vector<Incoming>& batch) {
  auto& logger = log::app();
  try {
    handler_(batch);
  } catch (const std::exception& e) {
    // The whole batch goes unanswered, including replies already filled in, but the worker lives
    // on and takes the next one.
    logger.error("radius: request handler failed", {{"error", e.what()}});
    return;
  }
  // One pair per worker thread, so workers do not share them and their capacity is kept from batch
  // to batch.
  thread_local std::vector<mmsghdr> out;
  thread_local std::vector<iovec> outIov;
  out.clear();
  outIov.clear();
  outIov.reserve(batch.size());
  for (Incoming& in : batch) {
    if (in.reply.empty()) continue;
    outIov.push_back({in.reply.data(), in.reply.size()});
    mmsghdr m{};
    m.msg_hdr.msg_name = &in.from;
    m.msg_hdr.msg_namelen = sizeof in.from;
    out.push_back(m);
  }
  // The pointers are taken once outIov is complete, so no later push_back can move what they point
  // to.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].msg_hdr.msg_iov = &outIov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  // sendmmsg may send fewer than asked: if 2 of 5 go out, the next call starts at index 2. A
  // negative result concerns the first message of that call, so skipping one entry passes over
  // just the one that failed.
  for (std::size_t sent = 0; sent < out.size();) {
    int r = sendmmsg(fd_, out.data() + sent, static_cast<unsigned>(out.size() - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // An unreachable or full peer must not hold up the others.
      if (logger.enabled(log::Level::Debug))
        logger.debug("radius: send failed",
                     {{"to", endpointText(*static_cast<sockaddr_in*>(out[sent].msg_hdr.msg_name))}, {"error", errnoText(errno)}});
      ++sent;
      continue;
    }
    sent += static_cast<std::size_t>(r);
  }
}

}  // namespace zz::radius
