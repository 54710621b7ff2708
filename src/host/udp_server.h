#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace zz::host {

// One received datagram and, once handled, its answer (empty: none is sent).
struct Datagram {
  std::string_view data;
  sockaddr_in from{};
  std::string reply;
};

// Binds an IPv4 UDP socket (close-on-exec). receiveBuffer > 0 asks for that much room for a
// burst (the kernel caps it). Errors read "socket: <reason>" or "bind: <reason>".
Result<int> bindUdp(const sockaddr_in& address, int receiveBuffer = 0);

// Serves one bound UDP socket on a few threads. Each worker takes what the socket holds (up to
// maxBatch datagrams at a time, blocking for the first), hands them to the handler as one
// batch and sends the answers it filled in.
//
// Stop wakes every worker at once by shutting the socket's receive side down, so nothing
// polls; a worker in the handler finishes its batch (answers included) and then ends. One
// server serves once: after Stop it does not start again.
class UdpServer {
 public:
  struct Options {
    std::string threadName;  // at most 15 characters
    int workers = 1;
    std::size_t maxBatch = 8;
    std::size_t maxDatagram = 65535;  // a longer datagram is cut to this
    // Reports; both optional. Only a failed read other than an interrupted one is reported.
    std::function<void(int error)> receiveFailed;
    std::function<void(const sockaddr_in& to, int error)> sendFailed;
  };
  using Handler = std::function<void(std::span<Datagram> batch)>;

  UdpServer(Options options, Handler handler);
  // Stops and joins the threads Start made.
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Serves fd (which the server now owns and closes) on `workers` threads of its own.
  void Start(int fd);
  // Serves fd on the calling thread plus workers - 1 threads; returns once Stop was called and
  // every worker has ended. Returns at once (closing fd) when Stop came first.
  void Serve(int fd);
  // Ends serving; waits for the threads of Start (not for those of Serve). Idempotent; safe
  // from any thread but a worker, before, during and after serving.
  void Stop();

 private:
  void run(int fd);
  void work(int fd);
  void send(int fd, std::span<Datagram> batch);

  const Options options_;
  const Handler handler_;
  std::mutex mu_;
  bool stop_ = false;               // guarded by mu_
  int fd_ = -1;                     // guarded by mu_; the socket while serving
  std::atomic<bool> stopping_ = false;  // read by the workers after each wake-up
  std::thread owner_;               // guarded by mu_; the thread of Start
};

}  // namespace zz::host
