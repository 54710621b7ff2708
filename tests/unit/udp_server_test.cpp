/*
 * Runs a UdpServer over loopback with a handler that echoes, and checks above all how serving
 * ends. A socket comes from bindUdp, passes to Start or the blocking Serve, and is closed by the
 * server, so the port is read before the handover and the descriptor is looked at afterwards only
 * to see that it is gone. Stop may come before serving, while idle or during a batch; an answer
 * already being prepared still goes out.
 */
#include "host/udp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zz::host {
namespace {

// Port 0 asks the kernel for a free port, which portOf reads back once the socket is bound.
sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A client socket that gives up on an answer after a few seconds.
struct Client {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Client() {
    // Without the limit a lost answer would leave recv, and the whole run, waiting for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd); }
  void send(std::uint16_t port, const std::string& text) const {
    const auto to = loopback(port);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::string receive() const {
    char buf[256];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "no answer" : std::string(buf, static_cast<std::size_t>(n));
  }
};

int boundSocket() {
  auto fd = bindUdp(loopback());
  EXPECT_TRUE(fd.has_value());
  return fd.value_or(-1);
}

// F_GETFD fails on a closed descriptor. The answer holds only until the number is given out again,
// so ask right after the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void echo(std::span<Datagram> batch) {
  for (auto& d : batch)
    if (d.data != "silent") d.reply = "re:" + std::string(d.data);
}

TEST(UdpServer, AnswersUntilStoppedThenClosesTheSocket) {
  UdpServer server({.threadName = "udp-test", .workers = 2}, echo);
  const int fd = boundSocket();
  const auto port = portOf(fd);
  server.Start(fd);
  Client client;
  client.send(port, "silent");  // no answer, and the next one still comes
  client.send(port, "ping");
  EXPECT_EQ(client.receive(), "re:ping");

  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_TRUE(names.count("udp-test"));

  server.Stop();
  EXPECT_FALSE(isOpen(fd));
  server.Stop();  // twice: nothing more happens
}

TEST(UdpServer, StopWhileIdleEndsEveryWorker) {
  // Blocking form: the calling thread is one of the three workers.
  UdpServer server({.workers = 3}, echo);
  // Serve blocks, so it gets its own thread. Stop may win the race and run first; the workers must
  // end in that order too.
  auto serving = std::async(std::launch::async, [&] { server.Serve(boundSocket()); });
  server.Stop();
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(UdpServer, StopBeforeServingClosesTheSocketAtOnce) {
  UdpServer server({}, echo);
  server.Stop();
  const int a = boundSocket();
  server.Serve(a);  // returns at once
  EXPECT_FALSE(isOpen(a));
  const int b = boundSocket();
  server.Start(b);
  EXPECT_FALSE(isOpen(b));
}

TEST(UdpServer, BatchInHandIsAnsweredAfterStop) {
  // A promise takes one set_value, so exactly one datagram is sent in this test. Both promises are
  // declared before the server because its handler refers to them.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  UdpServer server({}, [&](std::span<Datagram> batch) {
    entered.set_value();
    released.wait();
    echo(batch);
  });
  const int fd = boundSocket();
  const auto port = portOf(fd);
  server.Start(fd);
  Client client;
  client.send(port, "late");
  // Waiting here makes sure Stop arrives with the batch already taken.
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { server.Stop(); });
  // Stop cannot end while the handler holds its batch.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  stopping.wait();
  EXPECT_EQ(client.receive(), "re:late");
}

TEST(UdpServer, BindFailureSaysWhichStep) {
  const int taken = boundSocket();
  // The port is still held by taken, so the bind step fails and its name leads the message.
  auto again = bindUdp(loopback(portOf(taken)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "bind: Address already in use");
  ::close(taken);
}

}  // namespace
}  // namespace zz::host
