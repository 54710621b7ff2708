#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "web/http.h"
#include "web/limits.h"

namespace zz::web {

class Router;

// The HTTP/1.1 server: I/O threads (one event loop each) read and write; quick handlers
// (database) run on a small worker pool, slow ones (host commands, outbound calls, bcrypt) on
// threads of their own. A route's guards (the token) run as soon as its header is in, before
// any body is read. Every read and write has a deadline and every body a limit.
class HttpServer {
 public:
  struct Options {
    // One listening socket per address. "::" takes IPv4 too (dual stack); a named address
    // binds even before it is configured on an interface.
    std::vector<std::string> addresses{"::"};
    unsigned short port = 3000;
    std::chrono::seconds readTimeout{15};
    std::chrono::seconds writeTimeout{15};
    std::chrono::seconds idleTimeout{60};
    // One loop reads and writes some 40,000 small requests a second on a 2-core board, more
    // than a gateway ever gets; a second one busy on the same cores made the slowest 1 % of
    // answers wait for the kernel to switch between the two (p99 8 ms instead of 2-4 ms).
    std::size_t ioThreads = 1;
    // Handlers mostly wait on the one database connection, so more threads than this mostly
    // queue on its lock: with 8 the 99th percentile of a database-backed request under load
    // was about 1.5 times that with 4, at the same throughput.
    std::size_t workers = 4;
    // Slow handlers (outbound calls, commands, bcrypt) get a thread each as they come, up to
    // this many; threads idle for a while end. They never share the quick handlers' threads.
    std::size_t slowWorkers = 32;
    // A worker hands its answer to the connection's loop, which alone touches the socket,
    // instead of writing it itself.
    bool answerOnLoop = true;
    // Caps on connections per peer and in total, and on buffered bodies without a token;
    // shared with the other listeners and the hub. None: no caps.
    std::shared_ptr<ConnectionLimits> limits;
    // A connection taken from the reserve gets this long for its request header.
    std::chrono::seconds reserveTimeout{5};
    // Threads are named "<threadName>-io-N", "-work" and "-slow".
    std::string threadName = "http";
  };

  // `handler` answers every request (the router inside its outer layers); `router` tells
  // each request's body limit and whether its handler may run on an I/O thread.
  HttpServer(const Router& router, Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving in the background.
  Result<> Start();
  // The port actually bound (for port 0; the first address's).
  unsigned short port() const;
  // Stops accepting, closes idle connections, gives requests in flight up to `grace`, then
  // stops. Fails when requests were still running at the deadline.
  Result<> Shutdown(std::chrono::milliseconds grace);

 private:
  friend class HttpConnection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zz::web
