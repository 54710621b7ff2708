/*
 * Runs a SessionManager against a temporary SQLite file, a runner that records host commands and a
 * clock that moves when a test advances it. A start admits the client in nft, shapes it with tc
 * and stores a row. Ticks then count the time down until the session ends, and the teardown undoes
 * the admission and the shaping. Events reach the fixture through a callback on the manager's
 * worker thread, so tests wait for them under a mutex; progress writes are asynchronous too, and a
 * test flushes them before it reads a row. The checks compare four views of one session: memory,
 * row, command lines and events.
 */
#include "hotspot/session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::hotspot {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using test::FakeRunner;

// Upper case here and lower case in the nft lines below: the manager's lookups and rows use the
// first form, the firewall commands the second, and both have to stay that way for the comparisons
// to match.
const std::string kMAC = "AA:BB:CC:DD:EE:01";
const std::string kIP = "10.0.0.10";
// The expected commands are compared as whole lines, so a changed space or argument order in a
// command fails the tests that look for it.
const std::string kAllowMAC = "nft add element inet zovadido allowed_macs { aa:bb:cc:dd:ee:01 }";
const std::string kBlockMAC = "nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:01 }";
const std::string kAllowPair = "nft add element inet zovadido allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.10 }";
const std::string kBlockPair = "nft delete element inet zovadido allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.10 }";
// What nft prints when the kernel refuses a change it could not make.
const std::string kBusy = "Error: Could not process rule: Device or resource busy\n";
// One command with two uses: the poll of the data counters reads the byte counts from it, and the
// removal of an ended client's counters needs the handles that -a prints. Tests that count
// listings have to reckon with both.
const std::string kListCounters = "nft -a list chain inet zovadido data_count";

struct Event {
  std::string name;
  nlohmann::json payload;
};

// A manager on a fresh database, a fake host and a fake clock, with its events collected.
class SessionTest : public ::testing::Test {
 protected:
  // Checks here are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. The schema has to exist before the manager is built on the
  // database, and the database gets the same fake clock so that stored times can be compared
  // exactly.
  SessionTest() {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    EXPECT_TRUE(db::autoMigrate(*db).has_value());
    db->setClock(clock);
    mgr = std::make_unique<SessionManager>(*db, fw, shaper, clock, dir.file("persisted.json"));
    // The retry thread never fires by itself here: tests retry with RetryPendingBlocks.
    mgr->SetBlockRetryBackoff(1h, 1h);
    // Called on the manager's worker thread while the test thread reads `events`, hence the lock.
    // The notification wakes a test waiting in eventNames.
    mgr->SetEventCallback([this](const std::string& name, const nlohmann::json& payload) {
      std::scoped_lock lock(mu);
      events.push_back({name, payload});
      cv.notify_all();
    });
  }
  // The manager's worker delivers into `events` until the manager is gone.
  ~SessionTest() override { mgr.reset(); }

  // The names of the events delivered once the worker has handed out `n` of them.
  std::vector<std::string> eventNames(std::size_t n) {
    // Waits for at least `n` events but returns all that are there, so the result can be longer
    // than `n`. After 5 s it returns what has come, and a missing event then shows as a failed
    // comparison, not as a hang.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name);
    return out;
  }
  // Event `i` exists once i + 1 have been delivered. eventNames has released the mutex by the time
  // it returns, which matters because the mutex is not recursive. If the event never came, at()
  // throws and the test fails.
  Event event(std::size_t i) {
    eventNames(i + 1);
    std::scoped_lock lock(mu);
    return events.at(i);
  }

  // Each tick's events are delivered before the next, so none is replaced by a newer one;
  // `deliver` false for a test that holds the worker.
  void tick(int n = 1, bool deliver = true) {
    // The clock moves one second before each Tick, so wall time and countdown agree: tick(3) is
    // three separate seconds, not one jump of three.
    for (int i = 0; i < n; ++i) {
      clock.advance(1s);
      mgr->Tick();
      if (deliver) mgr->FlushEvents();
    }
  }
  // Reads the stored row and not the manager's memory, which lets a test tell a change that was
  // saved from one that was only made in memory.
  db::Session row(std::int64_t id) { return db::findByKey<db::Session>(*db, id).value().value(); }
  std::int64_t sessionRows() { return db::count<db::Session>(*db).value(); }
  // Returns a copy, so a result kept in a variable does not follow later ticks; call again for the
  // current state. Paused sessions are found as well, and an ended one gives nullopt.
  std::optional<ActiveSession> find(const std::string& mac) {
    for (auto& s : mgr->GetAllActive())
      if (s.MAC.str() == mac) return s;
    return std::nullopt;
  }

  test::TempDir dir;
  FakeClock clock;
  FakeRunner runner;
  std::unique_ptr<db::Database> db;
  // Built from `runner` in its initializer, and members are initialized in declaration order, so
  // the runner has to stay declared above the firewall and the shaper.
  traffic::FirewallManager fw{"eth1", "eth0", "10.0.0.1", runner};
  traffic::BandwidthManager shaper{"eth1", 0, 0, 0, 0, runner};
  std::unique_ptr<SessionManager> mgr;
  // The mutex, the condition variable and the event list are declared after the manager and so
  // would be destroyed before it. That is why the destructor resets the manager first: its worker
  // could otherwise still call back into them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

// Follows a 3 second session from start to end: two ticks leave 2 s and then 1 s, and the third
// ends it and sends session:expire in place of a tick event.
TEST_F(SessionTest, SessionEndsOnItsLastTickAndIsBlockedUnshapedAndFlushed) {
  test::LogCapture logs;
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 3, "coin", 0, 0, 5000).has_value());
  EXPECT_THAT(runner.lines(), Contains(kAllowMAC));
  EXPECT_THAT(runner.lines(), Contains("nft add rule inet zovadido data_count ip saddr 10.0.0.10 counter"));
  EXPECT_THAT(runner.lines(), Contains(StartsWith("tc class add dev eth1 parent 1:1 classid 1:10 htb")));
  const auto s = find(kMAC).value();
  EXPECT_EQ(row(s.SessionID).Type, "coin");

  Event start = event(0);
  EXPECT_EQ(start.name, "session:start");
  // Three seconds are reported as 1 minute, where whole-minute division would give 0.
  EXPECT_EQ(start.payload["durationMins"], 1);
  EXPECT_EQ(start.payload["remainingSecs"], 3);
  EXPECT_EQ(start.payload["sessionId"].get<std::uint64_t>(), static_cast<std::uint64_t>(s.SessionID));

  // Cleared so that the exact list further down holds nothing but the commands of the ending. The
  // first two ticks add none: the counters are polled on the fifth second, which this session does
  // not reach.
  runner.clearCalls();
  tick(2);
  EXPECT_TRUE(find(kMAC).has_value());
  EXPECT_THAT(runner.lines(), IsEmpty());
  tick();
  EXPECT_FALSE(find(kMAC).has_value());
  EXPECT_THAT(eventNames(4), ElementsAre("session:start", "session:tick", "session:tick", "session:expire"));
  EXPECT_EQ(event(1).payload["remainingSecs"], 2);
  // The order counts. The admission goes first, so that no new traffic is let through, then
  // conntrack drops the flows already open, and only then are the shaping and the counters cleaned
  // up.
  EXPECT_THAT(runner.lines(), ElementsAre(kBlockPair, kBlockMAC, "conntrack -D -s 10.0.0.10", "conntrack -D -d 10.0.0.10",
                                          "tc filter del dev eth1 parent 1:0 prio 10",
                                          "tc qdisc del dev eth1 parent 1:10", "tc class del dev eth1 classid 1:10",
                                          kListCounters));

  mgr->FlushProgress();  // the clock's writes are the writer thread's
  auto ended = row(s.SessionID);
  EXPECT_FALSE(ended.IsActive);
  EXPECT_EQ(ended.RemainingSecs, 0);
  auto client = db::first<db::Client>(*db, "mac = ?", {kMAC}).value().value();
  EXPECT_EQ(client.TotalTimeSecs, 3);
  EXPECT_TRUE(logs.has("INFO", "session_manager: session expired"));
}

// A second start on a running MAC is an extension: 100 + 50 = 150 s on the same row. The address,
// speeds and data limit of the second call are ignored, and no host command is run since the
// client is already admitted and shaped.
TEST_F(SessionTest, StartOnARunningMACAddsTimeAndKeepsSpeedsAndBudget) {
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 100, "coin", 1000, 2000, 5000).has_value());
  runner.clearCalls();
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, "10.0.0.99", 50, "voucher", 1, 1, 0).has_value());
  auto s = find(kMAC).value();
  EXPECT_EQ(s.RemainingSecs, 150);
  EXPECT_EQ(s.SpeedUp, 1000);
  EXPECT_EQ(s.SpeedDown, 2000);
  EXPECT_EQ(s.DataLimit, 5000);
  EXPECT_EQ(s.IPText(), kIP);
  EXPECT_EQ(sessionRows(), 1);
  EXPECT_EQ(row(s.SessionID).RemainingSecs, 150);
  EXPECT_THAT(runner.lines(), IsEmpty());
  Event e = event(1);
  EXPECT_EQ(e.name, "session:extend");
  EXPECT_EQ(e.payload["addedSecs"], 50);
  EXPECT_EQ(e.payload["remainingSecs"], 150);
}

// The flag is written straight to the clients table, behind the manager's back, so this also shows
// that each start reads it from the database. The kick comes first because a start on a running
// session would take the extension path.
TEST_F(SessionTest, ABlockedClientGetsNoSessionUntilUnblocked) {
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 100, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->KickSession(kMAC).has_value());
  ASSERT_TRUE(db->exec("UPDATE clients SET is_blocked = 1 WHERE mac = ?", {kMAC}).has_value());
  const auto rows = sessionRows();
  runner.clearCalls();
  auto r = mgr->StartSessionSecs(kMAC, kIP, 100, "voucher", 0, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("is blocked"));
  EXPECT_EQ(sessionRows(), rows);
  EXPECT_TRUE(runner.lines().empty());  // nothing admitted
  ASSERT_TRUE(db->exec("UPDATE clients SET is_blocked = 0 WHERE mac = ?", {kMAC}).has_value());
  EXPECT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 100, "voucher", 0, 0, 0).has_value());
}

TEST_F(SessionTest, ExtensionLimits) {
  // 48 hours are chosen so that the largest single extension, 1440 minutes or 24 hours, lands
  // exactly on the 72 hour ceiling.
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 48 * 3600, "coin", 0, 0, 0).has_value());
  struct Case {
    std::string mac;
    std::int64_t minutes;
    std::string error;
  } cases[] = {
      {kMAC, 0, "extension duration must be positive"},
      {kMAC, -5, "extension duration must be positive"},
      {kMAC, 1441, "extension exceeds maximum of 1440 minutes"},
      {"AA:BB:CC:DD:EE:99", 10, "no active session for MAC AA:BB:CC:DD:EE:99"},
  };
  for (const auto& c : cases) {
    auto r = mgr->ExtendSession(c.mac, c.minutes);
    ASSERT_FALSE(r.has_value()) << c.minutes;
    EXPECT_EQ(r.error().message(), c.error);
  }
  ASSERT_TRUE(mgr->ExtendSession(kMAC, 1440).has_value());  // exactly 72 hours
  EXPECT_EQ(find(kMAC)->RemainingSecs, 72 * 3600);
  // Both limits are inclusive: 1440 minutes and 72 hours pass, one minute more is refused. A
  // refused extension leaves memory and row as they were; nothing is clipped to the maximum.
  auto over = mgr->ExtendSession(kMAC, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "extension would exceed maximum session duration of 72 hours");
  EXPECT_EQ(find(kMAC)->RemainingSecs, 72 * 3600);
  EXPECT_EQ(row(find(kMAC)->SessionID).RemainingSecs, 72 * 3600);
}

TEST_F(SessionTest, PausedSessionKeepsItsTimeAndShapingUntilResumed) {
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 100, "coin", 0, 0, 0).has_value());
  tick(10);
  runner.clearCalls();
  ASSERT_TRUE(mgr->PauseSession(kMAC).has_value());
  // A pause takes away the admission and nothing else. No tc command appears, so the shaping class
  // is still there when the session resumes.
  EXPECT_THAT(runner.lines(), ElementsAre(kBlockPair, kBlockMAC));
  EXPECT_EQ(mgr->PauseSession(kMAC).error().message(), "session for MAC AA:BB:CC:DD:EE:01 is already paused");
  auto paused = row(find(kMAC)->SessionID);
  EXPECT_TRUE(paused.IsPaused);
  EXPECT_TRUE(paused.PausedAt.has_value());
  EXPECT_EQ(paused.RemainingSecs, 90);

  // One start, ten ticks and one pause make 12 events, so this count is taken after the last of
  // them has arrived.
  const auto before = eventNames(12).size();
  // 200 seconds is more than the 90 left, so a paused session that still counted down would have
  // ended here.
  tick(200);
  EXPECT_EQ(find(kMAC)->RemainingSecs, 90);
  EXPECT_EQ(eventNames(before).size(), before);

  runner.clearCalls();
  ASSERT_TRUE(mgr->ResumeSession(kMAC).has_value());
  EXPECT_EQ(mgr->ResumeSession(kMAC).error().message(), "session for MAC AA:BB:CC:DD:EE:01 is not paused");
  // Admitted again and re-shaped once: the shaper replaces the class it still had.
  EXPECT_THAT(runner.lines(), Contains(kAllowMAC));
  EXPECT_THAT(runner.lines(), Contains("tc class del dev eth1 classid 1:10"));
  EXPECT_THAT(runner.lines(), Contains(StartsWith("tc class add dev eth1 parent 1:1 classid 1:10 htb")));
  auto resumed = find(kMAC).value();
  EXPECT_EQ(resumed.RemainingSecs, 90);
  // The end is worked out afresh from the time left. The end stored before the pause already lies
  // in the past after 200 paused seconds.
  EXPECT_EQ(resumed.ExpiresAt, clock.now() + 90s);
  EXPECT_FALSE(row(resumed.SessionID).IsPaused);
  auto names = eventNames(before + 1);
  EXPECT_THAT(std::vector<std::string>(names.end() - 2, names.end()), ElementsAre("session:pause", "session:resume"));
  tick(90);
  EXPECT_FALSE(find(kMAC).has_value());
}

TEST_F(SessionTest, DataBudgetIsReadFromOneListingPerPoll) {
  // The first client's two directions are added up: 400 + 600 = 1000, exactly its limit, which is
  // enough to end it. The second stays far below its limit, and the third has no limit (0) and no
  // line, so it stays at 0.
  runner.on(kListCounters,
            "\t\tip saddr 10.0.0.10 counter packets 1 bytes 400 # handle 11\n"
            "\t\tip daddr 10.0.0.10 counter packets 1 bytes 600 # handle 12\n"
            "\t\tip saddr 10.0.0.11 counter packets 1 bytes 10 # handle 13\n");
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 3600, "coin", 0, 0, 1000).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:02", "10.0.0.11", 3600, "coin", 0, 0, 1000).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:03", "10.0.0.12", 3600, "coin", 0, 0, 0).has_value());
  runner.clearCalls();
  // Counters are polled every fifth second: four ticks bring no listing, the next one does,
  // however many sessions there are.
  tick(4);
  EXPECT_EQ(runner.count(kListCounters), 0u);
  tick();
  EXPECT_FALSE(find(kMAC).has_value());  // 1000 of 1000 used
  EXPECT_EQ(find("AA:BB:CC:DD:EE:02")->DataUsed, 10);
  EXPECT_EQ(find("AA:BB:CC:DD:EE:03")->DataUsed, 0);
  // One listing for the poll, one for removing the ended client's counters.
  EXPECT_EQ(runner.count(kListCounters), 2u);
}

TEST_F(SessionTest, FailedCounterReadingIsSkipped) {
  // The data limit of 1000 matters here, as it gives the poll something to check. Ten ticks cover
  // two failed polls, and an unreadable counter must neither end the session nor stop its
  // countdown: 3600 - 10 = 3590.
  runner.failExit(kListCounters, 1, "Error: No such file or directory");
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 3600, "coin", 0, 0, 1000).has_value());
  tick(10);
  EXPECT_EQ(find(kMAC)->RemainingSecs, 3590);
}

TEST_F(SessionTest, FailedAdmissionLeavesNothingBehind) {
  // Admission is refused, so the start has to fail as a whole: no session in memory, no row, and
  // no tc command, because shaping comes after the firewall.
  runner.failExit(kAllowMAC, 1, "Error: Could not process rule: No such file or directory");
  auto r = mgr->StartSessionSecs(kMAC, kIP, 60, "coin", 0, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("firewall allow: allow client mac aa:bb:cc:dd:ee:01: nft ["));
  EXPECT_FALSE(find(kMAC).has_value());
  EXPECT_EQ(sessionRows(), 0);
  EXPECT_EQ(db::count<db::Client>(*db).value(), 1);  // the client row stays
  EXPECT_THAT(runner.lines(), Not(Contains(StartsWith("tc "))));
}

TEST_F(SessionTest, InvalidMACNeverReachesTheFirewall) {
  // The third text begins with a valid MAC, so a check of the beginning alone would let the rest
  // of it into an nft command line.
  for (std::string mac : {"", "not-a-mac", "AA:BB:CC:DD:EE:01 }; flush ruleset; {"}) {
    auto r = mgr->StartSessionSecs(mac, kIP, 60, "coin", 0, 0, 0);
    ASSERT_FALSE(r.has_value()) << mac;
    EXPECT_THAT(r.error().message(), StartsWith("invalid MAC address \""));
    // Callers use this to tell a bad request from a database that could not save. Wrong input must
    // not count as a storage failure.
    EXPECT_FALSE(SessionManager::IsStorageFailure(r.error()));
  }
  // Validation comes before any side effect: no command was run, and neither a client nor a
  // session row was written.
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_EQ(db::count<db::Client>(*db).value(), 0);
  EXPECT_EQ(sessionRows(), 0);
}

TEST_F(SessionTest, TransferEndsTheOldSessionQuietlyAndStartsAFullBudgetOne) {
  runner.on(kListCounters, "\t\tip saddr 10.0.0.10 counter packets 1 bytes 400 # handle 11\n");
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 605, "coin", 100, 200, 1000).has_value());
  const auto oldID = find(kMAC)->SessionID;
  // The fifth tick is also the first poll, so at the transfer 605 - 5 = 600 s are left and 400
  // bytes are used.
  tick(5);
  EXPECT_EQ(find(kMAC)->DataUsed, 400);
  ASSERT_TRUE(mgr->AutoTransferSession(kMAC, "AA:BB:CC:DD:EE:02", "10.0.0.11").has_value());

  EXPECT_FALSE(find(kMAC).has_value());
  EXPECT_FALSE(row(oldID).IsActive);
  auto moved = find("AA:BB:CC:DD:EE:02").value();
  EXPECT_EQ(moved.RemainingSecs, 600);
  EXPECT_EQ(moved.DataLimit, 1000);
  // The time left, the limit and the speeds move over, but the usage starts again at 0, so the new
  // device has the full 1000 bytes.
  EXPECT_EQ(moved.DataUsed, 0);
  EXPECT_EQ(moved.SpeedUp, 100);
  EXPECT_EQ(moved.SpeedDown, 200);
  EXPECT_EQ(row(moved.SessionID).Type, "transfer");
  // One start, five ticks and the start of the new session make seven. The old session ends
  // without session:expire, so listeners do not take the move for a time-out.
  auto names = eventNames(7);
  EXPECT_THAT(names, Not(Contains("session:expire")));
  EXPECT_EQ(names.back(), "session:start");
  EXPECT_THAT(runner.lines(), Contains(kBlockMAC));

  auto missing = mgr->AutoTransferSession(kMAC, "AA:BB:CC:DD:EE:03", "10.0.0.12");
  EXPECT_EQ(missing.error().message(), "no active session for MAC AA:BB:CC:DD:EE:01");
  // The target is checked before the source is ended; in the other order a mistyped MAC would cost
  // the client its running session.
  auto bad = mgr->AutoTransferSession("AA:BB:CC:DD:EE:02", "bogus", "10.0.0.12");
  EXPECT_THAT(bad.error().message(), StartsWith("start transferred session: invalid MAC"));
  EXPECT_TRUE(find("AA:BB:CC:DD:EE:02").has_value());  // a refused transfer keeps its source
}

// nft failing N times (the kernel refusing behind "Could not process rule") must not leave an
// ended client admitted: each end makes one attempt and leaves the rest to the retries.
TEST_F(SessionTest, EveryEndTakesOutPairAndMACRetryingUntilTheFirewallAgrees) {
  test::LogCapture logs;
  struct Case {
    std::string name;
    std::function<void(const std::string& mac)> end;
  };
  const std::vector<Case> cases = {
      {"expire", [&](const std::string&) { tick(); }},
      {"kick", [&](const std::string& mac) { ASSERT_TRUE(mgr->KickSession(mac).has_value()); }},
      {"transfer",
       [&](const std::string& mac) {
         ASSERT_TRUE(mgr->AutoTransferSession(mac, "AA:BB:CC:DD:EE:99", "10.0.0.99").has_value());
       }},
      {"pause", [&](const std::string& mac) { ASSERT_TRUE(mgr->PauseSession(mac).has_value()); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string digit = std::to_string(n++);
    const std::string mac = "AA:BB:CC:DD:EE:1" + digit, ip = "10.0.0.2" + digit;
    const std::string pairDel = "nft delete element inet zovadido allowed_clients { aa:bb:cc:dd:ee:1" + digit +
                                " . " + ip + " }";
    const std::string macDel = "nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:1" + digit + " }";
    // One second long, so that the single tick of the expire case ends it. The other cases do not
    // move the clock.
    ASSERT_TRUE(mgr->StartSessionSecs(mac, ip, 1, "coin", 0, 0, 0).has_value());
    // Scripted replies used up in order: the attempt at the end and the first retry fail, the
    // second retry succeeds.
    runner.failExit(pairDel, 1, kBusy).failExit(pairDel, 1, kBusy).on(pairDel, "");
    c.end(mac);
    EXPECT_EQ(runner.count(pairDel), 1u) << "one attempt where the session ends";
    EXPECT_EQ(runner.count(macDel), 0u) << "the MAC stays while its pair is in";
    EXPECT_EQ(mgr->PendingBlocks(), 1u);
    // The return value is the number of blocks still waiting after this round: 1 after the second
    // failure, 0 after the success. The MAC is removed only in the round in which its pair has
    // gone.
    EXPECT_EQ(mgr->RetryPendingBlocks(), 1u);
    EXPECT_EQ(mgr->RetryPendingBlocks(), 0u);
    EXPECT_EQ(runner.count(pairDel), 3u);
    EXPECT_EQ(runner.count(macDel), 1u);
    EXPECT_EQ(mgr->RetryPendingBlocks(), 0u);
    EXPECT_EQ(runner.count(pairDel), 3u) << "nothing more once done";
  }
  // Two failed attempts in each of four cases make 8 lines, and one success in each makes 4.
  EXPECT_EQ(logs.matching("session_manager: BlockClient attempt failed, retrying").size(), 8u);
  EXPECT_EQ(logs.matching("session_manager: blocked client after retrying").size(), 4u);
  EXPECT_THAT(eventNames(8), Contains("session:kick"));
}

TEST_F(SessionTest, AFailingFirewallNeverHoldsUpTheClock) {
  test::LogCapture logs;
  std::atomic<bool> broken{true};
  // Only deletions of set elements fail; nullopt leaves the other commands to the fake's usual
  // answer, so the sessions can still be admitted. The flag is atomic because the handler runs on
  // whichever thread issues a command.
  runner.onAny([&](const FakeRunner::Call& c) -> std::optional<Result<std::string>> {
    if (broken && c.line().starts_with("nft delete element")) return zz::fail("nft: exit status 1 (stderr: " + kBusy + ")");
    return std::nullopt;
  });
  for (int i = 0; i < 30; ++i) {
    // Seventeen characters of MAC text and the terminating zero.
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02X", i);
    ASSERT_TRUE(mgr->StartSessionSecs(mac, "10.0.1." + std::to_string(i + 1), 2, "coin", 0, 0, 0).has_value());
  }
  runner.clearCalls();
  tick(2);
  // Every session ended on its tick, with one attempt each and no waiting in between.
  EXPECT_TRUE(mgr->GetAllActive().empty());
  // Only the pair deletions are counted, one for each session. Their failure stops the attempt
  // before the MAC is tried.
  EXPECT_EQ(std::ranges::count_if(runner.lines(), [](const std::string& l) {
              return l.starts_with("nft delete element inet zovadido allowed_clients");
            }),
            30);
  EXPECT_EQ(mgr->PendingBlocks(), 30u);
  // The attempt at the session's end and two retries make three, the point at which the error is
  // logged, once per client. The blocks stay queued after that, which the 30 still pending show.
  mgr->RetryPendingBlocks();
  EXPECT_EQ(mgr->RetryPendingBlocks(), 30u);
  EXPECT_EQ(logs.matching("session_manager: failed to block after 3 attempts — client may have free internet").size(),
            30u);
  broken = false;
  runner.clearCalls();
  EXPECT_EQ(mgr->RetryPendingBlocks(), 0u);
  EXPECT_EQ(runner.lines().size(), 60u);  // each pair, then each MAC
}

TEST_F(SessionTest, ARetryNeverUndoesANewerAdmission) {
  const std::string pairDel2 = "nft delete element inet zovadido allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.11 }";
  std::atomic<bool> broken{true};
  runner.onAny([&](const FakeRunner::Call& c) -> std::optional<Result<std::string>> {
    if (broken && c.line().starts_with("nft delete element")) return zz::fail("nft: exit status 1 (stderr: " + kBusy + ")");
    return std::nullopt;
  });
  // Kicked while the firewall fails, then back with the same address before the retry.
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 600, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->KickSession(kMAC).has_value());
  // The pending block names the very pair this start admits again. The retry has to drop it
  // without running a command, or the new session would be cut off.
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 600, "coin", 0, 0, 0).has_value());
  broken = false;
  runner.clearCalls();
  EXPECT_EQ(mgr->RetryPendingBlocks(), 0u);
  EXPECT_THAT(runner.lines(), IsEmpty()) << "the running session's admission stays";

  // Back with another address: the old pair goes, the MAC stays.
  broken = true;
  ASSERT_TRUE(mgr->KickSession(kMAC).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, "10.0.0.11", 600, "coin", 0, 0, 0).has_value());
  broken = false;
  runner.clearCalls();
  EXPECT_EQ(mgr->RetryPendingBlocks(), 0u);
  EXPECT_THAT(runner.lines(), ElementsAre(kBlockPair));
  ASSERT_TRUE(mgr->KickSession(kMAC).has_value());
  EXPECT_THAT(runner.lines(), Contains(pairDel2));
}

TEST_F(SessionTest, EventsPastTheQueueCapacityAreDroppedWithoutBlocking) {
  test::LogCapture logs;
  std::latch entered(1), release(1);
  std::atomic<int> delivered{0};
  // The first delivery blocks inside the callback, so everything sent after it piles up in the
  // queue and the overflow can be counted exactly. The lambda uses locals of the test, so the
  // manager has to be gone before they are.
  mgr->SetEventCallback([&](const std::string&, const nlohmann::json&) {
    if (delivered++ == 0) {
      entered.count_down();
      release.wait();
    }
  });
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 60, "coin", 0, 0, 0).has_value());
  entered.wait();  // the worker holds the first event
  // The worker already holds the start event, so these 299 compete for 256 places and 43 are
  // dropped. A dropped event does not fail the action: each extension still succeeds.
  for (int i = 0; i < 299; ++i) ASSERT_TRUE(mgr->ExtendSession(kMAC, 1).has_value());
  EXPECT_EQ(logs.matching("session_manager: event channel full, dropping event").size(), 299u - 256u);
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:02", "10.0.0.11", 60, "coin", 0, 0, 0).has_value());
  EXPECT_EQ(logs.matching("session_manager: event channel full, dropping event").size(), 299u - 256u + 1u);
  // Ticks do not count against the capacity: a session has at most one waiting.
  tick(3, /*deliver=*/false);
  EXPECT_EQ(logs.matching("session_manager: event channel full, dropping event").size(), 299u - 256u + 1u);
  // Released before the reset, because destroying the manager waits for the worker, and the worker
  // is waiting on this latch.
  release.count_down();
  mgr.reset();  // drains the queue
  // The held start and 256 queued events make 257, plus the newest tick of each of the two
  // sessions: 259. The dropped ones never arrive.
  EXPECT_EQ(delivered, 257 + 2);
}

TEST_F(SessionTest, AWaitingTickIsReplacedByTheSessionsNewestAfterItsOtherEvents) {
  std::latch entered(1), release(1);
  // Written by the worker alone and read only after the manager is gone, so it needs no lock.
  std::vector<std::string> seen;  // event mac remainingSecs
  mgr->SetEventCallback([&](const std::string& name, const nlohmann::json& payload) {
    // substr(15) keeps the last two characters of the 17 character MAC, enough to tell the
    // sessions apart. An event without remainingSecs is shown as 0.
    seen.push_back(name + " " + payload["mac"].get<std::string>().substr(15) + " " +
                   payload.value("remainingSecs", nlohmann::json(0)).dump());
    if (seen.size() == 1) {
      entered.count_down();
      release.wait();
    }
  });
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 60, "coin", 0, 0, 0).has_value());
  entered.wait();  // the worker holds the first event
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:02", "10.0.0.11", 60, "coin", 0, 0, 0).has_value());
  // The first session goes 60 - 3 = 57, plus 60 for the extension is 117, then 116 after the last
  // tick; the second ends up at 60 - 4 = 56. Older ticks are replaced, so five events remain, and
  // no tick from before the extension can follow it with a lower time.
  tick(3, /*deliver=*/false);
  ASSERT_TRUE(mgr->ExtendSession(kMAC, 1).has_value());
  tick(1, /*deliver=*/false);
  release.count_down();
  mgr.reset();  // drains the queue
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre("session:start 01 60", "session:start 02 60", "session:extend 01 117"));
  // The order between the ticks of different sessions is not promised, hence the unordered match.
  EXPECT_THAT(std::vector(seen.begin() + 3, seen.end()),
              UnorderedElementsAre("session:tick 01 116", "session:tick 02 56"));
}

TEST_F(SessionTest, StartLoadsStoredSessions) {
  test::LogCapture logs;
  // The client goes in first because the session row needs its ID, which the insert fills in.
  auto store = [&](std::string mac, std::string ip, Time expires, bool paused, std::int64_t remaining) {
    db::Client c;
    c.MAC = mac;
    EXPECT_TRUE(db::insert(*db, c).has_value());
    db::Session s;
    s.ClientID = c.ID;
    s.MAC = mac;
    s.IPAddress = ip;
    s.Type = "coin";
    s.StartedAt = clock.now() - 1h;
    s.ExpiresAt = expires;
    s.RemainingSecs = remaining;
    s.DataLimitBytes = 5000;
    s.DataUsedBytes = 1200;
    s.IsPaused = paused;
    if (paused) s.PausedAt = clock.now() - 10min;
    EXPECT_TRUE(db::insert(*db, s).has_value());
    return s.ID;
  };
  // A running session's time comes from ExpiresAt and not from the stored 30 s: 100.5 s ahead
  // gives 100, the fraction dropped.
  store("AA:BB:CC:DD:EE:01", "10.0.0.10", clock.now() + 100s + 500ms, false, 30);
  // Its end passed 5 s ago, so it is over although the column still says 30 s. Time goes on for a
  // running session while the manager is down.
  const auto staleID = store("AA:BB:CC:DD:EE:02", "10.0.0.11", clock.now() - 5s, false, 30);
  // For a paused session it is the other way round: the stored 250 s count, and an ExpiresAt in
  // the past is ignored.
  store("AA:BB:CC:DD:EE:03", "10.0.0.12", clock.now() - 1h, true, 250);

  ASSERT_TRUE(mgr->Start().has_value());
  auto running = find("AA:BB:CC:DD:EE:01").value();
  EXPECT_EQ(running.RemainingSecs, 100);
  EXPECT_EQ(running.DataUsed, 1200);
  EXPECT_EQ(running.DataUsedBaseline, 1200);
  auto paused = find("AA:BB:CC:DD:EE:03").value();
  EXPECT_TRUE(paused.paused());
  EXPECT_EQ(paused.RemainingSecs, 250);
  EXPECT_FALSE(find("AA:BB:CC:DD:EE:02").has_value());
  EXPECT_FALSE(row(staleID).IsActive);

  EXPECT_THAT(runner.lines(), Contains(kAllowMAC));
  // The stale client is blocked as well as marked ended, in case the firewall still admits it. The
  // paused one gets no command until it resumes.
  EXPECT_THAT(runner.lines(), Contains("nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:02 }"));
  EXPECT_THAT(runner.lines(), Not(Contains(HasSubstr("aa:bb:cc:dd:ee:03"))));
  EXPECT_TRUE(logs.has("INFO", "session_manager: expired stale session"));
  EXPECT_THAT(logs.matching("msg=\"session_manager: loaded sessions\""), ElementsAre(HasSubstr("count=2")));

  // The baseline carries the bytes used before the restart into the new counter's readings.
  runner.on(kListCounters, "\t\tip daddr 10.0.0.10 counter packets 1 bytes 300 # handle 11\n");
  tick(5);
  // Baseline 1200 plus the new counter's 300 gives 1500.
  EXPECT_EQ(find("AA:BB:CC:DD:EE:01")->DataUsed, 1500);
  // The session found stale at start-up is ended without an event, so the five ticks' worth of
  // events holds no session:expire.
  EXPECT_THAT(eventNames(5), Not(Contains("session:expire")));
}

// A paused session loaded at start-up has no counter in the (fresh) firewall; one paused in
// this run still has its own. After a resume each has exactly one, read on top of what it used.
TEST_F(SessionTest, ResumeLeavesOneCounterAndTheRightBaseline) {
  // The rule for one direction stands for the client's counters here: its count says how often
  // they were installed.
  const std::string kAddCounter = "nft add rule inet zovadido data_count ip saddr 10.0.0.12 counter";
  db::Client c;
  c.MAC = "AA:BB:CC:DD:EE:03";
  ASSERT_TRUE(db::insert(*db, c).has_value());
  db::Session stored;
  stored.ClientID = c.ID;
  stored.MAC = c.MAC;
  stored.IPAddress = "10.0.0.12";
  stored.Type = "coin";
  stored.StartedAt = clock.now() - 1h;
  stored.ExpiresAt = clock.now() - 10min;
  stored.RemainingSecs = 250;
  stored.DataLimitBytes = 5000;
  stored.DataUsedBytes = 1200;
  stored.IsPaused = true;
  stored.PausedAt = clock.now() - 20min;
  ASSERT_TRUE(db::insert(*db, stored).has_value());
  ASSERT_TRUE(mgr->Start().has_value());
  EXPECT_EQ(find(c.MAC)->DataUsedBaseline, 1200);
  EXPECT_EQ(runner.count(kAddCounter), 0u);

  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 600, "coin", 0, 0, 5000).has_value());
  ASSERT_TRUE(mgr->PauseSession(kMAC).has_value());
  // This client's counter outlived the pause, so the resume must not add a second one, which would
  // count its traffic twice. The client loaded from the database gets its first counter on the
  // next line.
  ASSERT_TRUE(mgr->ResumeSession(kMAC).has_value());
  ASSERT_TRUE(mgr->ResumeSession(c.MAC).has_value());
  EXPECT_EQ(runner.count(kAddCounter), 1u);
  EXPECT_EQ(runner.count("nft add rule inet zovadido data_count ip saddr 10.0.0.10 counter"), 1u);

  runner.on(kListCounters,
            "\t\tip saddr 10.0.0.12 counter packets 1 bytes 300 # handle 11\n"
            "\t\tip saddr 10.0.0.10 counter packets 1 bytes 400 # handle 12\n");
  tick(5);
  EXPECT_EQ(find(c.MAC)->DataUsed, 1500);
  EXPECT_EQ(find(kMAC)->DataUsed, 400);
  // Paused again and resumed in this run: still the one counter, still the same baseline.
  ASSERT_TRUE(mgr->PauseSession(c.MAC).has_value());
  ASSERT_TRUE(mgr->ResumeSession(c.MAC).has_value());
  EXPECT_EQ(runner.count(kAddCounter), 1u);
  tick(5);
  // The counter still reads 300, and 1200 + 300 stays 1500. Had the second resume taken 1500 as
  // its baseline, the same reading would give 1800.
  EXPECT_EQ(find(c.MAC)->DataUsed, 1500);
}

TEST_F(SessionTest, ClientRowsAreMarkedSeenWhenTheManagerUpdatesThem) {
  // Looks the row up on each call, so every check sees what is stored at that moment. Exact
  // equality works because the database stamps rows with the fake clock.
  auto lastSeen = [&] { return db::first<db::Client>(*db, "mac = ?", {kMAC}).value().value().LastSeen; };
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 600, "coin", 0, 0, 0).has_value());
  EXPECT_EQ(lastSeen(), clock.now());
  clock.advance(10min);
  ASSERT_TRUE(mgr->KickSession(kMAC).has_value());  // totals
  EXPECT_EQ(lastSeen(), clock.now());
  clock.advance(1h);
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, "10.0.0.99", 600, "coin", 0, 0, 0).has_value());  // address
  EXPECT_EQ(lastSeen(), clock.now());
}

TEST_F(SessionTest, ProgressIsWrittenEveryThirtySecondsAndNeverOvertakesALaterWrite) {
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 65, "coin", 0, 0, 0).has_value());
  const auto id = find(kMAC)->SessionID;
  tick(5);  // 60 s left: a progress write
  mgr->FlushProgress();
  EXPECT_EQ(row(id).RemainingSecs, 60);
  EXPECT_EQ(row(id).ExpiresAt, clock.now() + 60s);

  // A progress write still pending when the session is extended must not undo the extension.
  tick(30);  // 30 s left: posted, maybe not yet written
  ASSERT_TRUE(mgr->ExtendSession(kMAC, 2).has_value());
  mgr->FlushProgress();
  // 30 + 120 = 150. The pending write carries 30 s, and landing after the extension it would take
  // back the two minutes.
  EXPECT_EQ(row(id).RemainingSecs, 150);

  // Nor may one land on a row that has ended.
  tick(30);  // 120 s left
  ASSERT_TRUE(mgr->KickSession(kMAC).has_value());
  mgr->FlushProgress();
  EXPECT_FALSE(row(id).IsActive);
  // The kick stores the time that was left, 150 - 30 = 120, and does not set it to 0 as an expiry
  // does.
  EXPECT_EQ(row(id).RemainingSecs, 120);
}

// A restore replaces the database under running sessions: the ids they hold now name rows of
// the restored database (other devices' sessions), which none of their writes may touch.
TEST_F(SessionTest, SessionsRunningWhenTheDatabaseIsReplacedNeverWriteItsRows) {
  const std::string other = "AA:BB:CC:DD:EE:02";
  ASSERT_TRUE(mgr->StartSessionSecs(other, "10.0.0.11", 500, "coin", 0, 0, 0).has_value());
  const auto id = find(other)->SessionID;
  const std::string backup = dir.file("backup.db");
  // Copied while the session runs, so the backup holds this row as active with 500 s. The kick
  // that follows changes the live database only.
  ASSERT_TRUE(db->copyTo(backup).has_value());
  ASSERT_TRUE(mgr->KickSession(other).has_value());

  // Running sessions, one of them on the id the backup's row has; then the restore.
  ASSERT_TRUE(db->exec("DELETE FROM sessions").has_value());
  (void)db->exec("UPDATE sqlite_sequence SET seq = ? WHERE name = 'sessions'", {id - 1});
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 65, "coin", 0, 0, 0).has_value());
  // The test rests on this clash: the running session and the backup's row of another device share
  // one id. If they differed, the checks at the end would pass without proving anything.
  ASSERT_EQ(find(kMAC)->SessionID, id);
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:03", "10.0.0.12", 3, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(db->replaceWith(backup).has_value());

  // At 65 - 5 = 60 s a progress write falls due, and the 3 second session ends on the way.
  // Together with the extension and the pause this tries the different kinds of write on ids that
  // are no longer theirs.
  tick(5);  // a progress write of kMAC, and the other one's end
  ASSERT_TRUE(mgr->ExtendSession(kMAC, 1).has_value());
  ASSERT_TRUE(mgr->PauseSession(kMAC).has_value());
  // A session started after the restore has a row of the restored database, and keeps it.
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:04", "10.0.0.13", 90, "coin", 0, 0, 0).has_value());
  const auto fresh = find("AA:BB:CC:DD:EE:04")->SessionID;
  ASSERT_TRUE(mgr->ExtendSession("AA:BB:CC:DD:EE:04", 1).has_value());
  // 90 + 60 = 150 reaches the row, so writes are held back per session and not for the manager as
  // a whole.
  EXPECT_EQ(row(fresh).RemainingSecs, 150);

  mgr->FlushProgress();
  mgr->Stop();  // the save on shutdown
  const auto restored = row(id);
  EXPECT_EQ(restored.MAC, other);
  EXPECT_TRUE(restored.IsActive);
  EXPECT_FALSE(restored.IsPaused);
  EXPECT_EQ(restored.RemainingSecs, 500);
}

// The database refuses every change of a session row (a full disk), until `restore`.
void refuseSessionWrites(db::Database& db) {
  // RAISE(ABORT) undoes the statement and returns this text as its error, which is how the
  // expected messages below come to end in it. Only the sessions table is affected; client rows
  // can still be written.
  for (const char* what : {"UPDATE", "INSERT"})
    ASSERT_TRUE(db.exec(std::string("CREATE TRIGGER refuse_") + what + " BEFORE " + what +
                        " ON sessions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                    .has_value());
}
// Drops both triggers by the names the loop above gave them, so the two functions have to be
// changed together.
void acceptSessionWrites(db::Database& db) {
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse_UPDATE").has_value());
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse_INSERT").has_value());
}

TEST_F(SessionTest, ActionsWhoseWriteFailsAnswerAnErrorAndChangeNothing) {
  const std::string paused = "AA:BB:CC:DD:EE:04";
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 600, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs(paused, "10.0.0.14", 600, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->PauseSession(paused).has_value());
  tick(5);
  const auto before = find(kMAC).value();
  const auto beforeRow = row(before.SessionID);
  // Ticks flush their events, so everything sent so far is already counted here, not just the four
  // asked for.
  const auto eventsBefore = eventNames(4).size();
  refuseSessionWrites(*db);
  runner.clearCalls();

  test::LogCapture logs;
  struct Case {
    const char* name;
    std::function<Result<>()> action;
    const char* error;
  } cases[] = {
      {"extend", [&] { return mgr->ExtendSession(kMAC, 5); }, "save extended session: database or disk is full"},
      {"add time", [&] { return mgr->StartSessionSecs(kMAC, kIP, 60, "coin", 0, 0, 0); },
       "save extended session: database or disk is full"},
      {"pause", [&] { return mgr->PauseSession(kMAC); }, "save paused session: database or disk is full"},
      {"resume", [&] { return mgr->ResumeSession(paused); }, "save resumed session: database or disk is full"},
      {"kick", [&] { return mgr->KickSession(kMAC); }, "save ended session: database or disk is full"},
      {"transfer", [&] { return mgr->AutoTransferSession(kMAC, "AA:BB:CC:DD:EE:02", "10.0.0.11"); },
       "start transferred session: save ended session: database or disk is full"},
      {"start", [&] { return mgr->StartSessionSecs("AA:BB:CC:DD:EE:03", "10.0.0.12", 60, "coin", 0, 0, 0); },
       "create session: database or disk is full"},
  };
  // The cases run one after another on the same two sessions, which works because each failed
  // action has to leave them exactly as it found them. The checks in the loop compare with the
  // state before the first case.
  for (const auto& c : cases) {
    auto r = c.action();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(SessionManager::IsStorageFailure(r.error())) << c.name;
    auto now = find(kMAC);
    ASSERT_TRUE(now.has_value()) << c.name;
    EXPECT_EQ(now->RemainingSecs, before.RemainingSecs) << c.name;
    EXPECT_EQ(now->ExpiresAt, before.ExpiresAt) << c.name;
    EXPECT_FALSE(now->paused()) << c.name;
    EXPECT_TRUE(find(paused)->paused()) << c.name;
  }
  EXPECT_FALSE(find("AA:BB:CC:DD:EE:02").has_value());
  EXPECT_FALSE(find("AA:BB:CC:DD:EE:03").has_value());
  EXPECT_EQ(logs.matching("session_manager: failed to update").size(), 5u);
  // Nobody was let out or in: the transfer's target was let in first and is out again.
  EXPECT_EQ(runner.count(kBlockMAC), 0u);
  EXPECT_EQ(runner.count("nft add element inet zovadido allowed_macs { aa:bb:cc:dd:ee:04 }"), 0u);
  EXPECT_EQ(runner.count("nft delete element inet zovadido allowed_macs { aa:bb:cc:dd:ee:02 }"), 1u);
  mgr->FlushEvents();
  // eventNames(0) does not wait, so the flush before it matters: an event sent by a failed action
  // would have arrived by now.
  EXPECT_EQ(eventNames(0).size(), eventsBefore);
  const auto rowNow = row(before.SessionID);
  EXPECT_EQ(rowNow.ExpiresAt, beforeRow.ExpiresAt);
  EXPECT_TRUE(rowNow.IsActive);

  // Once the database takes writes again, the same actions go through and are stored.
  acceptSessionWrites(*db);
  ASSERT_TRUE(mgr->ExtendSession(kMAC, 5).has_value());
  // Five minutes are added once: the attempts that failed earlier have left nothing behind to be
  // added later.
  EXPECT_EQ(find(kMAC)->RemainingSecs, before.RemainingSecs + 300);
  EXPECT_EQ(row(before.SessionID).ExpiresAt, beforeRow.ExpiresAt + 300s);
  ASSERT_TRUE(mgr->ResumeSession(paused).has_value());
  EXPECT_FALSE(row(find(paused)->SessionID).IsPaused);
}

TEST_F(SessionTest, SessionsTheClockEndsWhileTheDatabaseRefusesAreSavedOnceItTakesWrites) {
  test::LogCapture logs;
  // Shortens the wait between attempts, so that many fall within the 20 ms sleep below.
  mgr->SetSaveRetryPause(1ms);
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 3, "coin", 0, 0, 0).has_value());
  const auto id = find(kMAC)->SessionID;
  refuseSessionWrites(*db);
  tick(3);
  // The clock ends it on time, whatever the database says.
  EXPECT_FALSE(find(kMAC).has_value());
  EXPECT_THAT(runner.lines(), Contains(kBlockMAC));
  EXPECT_THAT(eventNames(2), Contains("session:expire"));
  // Returns although the ending could not be stored. The row is still active, and the ending is
  // kept for later attempts, counted by UnsavedEndings.
  mgr->FlushProgress();
  EXPECT_TRUE(row(id).IsActive);
  EXPECT_EQ(mgr->UnsavedEndings(), 1u);
  std::this_thread::sleep_for(20ms);  // several more attempts, logged once
  EXPECT_EQ(logs.matching("session_manager: failed to update expired session").size(), 1u);

  acceptSessionWrites(*db);
  // Soon after, but a loaded machine may take a while: the deadline is generous.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       mgr->UnsavedEndings() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(mgr->UnsavedEndings(), 0u);
  EXPECT_FALSE(row(id).IsActive);
  EXPECT_EQ(row(id).RemainingSecs, 0);
  auto client = db::first<db::Client>(*db, "mac = ?", {kMAC}).value().value();
  EXPECT_EQ(client.TotalTimeSecs, 3);  // counted once, however many attempts it took
  EXPECT_TRUE(logs.has("INFO", "session_manager: session change saved after retry"));
}

// An action waiting for a database that another process holds does not hold up the clock.
TEST_F(SessionTest, TheClockGoesOnWhileAnActionWaitsForTheDatabase) {
  ASSERT_TRUE(mgr->StartSessionSecs(kMAC, kIP, 600, "coin", 0, 0, 0).has_value());
  ASSERT_TRUE(mgr->StartSessionSecs("AA:BB:CC:DD:EE:02", "10.0.0.11", 2, "coin", 0, 0, 0).has_value());
  const auto id = find(kMAC)->SessionID;
  const auto end = row(id).ExpiresAt;
  // A second connection to the same file plays the other process. Its exclusive transaction keeps
  // the manager's writes waiting until the COMMIT below.
  auto other = db::OpenDatabase(db->path()).value();
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE").has_value());

  // Written by the admin thread and read only after the join, so it needs no lock.
  Result<> extended;
  std::thread admin([&] { extended = mgr->ExtendSession(kMAC, 5); });
  std::this_thread::sleep_for(200ms);  // the extension is waiting for the lock
  // Real time, because the fake clock moves only when told to. Three ticks that had to wait for
  // the held database would exceed the second allowed here.
  const auto started = std::chrono::steady_clock::now();
  tick(3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(find("AA:BB:CC:DD:EE:02").has_value());  // ended on time
  EXPECT_EQ(find(kMAC)->RemainingSecs, 597);

  ASSERT_TRUE(other->exec("COMMIT").has_value());
  admin.join();
  ASSERT_TRUE(extended.has_value()) << extended.error().message();
  // The five minutes go on top of what is left when the write gets through: 597 + 300 = 897.
  // Adding them to the 600 s seen when the call began would give back the three seconds used
  // meanwhile.
  EXPECT_EQ(find(kMAC)->RemainingSecs, 897);
  EXPECT_EQ(row(id).ExpiresAt, end + 300s);
}

}  // namespace
}  // namespace zz::hotspot
