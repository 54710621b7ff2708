#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/udp_server.h"
#include "subscribers/radius_codec.h"

namespace zz::radius {

// One decoded request of a batch and, once handled, its answer (empty: none is sent).
struct Incoming {
  Packet request;
  sockaddr_in from{};
  std::string reply;
};

// "127.0.0.1:51234"
std::string endpointText(const sockaddr_in& a);

// A RADIUS listener on one UDP address. Each worker thread takes what the socket holds (up to
// maxBatch datagrams at a time), drops what does not decode (DEBUG line only), hands the rest
// to the handler as one batch and sends the answers it filled in. With one worker and a
// large batch, a handler can store a whole batch in one transaction: requests that arrive
// while it commits make up the next batch.
class PacketServer {
 public:
  struct Options {
    std::string address;  // "127.0.0.1:1812"
    std::string secret;
    int workers = 1;
    std::size_t maxBatch = 32;
    std::string threadName = "radius";
  };
  using Handler = std::function<void(std::vector<Incoming>& batch)>;

  PacketServer(Options options, Handler handler);
  ~PacketServer();
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  // Binds and serves on the calling thread (plus workers - 1 threads of its own) until
  // Shutdown. Returns the socket's error ("listen udp 127.0.0.1:1812: bind: Address already
  // in use"), or nothing after a shutdown.
  Result<> ListenAndServe();
  // Ends serving: workers finish the batch in hand and stop. Fails with "context deadline
  // exceeded" when they have not by the deadline (serving still ends later).
  Result<> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port (useful with port 0); 0 before binding.
  std::uint16_t port() const { return port_.load(); }

 private:
  void handle(std::span<host::Datagram> batch);

  const Options options_;
  const Handler handler_;
  host::UdpServer udp_;
  std::atomic<std::uint16_t> port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by mu_
  bool serving_ = false;  // guarded by mu_
};

}  // namespace zz::radius
