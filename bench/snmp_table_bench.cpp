// The SNMP agent's costs in process, on the links of the namespace it runs in (bench/
// snmp_compare.py runs it among 2,000 ppp links): reading the links and building the table,
// and answering one GetBulk from it.
#include <benchmark/benchmark.h>

#include "snmp/agent.h"

namespace zz::snmp {
namespace {

std::shared_ptr<const OidTable> buildTable() {
  MibSnapshot s;
  s.interfaces = collectInterfaces("/sys/class/net");
  OidTable::Builder b;
  b.reserve(s.interfaces.size() * 10 + 128, (s.interfaces.size() * 10 + 128) * 24);
  buildAllGroups(s, b);
  return b.build();
}

void BM_InterfacesAndTable(benchmark::State& state) {
  (void)buildTable();  // first reads of the link speeds
  std::size_t rows = 0;
  for (auto _ : state) rows = buildTable()->size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_InterfacesAndTable)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_GetBulk25(benchmark::State& state) {
  auto table = buildTable();
  Message m;
  m.version = 1;
  m.community = "public";
  m.pduType = kPduGetBulk;
  m.maxReps = 25;
  m.varBinds = {{{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}}};
  for (auto _ : state) benchmark::DoNotOptimize(respond(m, *table, kMaxDatagram));
}
BENCHMARK(BM_GetBulk25)->Unit(benchmark::kMicrosecond);

void BM_DecodeRequest(benchmark::State& state) {
  std::vector<VarBind> binds{{{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}, kTagNull, {}}};
  std::string req = encodeSNMPResponse(1, "public", 12345, binds);
  req[req.find(static_cast<char>(0xA2))] = static_cast<char>(0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(decodeSNMPMessage(req));
}
BENCHMARK(BM_DecodeRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zz::snmp

BENCHMARK_MAIN();
