// The daemon's router over a real database file in a temporary directory, with a signed admin
// token, for benchmarks of authenticated API requests without the network.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "host/tokens.h"
#include "web/middleware.h"
#include "web/routes.h"

namespace zz::bench {

inline const std::string kKey = "bench-signing-key";

class ApiFixture {
 public:
  // seed fills the migrated database before the router is built.
  explicit ApiFixture(const std::function<void(db::Database&)>& seed) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zzbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto db = db::OpenDatabase((dir_ / "zovadido.db").string());
    if (!db || !db::autoMigrate(**db)) throw std::runtime_error("cannot prepare the database");
    db_ = std::move(*db);
    seed(*db_);
    cfg_.Admin.Secret = kKey;
    app_ = web::SetupRouter(web::WispDeps{.DB = *db_, .Cfg = cfg_, .BaseDir = dir_.string(), .JWTSecret = kKey});
    app_.router->use(web::MaxBodyMiddleware());
    app_.router->freeze();
    token_ = host::GenerateToken("admin", kKey).value();
  }
  ~ApiFixture() {
    app_ = {};
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An authenticated GET of target (path and query) as wrk sends it.
  web::Request request(const std::string& target) const {
    web::Request req;
    req.method = "GET";
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.peer = "127.0.0.1:40000";
    req.headers.add("Host", "127.0.0.1:3000");
    req.headers.add("User-Agent", "wrk");
    req.headers.add("Authorization", "Bearer " + token_);
    return req;
  }
  const web::Router& router() const { return *app_.router; }
  const std::string& token() const { return token_; }
  db::Database& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  Config cfg_;
  web::WispApp app_;
  std::string token_;
};

}  // namespace zz::bench
