#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "web/router.h"

namespace zz::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A raw client: what arrives is exactly what the server wrote.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }

  // Reads until `bytes` have arrived, the peer closes, or `timeout` passes.
  std::string read(std::size_t bytes, std::chrono::milliseconds timeout = 5s) {
    const auto until = Clock::now() + timeout;
    while (in_.size() < bytes && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) closed_ = true;
      else in_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out = in_.substr(0, std::min(bytes, in_.size()));
    in_.erase(0, out.size());
    return out;
  }
  // One whole answer: its fields, then as many bytes as its Content-Length says, unless it
  // answers a HEAD.
  std::string answer(std::chrono::milliseconds timeout = 5s, bool toHead = false) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string c = read(1, timeout);
      if (c.empty()) return head;
      head += c;
    }
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos && !toHead)
      length = std::stoul(head.substr(at + 16));
    return head + read(length, timeout);
  }
  // True when the server closes the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    read(SIZE_MAX, timeout);
    return closed_;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// Requests to /slow wait here until the test lets them go, so that tests order events by
// what happened rather than by sleeping.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds hold) : hold_(hold) {}
  // Waits until open() or for at most the hold.
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, hold_, [&] { return open_; });
  }
  bool waitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { gate.open(); }

  Gate gate{10s};         // /slow
  Gate laneGate{1500ms};  // /lane/slow, never opened

  void start(HttpServer::Options options = {}) {
    router.handle("POST", "/upload", [](Request&, Response&) {}, {.bodyLimit = 16});
    router.handle("GET", "/lane/slow", [](Request&, Response&) {}, {.slow = true});
    Guard token = [](Request& req, Response& res) {
      if (req.header("Authorization") == "Bearer ok") return true;
      res.status = 401;
      res.headers.set("Content-Type", "application/json");
      res.body = R"({"error":"missing authorization header"})";
      return false;
    };
    Router& guarded = router.group("/guarded", {}, {.guards = {token}});
    guarded.handle("POST", "/upload", [this](Request& req, Response& res) {
      ++guardedRuns;
      res.text(200, "got " + std::to_string(req.body.size()));
    }, {.bodyLimit = 50u << 20});
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    server = std::make_unique<HttpServer>(router, [this](Request& req, Response& res) { handle(req, res); }, options);
    ASSERT_TRUE(server->Start());
  }

  void handle(Request& req, Response& res) {
    if (req.path.starts_with("/guarded") || req.path.starts_with("/kept")) return router.serve(req, res);
    if (req.path == "/slow") gate.pass();
    if (req.path == "/lane/slow") laneGate.pass();
    if (req.path == "/throw") throw std::bad_alloc();
    if (req.path == "/big") {
      res.headers.set("Content-Type", "application/octet-stream");
      res.body.assign(8 << 20, 'x');
      res.body.back() = 'y';
      return;
    }
    if (req.path == "/empty") {
      res.status = 204;
      res.body = "ignored";
      return;
    }
    if (req.path == "/upload") {
      if (req.bodyTooLarge) return res.text(400, "too large");
      return res.text(200, "got " + std::to_string(req.body.size()));
    }
    if (req.path == "/header") {
      res.headers.set("X-Echo", req.queryParam("v"));
    }
    res.text(200, "hello " + req.path);
  }

  Router router;
  std::atomic<int> guardedRuns{0};
  std::unique_ptr<HttpServer> server;
};

TEST_F(ServerTest, KeepAlivePipeliningAndBodilessAnswers) {
  start();
  Client c(server->port());
  ASSERT_TRUE(c.connected());
  // Two requests in one packet come back in order on one connection.
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = c.answer(), b = c.answer();
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("Content-Length: 8\r\n"));
  EXPECT_THAT(a, HasSubstr("\r\n\r\nhello /a"));
  EXPECT_THAT(b, HasSubstr("\r\n\r\nhello /b"));

  // HEAD: the length a GET would get, no body. 204: neither length nor body.
  c.send("HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.answer(5s, /*toHead=*/true), HasSubstr("Content-Length: 10\r\n"));
  c.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string empty = c.answer();
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(empty, Not(HasSubstr("Content-Length")));
  // The connection still carries requests after all that.
  c.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.answer(), HasSubstr("hello /c"));
}

TEST_F(ServerTest, BodiesWithinAndPastTheRouteLimit) {
  start();
  // The client waits for the go-ahead before sending its body.
  Client c(server->port());
  c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.answer(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_THAT(c.answer(), HasSubstr("\r\n\r\ngot 5"));
  c.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_THAT(c.answer(), HasSubstr("\r\n\r\ngot 3"));

  // Past the limit: no go-ahead, the handler learns it, and the connection ends after the
  // answer (the rest of the body is never read).
  Client big(server->port());
  big.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n");
  const std::string refused = big.answer();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(refused, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(big.closedWithin(5s));
  // A chunked body that grows past the limit on the way.
  Client chunked(server->port());
  chunked.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_THAT(chunked.answer(), HasSubstr("too large"));
}

TEST_F(ServerTest, ConnectionHeaderFollowsTheRequest) {
  start();
  {
    Client c(server->port());
    c.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.answer(), HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(c.closedWithin(2s));
  }
  {
    Client c(server->port());
    c.send("GET /a HTTP/1.0\r\n\r\n");
    EXPECT_THAT(c.answer(), HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(c.closedWithin(2s));
  }
  {
    Client c(server->port());
    c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_THAT(c.answer(), HasSubstr("Connection: keep-alive\r\n"));
    c.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_THAT(c.answer(), HasSubstr("hello /b"));
  }
}

TEST_F(ServerTest, LineBreaksNeverReachTheWireInAFieldValue) {
  start();
  Client c(server->port());
  c.send("GET /header?v=a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = c.answer();
  EXPECT_THAT(a, HasSubstr("X-Echo: aSet-Cookie: x=1\r\n"));
  EXPECT_THAT(a, Not(HasSubstr("\r\nSet-Cookie")));
}

// Larger than the socket buffers: the rest goes out as the slow reader makes room.
TEST_F(ServerTest, BigAnswerToASlowReaderArrivesWhole) {
  start();
  Client c(server->port());
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  std::string a = c.answer(20s);
  const std::string body = a.substr(a.find("\r\n\r\n") + 4);
  ASSERT_EQ(body.size(), std::size_t{8 << 20});
  EXPECT_EQ(body.find_first_not_of('x'), body.size() - 1);
  c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.answer(), HasSubstr("hello /after"));
}

TEST_F(ServerTest, StalledAndIdleConnectionsAreClosed) {
  HttpServer::Options o;
  o.readTimeout = 1s;
  o.idleTimeout = 2s;
  start(o);
  // Half a request header: closed once the read deadline passes, without an answer.
  Client stalled(server->port());
  stalled.send("GET /a HTTP/1.1\r\nHo");
  const auto t0 = Clock::now();
  EXPECT_TRUE(stalled.closedWithin(6s));
  EXPECT_GE(Clock::now() - t0, 900ms);

  // A kept-alive connection with nothing more to say: closed after the idle deadline.
  Client idle(server->port());
  idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.answer(), HasSubstr("hello /a"));
  EXPECT_FALSE(idle.closedWithin(1200ms));  // past the read deadline, inside the idle one
  EXPECT_TRUE(idle.closedWithin(6s));
}

TEST_F(ServerTest, ShutdownAnswersRequestsInFlightAndClosesIdleOnes) {
  HttpServer::Options o;
  o.ioThreads = 2;  // the two connections land on different loops
  start(o);
  Client idle(server->port());
  idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.answer(), HasSubstr("hello /a"));
  Client busy(server->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.waitEntered());

  std::thread stopper([&] { EXPECT_TRUE(server->Shutdown(5s)); });
  // The idle one closing shows the shutdown under way; only then may the busy one finish.
  EXPECT_TRUE(idle.closedWithin(2s));
  gate.open();
  const std::string answer = busy.answer();
  EXPECT_THAT(answer, HasSubstr("hello /slow"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  stopper.join();
}

TEST_F(ServerTest, ShutdownReportsRequestsThatOutliveTheGrace) {
  start();
  Client busy(server->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.waitEntered());
  // Still running when the grace ends; the shutdown then waits for it to finish.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    gate.open();
  });
  auto r = server->Shutdown(10ms);
  opener.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

// The token is checked once the header is in: no body is waited for, read or kept.
TEST_F(ServerTest, TokenIsRefusedBeforeAnyBodyByte) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    clients.back()->send("POST /guarded/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n");
  }
  for (auto& c : clients) {
    const std::string answer = c->answer(3s);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"error\":\"missing authorization header\"}"));
  }
  // Some of the body arrives after the answer: drained, then the connection ends.
  clients.front()->send(std::string(64 << 10, 'x'));
  EXPECT_TRUE(clients.front()->closedWithin(5s));
  // Also before the go-ahead of a client that waits for one.
  Client waiting(server->port());
  waiting.send("POST /guarded/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(waiting.answer(), StartsWith("HTTP/1.1 401 "));
  EXPECT_EQ(guardedRuns, 0);

  // With the token the body is read and the handler runs, on a connection that lives on.
  Client ok(server->port());
  ok.send("POST /guarded/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_THAT(ok.answer(), HasSubstr("\r\n\r\ngot 5"));
  ok.send("POST /guarded/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_THAT(ok.answer(), HasSubstr("\r\n\r\ngot 3"));
  EXPECT_EQ(guardedRuns, 2);
}

// A handler that fails, out of memory included, ends its own request only.
TEST_F(ServerTest, AFailingHandlerEndsOnlyItsRequest) {
  start();
  Client c(server->port());
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.answer(), StartsWith("HTTP/1.1 500 "));
  Client other(server->port());
  other.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(other.answer(), HasSubstr("hello /a"));
}

// Slow routes never take the quick handlers' threads, however many of them wait.
TEST_F(ServerTest, SlowRoutesNeverHoldUpQuickOnes) {
  HttpServer::Options o;
  o.workers = 1;
  start(o);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(server->port()));
    slow.back()->send("GET /lane/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(laneGate.waitEntered(4));
  const auto t0 = Clock::now();
  Client quick(server->port());
  quick.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(quick.answer(), HasSubstr("hello /a"));
  EXPECT_LT(Clock::now() - t0, 1s);  // the slow ones take 1.5 s each
  // And slow ones do not queue behind one another: all four end together.
  for (auto& c : slow) EXPECT_THAT(c->answer(), HasSubstr("hello /lane/slow"));
  EXPECT_LT(Clock::now() - t0, 2500ms);
}

// A loopFirst route is tried on the I/O thread; when it cannot answer there, the request runs
// again on a worker and only that answer goes out.
TEST_F(ServerTest, LoopFirstRoutesAnswerOnTheLoopOrMoveToAWorker) {
  struct Run {
    bool onLoop;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Run> runs;
  router.handle("GET", "/kept/{answer}", [&](Request& req, Response& res) {
    {
      std::scoped_lock lock(mu);
      runs.push_back({req.onLoop, std::this_thread::get_id()});
    }
    if (req.onLoop && req.param("answer") == "later") {
      res.headers.set("X-First-Try", "yes");
      res.toWorker = true;
      return;
    }
    res.text(200, req.onLoop ? "from the loop" : "from a worker");
  }, {.loopFirst = true});
  start();
  Client c(server->port());
  c.send("GET /kept/now HTTP/1.1\r\nHost: x\r\n\r\nGET /kept/later HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string now = c.answer(), later = c.answer();
  EXPECT_THAT(now, HasSubstr("\r\n\r\nfrom the loop"));
  EXPECT_THAT(later, HasSubstr("\r\n\r\nfrom a worker"));
  EXPECT_THAT(later, Not(HasSubstr("X-First-Try")));
  std::scoped_lock lock(mu);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0].onLoop);
  EXPECT_TRUE(runs[1].onLoop);
  EXPECT_FALSE(runs[2].onLoop);
  EXPECT_EQ(runs[0].thread, runs[1].thread);
  EXPECT_NE(runs[1].thread, runs[2].thread);
}

// One listener for both address families; IPv4 peers keep their plain form.
TEST_F(ServerTest, DualStackListenerShowsPlainIPv4Peers) {
  router.handle("GET", "/peer", [](Request&, Response&) {});
  HttpServer::Options o;
  o.addresses = {"::"};
  o.port = 0;
  server = std::make_unique<HttpServer>(router, [](Request& req, Response& res) { res.text(200, req.peer); }, o);
  ASSERT_TRUE(server->Start());
  Client v4(server->port());
  ASSERT_TRUE(v4.connected());
  v4.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(v4.answer(), HasSubstr("\r\n\r\n127.0.0.1:"));

  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server->port());
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string ask = "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_THAT(got, HasSubstr("\r\n\r\n[::1]:"));
}

}  // namespace
}  // namespace zz::web
