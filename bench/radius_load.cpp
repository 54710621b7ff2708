// Closed-loop RADIUS load: keeps N requests outstanding against one server, a new one leaving
// as soon as an answer comes, and checks every answer's Response Authenticator.
//
//   radius_load auth|acct ADDR:PORT SECRET USERS [-c N] [-d SECS] [-w SECS] [-n COUNT]
//
// USERS has "name password" lines. Access-Requests carry User-Name, a hidden User-Password,
// NAS-IP-Address and NAS-Port; Accounting-Requests cycle Start, Interim-Update, Stop per
// session. Prints one line: rps, latency percentiles, answer counts and its own CPU time.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "subscribers/radius_codec.h"

using namespace zz::radius;
using Clock = std::chrono::steady_clock;

namespace {

struct User {
  std::string name, password;
};

// One outstanding request. The authenticator is kept because the answer can only be verified
// against the one its request carried, and busy tells an awaited answer from a stale one.
struct Slot {
  int sock = -1;
  std::uint8_t id = 0;
  Authenticator auth{};
  Clock::time_point sent;
  bool busy = false;
};

// User plus system time of the whole process since it started; callers subtract an earlier
// reading.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: radius_load auth|acct ADDR:PORT SECRET USERS [-c N] [-d SECS] [-w SECS] [-n COUNT]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) usage();
  const std::string mode = argv[1];
  if (mode != "auth" && mode != "acct") usage();
  const std::string target = argv[2];
  const std::string secret = argv[3];
  int conc = 32;
  double secs = 10, warm = 1;
  long fixedCount = 0;
  // Options are read as flag and value pairs. A count above zero given with -n replaces the timed
  // run, and then -d and -w have no effect.
  for (int i = 5; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    if (o == "-c") conc = std::atoi(argv[i + 1]);
    else if (o == "-d") secs = std::atof(argv[i + 1]);
    else if (o == "-w") warm = std::atof(argv[i + 1]);
    else if (o == "-n") fixedCount = std::atol(argv[i + 1]);
    else usage();
  }
  std::vector<User> users;
  {
    // Extraction splits on any whitespace, so neither a name nor a password may contain a space.
    std::ifstream in(argv[4]);
    User u;
    while (in >> u.name >> u.password) users.push_back(u);
  }
  if (users.empty()) {
    std::fprintf(stderr, "radius_load: no users in %s\n", argv[4]);
    return 2;
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  auto colon = target.rfind(':');
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
  inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr);

  // One socket per 256 outstanding requests: identifiers are per socket.
  const int nsocks = (conc + 255) / 256;
  std::vector<int> socks;
  for (int i = 0; i < nsocks; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Connecting a UDP socket fixes its peer, so send and recv need no address. Non-blocking mode
    // is what lets the receive loop below stop once a socket is empty.
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("radius_load: socket");
      return 2;
    }
    socks.push_back(s);
  }
  std::vector<Slot> slots(static_cast<std::size_t>(conc));
  // Slot i keeps its socket and identifier for the whole run: slot 300 is identifier 44 on the
  // second socket.
  for (int i = 0; i < conc; ++i) {
    slots[i].sock = socks[i / 256];
    slots[i].id = static_cast<std::uint8_t>(i % 256);
  }
  // The reverse of the layout above: socket index 1 and identifier 44 give slot 300. An identifier
  // beyond the last slot gives null.
  auto slotOf = [&](int sockIndex, std::uint8_t id) -> Slot* {
    std::size_t i = static_cast<std::size_t>(sockIndex) * 256 + id;
    return i < slots.size() ? &slots[i] : nullptr;
  };

  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t seq = 0;
  // Builds and sends the next request in the given slot, overwriting its authenticator and send
  // time, so the slot must no longer be waiting for an answer. The callers keep sentCount.
  auto send = [&](Slot& s) {
    const User& u = users[seq % users.size()];
    AttributeWriter a;
    a.add(attr::UserName, u.name);
    std::string pkt;
    if (mode == "auth") {
      // The random authenticator must be drawn before the password is hidden, since it goes into
      // the hiding, and it stays in the slot for checking the answer.
      for (auto& b : s.auth) b = static_cast<std::uint8_t>(rng());
      a.add(attr::UserPassword, hidePassword(u.password, secret, s.auth));
      a.addIPv4(attr::NASIPAddress, 0x7f000001);
      a.addUint32(attr::NASPort, static_cast<std::uint32_t>(seq));
      pkt = encodeRequest(Code::AccessRequest, s.id, s.auth, a, secret);
    } else {
      // Three consecutive requests make one session: seq 3, 4 and 5 are the start, interim and
      // stop of session 1. On the wire these are status values 1, 3 and 2.
      const std::uint32_t type = static_cast<std::uint32_t>(seq % 3);  // Start, Interim, Stop
      const std::uint64_t session = seq / 3;
      a.addUint32(attr::AcctStatusType, type == 0 ? 1 : type == 1 ? 3 : 2);
      a.add(attr::AcctSessionId, "sess-" + std::to_string(session));
      a.addIPv4(attr::NASIPAddress, 0x7f000001);
      a.addIPv4(attr::FramedIPAddress, 0x0a000000 + static_cast<std::uint32_t>(session % 65000));
      a.addUint32(attr::AcctInputOctets, static_cast<std::uint32_t>(seq * 1000));
      a.addUint32(attr::AcctOutputOctets, static_cast<std::uint32_t>(seq * 3000));
      a.addUint32(attr::AcctSessionTime, type * 60);
      if (type == 2) a.addUint32(attr::AcctTerminateCause, 1);
      pkt = encodeRequest(Code::AccountingRequest, s.id, {}, a, secret);
      // An accounting request's authenticator is a digest over the packet itself, so it exists
      // only after encoding. It is copied from bytes 4 to 19 of the header for checking the
      // answer.
      std::memcpy(s.auth.data(), pkt.data() + 4, 16);
    }
    ++seq;
    // The result of the socket send is ignored, so a datagram that fails to leave shows up as a
    // timeout.
    s.sent = Clock::now();
    s.busy = true;
    (void)::send(s.sock, pkt.data(), pkt.size(), 0);
  };

  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm));
  const auto end = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  const auto timeout = std::chrono::seconds(3);
  std::vector<std::uint32_t> lat;
  lat.reserve(1 << 20);
  long accepts = 0, rejects = 0, responses = 0, timeouts = 0, bad = 0, answered = 0, sentCount = 0;
  double cpu0 = 0;
  // A fixed-count run has no warm-up and measures from the first request.
  bool measuring = fixedCount > 0;
  if (measuring) cpu0 = cpuSeconds();

  // Fills every slot once; from here on a new request leaves only when a slot is freed. A count
  // smaller than the number of slots leaves the rest idle.
  for (auto& s : slots) {
    if (fixedCount > 0 && sentCount >= fixedCount) break;
    send(s);
    ++sentCount;
  }
  std::vector<pollfd> pfds;
  for (int s : socks) pfds.push_back({s, POLLIN, 0});
  char buf[4096];
  auto lastScan = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (fixedCount == 0) {
      // The warm-up ends here: counts and latencies restart from zero, while requests already
      // under way stay outstanding and count when their answers come.
      if (!measuring && now >= measureFrom) {
        measuring = true;
        cpu0 = cpuSeconds();
        accepts = rejects = responses = timeouts = bad = answered = 0;
        lat.clear();
      }
      if (now >= end) break;
    } else if (answered + timeouts >= fixedCount) {
      break;
    }
    // The 50 ms limit keeps the end time and the timeout scan running even when no answer arrives.
    if (poll(pfds.data(), pfds.size(), 50) < 0) continue;
    for (std::size_t k = 0; k < socks.size(); ++k) {
      // Drains the socket before moving on, as one wake-up may stand for many datagrams.
      for (;;) {
        ssize_t n = recv(socks[k], buf, sizeof buf, 0);
        if (n < 0) break;
        // A RADIUS header is 20 bytes: code, identifier, two bytes of length and the 16-byte
        // authenticator.
        if (n < 20) {
          ++bad;
          continue;
        }
        Slot* s = slotOf(static_cast<int>(k), static_cast<std::uint8_t>(buf[1]));
        if (!s || !s->busy) continue;  // late answer to a request given up on
        auto code = checkResponse(std::string_view(buf, static_cast<std::size_t>(n)), s->id, s->auth, secret);
        // The slot stays busy after an answer that fails the check, so the right one can still
        // arrive or the request time out.
        if (!code) {
          ++bad;
          continue;
        }
        auto t = Clock::now();
        lat.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - s->sent).count()));
        if (*code == Code::AccessAccept) ++accepts;
        else if (*code == Code::AccessReject) ++rejects;
        else if (*code == Code::AccountingResponse) ++responses;
        ++answered;
        s->busy = false;
        if (fixedCount == 0 || sentCount < fixedCount) {
          send(*s);
          ++sentCount;
        }
      }
    }
    now = Clock::now();
    // Walking all slots is limited to about ten times a second to keep the generator's own CPU use
    // low.
    if (now - lastScan > std::chrono::milliseconds(100)) {
      lastScan = now;
      for (auto& s : slots) {
        if (s.busy && now - s.sent > timeout) {
          // A timeout frees the slot like an answer does, so lost packets don't shrink the load.
          // In a fixed-count run it also counts towards the end.
          ++timeouts;
          s.busy = false;
          if (fixedCount == 0 || sentCount < fixedCount) {
            send(s);
            ++sentCount;
          }
        }
      }
    }
  }
  const double cpu = cpuSeconds() - cpu0;
  std::sort(lat.begin(), lat.end());
  // Needs the sorted latencies: with 1,000 of them, 0.5 picks index 500. The index is held to the
  // last element, and an empty list gives 0.
  auto pct = [&](double p) -> unsigned {
    if (lat.empty()) return 0;
    return lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())))];
  };
  // A timed run divides by the measured seconds alone, as its counts leave out the warm-up.
  const double elapsed = fixedCount > 0 ? std::chrono::duration<double>(Clock::now() - start).count() : secs;
  std::printf("mode=%s conc=%d rps=%.0f p50_us=%u p90_us=%u p99_us=%u max_us=%u accepts=%ld rejects=%ld responses=%ld "
              "timeouts=%ld bad=%ld answered=%ld loadgen_cpu_s=%.2f\n",
              mode.c_str(), conc, static_cast<double>(answered) / elapsed, pct(0.5), pct(0.9), pct(0.99),
              lat.empty() ? 0 : lat.back(), accepts, rejects, responses, timeouts, bad, answered, cpu);
  // Rejects don't fail the run; a single timeout or bad answer does.
  return timeouts == 0 && bad == 0 ? 0 : 1;
}
