// fuzz-options: -detect_leaks=0
// (Leak checks are off: the services under test keep state from one input to the next.)
// What host commands print, read back by the services that ran them: nft listings (sets,
// chains with handles, counters), `ip neigh`, `ip -o -4 addr`, `iw station dump`. A fake
// command runner answers every command with the fuzzer's text. The first byte picks the
// reader. Whatever a listing says, the commands that follow from it carry only rule handles
// (digits) and addresses the readers parsed, and the readers agree with each other.
#include <chrono>
#include <cstdint>
#include <fstream>

#include "core/config.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/address.h"
#include "fakes/fake_runner.h"
#include "fuzz_support.h"
#include "host/probes.h"
#include "subscribers/pppoe.h"
#include "traffic/firewall.h"
#include "traffic/network.h"

namespace {

using namespace zz;
using namespace std::chrono_literals;

struct World {
  World() {
    runner.onAny([this](const test::FakeRunner::Call&) -> std::optional<Result<std::string>> { return output; });
    db = std::move(db::OpenDatabase(fuzz::Scratch::path("output.db")).value());
    if (!db::autoMigrate(*db)) fuzz::violated("migration failed");
    std::ofstream(fuzz::Scratch::path("config.json")) << "{}";
    cfg = std::move(Config::loadFile(fuzz::Scratch::path("config.json")).value());
    cfg->Network.Mode = "router";
    pppoe = std::make_unique<subscribers::PPPoEService>(
        *db, *cfg, fw, runner,
        subscribers::PPPoEPaths{.pppDir = fuzz::Scratch::path("ppp"), .scriptsDir = fuzz::Scratch::path("scripts")});
    // Subscribers whose links a restart may find still up.
    for (int i = 0; i < 3; ++i) {
      db::Subscriber s;
      s.Username = "sub" + std::to_string(i);
      s.Password = "pw";
      s.SpeedDownKbps = 10000;
      s.SpeedUpKbps = 2000;
      s.IsActive = true;
      s.ExpiresAt = db->now() + 24h;
      s.AssignedIP = "10.0.1." + std::to_string(10 + i);
      s.PPPInterface = "ppp" + std::to_string(i);
      subs.push_back(s);
    }
  }
  void resetSubscribers() {
    (void)db->exec("DELETE FROM subscribers");
    for (auto s : subs)
      if (!db::insert(*db, s)) fuzz::violated("cannot store a subscriber");
  }

  std::string output;
  test::FakeRunner runner;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<Config> cfg;
  traffic::FirewallManager fw{"eth1", "eth0", "10.0.0.1", runner};
  std::unique_ptr<subscribers::PPPoEService> pppoe;
  std::vector<db::Subscriber> subs;
};

World& world() {
  static World w;
  return w;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Every rule deletion names a handle and nothing else from the listing.
void checkDeletions(const test::FakeRunner& runner) {
  for (const auto& c : runner.calls()) {
    if (c.name != "nft" || c.args.size() < 2 || c.args[0] != "delete" || c.args[1] != "rule") continue;
    if (c.args.size() != 7 || c.args[5] != "handle" || !digits(c.args[6])) fuzz::violated("rule deletion with more than a handle");
  }
}

void allowedMACs(World& w) {
  auto macs = w.fw.ListAllowedMACs();
  if (!macs) return;
  for (const auto& m : *macs) {
    auto parsed = net::Mac::parse(m);
    if (!parsed || parsed->lower() != m) fuzz::violated("listed MAC not in lower-case canonical form");
    auto allowed = w.fw.IsAllowed(*parsed);
    if (!allowed || !*allowed) fuzz::violated("a listed MAC is not allowed");
  }
}

void dataUsage(World& w) {
  auto all = w.fw.GetAllDataUsage();
  if (!all) return;
  for (const auto& [ip, bytes] : *all) {
    if (bytes < 0) fuzz::violated("negative byte count");
    auto one = w.fw.GetDataUsage(ip);
    if (!one || *one != bytes) fuzz::violated("one address's usage differs from the listing of all");
  }
  if (!all->empty()) (void)w.fw.RemoveDataCounter(all->begin()->first);
  (void)w.fw.RemoveDataCounter(net::Ipv4::parse("10.0.0.23").value());
}

void taggedRules(World& w) {
  (void)w.fw.ClearDMZ();
  (void)w.fw.RemoveVLANRules("eth1.10");
  (void)w.fw.RemovePPPoESubnet(net::Ipv4Range::parse("10.0.1.0/24").value());
  w.fw.CleanupSpeedTest();
}

void speedTestCounters(World& w) {
  auto all = w.fw.ReadSpeedTestCounters();
  if (all)
    for (const auto& [name, bytes] : *all)
      if (!name.starts_with("speedtest_")) fuzz::violated("counter without the speed-test prefix");
  (void)w.fw.ReadSpeedTestCounter("ann");
}

void neighbours(World& w) {
  const std::string mac = host::MACFromIP(w.runner, "10.0.0.23");
  if (!mac.empty() && (!host::IsValidMAC(mac) || host::NormalizeMAC(mac) != mac))
    fuzz::violated("neighbour MAC not in canonical form");
  traffic::NetworkManager network(*w.cfg, w.runner);
  auto st = network.GetStatus();
  if (st.UniqueMACCount < 0 || st.ClientCount < 0) fuzz::violated("negative client count");
}

void pppLinks(World& w) {
  w.resetSubscribers();
  w.pppoe->RecoverSessions();
  // What recovery admits are the stored addresses of the links it found up.
  for (const auto& c : w.runner.calls()) {
    if (c.name != "nft" || c.args.size() < 6 || c.args[0] != "add" || c.args[4] != "allowed_ips") continue;
    bool known = false;
    for (const auto& s : w.subs) known = known || c.args[5] == "{ " + s.AssignedIP + " }";
    if (!known) fuzz::violated("recovery admitted an address no subscriber has");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  fuzz::Bytes in(data, size);
  const std::uint8_t reader = in.byte();
  w.output = std::string(in.rest());
  w.runner.clearCalls();
  switch (reader % 6) {
    case 0: allowedMACs(w); break;
    case 1: dataUsage(w); break;
    case 2: taggedRules(w); break;
    case 3: speedTestCounters(w); break;
    case 4: neighbours(w); break;
    case 5: pppLinks(w); break;
  }
  checkDeletions(w.runner);
  return 0;
}
