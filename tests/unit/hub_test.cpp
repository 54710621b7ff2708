#include "web/hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "fakes/test_support.h"
#include "host/tokens.h"

namespace zz::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

const std::string kKey = "hub-test-key";
constexpr auto kWait = 5s;  // upper bound for things that should happen at once

// Polls every 5 ms. The predicate runs at least once and again after the last sleep, so a
// condition met just before the deadline still counts. The deadline is looked at between calls
// only: a predicate that itself takes long can overrun the timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Stands in for the HTTP server: accepts on loopback, reads one request, runs the hub's
// handler and hands the socket over when it asks for an upgrade. The MAC comes from
// X-Test-MAC, as if client identification had found it.
class TestServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor body runs, so a client may connect before the thread reaches its first accept. The
  // thread starts last, once the members it uses exist.
  explicit TestServer(Hub& hub) : hub_(hub), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    // The flag must be set before the wake-up connection: accept() blocks, and the connection is
    // what makes it return. The other way round the loop could miss the flag, go back to accept()
    // and leave join() waiting.
    stop_ = true;
    tcp::socket wake(ioc_);
    beast::error_code ec;
    wake.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    thread_.join();
  }

  unsigned short port = 0;

 private:
  void loop() {
    for (;;) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      // Checked before the error code, so the wake-up connection from the destructor is never
      // served.
      if (stop_) return;
      if (!ec) serve(socket);
    }
  }

  // Runs on the accept thread, one connection at a time; the next client waits until the handler
  // and the upgrade call have returned.
  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> in;
    beast::error_code ec;
    http::read(socket, buffer, in, ec);
    if (ec) return;
    Request req;
    req.method = std::string(in.method_string());
    req.target = std::string(in.target());
    // "/ws/admin?token=x" gives path "/ws/admin" and query "token=x". Without a question mark, q
    // is npos and substr(0, q) takes the whole target.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.version = in.version();
    for (const auto& f : in) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.values["clientMAC"] = req.header("X-Test-MAC");
    Response res;
    if (req.path == "/ws/portal")
      hub_.HandlePortalWS(req, res);
    else
      hub_.HandleAdminWS(req, res, kKey);
    // release() gives up the descriptor, so the local socket's destructor does not close the
    // connection the upgrade callback now holds. Nothing may be written to the socket here after
    // that, hence the return.
    if (res.upgrade) return res.upgrade(socket.release(), req);
    http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
    for (const auto& [k, v] : res.headers.fields()) out.set(k, v);
    out.body() = res.body;
    // Sets Content-Length from the body, so the client knows where the answer ends.
    out.prepare_payload();
    http::write(socket, out, ec);
  }

  Hub& hub_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  // Written by the destroying thread and read by the accept thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A websocket client whose reads run on a thread of its own; received messages queue up.
class Client {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The close is posted because the stream belongs to the I/O thread while that runs. It makes a
  // pending read complete with an error, which starts no further read; with the work guard gone,
  // run() then returns and the join ends. If open() failed, there is no thread to join.
  ~Client() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Connects and handshakes; starts reading unless `listen` is false (then pings go unanswered).
  beast::error_code open(unsigned short port, const std::string& target, const Headers& headers = {},
                         bool listen = true, int rcvbuf = 0) {
    beast::error_code ec;
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    // Set before connect(), because TCP settles its window scaling during the connection
    // handshake. A small buffer makes the server's writes back up sooner.
    if (rcvbuf) ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // Zero turns off the limit on the size of incoming messages.
    ws_.read_message_max(0);
    // The handshake blocks on the calling thread. That is sound only because the I/O thread starts
    // afterwards, so the two never use the stream together.
    ws_.handshake(response, "127.0.0.1", target, ec);
    if (ec) return ec;
    // Beast answers pings only from within a read, which is why a client opened without listening
    // looks dead to the hub.
    if (listen) read();
    thread_ = std::thread([this] { ioc_.run(); });
    return ec;
  }

  // The next message, or nullopt when none arrives in time or the connection ended.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    // Messages queued before the connection ended are still handed out; nullopt comes only once
    // the queue is empty.
    cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  // Whether the connection ends in time; closeCode() then tells the code the server sent, if any.
  bool ends(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    // Only a failed read sets ended_. A client that never listens, or is held with no read
    // pending, does not notice the end and times out here.
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  unsigned closeCode() {
    std::scoped_lock lock(mu_);
    return closeCode_;
  }

  // Stops reading (the server's frames pile up in the socket buffers, then on the server)
  // until resume(); a slow link in a test.
  void hold() {
    // A read already pending is not cancelled, so one more message may arrive after hold(); its
    // handler then parks instead of reading on.
    std::scoped_lock lock(mu_);
    held_ = true;
  }
  void resume() {
    net::post(ioc_, [this] {
      bool read;
      {
        std::scoped_lock lock(mu_);
        held_ = false;
        // Starts a read only if one was parked. When resume() comes before the pending read has
        // completed, that read carries on by itself, and a second one would break Beast's rule of
        // one read at a time.
        read = std::exchange(parked_, false);
      }
      if (read) this->read();
    });
  }
  std::size_t received() {
    std::scoped_lock lock(mu_);
    return received_;
  }

  void sendText(std::string text) {
    // The frame lives until the write completes, not only as long as the posted function.
    auto frame = std::make_shared<std::string>(std::move(text));
    run([this, frame](auto done) { ws_.async_write(net::buffer(*frame), [done, frame](auto, auto) { done(); }); });
  }
  void closeWith(websocket::close_code code) {
    run([this, code](auto done) { ws_.async_close(code, [done](auto) { done(); }); });
  }

  websocket::response_type response;

 private:
  // Runs an operation on the client's I/O thread and waits for it.
  template <class Op>
  void run(Op op) {
    // Shared with the completion handler, so an operation that finishes after the wait has timed
    // out still finds its promise.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    net::post(ioc_, [op, p] { op([p] { p->set_value(); }); });
    // A failed assertion leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  }

  // Each completed read starts the next, unless it failed or the client is held. The handler runs
  // on the I/O thread and takes mu_ because the test thread reads the same fields.
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      std::scoped_lock lock(mu_);
      if (ec) {
        ended_ = true;
        // Stays 0 when the connection ended without a close frame from the server.
        closeCode_ = ws_.reason().code;
      } else {
        messages_.push_back(beast::buffers_to_string(buffer_.data()));
        // The buffer is emptied after each message, otherwise the next one would be appended to
        // it.
        buffer_.consume(buffer_.size());
        ++received_;
      }
      cv_.notify_all();
      if (ec) return;
      if (held_)
        parked_ = true;
      else
        read();
    });
  }

  net::io_context ioc_;
  // Keeps the thread alive while no read is pending (held).
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool ended_ = false;
  unsigned closeCode_ = 0;
  bool held_ = false;
  bool parked_ = false;  // a read is due once resumed
  // Counts messages as they arrive, whether or not next() has taken them.
  std::size_t received_ = 0;
};

const std::string kMacA = "AA:BB:CC:00:00:01";
const std::string kMacB = "AA:BB:CC:00:00:02";

// Signed with the key TestServer passes to the admin handler, so the hub accepts it.
std::string token() { return *host::GenerateToken("admin", kKey); }

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(HubTiming timing = {}, std::optional<ConnectionLimitOptions> caps = std::nullopt)
      : limits(caps ? ConnectionLimits::Make(*caps) : nullptr), hub(timing, limits), server(hub) {}

  std::unique_ptr<Client> portal(const std::string& mac) {
    auto c = std::make_unique<Client>();
    // open() returns an error code, which is false on success.
    EXPECT_FALSE(c->open(server.port, "/ws/portal", {{"X-Test-MAC", mac}}));
    return c;
  }
  std::unique_ptr<Client> admin(bool listen = true, int rcvbuf = 0) {
    auto c = std::make_unique<Client>();
    EXPECT_FALSE(c->open(server.port, "/ws/admin?token=" + token(), {}, listen, rcvbuf));
    return c;
  }

  test::LogCapture logs;
  std::shared_ptr<ConnectionLimits> limits;
  Hub hub;
  TestServer server;
};

TEST_F(HubTest, PortalEventsReachEveryPageOfThatDeviceOnly) {
  auto page1 = portal(kMacA), page2 = portal(kMacA), other = portal(kMacB);
  // Waits for log lines because PortalClientCount() counts devices: two pages of one MAC and one
  // of another give 2, which would not show that the second page is registered.
  ASSERT_TRUE(eventually([&] { return logs.matching("ws: portal client connected").size() == 3; }));
  EXPECT_EQ(hub.PortalClientCount(), 2u);

  hub.BroadcastToPortal("CC:CC:CC:CC:CC:CC", "chat:message", {{"text", "nobody"}});  // no connection: dropped
  hub.BroadcastToPortal(kMacA, "chat:message", {{"text", "<a&b>"}});
  const std::string want = R"({"event":"chat:message","data":{"text":"\u003ca\u0026b\u003e"}})";
  EXPECT_EQ(page1->next(), want);
  EXPECT_EQ(page2->next(), want);
  // Silence can only be shown by waiting, so these checks use 200 ms instead of the full kWait.
  EXPECT_EQ(other->next(200ms), std::nullopt);

  hub.BroadcastToPortal(kMacB, "session:tick", 7);
  EXPECT_EQ(other->next(), R"({"event":"session:tick","data":7})");
  EXPECT_EQ(page1->next(200ms), std::nullopt);
}

TEST_F(HubTest, SessionEventsGoToAdminsAndToThePortalOfTheirMac) {
  auto page = portal(kMacA);
  auto dash = admin();
  ASSERT_TRUE(eventually([&] { return hub.PortalClientCount() == 1 && hub.AdminClientCount() == 1; }));

  // Only an object whose "mac" is a string reaches the portal; the admin connection gets every
  // payload unchanged.
  struct Case {
    nlohmann::json payload;
    bool toPortal;
  } cases[] = {
      {{{"mac", kMacA}, {"remainingSecs", 30}}, true},
      {{{"mac", 5}}, false},            // not a string
      {nlohmann::json::array({kMacA}), false},  // not an object
      {{{"ip", "10.0.0.10"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    ForwardSessionEvent(hub, "session:tick", c.payload);
    std::string want = R"({"event":"session:tick","data":)" + c.payload.dump() + "}";
    EXPECT_EQ(dash->next(), want);
    EXPECT_EQ(page->next(c.toPortal ? kWait : 200ms), c.toPortal ? std::optional(want) : std::nullopt);
  }
}

// Sends one request with the websocket upgrade fields and reads the answer, 101 or not.
http::response<http::string_body> upgradeRequest(unsigned short port, const std::string& target,
                                                 const Client::Headers& headers) {
  // A plain HTTP exchange instead of a Client, so that the status, body and headers of a refusal
  // can be compared too. The socket closes on return, which ends an accepted websocket at once.
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "gw");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // A 101 answer has no body, so this read ends after the header and does not wait for websocket
  // frames.
  http::read(sock, buf, res);
  return res;
}

TEST_F(HubTest, AdminHandshakeChecksTheToken) {
  // Four cases end in 101 and four in 401. Once the header offers access_token, its token alone
  // counts: an empty one is refused even with a valid token in the query. The answer names
  // access_token only and does not echo the token.
  struct Case {
    const char* name;
    std::string target;
    Client::Headers headers;
    unsigned status;
    std::string body;
    std::string protocol;  // answer's Sec-WebSocket-Protocol
  } cases[] = {
      {"subprotocol", "/ws/admin", {{"Sec-WebSocket-Protocol", "access_token, " + token()}}, 101, "", "access_token"},
      {"subprotocol, spaces", "/ws/admin", {{"Sec-WebSocket-Protocol", " access_token ,  " + token() + " "}}, 101, "",
       "access_token"},
      {"query", "/ws/admin?token=" + token(), {}, 101, "", ""},
      {"neither", "/ws/admin", {}, 401, "missing token", ""},
      {"other subprotocol falls back to the query", "/ws/admin?token=" + token(),
       {{"Sec-WebSocket-Protocol", "chat, x"}}, 101, "", ""},
      {"empty subprotocol token", "/ws/admin?token=" + token(), {{"Sec-WebSocket-Protocol", "access_token, "}}, 401,
       "missing token", ""},
      {"bad token", "/ws/admin?token=abc.def.ghi", {}, 401, "invalid token", ""},
      {"token under another key", "/ws/admin?token=" + *host::GenerateToken("admin", "other-key"), {}, 401,
       "invalid token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = upgradeRequest(server.port, c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(std::string(res[http::field::sec_websocket_protocol]), c.protocol);
  }
  EXPECT_TRUE(eventually([&] { return logs.matching("ws: admin client disconnected").size() == 4; }));
  // Refused handshakes must not be logged as connections, so the count equals the number of 101
  // cases.
  EXPECT_EQ(logs.matching("ws: admin client connected").size(), 4u);
}

TEST_F(HubTest, PortalWithoutMacIsRefused) {
  // The upgrade fields are all there; only the MAC is missing.
  auto res = upgradeRequest(server.port, "/ws/portal", {});
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "unable to identify client\n");
  EXPECT_EQ(hub.PortalClientCount(), 0u);
}

TEST_F(HubTest, FailedHandshakeIsAnsweredAndLogged) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), server.port});
  // A plain GET with a MAC but no upgrade fields: it passes the client check and fails in the
  // websocket handshake.
  http::request<http::empty_body> req{http::verb::get, "/ws/portal", 11};
  req.set(http::field::host, "gw");
  req.set("X-Test-MAC", kMacA);
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 400);
  // The client may read the answer before the hub has logged the failure, hence the wait.
  EXPECT_TRUE(eventually([&] { return logs.has("ERROR", "ws: portal upgrade failed"); }));
  EXPECT_EQ(logs.matching("mac=" + kMacA).size(), 1u);
  EXPECT_EQ(hub.PortalClientCount(), 0u);
}

TEST_F(HubTest, ClientTextIsIgnoredAndTheConnectionStays) {
  auto dash = admin();
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 1; }));
  dash->sendText("hello?");
  dash->sendText(std::string(1000, 'x'));
  hub.BroadcastToAdmin("chat:message", "still here");
  // The broadcast is the first message to arrive, so neither text was answered or echoed.
  EXPECT_EQ(dash->next(), R"({"event":"chat:message","data":"still here"})");
  EXPECT_EQ(hub.AdminClientCount(), 1u);
}

TEST_F(HubTest, OversizedClientMessageEndsTheConnection) {
  auto dash = admin();
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 1; }));
  // 65537 bytes, one more than 64 KiB.
  dash->sendText(std::string(64 * 1024 + 1, 'x'));
  ASSERT_TRUE(dash->ends());
  // 1009 is the websocket code for a message that is too big.
  EXPECT_EQ(dash->closeCode(), 1009u);
  EXPECT_TRUE(eventually([&] { return hub.AdminClientCount() == 0; }));
}

TEST_F(HubTest, CloseCodesOtherThanNormalAndGoingAwayAreWarned) {
  struct Case {
    websocket::close_code code;
    bool warned;
  } cases[] = {{websocket::close_code::normal, false},
               {websocket::close_code::going_away, false},
               {websocket::close_code::internal_error, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // A capture for each case, so that a warning from one does not count in the next.
    test::LogCapture local;
    auto page = portal(kMacA);
    auto dash = admin();
    ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 1 && hub.PortalClientCount() == 1; }));
    page->closeWith(c.code);
    dash->closeWith(c.code);
    // The removal is logged just after the connection leaves the tables.
    ASSERT_TRUE(eventually([&] {
      return hub.AdminClientCount() == 0 && hub.PortalClientCount() == 0 &&
             local.has("INFO", "ws: portal client disconnected") && local.has("INFO", "ws: admin client disconnected");
    }));
    EXPECT_EQ(local.has("WARN", "ws: portal client read error"), c.warned);
    EXPECT_EQ(local.has("WARN", "ws: admin client read error"), c.warned);
    if (c.warned) {
      auto line = local.matching("ws: portal client read error");
      ASSERT_EQ(line.size(), 1u);
      EXPECT_NE(line[0].find("mac=" + kMacA), std::string::npos) << line[0];
      // 1011 is the number of close_code::internal_error.
      EXPECT_NE(line[0].find("close 1011"), std::string::npos) << line[0];
    }
  }
}

class HubWriteDeadlineTest : public HubTest {
 protected:
  // Room for the whole burst below: only the time bound may drop the stalled reader.
  HubWriteDeadlineTest() : HubTest({.writeDeadline = 2s, .maxQueuedBytes = 32 << 20}) {}
};

TEST_F(HubWriteDeadlineTest, StalledAdminConnectionIsDroppedWhileOthersKeepReceiving) {
  auto dead = admin(/*listen=*/false, /*rcvbuf=*/4096);
  auto live = admin();
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 2; }));
  // Far more than the socket buffers of a reader that never reads can hold.
  const std::string big(64 * 1024, 'x');
  // 200 events of 64 KiB make 12.5 MiB, well under the 32 MiB queue limit, so the two-second write
  // deadline is what has to act.
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) hub.BroadcastToAdmin("bulk", big);
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(live->next()) << i;
  EXPECT_TRUE(eventually([&] { return hub.AdminClientCount() == 1; }, 15s));
  EXPECT_TRUE(logs.has("WARN", "ws: failed to write to admin client"));
  // The live client must still be registered after the other one was dropped.
  hub.BroadcastToAdmin("after", 1);
  EXPECT_EQ(live->next(), R"({"event":"after","data":1})");
}

// A reader on a slow link: it stops reading for a while, then catches up. One that keeps up on
// average stays; one that falls behind for good is dropped, by its queue's bytes or by age.
const std::string kMacC = "AA:BB:CC:00:00:03";

class HubLimitsTest : public HubTest {
 protected:
  HubLimitsTest()
      : HubTest({}, ConnectionLimitOptions{.maxConnections = 10, .reserve = 2, .portalSockets = 3,
                                           .portalSocketsPerDevice = 2}) {}
};

// A device gets a few portal sockets (then 429), all devices together a share of the process's
// connections (then 503); a closed socket gives its place back. Admin sockets carry a token and
// may use the reserve.
TEST_F(HubLimitsTest, PortalSocketsArePerDeviceAndInTotal) {
  auto a1 = portal(kMacA), a2 = portal(kMacA);
  auto res = upgradeRequest(server.port, "/ws/portal", {{"X-Test-MAC", kMacA}});
  EXPECT_EQ(res.result_int(), 429);
  EXPECT_EQ(res.body(), "too many connections\n");
  auto b1 = portal(kMacB);
  res = upgradeRequest(server.port, "/ws/portal", {{"X-Test-MAC", kMacC}});
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_EQ(std::string(res[http::field::retry_after]), "5");
  EXPECT_EQ(limits->counts().portalSockets, 3u);

  a1.reset();
  ASSERT_TRUE(eventually([&] { return limits->counts().portalSockets == 2; }));
  auto c1 = portal(kMacC);
  ASSERT_TRUE(eventually([&] { return hub.PortalClientCount() == 3; }));

  // Seven of ten places are free: portal sockets stop short of the reserve, admin ones do not.
  std::vector<std::unique_ptr<Client>> admins;
  for (int i = 0; i < 7; ++i) admins.push_back(admin());
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 7; }));
  res = upgradeRequest(server.port, "/ws/admin?token=" + token(), {});
  EXPECT_EQ(res.result_int(), 503);
  admins.clear();
  ASSERT_TRUE(eventually([&] { return limits->counts().connections == 3; }));
}

// A reader on a slow link: it stops reading for a while, then catches up. One that keeps up on
// average stays; one that falls behind for good is dropped, by its queue's bytes or by age.
class HubSlowReaderTest : public HubTest {
 protected:
  HubSlowReaderTest() : HubTest({.writeDeadline = 1s, .maxQueuedBytes = 1 << 20}) {}

  // `frames` frames of about 200 bytes, in bursts of 50 every 10 ms (some 1 MB/s).
  void stream(int frames) {
    // 170 characters become a JSON message of 196 bytes with the event wrapper.
    const nlohmann::json filler = std::string(170, 'x');
    for (int i = 0; i < frames; ++i) {
      hub.BroadcastToAdmin("tick", filler);
      if (i % 50 == 49) std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(HubSlowReaderTest, ReaderThatKeepsUpOnAverageStaysAndOneThatStopsIsDropped) {
  auto slow = admin(/*listen=*/true, /*rcvbuf=*/4096);
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 1; }));
  // Keeps the reader from starting another round once the stream is over. Each hold() is followed
  // by a resume(), so the client is always reading again when the thread ends.
  std::atomic<bool> streaming{true};
  std::thread reader([&] {
    // Away for 300 ms (well over 256 frames at this rate), back for 300 ms, three times.
    for (int i = 0; i < 3 && streaming; ++i) {
      slow->hold();
      // At about 5000 frames a second a pause leaves some 1500 frames, or 300 kB, waiting: below
      // the 1 MiB queue limit, and shorter than the one-second write deadline.
      std::this_thread::sleep_for(300ms);
      slow->resume();
      std::this_thread::sleep_for(300ms);
    }
  });
  constexpr int kFrames = 8000;
  stream(kFrames);
  streaming = false;
  reader.join();
  ASSERT_TRUE(eventually([&] { return slow->received() == kFrames; })) << slow->received();
  EXPECT_EQ(hub.AdminClientCount(), 1u);
  EXPECT_FALSE(logs.has("WARN", "ws: failed to write to admin client"));

  // Nobody reading: once the kernel's buffers are full the queue grows past its budget.
  slow->hold();
  EXPECT_TRUE(eventually(
      [&] {
        // Each poll sends another 500 frames, about 98 kB, so the load goes on until the hub drops
        // the client.
        stream(500);
        return hub.AdminClientCount() == 0;
      },
      30s));
  EXPECT_TRUE(logs.has("WARN", "ws: failed to write to admin client"));
}

class HubTimingTest : public HubTest {
 protected:
  // Ten ping intervals fit into one read deadline, so a client that answers has several chances to
  // show it is alive.
  HubTimingTest() : HubTest({.readDeadline = 500ms, .pingInterval = 50ms, .writeDeadline = 500ms}) {}
};

TEST_F(HubTimingTest, ClientsThatAnswerPingsStayAndSilentOnesAreDropped) {
  auto answering = admin(/*listen=*/true);
  auto silent = admin(/*listen=*/false);
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 2; }));
  ASSERT_TRUE(eventually([&] { return hub.AdminClientCount() == 1; }));
  EXPECT_TRUE(logs.has("INFO", "ws: admin client disconnected"));
  // Running into the read deadline counts as an ordinary disconnect, not as a read error.
  EXPECT_FALSE(logs.has("WARN", "ws: admin client read error"));
  // A second silent client dropped in turn: two read deadlines later the answering client is
  // still there and still receives.
  auto silentToo = admin(/*listen=*/false);
  // The admin count is already 1 before the new client is registered, so only the second log line
  // proves that it came and went.
  ASSERT_TRUE(eventually([&] { return logs.matching("ws: admin client disconnected").size() == 2; }));
  EXPECT_EQ(hub.AdminClientCount(), 1u);
  hub.BroadcastToAdmin("ping-ok", true);
  // Pings are control frames and never enter the client's queue, so the broadcast comes first.
  EXPECT_EQ(answering->next(), R"({"event":"ping-ok","data":true})");
}

TEST(HubLifetime, DestroyingTheHubClosesItsConnections) {
  test::LogCapture logs;
  auto hub = std::make_unique<Hub>();
  auto server = std::make_unique<TestServer>(*hub);
  Client client;
  ASSERT_FALSE(client.open(server->port, "/ws/portal", {{"X-Test-MAC", kMacA}}));
  ASSERT_TRUE(eventually([&] { return hub->PortalClientCount() == 1; }));
  // The server must go before the hub, because its thread holds a reference to it.
  server.reset();
  hub.reset();
  EXPECT_TRUE(client.ends());
  EXPECT_TRUE(logs.has("INFO", "ws: portal client disconnected"));
}

}  // namespace
}  // namespace zz::web
