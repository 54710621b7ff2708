// Session manager costs: one Tick over 10,000 running sessions, memory per session, the event
// queue's throughput, and (inside a network namespace, ZZ_BENCH_REAL_NFT=1, see session_poll.sh)
// one data-counter poll over 1,000 data-limited sessions against the real nftables.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/db/migrate.h"
#include "core/log.h"
#include "core/text.h"
#include "hotspot/event_queue.h"
#include "hotspot/session_manager.h"

namespace {

using namespace zz;

// Every command succeeds at once; listing the admitted set gives `admitted` (as on a gateway
// where every session's MAC is in place, so the reconciliation has nothing to mend).
class NullRunner : public host::CommandRunner {
 public:
  host::RunOutput execute(const std::string&, const std::vector<std::string>& args, const host::RunOptions&) override {
    host::RunOutput out;
    if (args.size() > 1 && args[0] == "list" && args[1] == "set") out.output = admitted;
    return out;
  }
  std::string admitted;
};

std::string mac(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:%02X:%02X:%02X", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return buf;
}
std::string ip(int i) { return "10." + std::to_string(64 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                               std::to_string(i & 255); }

// A manager on a fresh database in a temporary directory.
struct Rig {
  explicit Rig(host::CommandRunner& fwRunner, bool inMemory = false) : fw("eth1", "eth0", "10.0.0.1", fwRunner) {
    char tmpl[] = "/tmp/zz_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    db = std::move(db::OpenDatabase(inMemory ? ":memory:" : dir + "/bench.db").value());
    (void)db::autoMigrate(*db);
    mgr = std::make_unique<hotspot::SessionManager>(*db, fw, shaper, SystemClock::instance(),
                                                    dir + "/persisted.json");
  }
  ~Rig() {
    mgr.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  // Durations are spread so that progress writes (every 30 s of remaining time) spread over
  // the ticks as they do on a gateway, instead of all landing on one.
  void start(int from, int to, std::int64_t dataLimit) {
    for (int i = from; i < to; ++i) (void)mgr->StartSessionSecs(mac(i), ip(i), 1'000'000 + i, "coin", 0, 0, dataLimit);
  }
  static std::string listing(int n) {
    std::string out = "table inet zovadido {\n\tset allowed_macs {\n\t\ttype ether_addr\n\t\telements = { ";
    for (int i = 0; i < n; ++i) out += text::toLower(mac(i)) + (i + 1 < n ? ", " : " }\n\t}\n}\n");
    return out;
  }

  NullRunner null;
  traffic::FirewallManager fw;
  traffic::BandwidthManager shaper{"eth1", 0, 0, 0, 0, null};
  std::string dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<hotspot::SessionManager> mgr;
};

// Arg 0: the database on disk (every tick commits the progress writes of a thirtieth of the
// sessions); arg 1: in memory, which leaves the table walk, the events and the statements.
void BM_Tick10kSessions(benchmark::State& state) {
  log::def().setLevel(log::Level::Error);
  NullRunner runner;
  runner.admitted = Rig::listing(10'000);
  Rig rig(runner, state.range(0) == 1);
  rig.start(0, 10'000, 0);
  for (auto _ : state) rig.mgr->Tick();
  state.counters["sessions"] = static_cast<double>(rig.mgr->GetAllActive().size());
}
BENCHMARK(BM_Tick10kSessions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Heap growth per started session once the database's page cache is warm.
void BM_MemoryPerSession(benchmark::State& state) {
  log::def().setLevel(log::Level::Error);
  for (auto _ : state) {
    NullRunner runner;
    Rig rig(runner);
    rig.start(0, 10'000, 0);
    malloc_trim(0);
    const auto before = mallinfo2().uordblks;
    rig.start(10'000, 20'000, 0);
    const auto after = mallinfo2().uordblks;
    state.counters["bytes_per_session"] = static_cast<double>(after - before) / 10'000.0;
  }
}
BENCHMARK(BM_MemoryPerSession)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EventQueueThroughput(benchmark::State& state) {
  std::atomic<std::int64_t> handed{0};
  hotspot::EventQueue queue(hotspot::SessionManager::kEventQueueCapacity,
                            [&](hotspot::SessionEvent& e) {
                              benchmark::DoNotOptimize(e.payload());  // what a consumer pays
                              handed.fetch_add(1, std::memory_order_relaxed);
                            });
  std::int64_t queued = 0;
  for (auto _ : state) {
    auto r = queue.push(hotspot::SessionEvent("session:tick")
                            .add("mac", std::string("02:00:00:00:00:01"))
                            .add("remainingSecs", std::int64_t{100})
                            .add("dataUsed", std::int64_t{0})
                            .add("dataLimit", std::int64_t{0}));
    queued += r == hotspot::EventQueue::Push::Queued;
  }
  queue.close();
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventQueueThroughput)->UseRealTime();

// Real nftables: 1,000 admitted clients with counters. One iteration is five ticks, the fifth
// of which reads every counter from one listing; BM_PerSessionListing is what one listing per
// session costs, for comparison.
void BM_CounterPoll1000(benchmark::State& state) {
  log::def().setLevel(log::Level::Error);
  Rig rig(host::systemRunner());
  if (auto r = rig.fw.Init(); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  rig.start(0, 1000, 1'000'000'000);
  for (auto _ : state)
    for (int i = 0; i < 5; ++i) rig.mgr->Tick();
  state.counters["sessions"] = static_cast<double>(rig.mgr->GetAllActive().size());
  (void)rig.fw.Cleanup();
}

void BM_PerSessionListing1000(benchmark::State& state) {
  log::def().setLevel(log::Level::Error);
  Rig rig(host::systemRunner());
  if (auto r = rig.fw.Init(); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  rig.start(0, 1000, 1'000'000'000);
  std::vector<net::Ipv4> addrs;
  for (int i = 0; i < 1000; ++i) addrs.push_back(net::Ipv4::parse(ip(i)).value());
  for (auto _ : state)
    for (auto a : addrs) benchmark::DoNotOptimize(rig.fw.GetDataUsage(a));
  (void)rig.fw.Cleanup();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* real = std::getenv("ZZ_BENCH_REAL_NFT"); real && std::string(real) == "1") {
    benchmark::RegisterBenchmark("BM_CounterPoll1000", BM_CounterPoll1000)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("BM_PerSessionListing1000", BM_PerSessionListing1000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
