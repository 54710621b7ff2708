// The CPU one authenticated API request costs inside the daemon, without the network: the
// cross-origin layer, the router, token verification and the accounts list read from a real
// database file and written as JSON. Reported as items/s = requests per second on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "host/tokens.h"
#include "web/middleware.h"
#include "web/routes.h"

namespace {

namespace fs = std::filesystem;
using namespace zz;

const std::string kKey = "bench-signing-key";

class Fixture {
 public:
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zzbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto db = db::OpenDatabase((dir_ / "zovadido.db").string());
    if (!db || !db::autoMigrate(**db)) throw std::runtime_error("cannot prepare the database");
    db_ = std::move(*db);
    for (const char* name : {"alice", "bob", "carol"}) {
      db::AdminAccount a;
      a.Username = name;
      a.Password = "$2b$10$abcdefghijklmnopqrstuuJ0123456789abcdefghijklmnopqrstu";
      a.Role = "viewer";
      if (!db::insert(*db_, a)) throw std::runtime_error("cannot seed accounts");
    }
    cfg_.Admin.Secret = kKey;
    app_ = web::SetupRouter(web::WispDeps{.DB = *db_, .Cfg = cfg_, .BaseDir = dir_.string(), .JWTSecret = kKey});
    app_.router->use(web::MaxBodyMiddleware());
    app_.router->freeze();
    token_ = host::GenerateToken("admin", kKey).value();
  }
  ~Fixture() {
    app_ = {};
    db_.reset();
    fs::remove_all(dir_);
  }

  web::Request request(const std::string& path) const {
    web::Request req;
    req.method = "GET";
    req.target = req.path = path;
    req.peer = "127.0.0.1:40000";
    req.headers.add("Host", "127.0.0.1:3000");
    req.headers.add("User-Agent", "wrk");
    req.headers.add("Authorization", "Bearer " + token_);
    return req;
  }
  const web::Router& router() const { return *app_.router; }
  const std::string& token() const { return token_; }

 private:
  fs::path dir_;
  std::unique_ptr<db::Database> db_;
  Config cfg_;
  web::WispApp app_;
  std::string token_;
};

// One GET of `path` per iteration through the cross-origin layer and the router, as the server
// calls them.
void serveRequests(benchmark::State& state, const std::string& path) {
  Fixture f;
  const web::Router& router = f.router();
  web::Handler serve = web::Cors([&router](web::Request& req, web::Response& res) { router.serve(req, res); });
  const web::Request proto = f.request(path);
  for (auto _ : state) {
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

void BM_HealthRequest(benchmark::State& state) { serveRequests(state, "/health"); }
BENCHMARK(BM_HealthRequest);

void BM_VerifyToken(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(host::VerifyToken(f.token(), kKey));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyToken);

}  // namespace

BENCHMARK_MAIN();
