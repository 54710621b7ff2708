#include "host/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zz::host {
namespace {

using namespace std::chrono_literals;

// A peer that takes the connection (through the listen backlog) and never answers.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/functions/v1/heartbeat"; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(HttpClientTest, AStopGivesUpARequestThatIsNotAnswered) {
  SilentPeer peer;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  // Far longer than the test may take: only the stop can end this request.
  auto r = PostJSONUntil(peer.url(), {{"Content-Type", "application/json"}}, "{}", 600s, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + peer.url() + "\": Callback aborted");
}

TEST(HttpClientTest, TheTimeLimitEndsARequestThatIsNotAnswered) {
  SilentPeer peer;
  auto r = PostJSON(peer.url(), {}, "{}", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Post \"" + peer.url() + "\": Operation timed out after"));
}

}  // namespace
}  // namespace zz::host
