#include "host/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/test_support.h"

namespace zz::host {
namespace {

using namespace std::chrono_literals;

CurlHttpClient curl;

// A listening socket on a free loopback port.
int listenOnLoopback(int& port) {
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // then reports which. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections for a listening socket even if nobody calls accept, which is
  // what SilentPeer relies on.
  EXPECT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The port comes back in network byte order.
  port = ntohs(a.sin_port);
  return fd;
}

// A peer that takes the connection (through the listen backlog) and never answers.
class SilentPeer {
 public:
  SilentPeer() : fd_(listenOnLoopback(port_)) {}
  ~SilentPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/functions/v1/heartbeat"; }

 private:
  // Members are initialised in the order they are declared, so this must stay before fd_. The
  // other way round, the "= 0" would run last and wipe the port just stored.
  int port_ = 0;  // set while fd_ is made
  int fd_;
};

// A peer that answers one request with a canned answer and keeps what it was sent.
class OnePeer {
 public:
  explicit OnePeer(std::string answer) : fd_(listenOnLoopback(port_)) {
    thread_ = std::jthread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      // A request can arrive in several pieces, so reading goes on until the header end, its 4
      // bytes and the announced body are all there. Without a Content-Length the body counts as
      // empty.
      for (;;) {
        const std::size_t end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::size_t at = request_.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the line end after the
          // digits.
          const std::size_t want = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
          if (request_.size() >= end + 4 + want) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // One write may take only part of a large answer, so the rest is sent in further rounds.
      for (std::size_t done = 0; done < answer.size();) {
        ssize_t n = ::write(c, answer.data() + done, answer.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    });
  }
  ~OnePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a thread still waiting in accept because no client came. The socket is
    // closed only after the join, so the thread cannot end up using a number that has been given
    // to another descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // What was sent, once the exchange is over.
  const std::string& request() {
    // The thread fills request_, so it must have finished before the text is read. This blocks
    // until a client has been served; a second call returns at once.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int port_ = 0;  // set while fd_ is made
  int fd_;
  std::string request_;
  std::jthread thread_;
};

std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClientTest, APostCarriesItsHeadersAndBodyExactly) {
  // Every character the request's configuration has to escape, and some it does not.
  const std::string body = "{\"a\":\"quote \\\" backslash \\\\ \\u0001\"}\n\r\ttab\v \xc3\xa9 @file {x} [1-2]";
  const std::string token = "Bearer a\"b\\c\tz";
  OnePeer peer(answer(201, "{\"ok\":true}"));
  // curl is run through a wrapper that notes its command line, which any user can read: the
  // token and the address's query must not be on it.
  test::TempDir dir;
  dir.write("curl", "#!/bin/sh\necho \"$@\" > " + dir.file("args") + "\nexec /usr/bin/curl \"$@\"\n", true);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.path.string() + ":" + path).c_str(), 1);
  auto r = curl.post(peer.url("/functions/v1/heartbeat?x=[1]"),
                    {{"Content-Type", "application/json"}, {"Authorization", token}, {"X-Empty", ""}}, body, 5s);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  std::ifstream argsFile(dir.file("args"));
  const std::string args(std::istreambuf_iterator<char>(argsFile), {});
  EXPECT_THAT(args, ::testing::HasSubstr("--config -"));
  EXPECT_THAT(args, ::testing::Not(::testing::AnyOf(::testing::HasSubstr("Bearer"), ::testing::HasSubstr("x=["))));
  EXPECT_EQ(r->body, "{\"ok\":true}");
  const std::string& sent = peer.request();
  EXPECT_THAT(sent, ::testing::StartsWith("POST /functions/v1/heartbeat?x=[1] HTTP/1.1\r\n"));
  EXPECT_THAT(sent, ::testing::HasSubstr("\r\nAuthorization: " + token + "\r\n"));
  EXPECT_THAT(sent, ::testing::HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(sent, ::testing::HasSubstr("\r\nX-Empty:\r\n"));
  EXPECT_THAT(sent, ::testing::Not(::testing::HasSubstr("Expect:")));
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), body);
}

TEST(HttpClientTest, AGetStreamsTheBodyWhateverTheStatus) {
  const std::string big(3 << 20, 'b');
  {
    OnePeer peer(answer(404, big));
    std::string got;
    auto r = curl.get(peer.url("/missing"), [&](std::string_view piece) { return got.append(piece), true; }, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 404);
    EXPECT_EQ(got, big);
    EXPECT_THAT(peer.request(), ::testing::StartsWith("GET /missing HTTP/1.1\r\n"));
  }
  {
    OnePeer peer(answer(200, big));
    auto r = curl.get(peer.url("/big"), GetLimits{.timeout = 5s}, 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Get \"" + peer.url("/big") + "\": body larger than 1048576 bytes");
  }
}

TEST(HttpClientTest, AddressesAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"http://example.com", true},
      {"https://user:pw@example.com:8443/a/b?c=d#e", true},
      {"HTTP://127.0.0.1:80/x", true},
      {"http://[::1]:3000/health", true},
      {"http://xn--bcher-kva.example/%C3%A9", true},
      {"ftp://example.com/file", true},  // an address, though not one we fetch
      {"", false},
      {"example.com/path", false},
      {"http:/example.com", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://exa mple.com/", false},
      {"http://example.com/a b", false},
      {"http://example.com/\n", false},
      {"http://example.com:99999/", false},
      {"http://example.com:8o/", false},
      {"http://[zz::1]/", false},
      {"http://example.com/%zz", false},
      {"http://exa<mple.com/", false},
      {"1http://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidURL(c.url), c.valid) << c.url;

  auto r = curl.post("ftp://example.com/file", {}, "{}", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"ftp://example.com/file\": unsupported protocol scheme \"ftp\"");
  auto g = curl.get("example.com/x", GetLimits{}, 100);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "Get \"example.com/x\": invalid URL");
  r = curl.post("http://example.com/", {{"X-Bad", "a\r\nInjected: 1"}}, "{}", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"http://example.com/\": invalid header field \"X-Bad\"");
}

TEST(HttpClientTest, AFailureReadsAsTheReasonAlone) {
  int port;
  {
    SilentPeer closed;  // a port that was just free: nothing listens there once it is gone
    port = std::stoi(closed.url().substr(17));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = curl.post(url, {}, "{}", 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Post \"" + url + "\": Failed to connect to 127.0.0.1 port"));
  // The reason stays reachable apart from the address.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_THAT(r.error().cause()->message(), ::testing::StartsWith("Failed to connect to 127.0.0.1 port"));
}

TEST(HttpClientTest, AStopGivesUpARequestThatIsNotAnswered) {
  SilentPeer peer;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  // Far longer than the test may take: only the stop can end this request.
  auto r = curl.post(peer.url(), {{"Content-Type", "application/json"}}, "{}", 600s, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + peer.url() + "\": request stopped");
}

TEST(HttpClientTest, TheTimeLimitEndsARequestThatIsNotAnswered) {
  SilentPeer peer;
  auto r = curl.post(peer.url(), {}, "{}", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Post \"" + peer.url() + "\": Operation timed out after"));
}

}  // namespace
}  // namespace zz::host
