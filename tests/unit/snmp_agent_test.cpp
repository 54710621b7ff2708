// The agent engine: OID order and lookups, Get/GetNext/GetBulk over a table, v1 and v2c
// answers, trimming, and the agent's life cycle on a real UDP socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "snmp/agent.h"

namespace zz::snmp {
namespace {

// Builds a request by encoding a response and then changing its PDU tag, so the only encoder
// needed is the agent's own. The arguments e1 and e2 fill the error-status and error-index slots,
// which a GetBulk reads as non-repeaters and max-repetitions: (0xA5, oids, 1, "public", 0, 100)
// asks for 100 repetitions. The version is the number on the wire, so 0 is v1 and 1 is v2c.
std::string request(std::uint8_t pduTag, const std::vector<Oid>& oids, std::int64_t version = 1,
                    const std::string& community = "public", std::int64_t e1 = 0, std::int64_t e2 = 0,
                    std::int64_t requestID = 42) {
  std::vector<VarBind> binds;
  // A request carries names only, so each binding gets a null value.
  for (const auto& o : oids) binds.push_back({o, kTagNull, {}});
  std::string msg = encodeSNMPResponse(version, community, requestID, binds, e1, e2);
  // The first 0xA2 byte must be the tag of the Response PDU. What precedes it is the outer header,
  // the version and the community, so none of these may hold that byte.
  msg[msg.find(static_cast<char>(0xA2))] = static_cast<char>(pduTag);
  return msg;
}

// A message that does not decode is recorded as a failure and an empty Message is returned, so the
// caller's checks still run instead of reading a result that is not there.
Message decoded(const std::string& m) {
  auto r = decodeSNMPMessage(m);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Message{};
}

// A small table: a system group slice, two interfaces and a Counter64.
std::shared_ptr<const OidTable> sampleTable() {
  // The C++ type of each value goes with its tag: a string for OctetString, a signed integer for
  // Integer, an unsigned one for the counters.
  std::vector<OidEntry> e = {
      {"1.3.6.1.2.1.1.1.0", kTagOctetString, std::string("descr")},
      {"1.3.6.1.2.1.1.5.0", kTagOctetString, std::string("gw")},
      {"1.3.6.1.2.1.2.1.0", kTagInteger, std::int64_t{2}},
      {"1.3.6.1.2.1.2.2.1.2.1", kTagOctetString, std::string("eth0")},
      {"1.3.6.1.2.1.2.2.1.2.2", kTagOctetString, std::string("eth1")},
      {"1.3.6.1.2.1.2.2.1.10.1", kTagCounter32, std::uint64_t{100}},
      {"1.3.6.1.2.1.2.2.1.10.2", kTagCounter32, std::uint64_t{200}},
      {"1.3.6.1.4.1.99999.1.11.0", kTagCounter64, std::uint64_t{5}},
      {"1.3.6.1.4.1.99999.8.1.0", kTagInteger, std::int64_t{25}},
  };
  // Stated out of order on purpose: the table sorts.
  std::swap(e[0], e[6]);
  return OidTable::fromEntries(e);
}

// A missed lookup is row -1. It becomes "-", so hits and misses can be compared as text and a
// failed check prints the OID that was found.
std::string oidAt(const OidTable& t, long row) { return row < 0 ? "-" : t.entry(static_cast<std::size_t>(row)).oid; }

TEST(SnmpOid, TextAndOrder) {
  EXPECT_EQ(oidToInts(".1.3.6"), (Oid{1, 3, 6}));
  EXPECT_EQ(oidToInts("1.3.x.6."), (Oid{1, 3, 6}));
  EXPECT_EQ(oidToInts(""), Oid{});
  EXPECT_EQ(oidToString({1, 3, 6, 1}), "1.3.6.1");
  struct Case {
    const char* a;
    const char* b;
    // Compared exactly, so the result has to be -1, 0 or 1 and not just any number of the right
    // sign.
    int want;
  } cases[] = {
      {"1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.2.2.1.2.1", 1},
      {"1.3.6.1.2.1.1", "1.3.6.1.2.1.1.1.0", -1},
      {"1.3.6.1", ".1.3.6.1", 0},
      {"1.3.6.2", "1.3.6.10", -1},
      {"1.3.6.1.4.1.99999.5.2.1.1.20", "1.3.6.1.4.1.99999.5.2.1.1.10", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(oidCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SnmpTable, LookupsSortedAndDecodedBack) {
  auto t = sampleTable();
  ASSERT_EQ(t->size(), 9u);
  // Strictly less, so this rules out duplicate names as well as wrong order. The binary search
  // relies on this order.
  for (std::size_t i = 1; i < t->size(); ++i) EXPECT_LT(oidCompare(t->entry(i - 1).oid, t->entry(i).oid), 0);
  EXPECT_EQ(oidAt(*t, oidBinarySearch(*t, "1.3.6.1.2.1.1.5.0")), "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(oidBinarySearch(*t, "1.3.6.1.2.1.1.99.0"), -1);
  // The start name need not be a row. The answer is the first row that sorts after it, which is
  // how a walk enters a subtree from its root.
  EXPECT_EQ(oidAt(*t, oidFindNext(*t, "1.3.6.1.2.1.1")), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(oidAt(*t, oidFindNext(*t, ".1.3.6.1.2.1.1")), "1.3.6.1.2.1.1.1.0");
  // 10 sorts after 2, not between 1 and 2.
  EXPECT_EQ(oidAt(*t, oidFindNext(*t, "1.3.6.1.2.1.2.2.1.2.2")), "1.3.6.1.2.1.2.2.1.10.1");
  // This is the last row, so nothing follows it and the result is the same -1 as for a failed
  // search.
  EXPECT_EQ(oidFindNext(*t, "1.3.6.1.4.1.99999.8.1.0"), -1);
  EXPECT_EQ(oidAt(*t, oidFindNext(*t, "0")), "1.3.6.1.2.1.1.1.0");
  // The entry read back must equal the one stated, tag and value included.
  const OidEntry e = t->entry(static_cast<std::size_t>(oidBinarySearch(*t, "1.3.6.1.2.1.2.2.1.10.2")));
  EXPECT_EQ(e, (OidEntry{"1.3.6.1.2.1.2.2.1.10.2", kTagCounter32, std::uint64_t{200}}));
}

TEST(SnmpHandlers, GetAndGetNext) {
  auto t = sampleTable();
  // Answers come back in the order asked, one for each name. A miss has row -1, the exception tag
  // and the name that was asked, since there is no row to take a name from.
  auto get = handleGet(*t, {{{1, 3, 6, 1, 2, 1, 1, 5, 0}}, {{1, 3, 6, 1, 2, 1, 1, 99, 0}}});
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(oidAt(*t, get[0].row), "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(get[1].row, -1);
  EXPECT_EQ(get[1].exception, kTagNoSuchObject);
  EXPECT_EQ(get[1].oid, (Oid{1, 3, 6, 1, 2, 1, 1, 99, 0}));

  auto next = handleGetNext(*t, {{{1, 3, 6, 1, 2, 1, 1}}, {{1, 3, 6, 1, 4, 1, 99999, 9}}});
  EXPECT_EQ(oidAt(*t, next[0].row), "1.3.6.1.2.1.1.1.0");
  // Nothing sorts after 99999.9 here, so the answer is the end marker under the name that was
  // asked.
  EXPECT_EQ(next[1].exception, kTagEndOfMibView);
  EXPECT_EQ(next[1].oid, (Oid{1, 3, 6, 1, 4, 1, 99999, 9}));

  // For a v1 manager a Counter64 row is not there: GetNext steps over it, Get misses it.
  auto v1next = handleGetNext(*t, {{{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 2}}}, true);
  // The row after ifTable column 10, row 2 is the Counter64 at 99999.1.11.0. With the v1 flag set
  // it is skipped and the integer at 99999.8.1.0 comes next.
  EXPECT_EQ(oidAt(*t, v1next[0].row), "1.3.6.1.4.1.99999.8.1.0");
  EXPECT_EQ(handleGet(*t, {{{1, 3, 6, 1, 4, 1, 99999, 1, 11, 0}}}, true)[0].row, -1);
}

// A table of n rows 1.3.6.1.9.<k>.
std::shared_ptr<const OidTable> rowsTable(int n) {
  OidTable::Builder b;
  // The last part of the name equals the value and the 1-based position, so a name in a result
  // tells how far the walk got.
  for (int k = 1; k <= n; ++k) b.add(Oid{1, 3, 6, 1, 9, k}, kTagInteger, std::int64_t{k});
  return b.build();
}

TEST(SnmpHandlers, GetBulkLimits) {
  // The largest case reads 100 rows, so 300 rows make sure that the limits decide each count and
  // not the end of the table.
  auto t = rowsTable(300);
  struct Case {
    std::int64_t nonRepeaters, maxReps;
    // The expected count is the non-repeaters plus repetitions times the remaining bindings. For
    // {1, 4, 2} that is 1 + 4 × 1 = 5, and for {-1, 3, 2} it is 0 + 3 × 2 = 6.
    std::size_t binds, want;
  } cases[] = {
      {0, 0, 1, 10},      // max-repetitions below 1 means 10
      {0, 500, 1, 100},   // and at most 100
      {0, 25, 1, 25},
      {-1, 3, 2, 6},      // negative non-repeaters: none
      {5, 3, 2, 2},       // more non-repeaters than bindings: all are
      {1, 4, 2, 5},       // one GetNext, then four rows of one
  };
  for (const auto& c : cases) {
    Message m;
    m.pduType = kPduGetBulk;
    m.nonRepeaters = c.nonRepeaters;
    m.maxReps = c.maxReps;
    // All bindings start at the root of the rows, so each one can supply as many rows as it is
    // asked for.
    for (std::size_t k = 0; k < c.binds; ++k) m.varBinds.push_back({{1, 3, 6, 1, 9}});
    EXPECT_EQ(handleGetBulk(*t, m).size(), c.want) << c.nonRepeaters << "/" << c.maxReps;
  }
}

TEST(SnmpHandlers, GetBulkRowsAlternateAndEnd) {
  auto t = rowsTable(5);
  Message m;
  m.pduType = kPduGetBulk;
  m.maxReps = 10;
  // The first binding starts before row 1 and the second after row 3, so they run out in different
  // rounds: the second in round 3, the first in round 6. The round in which both have ended is
  // still answered and then the loop stops, giving 6 × 2 = 12 answers although 10 repetitions were
  // allowed.
  m.varBinds = {{{1, 3, 6, 1, 9, 0}}, {{1, 3, 6, 1, 9, 3}}};
  auto a = handleGetBulk(*t, m);
  // Rows: (1,4) (2,5) (3,end at 5) (4,end) (5,end), then every binding has ended.
  std::vector<std::string> got;
  // An ended binding is shown with the name it carries, which is the last row it reached and not
  // the name first asked.
  for (const auto& x : a) got.push_back(x.row >= 0 ? oidAt(*t, x.row) : "end@" + oidToString(x.oid));
  EXPECT_THAT(got, ::testing::ElementsAre("1.3.6.1.9.1", "1.3.6.1.9.4", "1.3.6.1.9.2", "1.3.6.1.9.5", "1.3.6.1.9.3",
                                          "end@1.3.6.1.9.5", "1.3.6.1.9.4", "end@1.3.6.1.9.5", "1.3.6.1.9.5",
                                          "end@1.3.6.1.9.5", "end@1.3.6.1.9.5", "end@1.3.6.1.9.5"));
}

// In v2c a missing name spoils only its own binding: the error status stays 0, the other values
// are delivered and the miss is marked in the value tag.
TEST(SnmpRespond, V2cAnswersWithExceptions) {
  auto t = sampleTable();
  auto out = respond(decoded(request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 5, 0}, {1, 3, 6, 1, 2, 1, 1, 99, 0}})), *t, 1472);
  ASSERT_TRUE(out);
  Message r = decoded(*out);
  EXPECT_EQ(r.pduType, kPduResponse);
  EXPECT_EQ(r.requestID, 42);
  EXPECT_EQ(r.errorStatus, 0);
  ASSERT_EQ(r.varBinds.size(), 2u);
  EXPECT_EQ(r.varBinds[0].valueTag, kTagOctetString);
  EXPECT_EQ(r.varBinds[1].oid, (Oid{1, 3, 6, 1, 2, 1, 1, 99, 0}));
  EXPECT_EQ(r.varBinds[1].valueTag, kTagNoSuchObject);
}

// In v1 one missing name fails the whole request. The index counts from 1, so 2 points at the
// second name, and the bindings come back as they were asked, with null values.
TEST(SnmpRespond, V1GetsNoSuchNameWithIndex) {
  auto t = sampleTable();
  const std::vector<Oid> asked = {{1, 3, 6, 1, 2, 1, 1, 5, 0}, {1, 3, 6, 1, 2, 1, 1, 99, 0}};
  auto out = respond(decoded(request(0xA0, asked, 0)), *t, 1472);
  ASSERT_TRUE(out);
  Message r = decoded(*out);
  EXPECT_EQ(r.version, 0);
  EXPECT_EQ(r.errorStatus, 2);
  EXPECT_EQ(r.errorIndex, 2);
  ASSERT_EQ(r.varBinds.size(), 2u);
  EXPECT_EQ(r.varBinds[1].oid, asked[1]);
  EXPECT_EQ(r.varBinds[1].valueTag, kTagNull);

  // Past the end of the table a v1 GetNext is noSuchName too.
  auto end = respond(decoded(request(0xA1, {{1, 3, 6, 1, 5}}, 0)), *t, 1472);
  ASSERT_TRUE(end);
  EXPECT_EQ(decoded(*end).errorStatus, 2);
  EXPECT_EQ(decoded(*end).errorIndex, 1);
  // A v1 walk never sees a Counter64.
  auto walk = respond(decoded(request(0xA1, {{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 2}}, 0)), *t, 1472);
  ASSERT_TRUE(walk);
  // The step from column 10, row 2 passes over the Counter64 row, as in the handler test above,
  // but here respond derives the v1 rule from the message's version.
  EXPECT_EQ(decoded(*walk).varBinds[0].oid, (Oid{1, 3, 6, 1, 4, 1, 99999, 8, 1, 0}));
}

// An empty result means that no datagram is to be sent, which differs from an answer that carries
// an error status.
TEST(SnmpRespond, DroppedRequests) {
  auto t = sampleTable();
  EXPECT_FALSE(respond(decoded(request(0xA0, {{1, 3}}, 3)), *t, 1472));   // v3 and others
  EXPECT_FALSE(respond(decoded(request(0xA0, {{1, 3}}, 2)), *t, 1472));
  EXPECT_FALSE(respond(decoded(request(0xA5, {{1, 3}}, 0)), *t, 1472));   // GetBulk is not v1
  EXPECT_FALSE(respond(decoded(request(0xA2, {{1, 3}})), *t, 1472));      // a Response
  // The flag is set by hand because request() builds complete messages only.
  Message cut = decoded(request(0xA0, {{1, 3}}));
  cut.bindingsCut = true;  // a binding after the first did not decode
  EXPECT_FALSE(respond(cut, *t, 1472));
}

TEST(SnmpRespond, GetBulkTrimmedToTheDatagram) {
  // Rows of 200-byte strings: 100 repetitions cannot fit in 1472 bytes.
  OidTable::Builder b;
  // Row k ends in k, so the last name in a reply shows how many rows were kept from the start.
  for (int k = 1; k <= 150; ++k) b.add(Oid{1, 3, 6, 1, 9, k}, kTagOctetString, std::string(200, 'x'));
  auto t = b.build();
  // The same request is run against the small path limit and against a full datagram, so only the
  // limit can explain the different number of rows.
  for (std::size_t limit : {kUnknownPathPayload, kMaxDatagram}) {
    auto out = respond(decoded(request(0xA5, {{1, 3, 6, 1, 9}}, 1, "public", 0, 100)), *t, limit);
    ASSERT_TRUE(out);
    EXPECT_LE(out->size(), limit);
    Message r = decoded(*out);
    EXPECT_EQ(r.errorStatus, 0);
    // A seventh row would take the bindings alone past 1472 bytes, while 100 rows of a little over
    // 200 bytes are far below the size of a full datagram.
    const std::size_t want = limit == kMaxDatagram ? 100 : 6;  // 6 × 214 bytes fit in 1472
    EXPECT_EQ(r.varBinds.size(), want);
    // Trimming has to drop rows from the end. A gap would make the manager, which continues from
    // the last name, miss rows.
    EXPECT_EQ(r.varBinds.back().oid.back(), static_cast<std::int64_t>(want));
  }
  // A Get is not held to the path limit, only to one datagram; past it, tooBig with no bindings.
  auto fits = respond(decoded(request(0xA0, std::vector<Oid>(10, Oid{1, 3, 6, 1, 9, 1}))), *t, kUnknownPathPayload);
  // Ten strings of 200 bytes are already more than 1472 bytes, and still all ten bindings come
  // back.
  ASSERT_TRUE(fits);
  EXPECT_EQ(decoded(*fits).varBinds.size(), 10u);
  // 400 strings of 200 bytes are 80,000 bytes, more than one UDP datagram can carry.
  auto big = respond(decoded(request(0xA0, std::vector<Oid>(400, Oid{1, 3, 6, 1, 9, 1}))), *t, kUnknownPathPayload);
  ASSERT_TRUE(big);
  EXPECT_EQ(decoded(*big).errorStatus, 1);
  EXPECT_TRUE(decoded(*big).varBinds.empty());
}

// ---- The agent on a socket ----

std::uint16_t freePort() {
  // Binding to port 0 lets the kernel choose an unused port, and getsockname reads back which one
  // it was. The socket is closed before returning because the agent has to bind the same port
  // itself.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One request over loopback; nothing when no answer came within the wait.
std::optional<std::string> ask(std::uint16_t port, const std::string& req, int waitMs = 500) {
  // Each call has its own socket, so a late answer to an earlier request cannot be taken for the
  // answer to this one.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  std::optional<std::string> out;
  if (::poll(&p, 1, waitMs) == 1) {
    // Large enough for any UDP payload, so an answer is not cut short.
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out = std::string(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Gives each test an enabled configuration on a free port and host paths that lead nowhere. The
// agents are locals of the test bodies, so they are gone before the samplers and the configuration
// they refer to.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.SNMP.Enabled = true;
    cfg.SNMP.Community = "s3cret";
    cfg.SNMP.Port = freePort();
    // Host files from an empty directory: every reader falls back to 0.
    dir = std::filesystem::temp_directory_path() / ("snmp-agent-" + std::to_string(::getpid()));
    // This directory exists but stays empty, so no ppp interface is found and only the two fixed
    // rows remain.
    std::filesystem::create_directories(dir / "net");
    opts.paths.sysClassNet = (dir / "net").string();
    opts.paths.procStat = opts.paths.meminfo = opts.paths.loadavg = opts.paths.uptime = opts.paths.thermal =
        (dir / "none").string();
    // Short enough for a test to wait for a periodic rebuild.
    opts.rebuildPeriod = std::chrono::milliseconds(50);
    // The samplers keep their previous reading between calls, so each test brings fresh ones.
    opts.cpu = &cpu;
    opts.rates = &rates;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Config cfg;
  std::filesystem::path dir;
  SNMPAgent::Options opts;
  CpuSampler cpu;
  RateTracker rates;
};

TEST_F(AgentTest, AnswersOnlyItsCommunity) {
  SNMPAgent agent(cfg, nullptr, {}, opts);
  // Set before Start, because the version is part of the description that is checked below.
  agent.SetVersion("2.1.0");
  ASSERT_TRUE(agent.Start());
  const auto port = static_cast<std::uint16_t>(cfg.SNMP.Port);
  auto ok = ask(port, request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}, {1, 3, 6, 1, 2, 1, 2, 1, 0}}, 1, "s3cret"));
  ASSERT_TRUE(ok);
  Message r = decoded(*ok);
  EXPECT_EQ(r.community, "s3cret");
  EXPECT_EQ(r.varBinds[0].valueTag, kTagOctetString);
  // The table is fetched once and kept, so the row number and the entry come from the same table
  // even if a rebuild replaces it in between.
  const auto table = agent.table();
  EXPECT_EQ(table->entry(static_cast<std::size_t>(oidBinarySearch(*table, "1.3.6.1.2.1.1.1.0"))).value,
            Value(std::string("ZovadiDo Piso WiFi Controller v2.1.0")));
  // With no ppp interfaces, ifNumber is 2.
  EXPECT_EQ(table->entry(static_cast<std::size_t>(oidBinarySearch(*table, "1.3.6.1.2.1.2.1.0"))).value,
            Value(std::int64_t{2}));

  // A wrong community gets silence and not an error, so the check has to wait out its full 200 ms.
  EXPECT_FALSE(ask(port, request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}}, 1, "public"), 200));
  // The header promises three bytes and only two follow, so the message cannot be decoded.
  EXPECT_FALSE(ask(port, std::string("\x30\x03\x02\x01", 4), 200));
  // Still answering after the garbage.
  EXPECT_TRUE(ask(port, request(0xA1, {{1, 3}}, 0, "s3cret")));
}

TEST_F(AgentTest, LifeCycle) {
  SNMPAgent agent(cfg, nullptr, {}, opts);
  EXPECT_FALSE(agent.IsRunning());
  agent.Stop();  // without Start
  const auto port = static_cast<std::uint16_t>(cfg.SNMP.Port);
  // The second round shows that Stop gives the port back and that the same agent can be started
  // again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(agent.Start());
    EXPECT_TRUE(agent.IsRunning());
    // A second Start finds the port taken.
    auto again = agent.Start();
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(), ::testing::StartsWith("snmp: listen 0.0.0.0:" + std::to_string(port) + ": bind:"));
    // The failed second Start must leave the socket that is already serving untouched.
    EXPECT_TRUE(ask(port, request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 3, 0}}, 1, "s3cret")));
    agent.Stop();
    agent.Stop();
    EXPECT_FALSE(agent.IsRunning());
    // Stopping also drops the snapshot, so readers of it get null while the agent is down.
    EXPECT_EQ(agent.snapshot(), nullptr);
    EXPECT_FALSE(ask(port, request(0xA0, {{1, 3}}, 1, "s3cret"), 100));
  }
  // After the restart the table is rebuilt on its period.
  ASSERT_TRUE(agent.Start());
  const auto first = agent.snapshot();
  // Waits at most 100 × 20 ms = 2 s for a rebuild that is due every 50 ms, and leaves as soon as
  // the snapshot is another object.
  for (int k = 0; k < 100 && agent.snapshot() == first; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(agent.snapshot(), first);
  agent.Stop();
}

// An answer to a forged source would go to someone who never asked: only the gateway's own
// side and snmp.allowFrom are answered, and the own side is asked again at every rebuild.
TEST_F(AgentTest, AnswersOnlyAllowedSources) {
  auto ip = [](const char* t) { return net::IpAddress::parse(t).value(); };
  {
    SNMPAgent agent(cfg, nullptr, {}, opts);  // default: loopback and the configured LAN
    cfg.Network.LAN = {"eth1", "10.0.0.1", "255.255.255.0", "", ""};
    EXPECT_FALSE(agent.allowsSource(ip("127.0.0.1")));  // not running
    ASSERT_TRUE(agent.Start());
    EXPECT_TRUE(agent.allowsSource(ip("127.0.0.1")));
    EXPECT_TRUE(agent.allowsSource(ip("127.8.9.10")));
    EXPECT_TRUE(agent.allowsSource(ip("10.0.0.200")));
    EXPECT_FALSE(agent.allowsSource(ip("10.0.1.1")));
    EXPECT_FALSE(agent.allowsSource(ip("198.51.100.1")));
    agent.Stop();
  }

  // Loopback left out of the own side, to see the filter on the socket.
  std::vector<net::IpPrefix> inside = {net::IpPrefix::parse("10.0.0.0/24").value()};
  std::mutex mu;
  opts.inside = [&] {
    std::scoped_lock lock(mu);
    return inside;
  };
  cfg.SNMP.AllowFrom = {"198.51.100.0/28", "2001:db8::/32"};
  SNMPAgent agent(cfg, nullptr, {}, opts);
  ASSERT_TRUE(agent.Start());
  const auto port = static_cast<std::uint16_t>(cfg.SNMP.Port);
  const std::string get = request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 3, 0}}, 1, "s3cret");
  EXPECT_FALSE(ask(port, get, 200));
  EXPECT_TRUE(agent.allowsSource(ip("198.51.100.15")));
  EXPECT_FALSE(agent.allowsSource(ip("198.51.100.16")));
  EXPECT_FALSE(agent.allowsSource(ip("2001:db8::1")));  // the socket is IPv4 only
  {
    std::scoped_lock lock(mu);
    inside.push_back(net::IpPrefix::parse("127.0.0.0/8").value());
  }
  bool answered = false;
  for (int k = 0; k < 50 && !answered; ++k) answered = ask(port, get, 100).has_value();
  EXPECT_TRUE(answered) << "the own side is read again at the next rebuild";
  agent.Stop();
}

TEST_F(AgentTest, DisabledDoesNotListen) {
  cfg.SNMP.Enabled = false;
  SNMPAgent agent(cfg, nullptr, {}, opts);
  // Being disabled is not an error: Start succeeds without opening a socket, so callers have to
  // ask IsRunning to learn whether it listens.
  EXPECT_TRUE(agent.Start());
  EXPECT_FALSE(agent.IsRunning());
  EXPECT_FALSE(ask(static_cast<std::uint16_t>(cfg.SNMP.Port), request(0xA0, {{1, 3}}, 1, "s3cret"), 100));
}

TEST_F(AgentTest, RequestsDuringRebuildsAlwaysSeeAWholeTable) {
  SNMPAgent agent(cfg, nullptr, {}, opts);
  ASSERT_TRUE(agent.Start());
  std::atomic<bool> done{false};
  // Rebuilds without pause, so that requests keep meeting a table that is just being replaced.
  std::thread rebuilder([&] {
    while (!done) agent.rebuildOIDTree();
  });
  const auto port = static_cast<std::uint16_t>(cfg.SNMP.Port);
  for (int k = 0; k < 200; ++k) {
    auto out = ask(port, request(0xA5, {{1, 3, 6, 1, 2, 1}}, 1, "s3cret", 0, 50));
    ASSERT_TRUE(out);
    // A table seen half built would run out before 50 rows, or the request would get no answer at
    // all.
    EXPECT_EQ(decoded(*out).varBinds.size(), 50u);
  }
  done = true;
  // The thread uses agent and done by reference, so it has to end before either goes away.
  rebuilder.join();
  agent.Stop();
}

}  // namespace
}  // namespace zz::snmp
