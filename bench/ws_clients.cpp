// Many websocket clients in one thread, for the hub's fan-out benchmark: opens `count`
// connections to ws://host:port/path with the token as the "access_token" subprotocol, then
// for `seconds` stamps every "session:tick" frame with the monotonic clock on arrival.
// Prints one JSON line when all are open ({"open":n,"failed":m}) and one at the end:
// {"ticks":{"<remainingSecs>":[arrival ms, ...], ...}}.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Milliseconds on the monotonic clock, which has one origin for the whole machine, so these stamps
// can be compared with those another process on the same host takes from that clock, and setting
// the wall clock does not shift them.
double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Conn {
  int fd = -1;
  bool open = false;  // handshake done
  // Bytes received but not yet parsed. After the handshake it starts at a frame boundary and may
  // end in the middle of a frame.
  std::string in;
};

// A masked client frame (the mask may be zero: the server only requires the bit).
void sendFrame(int fd, unsigned opcode, const std::string& payload) {
  std::string f;
  // The high bit marks a final, unfragmented frame: opcode 0xA goes out as 0x8A.
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());  // control frames only: < 126 bytes
  f.append(4, '\0');
  f += payload;
  (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s host port path token count seconds\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string path = argv[3], token = argv[4];
  const int count = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each connection needs a descriptor, so the soft limit goes up to the hard one. If that is
  // still below `count`, the connections beyond it are counted as failed.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + argv[2] +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: access_token, " + token + "\r\n\r\n";

  const int ep = epoll_create1(0);
  // Sized once and never reordered, because epoll events carry an index into it.
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  int opened = 0, failed = 0;
  // Handshakes in small batches, so the listen queue never overflows.
  for (int i = 0; i < count; ++i) {
    Conn& c = conns[static_cast<std::size_t>(i)];
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      ++failed;
      continue;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[1024];
    std::string answer;
    // The socket still blocks here, and the answer may come in pieces. A close or error ends the
    // loop early and leaves the verdict to the status check below.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "handshake refused: %s\n", answer.substr(0, answer.find('\r')).c_str());
      ::close(c.fd);
      c.fd = -1;
      ++failed;
      continue;
    }
    // The server may send frames right behind its 101 answer, in the same read. They are kept for
    // the frame parser, which sees them at this connection's next event.
    c.in = answer.substr(answer.find("\r\n\r\n") + 4);
    c.open = true;
    ++opened;
    // Non-blocking only from here on: the drain loop below relies on recv failing once the socket
    // is empty, and would otherwise hang on the first quiet connection.
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::printf("{\"open\":%d,\"failed\":%d}\n", opened, failed);
  // When stdout is a pipe it is fully buffered, so without the flush a reader would get this line
  // only at exit.
  std::fflush(stdout);

  // Arrivals from all connections, grouped by the text of the value; keys sort as strings, "10"
  // before "9".
  std::map<std::string, std::vector<double>> ticks;
  const double end = nowMs() + seconds * 1e3;
  std::vector<epoll_event> events(256);
  char buf[65536];
  while (nowMs() < end) {
    // The timeout lets the loop check the end time even when no frames arrive.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[static_cast<std::size_t>(k)].data.u32];
      for (;;) {
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        c.in.append(buf, static_cast<std::size_t>(got));
      }
      // Taken once after the drain and before parsing, so frames read together share a stamp and
      // their parsing time is not counted.
      const double at = nowMs();
      // Whole frames: unmasked from the server, lengths of 7, 16 or 64 bits.
      for (;;) {
        if (c.in.size() < 2) break;
        const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
        const unsigned opcode = p[0] & 0x0f;
        std::uint64_t len = p[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
          if (c.in.size() < 4) break;
          // Big-endian: bytes 0x01 0x2C give 300, and the payload starts at offset 4.
          len = (std::uint64_t{p[2]} << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (c.in.size() < 10) break;
          len = 0;
          for (int b = 0; b < 8; ++b) len = (len << 8) | p[2 + b];
          head = 10;
        }
        // An incomplete frame stays in the buffer, and its header is parsed afresh after the next
        // read.
        if (c.in.size() < head + len) break;
        const std::string payload = c.in.substr(head, len);
        c.in.erase(0, head + len);
        // A ping must be answered by a pong with the same payload.
        if (opcode == 0x9) sendFrame(c.fd, 0xA, payload);
        if (opcode != 0x1 || payload.find("\"session:tick\"") == std::string::npos) continue;
        const auto key = payload.find("\"remainingSecs\":");
        if (key == std::string::npos) continue;
        // 16 is the length of "remainingSecs": with its quotes and colon, so `"remainingSecs":59,`
        // yields the key 59.
        const auto from = key + 16;
        ticks[payload.substr(from, payload.find_first_of(",}", from) - from)].push_back(at);
      }
    }
  }
  std::string out = "{\"ticks\":{";
  bool first = true;
  for (const auto& [key, times] : ticks) {
    if (!first) out += ',';
    first = false;
    out += "\"" + key + "\":[";
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (i) out += ',';
      char num[32];
      std::snprintf(num, sizeof num, "%.3f", times[i]);
      out += num;
    }
    out += ']';
  }
  out += "}}";
  std::printf("%s\n", out.c_str());
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  return 0;
}
