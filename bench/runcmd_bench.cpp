// Per-command cost of the command runner against the floor: a bare posix_spawn + waitpid of
// the same program with no pipes, no polling and no path search.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "host/exec.h"

extern char** environ;

namespace {

bool bareSpawnWait() {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
  int status;
  waitpid(pid, &status, 0);
  return true;
}

void BM_BareSpawnWait(benchmark::State& state) {
  for (auto _ : state) {
    if (!bareSpawnWait()) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawnWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunCmdAbsolutePath(benchmark::State& state) {
  for (auto _ : state) {
    auto r = zz::host::RunCmd("/bin/true", {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunCmdAbsolutePath)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The usual case: a bare name found on $PATH, with arguments and some output.
void BM_RunCmdPathLookup(benchmark::State& state) {
  for (auto _ : state) {
    auto r = zz::host::RunCmd("true", {"neigh", "show", "192.168.1.10"});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunCmdPathLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExecQueueRun(benchmark::State& state) {
  zz::host::ExecQueue queue;
  for (auto _ : state) {
    auto r = queue.Run("/bin/true", {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ExecQueueRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both ways in alternation, so load from elsewhere on the machine hits them alike; the
// "ratio" counter is RunCmd's time over the bare spawn's.
void BM_RatioToBareSpawn(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, run{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bareSpawnWait();
    auto t1 = Clock::now();
    auto r = zz::host::RunCmd("/bin/true", {});
    auto t2 = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bare += t1 - t0;
    run += t2 - t1;
  }
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / state.iterations(); };
  state.counters["bare_us"] = us(bare);
  state.counters["runcmd_us"] = us(run);
  state.counters["ratio"] = us(run) / us(bare);
}
BENCHMARK(BM_RatioToBareSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
