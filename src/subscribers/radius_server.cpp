#include "subscribers/radius_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include "core/log.h"

namespace zz::radius {
namespace {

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
    : options_(std::move(options)),
      handler_(std::move(handler)),
      udp_({.threadName = options_.threadName,
            .workers = options_.workers,
            .maxBatch = options_.maxBatch,
            .maxDatagram = kMaxPacketLen,  // a longer datagram's tail is padding
            .sendFailed =
                [](const sockaddr_in& to, int err) {
                  // An unreachable or full peer must not hold up the others.
                  auto& logger = log::app();
                  if (logger.enabled(log::Level::Debug))
                    logger.debug("radius: send failed", {{"to", endpointText(to)}, {"error", errnoText(err)}});
                }},
           [this](std::span<host::Datagram> batch) { handle(batch); }) {}

// The workers use this object's members, so ListenAndServe must have returned before the object
// goes; RadiusService joins its threads before it lets go of the servers.
PacketServer::~PacketServer() { (void)Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

Result<> PacketServer::ListenAndServe() {
  {
    std::scoped_lock lock(mu_);
    if (stop_) return {};
    serving_ = true;
  }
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
  // Room for a burst while the handler is busy (a commit, say).
  auto fd = host::bindUdp(*addr, 4 << 20);
  if (!fd) return fail(op + ": " + fd.error().message());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_ = ntohs(bound.sin_port);
  udp_.Serve(*fd);
  port_ = 0;
  return {};
}

Result<> PacketServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  udp_.Stop();
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return !serving_; })) return fail("context deadline exceeded");
  return {};
}

// Decodes a batch, drops what does not decode (DEBUG line only), and runs the handler over the
// rest; the answers it fills in go back to their datagrams.
void PacketServer::handle(std::span<host::Datagram> datagrams) {
  auto& logger = log::app();
  thread_local std::vector<Incoming> batch;
  thread_local std::vector<host::Datagram*> origin;
  batch.clear();
  origin.clear();
  for (host::Datagram& d : datagrams) {
    auto packet = decodeRequest(d.data, options_.secret);
    if (!packet) {
      if (logger.enabled(log::Level::Debug))
        logger.debug("radius: dropped packet", {{"from", endpointText(d.from)}, {"error", packet.error()}});
      continue;
    }
    batch.push_back({std::move(*packet), d.from, {}});
    origin.push_back(&d);
  }
  if (batch.empty()) return;
  try {
    handler_(batch);
  } catch (const std::exception& e) {
    logger.error("radius: request handler failed", {{"error", e.what()}});
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) origin[i]->reply = std::move(batch[i].reply);
}

}  // namespace zz::radius
