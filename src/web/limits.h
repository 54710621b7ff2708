#pragma once

// Bounds on what peers can hold of the daemon: descriptors (HTTP connections and websockets)
// and the memory of request bodies that no token vouches for. One instance is shared by every
// listener and the hub, so the bounds hold for the process as a whole.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zz::web {

// The key a peer is counted under: the address itself for IPv4 (an IPv4-mapped IPv6 address
// counts as IPv4), its /64 for IPv6 ("2001:db8:1:2::/64"): a single device holds a whole /64
// and could otherwise pick a fresh key for every attempt. Text that is no address is its own key.
std::string PeerKey(std::string_view host);
// 127.0.0.1 and ::1 (also IPv4-mapped): the gateway itself, e.g. a local proxy for every client.
bool IsLoopbackHost(std::string_view host);

struct ConnectionLimitOptions {
  // HTTP connections and websockets together, on every listener.
  std::size_t maxConnections = 4096;
  // The last `reserve` of those serve only health checks and the operator (login, dashboard,
  // token routes), so that a crowd of other connections never locks the operator out.
  std::size_t reserve = 128;
  // HTTP connections of one peer key; the loopback has no per-peer cap.
  std::size_t perPeer = 64;
  // Of the reserve, per peer key.
  std::size_t reservePerPeer = 4;
  std::size_t portalSockets = 2048;
  // Portal websockets of one device (MAC address): a few open pages.
  std::size_t portalSocketsPerDevice = 8;
  // Body bytes waited for on requests without a token, in total and per peer key.
  std::size_t openBodyBytes = 4u << 20;
  std::size_t openBodyBytesPerPeer = 512u << 10;

  // Sized for a process allowed `descriptors` open files: an eighth (at least 256) stays for
  // the daemon's own files, pipes and sockets, and at most 4096 go to peers.
  static ConnectionLimitOptions ForDescriptors(std::size_t descriptors);
};

class ConnectionLimits;

// What a peer holds, given back when the ticket goes (move-only). An empty ticket holds nothing.
class LimitTicket {
 public:
  LimitTicket() = default;
  LimitTicket(LimitTicket&& other) noexcept { *this = std::move(other); }
  LimitTicket& operator=(LimitTicket&& other) noexcept;
  LimitTicket(const LimitTicket&) = delete;
  LimitTicket& operator=(const LimitTicket&) = delete;
  ~LimitTicket() { reset(); }

  explicit operator bool() const { return owner_ != nullptr; }
  void reset() noexcept;

 private:
  friend class ConnectionLimits;
  enum class Kind { Connection, ReserveConnection, PortalSocket, AdminSocket, OpenBody };
  LimitTicket(std::shared_ptr<ConnectionLimits> owner, Kind kind, std::string key, std::size_t amount)
      : owner_(std::move(owner)), kind_(kind), key_(std::move(key)), amount_(amount) {}

  std::shared_ptr<ConnectionLimits> owner_;
  Kind kind_ = Kind::Connection;
  std::string key_;
  std::size_t amount_ = 0;
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  static std::shared_ptr<ConnectionLimits> Make(ConnectionLimitOptions options);

  enum class Admit {
    Normal,
    ReserveOnly,  // health and the operator only
    PeerFull,     // this peer holds its share
    Full,         // no room for anyone
  };
  struct Admission {
    Admit admit = Admit::Full;
    LimitTicket ticket;  // empty unless admitted
  };

  // A new HTTP connection from `host` (the peer's address without port).
  Admission admitConnection(std::string_view host);
  // A websocket upgrade; an empty ticket when refused (`admit` says why).
  Admission admitPortalSocket(const std::string& mac);
  // Admin websockets carry a token: they may use the reserve.
  Admission admitAdminSocket();
  // `bytes` of a body from `host` that no token vouches for; empty when they would pass the budget.
  LimitTicket chargeOpenBody(std::string_view host, std::size_t bytes);

  struct Counts {
    std::size_t connections = 0;  // HTTP connections and websockets
    std::size_t portalSockets = 0;
    std::size_t adminSockets = 0;
    std::size_t openBodyBytes = 0;
  };
  Counts counts() const;
  const ConnectionLimitOptions& options() const { return options_; }

  explicit ConnectionLimits(ConnectionLimitOptions options) : options_(options) {}

 private:
  friend class LimitTicket;
  void release(LimitTicket::Kind kind, const std::string& key, std::size_t amount) noexcept;
  static void drop(std::unordered_map<std::string, std::size_t>& counts, const std::string& key, std::size_t n) noexcept;

  const ConnectionLimitOptions options_;
  mutable std::mutex mu_;
  Counts counts_;                                            // guarded by mu_
  std::unordered_map<std::string, std::size_t> perPeer_;     // guarded by mu_
  std::unordered_map<std::string, std::size_t> inReserve_;   // guarded by mu_
  std::unordered_map<std::string, std::size_t> perDevice_;   // guarded by mu_
  std::unordered_map<std::string, std::size_t> bodyBytes_;   // guarded by mu_
};

}  // namespace zz::web
