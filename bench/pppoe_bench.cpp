// PPPoE costs with 10,000 subscribers on a database on disk: writing the secrets file (with its
// fsyncs), the once-a-minute expiry check when nobody lapsed and when a whole batch lapses, and
// one speed-test poll over 1,000 watched links (the counter listing is canned; bench/pppoe_lab.py
// times the real nft listing and the link-up path against the real kernel).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/log.h"
#include "subscribers/pppoe.h"
#include "subscribers/speedtest.h"

namespace {

using namespace zz;
using namespace std::chrono_literals;

// Every command succeeds at once; the counter listing is `counters`.
class CannedRunner : public host::CommandRunner {
 public:
  host::RunOutput execute(const std::string&, const std::vector<std::string>& args, const host::RunOptions&) override {
    host::RunOutput out;
    if (args.size() > 1 && args[0] == "list" && args[1] == "counters") out.output = counters;
    return out;
  }
  std::string counters;
};

struct Rig {
  explicit Rig(int subscribers, std::chrono::seconds life = 86400s) {
    log::def().setLevel(log::Level::Error);
    char tmpl[] = "/tmp/zz_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    db = std::move(db::OpenDatabase(dir + "/bench.db").value());
    (void)db::autoMigrate(*db);
    std::ofstream(dir + "/config.json") << R"({"pppoe": {"marketSpeed": {"enabled": true}}})";
    cfg = std::move(Config::loadFile(dir + "/config.json").value());
    fw = std::make_unique<traffic::FirewallManager>("eth1", "eth0", "10.0.0.1", runner);
    pppoe = std::make_unique<subscribers::PPPoEService>(*db, *cfg, *fw, runner,
                                                        subscribers::PPPoEPaths{.pppDir = dir + "/ppp"});
    (void)db->transaction([&](db::Database& tx) -> Result<> {
      for (int i = 0; i < subscribers; ++i) {
        db::Subscriber s;
        s.Username = "user" + std::to_string(i);
        s.Password = "secret-" + std::to_string(i * 7919);
        s.SpeedDownKbps = 10000;
        s.SpeedUpKbps = 2000;
        s.ExpiresAt = Time::now() + life;
        (void)db::insert(tx, s);
      }
      return {};
    });
  }
  ~Rig() {
    pppoe.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  CannedRunner runner;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<traffic::FirewallManager> fw;
  std::unique_ptr<subscribers::PPPoEService> pppoe;
};

void BM_SyncChapSecrets(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (!rig.pppoe->SyncChapSecrets()) state.SkipWithError("sync failed");
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(rig.dir + "/ppp/chap-secrets"));
}
BENCHMARK(BM_SyncChapSecrets)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The steady case: a minute passes and nobody lapsed.
void BM_CheckExpiredNoneLapsed(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  for (auto _ : state) rig.pppoe->CheckExpired();
}
BENCHMARK(BM_CheckExpiredNoneLapsed)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A whole batch lapses at once: every row deactivated and the secrets file rewritten.
void BM_CheckExpiredAllLapse(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>(static_cast<int>(state.range(0)), 0s);
    state.ResumeTiming();
    rig->pppoe->CheckExpired();
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckExpiredAllLapse)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// One poll over N watched links whose counters all grew (the busiest case: every one reshaped).
void BM_SpeedTestPoll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(0);
  auto now = std::chrono::steady_clock::now();
  subscribers::SpeedTestDetector detector(*rig.cfg, *rig.pppoe, *rig.fw, [&] { return now; });
  (void)detector.Start();
  for (int i = 0; i < n; ++i) {
    db::Subscriber s;
    s.Username = "user" + std::to_string(i);
    s.AssignedIP = "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    s.MarketSpeedDownKbps = 50000;
    detector.OnSubscriberConnect(s, "ppp" + std::to_string(i));
  }
  std::uint64_t bytes = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::string listing = "table inet zovadido {\n";
    for (int i = 0; i < n; ++i)
      listing += "\tcounter speedtest_user" + std::to_string(i) + " {\n\t\tpackets 1 bytes " + std::to_string(bytes) +
                 "\n\t}\n";
    rig.runner.counters = listing + "}\n";
    ++bytes;
    now += 1s;
    state.ResumeTiming();
    detector.Poll();
  }
  detector.Stop();
}
BENCHMARK(BM_SpeedTestPoll)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
