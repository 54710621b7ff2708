#include "web/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zz::web {

namespace {

bool isMappedV4(const unsigned char* a) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, sizeof prefix) == 0;
}

}  // namespace

std::string PeerKey(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  char out[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(v6.data())) {
    std::memcpy(&v4, v6.data() + 12, 4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
  }
  std::fill(v6.begin() + 8, v6.end(), 0);
  if (!::inet_ntop(AF_INET6, v6.data(), out, sizeof out)) return text;
  return std::string(out) + "/64";
}

bool IsLoopbackHost(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr) == INADDR_LOOPBACK;
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  if (isMappedV4(v6.data())) return v6[12] == 127 && v6[13] == 0 && v6[14] == 0 && v6[15] == 1;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return v6 == one;
}

ConnectionLimitOptions ConnectionLimitOptions::ForDescriptors(std::size_t descriptors) {
  ConnectionLimitOptions o;
  const std::size_t own = std::max<std::size_t>(256, descriptors / 8);
  o.maxConnections = std::clamp<std::size_t>(descriptors > own ? descriptors - own : 0, 32, 4096);
  o.reserve = std::max<std::size_t>(8, o.maxConnections / 32);
  o.portalSockets = o.maxConnections / 2;
  o.perPeer = std::min<std::size_t>(64, std::max<std::size_t>(8, o.maxConnections / 8));
  return o;
}

LimitTicket& LimitTicket::operator=(LimitTicket&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    kind_ = other.kind_;
    key_ = std::move(other.key_);
    amount_ = other.amount_;
    other.owner_.reset();
  }
  return *this;
}

void LimitTicket::reset() noexcept {
  if (!owner_) return;
  owner_->release(kind_, key_, amount_);
  owner_.reset();
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::Make(ConnectionLimitOptions options) {
  return std::make_shared<ConnectionLimits>(options);
}

ConnectionLimits::Admission ConnectionLimits::admitConnection(std::string_view host) {
  const bool local = IsLoopbackHost(host);
  std::string key = PeerKey(host);
  std::scoped_lock lock(mu_);
  if (counts_.connections >= options_.maxConnections) return {Admit::Full, {}};
  const std::size_t mine = perPeer_.contains(key) ? perPeer_[key] : 0;
  if (!local && mine >= options_.perPeer) return {Admit::PeerFull, {}};
  const bool reserved = counts_.connections + options_.reserve >= options_.maxConnections;
  if (reserved && !local && inReserve_[key] >= options_.reservePerPeer) {
    if (inReserve_[key] == 0) inReserve_.erase(key);
    return {Admit::PeerFull, {}};
  }
  ++counts_.connections;
  ++perPeer_[key];
  if (reserved) ++inReserve_[key];
  const auto kind = reserved ? LimitTicket::Kind::ReserveConnection : LimitTicket::Kind::Connection;
  return {reserved ? Admit::ReserveOnly : Admit::Normal, LimitTicket(shared_from_this(), kind, std::move(key), 1)};
}

ConnectionLimits::Admission ConnectionLimits::admitPortalSocket(const std::string& mac) {
  std::scoped_lock lock(mu_);
  if (counts_.connections + options_.reserve >= options_.maxConnections ||
      counts_.portalSockets >= options_.portalSockets)
    return {Admit::Full, {}};
  auto& mine = perDevice_[mac];
  if (mine >= options_.portalSocketsPerDevice) return {Admit::PeerFull, {}};
  ++mine;
  ++counts_.connections;
  ++counts_.portalSockets;
  return {Admit::Normal, LimitTicket(shared_from_this(), LimitTicket::Kind::PortalSocket, mac, 1)};
}

ConnectionLimits::Admission ConnectionLimits::admitAdminSocket() {
  std::scoped_lock lock(mu_);
  if (counts_.connections >= options_.maxConnections) return {Admit::Full, {}};
  ++counts_.connections;
  ++counts_.adminSockets;
  return {Admit::Normal, LimitTicket(shared_from_this(), LimitTicket::Kind::AdminSocket, {}, 1)};
}

LimitTicket ConnectionLimits::chargeOpenBody(std::string_view host, std::size_t bytes) {
  if (bytes == 0) return {};
  const bool local = IsLoopbackHost(host);
  std::string key = PeerKey(host);
  std::scoped_lock lock(mu_);
  if (counts_.openBodyBytes + bytes > options_.openBodyBytes) return {};
  const std::size_t mine = bodyBytes_.contains(key) ? bodyBytes_[key] : 0;
  if (!local && mine + bytes > options_.openBodyBytesPerPeer) return {};
  counts_.openBodyBytes += bytes;
  bodyBytes_[key] += bytes;
  return LimitTicket(shared_from_this(), LimitTicket::Kind::OpenBody, std::move(key), bytes);
}

ConnectionLimits::Counts ConnectionLimits::counts() const {
  std::scoped_lock lock(mu_);
  return counts_;
}

void ConnectionLimits::drop(std::unordered_map<std::string, std::size_t>& counts, const std::string& key,
                            std::size_t n) noexcept {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (it->second <= n) counts.erase(it);
  else it->second -= n;
}

void ConnectionLimits::release(LimitTicket::Kind kind, const std::string& key, std::size_t amount) noexcept {
  std::scoped_lock lock(mu_);
  switch (kind) {
    case LimitTicket::Kind::ReserveConnection:
      drop(inReserve_, key, 1);
      [[fallthrough]];
    case LimitTicket::Kind::Connection:
      --counts_.connections;
      drop(perPeer_, key, 1);
      break;
    case LimitTicket::Kind::PortalSocket:
      --counts_.connections;
      --counts_.portalSockets;
      drop(perDevice_, key, 1);
      break;
    case LimitTicket::Kind::AdminSocket:
      --counts_.connections;
      --counts_.adminSockets;
      break;
    case LimitTicket::Kind::OpenBody:
      counts_.openBodyBytes -= amount;
      drop(bodyBytes_, key, amount);
      break;
  }
}

}  // namespace zz::web
