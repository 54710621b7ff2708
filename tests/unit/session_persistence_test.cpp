/*
 * Runs a SessionManager on a real database file, with a fake clock and a fake command runner, and
 * checks what outlives it. The first tests follow sessions from PersistSessions through the JSON
 * file to RestoreSessions, then look at what Stop leaves in the database. The later ones script
 * nftables listings and check which add and delete commands the reconciliation derives from the
 * sessions and subscribers. Answers have to be scripted on the runner before the call that asks
 * for them, and the manager has to be destroyed before a test reads what its background work did.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"
#include "hotspot/session_manager.h"

namespace zz::hotspot {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::FakeRunner;

// Commands are scripted, counted and compared as whole lines, so these strings have to match what
// the manager runs word for word.
const std::string kListCounters = "nft -a list chain inet zovadido data_count";
const std::string kListAllowed = "nft list set inet zovadido allowed_macs";
const std::string kListClients = "nft list set inet zovadido allowed_clients";
const std::string kListNoIP = "nft list set inet zovadido allowed_macs_noip";
const std::string kListIPs = "nft list set inet zovadido allowed_ips";

// A file that cannot be opened reads as "", just like an empty one, so tests that care whether it
// exists ask the filesystem instead.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One gateway's worth of state; a second manager on the same database and file plays the
// process after a restart.
class PersistenceTest : public ::testing::Test {
 protected:
  // gtest's ASSERT macros return from the function and cannot be used in a constructor, hence
  // EXPECT here and value(), which throws if the database cannot be opened. Database and manager
  // get the same fake clock, so advancing it moves both.
  PersistenceTest() {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    EXPECT_TRUE(db::autoMigrate(*db).has_value());
    db->setClock(clock);
    mgr = make();
  }
  std::unique_ptr<SessionManager> make() {
    auto m = std::make_unique<SessionManager>(*db, fw, shaper, clock, file);
    // An hour of backoff keeps timed retries of failed blocks out of the one-second ticks, of
    // which no test runs more than 60 in a row. A test that wants a retry calls RetryPendingBlocks
    // itself.
    m->SetBlockRetryBackoff(1h, 1h);
    return m;
  }
  // Compares with the upper-case, colon-separated form that MAC.str() gives, so other spellings
  // find nothing. The result is a copy: later ticks do not show in it.
  std::optional<ActiveSession> find(SessionManager& m, const std::string& mac) {
    for (auto& s : m.GetAllActive())
      if (s.MAC.str() == mac) return s;
    return std::nullopt;
  }
  // A subscriber whose link is up with this address.
  void connectSubscriber(const std::string& name, const std::string& ip) {
    db::Subscriber sub;
    sub.Username = name;
    sub.Password = "x";
    // Measured on the fake clock, so the account cannot lapse through real time.
    sub.ExpiresAt = clock.now() + 24h;
    sub.AssignedIP = ip;
    sub.PPPInterface = "ppp0";
    // A failed ASSERT leaves only this helper, not the calling test, and it needs a void function.
    ASSERT_TRUE(db::insert(*db, sub).has_value());
  }
  // The clock moves before each Tick, so every Tick sees exactly one more second: tick(5) takes a
  // session of 605 seconds to 600. One jump of n seconds would run Tick only once.
  void tick(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(1s);
      mgr->Tick();
      mgr->FlushEvents();  // delivered one by one, none replaced by a newer one
    }
  }

  // The order of these members matters. Each is built from the ones above it, and destruction runs
  // backwards: the manager goes first, while the database, firewall, shaper and clock it was given
  // still exist, and the directory goes last.
  test::TempDir dir;
  std::string file = dir.file("data/persisted_sessions.json");
  FakeClock clock;
  FakeRunner runner;
  std::unique_ptr<db::Database> db;
  traffic::FirewallManager fw{"eth1", "eth0", "10.0.0.1", runner};
  traffic::BandwidthManager shaper{"eth1", 0, 0, 0, 0, runner};
  std::unique_ptr<SessionManager> mgr;
};

// With no sessions, PersistSessions succeeds without touching the file. "old" is not even JSON, so
// a rewrite of any kind would show.
TEST_F(PersistenceTest, NothingToPersistLeavesAnOldFileAlone) {
  test::LogCapture logs;
  // An ofstream does not create directories, so data/ has to exist before the test can write
  // there.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "old";
  ASSERT_TRUE(mgr->PersistSessions().has_value());
  EXPECT_EQ(slurp(file), "old");
  EXPECT_TRUE(logs.has("INFO", "[BROWNOUT] No active sessions to persist"));
  // The leftover has to go first, or RestoreSessions would try to parse it. Without a file it
  // returns 0 and logs at DEBUG, not as an error.
  std::filesystem::remove(file);
  EXPECT_EQ(mgr->RestoreSessions(), 0);
  EXPECT_TRUE(logs.has("DEBUG", "[BROWNOUT] No persisted sessions file found — clean boot"));
}

TEST_F(PersistenceTest, SessionsSurviveARestartThroughTheFile) {
  // The listing stays the same for all five ticks, and usage still ends at 2000 bytes: the counter
  // is taken as a total, not added again at each reading.
  runner.on(kListCounters, "\t\tip daddr 10.0.0.10 counter packets 1 bytes 2000 # handle 11\n");
  // After five ticks 605 seconds become 600 and 5000 bytes less 2000 used leave 3000. The second
  // session goes from 305 to 300 and has a data limit of 0, which is saved as 0 bytes remaining.
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 605, "coin", 0, 0, 5000).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:02", "10.0.0.11", 305, "coin", 0, 0, 0).has_value());
  tick(5);
  ASSERT_TRUE(mgr->PauseSession("AA:BB:CC:DD:EE:02").has_value());
  ASSERT_TRUE(mgr->PersistSessions().has_value());

  auto saved = nlohmann::json::parse(slurp(file));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_THAT(slurp(file), HasSubstr("\n  {\n    \""));  // two-space indentation
  // Nothing here promises an order of entries, so each is recognised by its MAC. Comparing whole
  // objects also catches an extra or missing key.
  for (auto& e : saved) {
    if (e["mac"] == "AA:BB:CC:DD:EE:01")
      EXPECT_EQ(e, nlohmann::json::parse(R"({"mac":"AA:BB:CC:DD:EE:01","ip":"10.0.0.10","remainingSecs":600,
                                              "dataRemainingBytes":3000,"rateId":0,"paused":false})"));
    else
      EXPECT_EQ(e, nlohmann::json::parse(R"({"mac":"AA:BB:CC:DD:EE:02","ip":"10.0.0.11","remainingSecs":300,
                                              "dataRemainingBytes":0,"rateId":0,"paused":true})"));
  }
  // Equality on all permission bits, so a mode that is wider or narrower than 0644 fails.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A different gateway: the database lost its rows, so only the file brings the sessions back.
  mgr->Stop();
  // Rows still active would be loaded by Start, and the entries in the file would then be skipped
  // as already running. Stop comes first so that nothing the old manager saves can follow this
  // update.
  ASSERT_TRUE(db->exec("UPDATE sessions SET is_active = 0").has_value());
  // The new manager is built before the assignment destroys the old one, so both exist for a
  // moment; the Stop above has already ended the old one's work.
  mgr = make();
  ASSERT_TRUE(mgr->Start().has_value());
  // Forgets the commands of the first start and pause, so the firewall lines checked below can
  // only come from here on.
  runner.clearCalls();
  runner.on(kListCounters, "");
  // Two hours are 7200 seconds, more than the 600 and 300 left, so neither session could return if
  // the time were charged.
  clock.advance(2h);  // time powered off is not charged
  EXPECT_EQ(mgr->RestoreSessions(), 2);
  // The file is used up by the restore, so a second boot cannot hand out the same time again.
  EXPECT_FALSE(std::filesystem::exists(file));

  auto running = find(*mgr, "AA:BB:CC:DD:EE:01").value();
  // The remaining allowance becomes the new limit and counting restarts at zero: 3000 of 3000
  // bytes left, not 5000 with 2000 used.
  EXPECT_EQ(running.RemainingSecs, 600);
  EXPECT_EQ(running.DataLimit, 3000);
  EXPECT_EQ(running.DataUsed, 0);
  auto paused = find(*mgr, "AA:BB:CC:DD:EE:02").value();
  EXPECT_TRUE(paused.paused());
  EXPECT_EQ(paused.RemainingSecs, 300);
  // Admitted and shaped by the start, then blocked by the pause.
  EXPECT_THAT(runner.lines(), Contains("nft add element inet zovadido allowed_macs { aa:bb:cc:dd:ee:02 }"));
  // nft gets MACs in lower case although the manager shows them in upper case. Contains checks
  // that both commands ran, not their order.
  EXPECT_THAT(runner.lines(), Contains("nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:02 }"));
  auto row = db::findByKey<db::Session>(*db, running.SessionID).value().value();
  // The session was sold as "coin"; its row after the restore carries this type instead, which
  // tells the two apart in the records.
  EXPECT_EQ(row.Type, "brownout_restore");
  EXPECT_EQ(row.SpeedUpKbps, 0);
}

TEST_F(PersistenceTest, FileKeysKeepTheirDocumentedOrder) {
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->PersistSessions().has_value());
  // A plain json object sorts its keys by name and would hide the order in the file; ordered_json
  // keeps it.
  auto saved = nlohmann::ordered_json::parse(slurp(file));
  ASSERT_EQ(saved.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [key, value] : saved[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("mac", "ip", "remainingSecs", "dataRemainingBytes", "rateId", "paused"));
}

TEST_F(PersistenceTest, RestoreSkipsExpiredAndAlreadyLoadedEntries) {
  test::LogCapture logs;
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 0).has_value());
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << R"([{"mac":"AA:BB:CC:DD:EE:01","ip":"10.0.0.10","remainingSecs":100},
                              {"mac":"AA:BB:CC:DD:EE:02","ip":"10.0.0.11","remainingSecs":0},
                              {"mac":"AA:BB:CC:DD:EE:03","ip":"10.0.0.12","remainingSecs":50,"dataRemainingBytes":-4},
                              {"mac":"bogus","ip":"10.0.0.13","remainingSecs":50,"paused":true}])";
  // Of the four entries only .03 comes back. .01 is already running, .02 has no seconds left, and
  // "bogus" is no MAC, which costs that entry alone. Its paused flag selects the log message for
  // paused sessions.
  EXPECT_EQ(mgr->RestoreSessions(), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The running session keeps its 900 seconds; the 100 from the file neither replace them nor are
  // added.
  EXPECT_EQ(find(*mgr, "AA:BB:CC:DD:EE:01")->RemainingSecs, 900);
  EXPECT_FALSE(find(*mgr, "AA:BB:CC:DD:EE:02").has_value());
  // A negative allowance of -4 is taken as 0. The entry also lacks rateId and paused, so these
  // keys may be left out.
  EXPECT_EQ(find(*mgr, "AA:BB:CC:DD:EE:03")->DataLimit, 0);
  EXPECT_TRUE(logs.has("DEBUG", "[BROWNOUT] Session already active from DB, skipping persisted"));
  EXPECT_TRUE(logs.has("DEBUG", "[BROWNOUT] Skipping expired persisted session"));
  EXPECT_TRUE(logs.has("ERROR", "[BROWNOUT] Failed to restore paused session"));
  EXPECT_TRUE(logs.has("INFO", "[BROWNOUT] Restored 1 sessions from previous shutdown"));
  // The one started above and the one restored.
  EXPECT_EQ(mgr->GetAllActive().size(), 2u);
}

TEST_F(PersistenceTest, RestoredSessionsAreKeyedByTheCanonicalMAC) {
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 0).has_value());
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // Other spellings of one running device and of two new ones.
  std::ofstream(file) << R"([{"mac":"aa:bb:cc:dd:ee:01","ip":"10.0.0.10","remainingSecs":100},
                              {"mac":"aa-bb-cc-dd-ee-02","ip":"10.0.0.11","remainingSecs":60},
                              {"mac":" AA:BB:CC:DD:EE:03 ","ip":"10.0.0.12","remainingSecs":50,"paused":true},
                              {"mac":"AA:BB:CC:DD:EE:02","ip":"10.0.0.11","remainingSecs":70}])";
  // The first entry is the running .01 in lower case and is skipped. The second and third are new.
  // The last names the same device as the second, so it is skipped as well and .02 keeps 60
  // seconds, not 70.
  EXPECT_EQ(mgr->RestoreSessions(), 2);
  EXPECT_EQ(mgr->GetAllActive().size(), 3u);
  EXPECT_EQ(find(*mgr, "AA:BB:CC:DD:EE:01")->RemainingSecs, 900);
  EXPECT_EQ(find(*mgr, "AA:BB:CC:DD:EE:02")->RemainingSecs, 60);
  // The admin's actions find them by the form they are shown in.
  EXPECT_TRUE(mgr->ResumeSession("AA:BB:CC:DD:EE:03").has_value());
  EXPECT_TRUE(mgr->KickSession("AA:BB:CC:DD:EE:02").has_value());
  EXPECT_TRUE(mgr->KickSession("AA:BB:CC:DD:EE:03").has_value());
  // Three sessions less the two kicked leave .01.
  EXPECT_EQ(mgr->GetAllActive().size(), 1u);
}

TEST_F(PersistenceTest, NumbersOutOfRangeAreRefusedNotConverted) {
  test::LogCapture logs;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // One entry's time past any clock: that entry is left out, the others come back.
  std::ofstream(file) << R"([{"mac":"AA:BB:CC:DD:EE:01","ip":"10.0.0.10","remainingSecs":9223372036854775807},
                              {"mac":"AA:BB:CC:DD:EE:02","ip":"10.0.0.11","remainingSecs":600.0}])";
  // The first number is the largest signed 64-bit integer, so it parses, and only starting that
  // session fails. The second is written as a float but is whole, so 600.0 counts as 600.
  EXPECT_EQ(mgr->RestoreSessions(), 1);
  EXPECT_FALSE(find(*mgr, "AA:BB:CC:DD:EE:01").has_value());
  EXPECT_EQ(find(*mgr, "AA:BB:CC:DD:EE:02")->RemainingSecs, 600);
  EXPECT_TRUE(logs.has("ERROR", "[BROWNOUT] Failed to restore session"));

  // A number no integer can hold is of the wrong kind, like a string would be.
  for (const char* bad : {R"([{"mac":"AA:BB:CC:DD:EE:03","remainingSecs":5.5e25}])",
                          R"([{"mac":"AA:BB:CC:DD:EE:03","remainingSecs":60,"rateId":-1}])",
                          R"([{"mac":"AA:BB:CC:DD:EE:03","remainingSecs":60.5}])"}) {
    SCOPED_TRACE(bad);
    std::ofstream(file) << bad;
    // Here the whole file is refused at parsing: 5.5e25 exceeds 64 bits, rateId may not be
    // negative, and 60.5 is no whole number of seconds.
    EXPECT_EQ(mgr->RestoreSessions(), 0);
    EXPECT_FALSE(find(*mgr, "AA:BB:CC:DD:EE:03").has_value());
  }
  // One line for each of the three refused files. The too large time in the first file is not
  // among them, since it failed later and under another message.
  EXPECT_EQ(logs.matching("[BROWNOUT] Failed to parse persisted sessions").size(), 3u);
}

// Parsing has to succeed for the whole file before any session starts: the list ending in 7 holds
// a good first entry, and yet nothing is restored.
TEST_F(PersistenceTest, UnreadableFilesAreDeletedAndRestoreNothing) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  for (std::string content : {"", "{not json", R"({"mac":"AA:BB:CC:DD:EE:01"})", R"([{"remainingSecs":"ten"}])",
                              R"([{"mac":"AA:BB:CC:DD:EE:01","remainingSecs":10}, 7])", "[]"}) {
    // A new capture for each round, so a message from an earlier content cannot satisfy the check.
    test::LogCapture logs;
    std::ofstream(file) << content;
    EXPECT_EQ(mgr->RestoreSessions(), 0) << content;
    EXPECT_FALSE(std::filesystem::exists(file)) << content;
    // "[]" is valid and merely empty, so it is logged at INFO; the other contents have to log the
    // parse error.
    EXPECT_TRUE(logs.has("ERROR", "[BROWNOUT] Failed to parse persisted sessions") ||
                (content == "[]" && logs.has("INFO", "[BROWNOUT] Persisted sessions file was empty")))
        << content;
  }
  EXPECT_THAT(mgr->GetAllActive(), IsEmpty());
  // No command ran at all, so nothing was admitted and taken back either.
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(PersistenceTest, FailedWriteKeepsTheEarlierFile) {
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->PersistSessions().has_value());
  const std::string before = slurp(file);
  // A directory in the place of the temporary file makes opening it fail even for root. The data
  // goes there before it replaces the real file, which is why the earlier one stays whole.
  std::filesystem::create_directory(file + ".tmp");  // the temporary file cannot be opened
  auto r = mgr->PersistSessions();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::StartsWith("write persisted sessions: "));
  EXPECT_EQ(slurp(file), before);
}

TEST_F(PersistenceTest, StopSavesProgressAndClosesTheEventQueueOnce) {
  int delivered = 0;
  // The callback may run on another thread than the test, so the counter is guarded.
  std::mutex mu;
  mgr->SetEventCallback([&](const std::string&, const nlohmann::json&) {
    std::scoped_lock lock(mu);
    ++delivered;
  });
  runner.on(kListCounters, "\t\tip daddr 10.0.0.10 counter packets 1 bytes 700 # handle 11\n");
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 5000).has_value());
  tick(7);
  const auto id = find(*mgr, "AA:BB:CC:DD:EE:01")->SessionID;
  mgr->Stop();
  // A second Stop has to do nothing, as the title's "once" demands; the values below are read
  // after both.
  mgr->Stop();
  auto row = db::findByKey<db::Session>(*db, id).value().value();
  // 900 seconds less seven ticks.
  EXPECT_EQ(row.RemainingSecs, 893);
  EXPECT_EQ(row.DataUsedBytes, 700);
  // Stop saves progress but does not end the session: the row stays active so that the next Start
  // can pick it up.
  EXPECT_TRUE(row.IsActive);

  tick(3);  // events after the stop go nowhere
  // The counter and its mutex are locals, while the manager belongs to the fixture and would
  // outlive them. Destroying it here also means no callback can still run when the counter is
  // read.
  mgr.reset();
  // Eight matches one event for the start and one for each of the seven flushed ticks; the three
  // ticks after Stop add none.
  EXPECT_EQ(delivered, 8);
}

// A set listing as nft 1.0.6 prints it.
std::string setListing(const std::string& name, const std::string& type, const std::string& elements) {
  // An empty set has no elements line at all, so the parser has to cope with its absence.
  std::string s = "table inet zovadido {\n\tset " + name + " {\n\t\ttype " + type + "\n";
  if (!elements.empty()) s += "\t\telements = { " + elements + " }\n";
  return s + "\t}\n}\n";
}

TEST_F(PersistenceTest, ReconciliationMatchesTheAdmissionSetsToSessionsAndSubscribers) {
  test::LogCapture logs;
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:02", "10.0.0.11", 900, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:03", "10.0.0.12", 900, "coin", 0, 0, 0).has_value());
  // A paused session is still among the active ones but must not be admitted, so its entries in
  // the listings below count as stale.
  ASSERT_TRUE(mgr->PauseSession("AA:BB:CC:DD:EE:03").has_value());
  connectSubscriber("ann", "10.0.1.5");
  // .01's pair was removed by hand; .02 is in as it should be; the paused .03 is still in;
  // de:ad:... was added by hand, .02 also with an address it does not have, and an address
  // that no subscriber holds.
  runner.on(kListAllowed, setListing("allowed_macs", "ether_addr",
                                     "aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, aa:bb:cc:dd:ee:03,\n\t\t\t     "
                                     "de:ad:be:ef:00:01"))
      .on(kListClients, setListing("allowed_clients", "ether_addr . ipv4_addr",
                                   "aa:bb:cc:dd:ee:02 . 10.0.0.11, aa:bb:cc:dd:ee:02 . 10.0.0.99,\n\t\t\t     "
                                   "aa:bb:cc:dd:ee:03 . 10.0.0.12"))
      .on(kListNoIP, setListing("allowed_macs_noip", "ether_addr", ""))
      .on(kListIPs, setListing("allowed_ips", "ipv4_addr", "10.0.1.5, 10.0.1.9"));
  // The starts above also added .01, so without this the check for its re-admission would pass on
  // the old command.
  runner.clearCalls();
  tick(59);
  // Nothing is listed in the first 59 ticks; the sixtieth starts the reconciliation.
  EXPECT_EQ(runner.count(kListAllowed), 0u);
  tick(1);
  mgr.reset();  // waits for the background reconciliation
  auto lines = runner.lines();
  // The scripted listings do not change with the commands, so this test judges exactly one pass.
  EXPECT_EQ(runner.count(kListAllowed), 1u);
  const std::string add = "nft add element inet zovadido ", del = "nft delete element inet zovadido ";
  // .01 is still in allowed_macs; the missing pair alone is enough to admit it again.
  EXPECT_THAT(lines, Contains(add + "allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.10 }"));
  // Pairs are judged on their own: .02 loses the one with the foreign address, but keeps its MAC
  // and its right pair.
  EXPECT_THAT(lines, Contains(del + "allowed_clients { aa:bb:cc:dd:ee:02 . 10.0.0.99 }"));
  EXPECT_THAT(lines, Contains(del + "allowed_clients { aa:bb:cc:dd:ee:03 . 10.0.0.12 }"));
  EXPECT_THAT(lines, Contains(del + "allowed_macs { aa:bb:cc:dd:ee:03 }"));
  EXPECT_THAT(lines, Contains(del + "allowed_macs { de:ad:be:ef:00:01 }"));
  EXPECT_THAT(lines, Contains(del + "allowed_ips { 10.0.1.9 }"));
  EXPECT_THAT(lines, Not(Contains(del + "allowed_ips { 10.0.1.5 }")));
  EXPECT_THAT(lines, Not(Contains(del + "allowed_macs { aa:bb:cc:dd:ee:02 }"))) << "its session holds the MAC";
  EXPECT_THAT(lines, Not(Contains(add + "allowed_clients { aa:bb:cc:dd:ee:02 . 10.0.0.11 }")));
  EXPECT_TRUE(logs.has("WARN", "session_manager: reconciliation — re-allowing missing MAC"));
  EXPECT_TRUE(logs.has("WARN", "session_manager: reconciliation — removing stale MAC from nftables"));
  EXPECT_TRUE(logs.has("WARN", "session_manager: reconciliation — removing stale client from nftables"));
  EXPECT_TRUE(logs.has("WARN", "session_manager: reconciliation — removing stale PPPoE address from nftables"));
}

// The rule the reconciliation keeps, checked against a firewall that fails part of the time:
// after it and the retries, nothing is admitted without a running session or a connected
// subscriber, and every running session is admitted.
TEST_F(PersistenceTest, ReconciliationKeepsAtItUntilTheRulesetAgrees) {
  test::LogCapture logs;
  // A small in-memory ruleset behind the fake runner; every third change fails like a busy
  // kernel does.
  std::map<std::string, std::set<std::string>> sets = {
      {"allowed_macs", {"aa:bb:cc:dd:ee:01", "de:ad:be:ef:00:01", "de:ad:be:ef:00:02"}},
      {"allowed_clients", {"de:ad:be:ef:00:01 . 10.0.0.50", "de:ad:be:ef:00:02 . 10.0.0.51"}},
      {"allowed_macs_noip", {"de:ad:be:ef:00:03"}},
      {"allowed_ips", {"10.0.1.7", "10.0.1.8"}}};
  // Commands may come from the manager's own threads as well as from the test, so changes and
  // listings take turns.
  std::mutex mu;
  int changes = 0;
  // Answers only the commands of this small model; nullopt leaves any other call to the fake's
  // usual reply.
  runner.onAny([&](const FakeRunner::Call& c) -> std::optional<Result<std::string>> {
    const auto& a = c.args;
    // add|delete element inet zovadido <set> { x }, list set inet zovadido <set>
    if (c.name != "nft" || a.size() < 5 || a[2] != "inet" || !sets.contains(a[4])) return std::nullopt;
    std::scoped_lock lock(mu);
    // The key was checked above, so this finds a set and never creates one.
    auto& set = sets[a[4]];
    // Listings are not counted and never fail, which is why each Reconcile below has to report
    // that it could list.
    if (a[0] == "list") {
      std::string elements;
      for (const auto& e : set) elements += (elements.empty() ? "" : ", ") + e;
      return Result<std::string>(setListing(a[4], "x", elements));
    }
    if (a[1] != "element" || a.size() != 6) return std::nullopt;
    const std::string element = a[5].substr(2, a[5].size() - 4);  // "{ x }"
    // Counted before anything is applied, so the third, sixth and ninth changes and so on leave
    // the set as it was.
    if (++changes % 3 == 0) return zz::fail("nft: exit status 1 (stderr: Error: Could not process rule: Device or "
                                            "resource busy\n)");
    if (a[0] == "add") set.insert(element);
    if (a[0] == "delete") set.erase(element);
    return Result<std::string>("");
  });
  connectSubscriber("ann", "10.0.1.7");
  for (int i = 1; i <= 4; ++i) {
    std::string mac = "AA:BB:CC:DD:EE:0" + std::to_string(i), ip = "10.0.0." + std::to_string(9 + i);
    (void)mgr->StartSessionSecs(mac, ip, 900, "coin", 0, 0, 0);  // one of them may fail to be admitted
  }
  auto holds = [&] {
    // The manager's lock before the ruleset's, as the runner takes them: never the other order.
    const auto active = mgr->GetAllActive();
    std::scoped_lock lock(mu);
    // No session is paused here, so each active one must be admitted. Comparing whole sets catches
    // strangers as well as missing entries.
    std::set<std::string> macs, pairs;
    for (const auto& s : active) {
      macs.insert(s.MAC.lower());
      pairs.insert(s.MAC.lower() + " . " + s.IPText());
    }
    return sets["allowed_macs"] == macs && sets["allowed_clients"] == pairs && sets["allowed_macs_noip"].empty() &&
           sets["allowed_ips"] == std::set<std::string>{"10.0.1.7"};
  };
  // The strangers put in at the beginning are still there, so the loop has work to do.
  EXPECT_FALSE(holds());
  for (int round = 0; round < 10 && !holds(); ++round) {
    auto report = mgr->Reconcile();
    EXPECT_TRUE(report.listed);
    // A removal that failed is waiting for a retry; calling this directly saves waiting out the
    // hour of backoff.
    mgr->RetryPendingBlocks();
  }
  EXPECT_TRUE(holds());
  // Shows that at least one removal did fail, so the agreement was reached by repeating and not by
  // luck.
  EXPECT_GT(logs.matching("session_manager: reconciliation BlockClient failed").size(), 0u);
  auto quiet = mgr->Reconcile();
  // Once the ruleset agrees, another pass changes nothing.
  EXPECT_EQ(quiet.readmitted + quiet.removed + quiet.violations, 0);
}

TEST_F(PersistenceTest, ReconciliationStopsWhenTheSetCannotBeListed) {
  test::LogCapture logs;
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:01", "10.0.0.10", 900, "coin", 0, 0, 0).has_value());
  runner.failExit(kListAllowed, 1, "Error: No such file or directory");
  runner.clearCalls();
  EXPECT_FALSE(mgr->Reconcile().listed);
  // The failed listing is the only command. Taking it for an empty set would re-admit everyone, so
  // the pass ends before it changes anything.
  EXPECT_EQ(runner.lines(), std::vector<std::string>{kListAllowed});
  EXPECT_TRUE(logs.has("WARN", "session_manager: reconciliation failed — cannot list nftables MACs"));
}

}  // namespace
}  // namespace zz::hotspot
