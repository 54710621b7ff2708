// The admin pages a busy gateway's dashboard polls, answered from a database the size of a year
// of trade: 100,000 sessions (200 running), 50,000 transactions over 60 days, 10,000 clients.
// Each iteration is one authenticated GET through the cross-origin layer and the router.
#include <benchmark/benchmark.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace {

using namespace zz;

// Counts back in fixed steps of 86,400 seconds from now and formats the date in the process's time
// zone, so 0 gives today and 59 the oldest day the sales rows use.
std::string localDay(int daysAgo) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The low 24 bits of i fill the last three octets, so clients stay distinct and the same i gives
// the same address in each table: 300 gives 02:00:00:00:01:2c. The buffer holds exactly 17
// characters and the terminator.
std::string mac(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// Throws on a failed statement, so that no benchmark runs against a half-filled database.
void exec(db::Database& d, const std::string& sql, std::vector<db::Value> params = {}) {
  if (auto r = d.exec(sql, params); !r) throw std::runtime_error(r.error().message());
}

void seed(db::Database& d) {
  // One transaction spans all 160,060 inserts; without it each insert would be a commit of its
  // own.
  exec(d, "BEGIN");
  // 250 clients share each third octet and the last octet runs from 2 to 251, so client 9999 gets
  // 10.0.39.251.
  for (int i = 0; i < 10000; ++i)
    exec(d, "INSERT INTO clients (mac, ip_address, last_seen, first_seen) VALUES (?, ?, ?, ?)",
         {mac(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2),
          localDay(i % 60) + " 12:00:00.000+08:00", localDay(60) + " 08:00:00+08:00"});
  // Session i belongs to client i % 10000 + 1 and repeats that client's MAC, which gives each
  // client ten sessions. This counts on client ids running from 1 in insertion order.
  for (int i = 0; i < 100000; ++i) {
    const std::string day = localDay(i % 60);
    exec(d, "INSERT INTO sessions (client_id, mac, type, started_at, expires_at, is_active, remaining_secs, "
         "created_at) VALUES (?, ?, 'time', ?, ?, ?, ?, ?)",
         {std::int64_t{i % 10000 + 1}, mac(i % 10000), day + " 10:00:00+08:00", day + " 11:00:00+08:00",
          i < 200, std::int64_t{i < 200 ? 1800 : 0}, day + " 10:00:00+08:00"});
  }
  // Transaction i points at session i + 1 and carries the same MAC and day. For i = 123 that is
  // session 124, 8 pesos, completed, three days ago at 13:00; multiples of ten are pending.
  for (int i = 0; i < 50000; ++i)
    exec(d, "INSERT INTO transactions (session_id, mac, type, amount_pesos, duration_mins, status, created_at) "
         "VALUES (?, ?, 'coin', ?, 60, ?, ?)",
         {std::int64_t{i + 1}, mac(i % 10000), 5.0 + i % 20, i % 10 ? "completed" : "pending",
          localDay(i % 60) + " 1" + std::to_string(i % 10) + ":00:00.5+08:00"});
  for (int day = 0; day < 60; ++day)
    exec(d, "INSERT INTO sales_dailies (date, total_income, total_sessions) VALUES (?, ?, ?)",
         {localDay(day), 1000.0 + day, std::int64_t{80}});
  exec(d, "COMMIT");
  // ANALYZE gathers the statistics the query planner works from, so it has to follow the inserts.
  exec(d, "ANALYZE");
}

// Built on first use and shared by all the benchmarks, so the costly seeding happens once even
// though the library calls a benchmark function repeatedly.
bench::ApiFixture& fixture() {
  static bench::ApiFixture f(seed);
  return f;
}

void serve(benchmark::State& state, const std::string& path) {
  const web::Router& router = fixture().router();
  web::Handler handler = web::Cors([&router](web::Request& req, web::Response& res) { router.serve(req, res); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    web::Request req = fixture().request(path);
    web::Response res;
    handler(req, res);
    // An error page would be quicker or slower than the real one, so a status other than 200 marks
    // the run as failed.
    if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status) + " " + res.body).c_str());
    bytes = res.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_Dashboard(benchmark::State& state) { serve(state, "/api/admin/dashboard"); }
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond);

void BM_ClientsPage(benchmark::State& state) { serve(state, "/api/admin/clients?page=" + std::to_string(state.range(0)) + "&limit=50"); }
// At 50 rows a page, 10,000 clients fill 200 pages: these are the first, a middle and the last,
// which show how the cost grows with the offset.
BENCHMARK(BM_ClientsPage)->Arg(1)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_Sessions(benchmark::State& state) { serve(state, "/api/admin/sessions"); }
BENCHMARK(BM_Sessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
