/*
 * Tests RadiusService at two levels. Most tests hand batches of decoded requests straight to the
 * access and accounting handlers, which put their answer into each entry's reply and leave it
 * empty when nothing is to be sent. The listener tests at the end call Start and talk to it over
 * loopback UDP. Expiry, timestamps and the memory of repeated requests follow the fixture's fake
 * clock, while socket and log waits use real time. Outcomes are read from the reply, the database
 * rows, the counters and the captured log.
 */
#include "subscribers/radius_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"
#include "fakes/test_support.h"

using namespace zz;
using namespace zz::radius;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "s3cret";

// The application logger's lines while a test runs.
class AppLog {
 public:
  // Debug level lets the lower-level lines through as well. The sink may run on a listener's
  // thread while the test reads, so access to lines_ goes through the mutex.
  AppLog() {
    log::app().setLevel(log::Level::Debug);
    log::app().setSink([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it must be replaced before the object goes. A
  // local AppLog ends with the test body, before TearDown, and later lines go to standard output.
  ~AppLog() {
    log::app().setSink(log::Logger::stdoutSink());
    log::app().setLevel(log::Level::Info);
  }
  std::string all() const {
    std::scoped_lock lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  int count(const std::string& msg) const {
    std::scoped_lock lock(mu_);
    int n = 0;
    // Counts lines, and the closing quote makes the message match in full: "radius: accounting"
    // does not match a longer message that begins the same way.
    for (const auto& l : lines_) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
  // Polls because the listeners log from their own threads, possibly after Start has returned. The
  // steady clock keeps the limit independent of changes to the system time.
  bool waitFor(const std::string& msg, std::chrono::milliseconds limit = 3s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (count(msg) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Attributes of a reply, by type (the first of each).
std::map<int, std::string> replyAttributes(const std::string& reply) {
  std::map<int, std::string> out;
  for (std::size_t pos = kHeaderLen; pos + 2 <= reply.size();) {
    // The cast keeps lengths above 127 from turning negative. The length includes the two header
    // bytes and is taken as it stands, so the reply must be well formed.
    const std::size_t len = static_cast<std::uint8_t>(reply[pos + 1]);
    out.emplace(static_cast<std::uint8_t>(reply[pos]), reply.substr(pos + 2, len - 2));
    pos += len;
  }
  return out;
}

// Reads a big-endian number: 00 00 00 5a gives 90. An empty string gives 0, so an attribute
// missing from the map shows up as a wrong value in a comparison. The unsigned char keeps bytes
// above 0x7f from being sign-extended.
std::uint32_t be32(const std::string& v) {
  std::uint32_t n = 0;
  for (unsigned char c : v) n = n << 8 | c;
  return n;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Two distinct ports nothing listens on now (both held until both are known).
std::pair<std::uint16_t, std::uint16_t> freeUdpPorts() {
  int fds[2];
  std::uint16_t ports[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len);
    ports[i] = ntohs(a.sin_port);
  }
  close(fds[0]);
  close(fds[1]);
  return {ports[0], ports[1]};
}

// A UDP client on the loopback address.
class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // 300000 microseconds. A test that expects silence waits this long, so the limit trades speed
    // against answers that come slowly.
    timeval tv{0, 300000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }
  // The answer to one datagram, or nullopt after 300 ms.
  std::optional<std::string> ask(std::uint16_t port, const std::string& datagram) {
    sockaddr_in to = loopback(port);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Just a negative result means no answer; zero would be an empty datagram, which UDP allows.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

// Owns the database, config, fake clock and service, and offers one helper for each way in: access
// for a single login, store for a batch of accounting requests. Neither needs Start, because they
// call the handlers on the test's own thread.
class RadiusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(db::OpenDatabase(dir_.file("test.db")).value());
    ASSERT_TRUE(db::autoMigrate(*db_).has_value());
    // The ports must be known before writeConfig, which puts them into the file.
    std::tie(authPort_, acctPort_) = freeUdpPorts();
    writeConfig(true);
  }
  // Replaces both the config and the service, so pointers taken from either before the call are no
  // longer valid. The ports stay the same. The secret goes into the JSON unescaped and must
  // therefore contain no quotes or backslashes.
  void writeConfig(bool enabled) {
    const std::string text = std::string(R"({"radius": {"enabled": )") + (enabled ? "true" : "false") +
                             R"(, "sharedSecret": ")" + kSecret + R"(", "authPort": )" + std::to_string(authPort_) +
                             R"(, "acctPort": )" + std::to_string(acctPort_) + "}}";
    cfg_ = std::move(Config::loadFile(dir_.write("zovadido.json", text)).value());
    svc_ = std::make_unique<subscribers::RadiusService>(*db_, *cfg_, clock_);
  }
  void TearDown() override { svc_.reset(); }

  db::Subscriber addSubscriber(const std::string& name, const std::string& password,
                               std::chrono::milliseconds expiresIn = 24h, bool active = true,
                               const std::string& ip = "") {
    // The expiry counts from the fake clock, so the remaining time is exact however slowly the
    // test runs. A negative expiresIn creates a subscriber who has already expired.
    db::Subscriber s{.Username = name, .Password = password, .ExpiresAt = clock_.now() + expiresIn,
                     .IsActive = active, .AssignedIP = ip};
    EXPECT_TRUE(db::insert(*db_, s).has_value());
    return s;
  }

  std::string accessRequest(const std::string& user, std::optional<std::string> password, std::uint8_t id = 1) {
    AttributeWriter a;
    // An empty user leaves the attribute out altogether. A password is left out for nullopt, while
    // an empty string is still hidden and sent, so both cases can be tested.
    if (!user.empty()) a.add(attr::UserName, user);
    if (password) a.add(attr::UserPassword, hidePassword(*password, kSecret, auth_));
    return encodeRequest(Code::AccessRequest, id, auth_, a, kSecret);
  }

  // The reply of the access handler, checked and decoded; nullopt when there is none.
  std::optional<Code> access(const std::string& user, std::optional<std::string> password,
                             std::map<int, std::string>* attrs = nullptr) {
    std::vector<Incoming> batch;
    // Port 40000 stands as the sender's address; nothing is sent to it. The last field is the
    // reply, empty until the handler fills it.
    batch.push_back({decodeRequest(accessRequest(user, password), kSecret).value(), loopback(40000), {}});
    svc_->HandleAccessRequests(batch, kSecret);
    if (batch[0].reply.empty()) return std::nullopt;
    // Identifier 1 is the default of accessRequest, and auth_ is what the request was built with.
    // A reply signed for anything else fails here.
    auto code = checkResponse(batch[0].reply, 1, auth_, kSecret);
    EXPECT_TRUE(code) << code.error().message();
    if (attrs) *attrs = replyAttributes(batch[0].reply);
    return code ? std::optional<Code>(*code) : std::nullopt;
  }

  static std::string accounting(const AttributeWriter& a, std::uint8_t id = 1) {
    return encodeRequest(Code::AccountingRequest, id, {}, a, kSecret);
  }

  // Runs one batch of accounting requests; returns which ones were answered.
  std::vector<bool> store(const std::vector<std::string>& requests, std::uint16_t fromPort = 40000) {
    std::vector<Incoming> batch;
    // The sender's port can be varied because it is part of what makes a request a repeat.
    for (const auto& r : requests) batch.push_back({decodeRequest(r, kSecret).value(), loopback(fromPort), {}});
    svc_->HandleAccountingRequests(batch, kSecret);
    std::vector<bool> answered;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      answered.push_back(!batch[i].reply.empty());
      if (!batch[i].reply.empty()) {
        // Uses the authenticator decoded from the request, since for accounting it was computed
        // while encoding and differs from auth_.
        EXPECT_EQ(checkResponse(batch[i].reply, batch[i].request.identifier(), batch[i].request.authenticator(), kSecret),
                  Code::AccountingResponse);
      }
    }
    return answered;
  }

  std::vector<db::RadiusAcctRecord> records() {
    // Ordering by id gives insertion order, so a row can be matched with the request at the same
    // place in the batch.
    return db::findAll<db::RadiusAcctRecord>(*db_, {.orderBy = "id"}).value();
  }

  test::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<subscribers::RadiusService> svc_;
  std::uint16_t authPort_ = 0, acctPort_ = 0;
  Authenticator auth_ = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
};

}  // namespace

// --- Access-Request ------------------------------------------------------------------------

TEST_F(RadiusServiceTest, AcceptCarriesAddressAndWholeSecondsLeft) {
  AppLog log;
  addSubscriber("alice", "pw-alice", 90700ms, true, "10.20.0.7");
  std::map<int, std::string> attrs;
  EXPECT_EQ(access("alice", "pw-alice", &attrs), Code::AccessAccept);
  ASSERT_TRUE(attrs.count(attr::FramedIPAddress));
  EXPECT_EQ(be32(attrs[attr::FramedIPAddress]), 0x0a140007u);
  // The remainder is cut off, not rounded, so the session does not outlast the subscription: 90.7
  // would round to 91.
  EXPECT_EQ(be32(attrs[attr::SessionTimeout]), 90u);  // 90.7 s left
  EXPECT_TRUE(attrs.count(attr::MessageAuthenticator));
  EXPECT_EQ(log.count("radius: access-request"), 1);
  // The fields are matched as one run of text, so their order in the log line counts too.
  EXPECT_NE(log.all().find(R"("msg":"radius: access-accept","username":"alice","ip":"10.20.0.7","remainingSecs":90)"),
            std::string::npos)
      << log.all();
  EXPECT_EQ(log.all().find("pw-alice"), std::string::npos) << "the password reached the log";
  auto stats = svc_->GetStats();
  EXPECT_EQ(stats.AuthSuccess, 1u);
  EXPECT_EQ(stats.AuthReject, 0u);
}

TEST_F(RadiusServiceTest, AddressIsLeftOutWhenEmptyOrNoIPv4Address) {
  addSubscriber("noip", "pw", 1h, true, "");
  addSubscriber("badip", "pw", 1h, true, "not-an-address");
  addSubscriber("v6", "pw", 1h, true, "2001:db8::1");
  // An unusable address does not cost the subscriber the login. The accept goes out without the
  // attribute and still has the full hour of 3600 seconds.
  for (const char* user : {"noip", "badip", "v6"}) {
    std::map<int, std::string> attrs;
    EXPECT_EQ(access(user, "pw", &attrs), Code::AccessAccept) << user;
    EXPECT_FALSE(attrs.count(attr::FramedIPAddress)) << user;
    EXPECT_EQ(be32(attrs[attr::SessionTimeout]), 3600u) << user;
  }
}

TEST_F(RadiusServiceTest, RejectsAndTheirWarnings) {
  addSubscriber("alice", "right");
  addSubscriber("expired", "right", -1s);
  addSubscriber("inactive", "right", 24h, false);
  addSubscriber("nopass", "");
  // The password is compared over its whole length: "righ" is a prefix of the right one and
  // "right\xff" extends it by a byte, and both must fail. Unknown, expired and inactive
  // subscribers share one warning.
  struct Case {
    const char* user;
    std::optional<std::string> password;
    const char* warning;
  } cases[] = {
      {"alice", "wrong", "radius: wrong password"},
      {"alice", "righ", "radius: wrong password"},
      {"alice", "right\xff", "radius: wrong password"},
      {"alice", std::nullopt, "radius: wrong password"},
      {"expired", "right", "radius: subscriber not found or expired"},
      {"inactive", "right", "radius: subscriber not found or expired"},
      {"nobody", "right", "radius: subscriber not found or expired"},
      {"", "right", "radius: access-request with empty username"},
      // an empty stored password matches neither a missing nor an empty one
      {"nopass", std::nullopt, "radius: wrong password"},
      {"nopass", "", "radius: wrong password"},
  };
  std::uint64_t rejects = 0;
  for (const auto& c : cases) {
    // A new log for each case, so the count of 1 belongs to this request. The reject counter keeps
    // growing, since the service is the same throughout.
    AppLog log;
    std::map<int, std::string> attrs;
    EXPECT_EQ(access(c.user, c.password, &attrs), Code::AccessReject) << c.user;
    EXPECT_EQ(log.count(c.warning), 1) << c.user << ": " << log.all();
    EXPECT_EQ(attrs.size(), 1u) << "a reject carries only its Message-Authenticator";
    EXPECT_EQ(svc_->GetStats().AuthReject, ++rejects);
  }
  EXPECT_EQ(svc_->GetStats().AuthSuccess, 0u);
}

TEST_F(RadiusServiceTest, ExpiryIsComparedAsTimeNotText) {
  // Two hours ahead, written at UTC-5 by another tool: as text it sorts before now.
  addSubscriber("west", "pw");
  const Time later = clock_.now() + 2h;
  // Moves the time back five hours, swaps the T at position 10 for a space, keeps 19 characters
  // and adds the offset. If now is 12:00 UTC, the text reads 09:00 with -05:00, which is 14:00
  // UTC.
  const std::string west = formatRFC3339(later - 5h).replace(10, 1, " ").substr(0, 19) + "-05:00";
  // Confirms the setup: a comparison of text would take this subscriber for expired.
  ASSERT_LT(west, formatDBTime(clock_.now()));
  // Written with plain SQL so the column holds exactly this text and not the format the ORM would
  // store.
  ASSERT_TRUE(db_->exec("UPDATE subscribers SET expires_at = ? WHERE username = 'west'", {west}).has_value());
  std::map<int, std::string> attrs;
  EXPECT_EQ(access("west", "pw", &attrs), Code::AccessAccept);
  EXPECT_EQ(be32(attrs[attr::SessionTimeout]), 7200u);
}

// --- Accounting-Request --------------------------------------------------------------------

TEST_F(RadiusServiceTest, AccountingStoresTheSpecifiedFields) {
  AppLog log;
  auto alice = addSubscriber("alice", "pw");
  auto startReq = AttributeWriter()
                      .add(attr::UserName, "alice")
                      .addUint32(attr::AcctStatusType, 1)
                      .add(attr::AcctSessionId, "S-1")
                      .addIPv4(attr::FramedIPAddress, 0x0a000005)
                      .addIPv4(attr::NASIPAddress, 0x7f000001)
                      .addUint32(attr::AcctTerminateCause, 4);  // ignored outside Stop
  // 4294967295 is the largest 32-bit count; it must reach the row without turning negative.
  auto interim = AttributeWriter()
                     .add(attr::UserName, "alice")
                     .addUint32(attr::AcctStatusType, 3)
                     .add(attr::AcctSessionId, "S-1")
                     .addUint32(attr::AcctInputOctets, 4294967295u)
                     .addUint32(attr::AcctOutputOctets, 7)
                     .addUint32(attr::AcctSessionTime, 60);
  auto stop = AttributeWriter()
                  .add(attr::UserName, "alice")
                  .addUint32(attr::AcctStatusType, 2)
                  .add(attr::AcctSessionId, "S-1")
                  .addUint32(attr::AcctTerminateCause, 1)
                  .add(attr::FramedIPAddress, std::string(16, '\x01'));
  auto unknownType = AttributeWriter().add(attr::UserName, "ghost").addUint32(attr::AcctStatusType, 7);
  auto noType = AttributeWriter().add(attr::UserName, "ghost");
  // A Stop without a name or cause is still stored, with an empty username and the cause "0". That
  // differs from the empty cause of a Start, where the attribute is ignored.
  auto stopNoCause = AttributeWriter().addUint32(attr::AcctStatusType, 2);
  // One batch with six identifiers. The rows below are expected in this order.
  auto answered = store({accounting(startReq, 1), accounting(interim, 2), accounting(stop, 3),
                         accounting(unknownType, 4), accounting(noType, 5), accounting(stopNoCause, 6)});
  EXPECT_EQ(answered, std::vector<bool>(6, true));

  auto rows = records();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].SubscriberID, alice.ID);
  EXPECT_EQ(rows[0].AcctStatusType, "Start");
  EXPECT_EQ(rows[0].SessionID, "S-1");
  EXPECT_EQ(rows[0].FramedIPAddr, "10.0.0.5");
  EXPECT_EQ(rows[0].NASIPAddress, "127.0.0.1");
  EXPECT_EQ(rows[0].TerminateCause, "");
  EXPECT_EQ(rows[0].Timestamp, clock_.now());
  EXPECT_EQ(rows[1].AcctStatusType, "Interim-Update");
  EXPECT_EQ(rows[1].InputOctets, 4294967295u);
  EXPECT_EQ(rows[1].OutputOctets, 7u);
  EXPECT_EQ(rows[1].SessionTime, 60u);
  EXPECT_EQ(rows[2].AcctStatusType, "Stop");
  EXPECT_EQ(rows[2].TerminateCause, "1");
  EXPECT_EQ(rows[2].FramedIPAddr, "");  // 16 bytes: not an IPv4 address
  EXPECT_EQ(rows[3].AcctStatusType, "Unknown(7)");
  // An unknown username does not lose the record: it is stored with subscriber 0.
  EXPECT_EQ(rows[3].SubscriberID, 0);
  EXPECT_EQ(rows[4].AcctStatusType, "Unknown(0)");
  EXPECT_EQ(rows[5].Username, "");
  EXPECT_EQ(rows[5].TerminateCause, "0");
  EXPECT_EQ(svc_->GetStats().AcctRecords, 6u);
  EXPECT_EQ(log.count("radius: accounting"), 6);
}

// A NAS that missed our answer sends the same request again: it is answered, not stored twice;
// the same holds for a copy in the same batch. Another sender's identical bytes are new.
TEST_F(RadiusServiceTest, RetransmissionsAreAnsweredOnce) {
  // The calls below share these exact bytes, so the batch they come in, the sender's port and the
  // clock are what varies.
  auto req = accounting(AttributeWriter().add(attr::UserName, "a").addUint32(attr::AcctStatusType, 1), 42);
  // Both copies get an answer although one row is written, because the sender may have missed
  // either answer.
  EXPECT_EQ(store({req, req}), (std::vector<bool>{true, true}));
  EXPECT_EQ(store({req}), std::vector<bool>{true});
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(store({req}, 40001), std::vector<bool>{true});
  EXPECT_EQ(records().size(), 2u);
  // After 31 seconds the request is no longer remembered, and the same bytes count as a new
  // record.
  clock_.advance(31s);
  EXPECT_EQ(store({req}), std::vector<bool>{true});
  EXPECT_EQ(records().size(), 3u);
  // The counter follows stored rows, not answers: five requests were answered and three stored.
  EXPECT_EQ(svc_->GetStats().AcctRecords, 3u);
}

// An accounting row that cannot be stored gets no answer, so the NAS sends it again.
TEST_F(RadiusServiceTest, UnstoredAccountingIsNotAnswered) {
  AppLog log;
  // Removing the table makes the insert fail while the database itself stays usable.
  ASSERT_TRUE(db_->exec("DROP TABLE radius_acct_records").has_value());
  auto req = accounting(AttributeWriter().add(attr::UserName, "alice").add(attr::AcctSessionId, "S-9"));
  // The second copy must not be answered on the strength of the first, which was not stored. The
  // failure is logged once for the pair.
  EXPECT_EQ(store({req, req}), (std::vector<bool>{false, false}));
  EXPECT_EQ(svc_->GetStats().AcctRecords, 0u);
  EXPECT_EQ(log.count("radius: failed to save accounting record"), 1);
  EXPECT_NE(log.all().find(R"("username":"alice","sessionId":"S-9")"), std::string::npos) << log.all();
  // Once the table is back, the retransmission is stored and answered.
  ASSERT_TRUE(db::autoMigrate(*db_).has_value());
  // The clock has not moved, so this also shows that a failed request is not remembered as
  // handled. Otherwise it would be answered here without a row.
  EXPECT_EQ(store({req}), std::vector<bool>{true});
  EXPECT_EQ(records().size(), 1u);
}

// --- life cycle and the listeners ----------------------------------------------------------

TEST_F(RadiusServiceTest, StartStates) {
  AppLog log;
  writeConfig(false);
  // Being disabled is no error: Start succeeds and leaves the service stopped, so callers have to
  // ask IsRunning.
  EXPECT_TRUE(svc_->Start().has_value());
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ(log.count("radius: disabled in config, not starting"), 1);

  writeConfig(true);
  // Changed in the loaded config after the service was built, so the secret has to be read when
  // Start is called.
  cfg_->RADIUS.SharedSecret.clear();
  auto r = svc_->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "radius: sharedSecret is empty");
  EXPECT_FALSE(svc_->IsRunning());

  // The same service starts once the secret is back: the failed attempt left no half-running state
  // behind.
  cfg_->RADIUS.SharedSecret = kSecret;
  ASSERT_TRUE(svc_->Start().has_value());
  EXPECT_TRUE(svc_->IsRunning());
  auto again = svc_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "radius: already running");
  svc_->Stop();
  // The second Stop has nothing to do and must not log the message again.
  svc_->Stop();
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ(log.count("radius: server stopped"), 1);
}

// Over real sockets: malformed and unauthentic datagrams get no answer and move no counter,
// and the service goes on answering; counters survive Stop and Start.
TEST_F(RadiusServiceTest, ListenersDropBadPacketsAndKeepAnswering) {
  AppLog log;
  addSubscriber("alice", "pw");
  ASSERT_TRUE(svc_->Start().has_value());
  ASSERT_TRUE(log.waitFor("radius: server started"));
  Client client;
  std::optional<std::string> first;
  // Each unanswered try costs 300 ms, so this gives up after about six seconds. It ends at the
  // first answer, which keeps the success counter at 1 for the checks below.
  for (int i = 0; i < 20 && !first; ++i) first = client.ask(authPort_, accessRequest("alice", "pw"));
  ASSERT_TRUE(first) << "no answer from the auth listener";
  EXPECT_EQ(checkResponse(*first, 1, auth_, kSecret), Code::AccessAccept);

  const std::string good = accessRequest("alice", "pw", 2);
  std::string truncated = good.substr(0, good.size() - 1);
  // The two extra bytes form an attribute of length 0. Raising Length makes them part of the
  // packet and not padding; it stays below 256, so the low byte is enough.
  std::string zeroLength = good + std::string("\x1a\x00", 2);
  zeroLength[3] = static_cast<char>(zeroLength.size());
  const auto acct = accounting(AttributeWriter().add(attr::UserName, "alice").addUint32(attr::AcctStatusType, 1), 3);
  const auto wrongSecret = encodeRequest(Code::AccountingRequest, 4, {}, AttributeWriter().add(attr::UserName, "x"),
                                         "not-the-secret");
  // Each datagram is met with silence, so each takes the full timeout. The empty string goes out
  // as a datagram without payload, which the listener must survive as well.
  for (const auto& bad : {std::string(), std::string("\x01"), truncated, zeroLength})
    EXPECT_FALSE(client.ask(authPort_, bad));
  EXPECT_FALSE(client.ask(acctPort_, wrongSecret));
  EXPECT_FALSE(client.ask(acctPort_, good));  // an Access-Request on the accounting port fails its check
  auto stats = svc_->GetStats();
  EXPECT_EQ(stats.AuthSuccess, 1u);
  EXPECT_EQ(stats.AuthReject, 0u);
  EXPECT_EQ(stats.AcctRecords, 0u);

  // The accounting port has just dropped two packets, so an answer here shows that its listener is
  // still at work.
  auto acctReply = client.ask(acctPort_, acct);
  ASSERT_TRUE(acctReply);
  EXPECT_EQ(checkResponse(*acctReply, 3, decodeRequest(acct, kSecret)->authenticator(), kSecret),
            Code::AccountingResponse);
  EXPECT_EQ(svc_->GetStats().AcctRecords, 1u);

  svc_->Stop();
  // The counters below do not include this request, as nothing is listening on the port now.
  EXPECT_FALSE(client.ask(authPort_, accessRequest("alice", "pw", 5)));
  ASSERT_TRUE(svc_->Start().has_value());
  std::optional<std::string> again;
  // The restarted service must be able to bind the same ports again. The wrong password moves the
  // reject counter, while the earlier success and accounting counts are still there.
  for (int i = 0; i < 20 && !again; ++i) again = client.ask(authPort_, accessRequest("alice", "wrong", 6));
  ASSERT_TRUE(again);
  stats = svc_->GetStats();
  EXPECT_EQ(stats.AuthSuccess, 1u);
  EXPECT_EQ(stats.AuthReject, 1u);
  EXPECT_EQ(stats.AcctRecords, 1u);
  EXPECT_TRUE(stats.Running);
}

TEST_F(RadiusServiceTest, TakenPortIsLoggedAndTheOtherListenerServes) {
  AppLog log;
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  // Occupies the auth port before Start, so the service's own bind on it fails.
  sockaddr_in a = loopback(authPort_);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Start reports success all the same. The bind failure shows up in the log, which is why the
  // test waits for that message and does not look at the result.
  ASSERT_TRUE(svc_->Start().has_value());
  ASSERT_TRUE(log.waitFor("radius: auth server error"));
  EXPECT_NE(log.all().find("bind: Address already in use"), std::string::npos) << log.all();
  Client client;
  std::optional<std::string> reply;
  // Has no status type, which is enough for an answer: such a record is stored as "Unknown(0)".
  const auto acct = accounting(AttributeWriter().add(attr::UserName, "a"), 1);
  for (int i = 0; i < 20 && !reply; ++i) reply = client.ask(acctPort_, acct);
  EXPECT_TRUE(reply);
  // Stop has to finish with just one of the two listeners serving.
  svc_->Stop();
  close(holder);
}
