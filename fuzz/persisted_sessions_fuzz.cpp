// fuzz-options: -detect_leaks=0
// (Leak checks are off: the services under test keep state from one input to the next.)
// The persisted-sessions file as a restart finds it: the session manager restores what it can
// (firewall and shaper through a fake command runner, a real database), deletes the file, and
// every session it restored is one an admin can act on by its MAC. Saved again, the sessions
// come back as they were.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/db/migrate.h"
#include "fakes/fake_runner.h"
#include "fuzz_support.h"
#include "hotspot/session_manager.h"

namespace {

using namespace zz;
using namespace std::chrono_literals;

struct World {
  World() {
    db = std::move(db::OpenDatabase(fuzz::Scratch::path("sessions.db")).value());
    if (!db::autoMigrate(*db)) fuzz::violated("migration failed");
    db->setClock(clock);
  }
  // Fresh tables, so every input starts from the same state.
  void wipe() {
    for (const char* t : {"sessions", "clients"})
      if (!db->exec(std::string("DELETE FROM ") + t)) fuzz::violated("cannot wipe the database");
  }

  std::string file = fuzz::Scratch::path("data/persisted_sessions.json");
  FakeClock clock;
  test::FakeRunner runner;
  std::unique_ptr<db::Database> db;
  traffic::FirewallManager fw{"eth1", "eth0", "10.0.0.1", runner};
  traffic::BandwidthManager shaper{"eth1", 0, 0, 0, 0, runner};
};

World& world() {
  static World w;
  return w;
}

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

struct Seen {
  std::int64_t remaining;
  bool paused;
  bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> table(hotspot::SessionManager& m) {
  std::map<std::string, Seen> out;
  for (const auto& s : m.GetAllActive()) out[s.MAC.str()] = {s.RemainingSecs, s.paused()};
  return out;
}

std::unique_ptr<hotspot::SessionManager> manager(World& w) {
  auto m = std::make_unique<hotspot::SessionManager>(*w.db, w.fw, w.shaper, w.clock, w.file);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // Two managers for the whole run, the process before and after a restart; each input
  // leaves both empty again.
  static auto first = manager(w);
  static auto second = manager(w);
  writeFile(w.file, std::string_view(reinterpret_cast<const char*>(data), size));

  const int restored = first->RestoreSessions();
  if (std::filesystem::exists(w.file)) fuzz::violated("the file outlived its restore");
  const auto before = table(*first);
  if (restored != static_cast<int>(before.size())) fuzz::violated("restored count differs from the table");
  if (before.empty()) return 0;
  for (const auto& [mac, s] : before)
    if (s.remaining <= 0) fuzz::violated("restored a session without time");

  // Saved at shutdown, restored at the next start: the same sessions.
  if (auto r = first->PersistSessions(); !r) fuzz::violated("restored sessions do not save");
  for (const auto& [mac, s] : before)
    if (auto r = first->KickSession(mac); !r) fuzz::violated("a restored session cannot be ended by its MAC");
  if (!first->GetAllActive().empty()) fuzz::violated("sessions left after ending each");
  w.wipe();
  second->RestoreSessions();
  if (table(*second) != before) fuzz::violated("sessions changed through save and restore");
  for (const auto& [mac, s] : before)
    if (auto r = second->KickSession(mac); !r) fuzz::violated("a restored session cannot be ended by its MAC");
  if (!second->GetAllActive().empty()) fuzz::violated("sessions left after ending each");
  w.wipe();
  return 0;
}
