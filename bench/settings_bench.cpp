// Settings reads and writes against a real database file (WAL, default synchronous mode), as
// the dashboard and the start-up path use them. Reported as items/s = operations per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/settings.h"

namespace {

namespace fs = std::filesystem;

// Owns a temporary directory and the migrated database in it, filled with a small set of settings.
class BenchDB {
 public:
  BenchDB() {
    // mkdtemp writes the generated name over the X characters, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "zzbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto db = zz::db::OpenDatabase((dir_ / "zovadido.db").string());
    if (!db || !zz::db::autoMigrate(**db)) throw std::runtime_error("cannot prepare the database");
    db_ = std::move(*db);
    // Fifty filler rows keep the looked-up key from being alone in the table.
    for (int i = 0; i < 50; ++i)
      (void)zz::db::SetSetting(*db_, "key" + std::to_string(i), "value " + std::to_string(i), "general");
    (void)zz::db::SetSetting(*db_, "machineName", "Bench gateway", "general");
  }
  ~BenchDB() {
    // The database is closed before its directory is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  zz::db::Database& db() { return *db_; }

 private:
  fs::path dir_;
  std::unique_ptr<zz::db::Database> db_;
};

BenchDB& bench() {
  // A local static is initialised once even if two benchmark threads arrive together, and all the
  // benchmarks share its database.
  static BenchDB b;
  return b;
}

void BM_GetSetting(benchmark::State& state) {
  auto& db = bench().db();
  for (auto _ : state) {
    auto v = zz::db::GetSetting(db, "machineName");
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with one thread and then two on the same Database object; wall time shows whether the
// readers hold each other up.
BENCHMARK(BM_GetSetting)->ThreadRange(1, 2)->UseRealTime();

void BM_GetSettingMissing(benchmark::State& state) {
  auto& db = bench().db();
  for (auto _ : state) {
    // This key is not among the seeded ones, so the result is left unchecked.
    auto v = zz::db::GetSetting(db, "no_such_key");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSettingMissing);

// Replacing an existing row: one committed transaction each.
void BM_SetSetting(benchmark::State& state) {
  auto& db = bench().db();
  std::int64_t n = 0;
  for (auto _ : state) {
    // The address cycles through 250 values, so successive writes store different text. The first
    // write creates the row and later ones replace it.
    auto r = zz::db::SetSetting(db, "dmzHostIP", "10.0.0." + std::to_string(n++ % 250), "firewall");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time counts here, because waiting for the disk uses no CPU time.
BENCHMARK(BM_SetSetting)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
