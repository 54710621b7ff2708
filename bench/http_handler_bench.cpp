// The CPU one authenticated API request costs inside the daemon, without the network: the
// cross-origin layer, the router, token verification and the accounts list read from a real
// database file and written as JSON. Reported as items/s = requests per second on one thread.
#include <benchmark/benchmark.h>

#include <string>

#include "api_fixture.h"
#include "core/db/orm.h"

namespace {

using namespace zz;
using bench::ApiFixture;
using bench::kKey;

void seedAccounts(db::Database& d) {
  for (const char* name : {"alice", "bob", "carol"}) {
    db::AdminAccount a;
    a.Username = name;
    a.Password = "$2b$10$abcdefghijklmnopqrstuuJ0123456789abcdefghijklmnopqrstu";
    a.Role = "viewer";
    if (!db::insert(d, a)) throw std::runtime_error("cannot seed accounts");
  }
}

// One GET of `path` per iteration through the cross-origin layer and the router, as the server
// calls them. With `afterWrite`, a write (not timed) comes before each request, so that lists
// kept between writes are read and encoded every time.
void serveRequests(benchmark::State& state, const std::string& path, bool afterWrite = false) {
  ApiFixture f(seedAccounts);
  const web::Router& router = f.router();
  web::Handler serve = web::Cors([&router](web::Request& req, web::Response& res) { router.serve(req, res); });
  const web::Request proto = f.request(path);
  for (auto _ : state) {
    if (afterWrite) {
      state.PauseTiming();
      if (!f.db().exec("UPDATE admin_accounts SET role = role WHERE id = 0")) state.SkipWithError("write failed");
      state.ResumeTiming();
    }
    web::Request req = proto;
    web::Response res;
    (void)router.match(req);
    serve(req, res);
    if (res.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(res.body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AccountsRequest(benchmark::State& state) { serveRequests(state, "/api/admin/accounts"); }
BENCHMARK(BM_AccountsRequest);

void BM_AccountsRequestAfterWrite(benchmark::State& state) { serveRequests(state, "/api/admin/accounts", true); }
BENCHMARK(BM_AccountsRequestAfterWrite);

void BM_HealthRequest(benchmark::State& state) { serveRequests(state, "/health"); }
BENCHMARK(BM_HealthRequest);

void BM_VerifyToken(benchmark::State& state) {
  ApiFixture f(seedAccounts);
  for (auto _ : state) benchmark::DoNotOptimize(host::VerifyToken(f.token(), kKey));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyToken);

}  // namespace

BENCHMARK_MAIN();
