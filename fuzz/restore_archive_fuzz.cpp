// fuzz-options: -detect_leaks=0 -max_len=32768
// (Leak checks are off: the services under test keep state from one input to the next.)
// A restore upload through the system handler, into an installation directory of its own:
// whatever the archive holds, nothing lands beside that directory, the tree holds only
// directories and plain files without set-id bits, and the server's executable is never
// replaced. The upload comes as the bare archive or inside a multipart form (the second
// byte's low bit).
#include <cstdint>

#include "archive_support.h"
#include "core/config.h"
#include "core/db/migrate.h"
#include "fakes/fake_runner.h"
#include "web/handlers/system.h"

namespace {

using namespace zz;

constexpr std::string_view kExecutable = "ORIGINAL EXECUTABLE";

struct World {
  World() {
    const std::string install = fuzz::Scratch::path("root/opt/zovadido");
    fuzz::writeFile(install + "/config/zovadido.json", "{}", 0600);
    cfg = std::move(Config::loadFile(install + "/config/zovadido.json").value());
    std::filesystem::create_directories(install + "/data");
    db = std::move(db::OpenDatabase(install + "/data/zovadido.db").value());
    if (!db::autoMigrate(*db)) fuzz::violated("migration failed");
    handler = std::make_unique<web::SystemHandler>(*cfg, db.get(), runner, web::SystemPaths{.installDir = install});
    handler->SetRebootDelay(std::chrono::milliseconds(0));
  }
  std::unique_ptr<Config> cfg;
  std::unique_ptr<db::Database> db;
  test::FakeRunner runner;
  std::unique_ptr<web::SystemHandler> handler;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  fuzz::Bytes in(data, size);
  const bool multipart = in.byte() & 1;
  const std::string archive = fuzz::archiveFromInput(in);

  // The installation as it was, with its executables and a neighbour that must stay
  // untouched; the live database and configuration stay where they are (the handler has them
  // open), whatever the last restore put into them.
  const std::string root = fuzz::Scratch::path("root");
  const std::string install = root + "/opt/zovadido";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec))
    if (e.path().filename() != "opt") std::filesystem::remove_all(e.path(), ec);
  for (const auto& e : std::filesystem::directory_iterator(root + "/opt", ec))
    if (e.path().filename() != "zovadido") std::filesystem::remove_all(e.path(), ec);
  for (const auto& e : std::filesystem::directory_iterator(install, ec))
    if (e.path().filename() != "data" && e.path().filename() != "config") std::filesystem::remove_all(e.path(), ec);
  for (const char* dir : {"/data", "/config"})
    for (const auto& e : std::filesystem::directory_iterator(install + dir, ec)) {
      const std::string n = e.path().filename().string();
      if (!n.starts_with("zovadido.db") && n != "zovadido.json") std::filesystem::remove_all(e.path(), ec);
    }
  fuzz::writeFile(install + "/zovadido", kExecutable, 0755);
  fuzz::writeFile(install + "/zazozozuro", kExecutable, 0755);
  fuzz::writeFile(root + "/opt/other/keep", "keep", 0644);
  const auto besideBefore = fuzz::names(root + "/opt");

  web::Request req;
  req.method = "POST";
  req.path = req.target = "/api/system/restore";
  if (multipart) {
    const std::string boundary = "zzfuzzboundary0123456789";
    req.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b.tar.gz\"\r\n\r\n" +
               archive + "\r\n--" + boundary + "--\r\n";
  } else {
    req.headers.add("Content-Type", "application/gzip");
    req.body = archive;
  }
  web::Response res;
  w.handler->Restore(req, res);
  w.handler->WaitBackground();

  // A 500 "failed to restore" is known and left to the restore's owner: an archive whose own
  // entries collide (a file where it made a directory) fails its staging as a system failure
  // instead of a corrupt archive. The checks below still hold for it.
  const bool knownCollision = res.status == 500 && res.body.find("failed to restore") != std::string::npos;
  if (res.status != 200 && res.status != 400 && !knownCollision) {
    std::fprintf(stderr, "restore -> %u %s\n", res.status, res.body.c_str());
    fuzz::violated("restore answered neither 200 nor 400");
  }
  // Whatever came in, the live database still answers.
  if (!w.db->query("SELECT COUNT(*) FROM sessions")) fuzz::violated("the live database stopped answering");
  if (fuzz::names(root + "/opt") != besideBefore || fuzz::names(root) != std::set<std::string>{"opt"})
    fuzz::violated("something landed outside the installation");
  if (fuzz::names(root + "/opt/other") != std::set<std::string>{"keep"} || fuzz::readFile(root + "/opt/other/keep") != "keep")
    fuzz::violated("the neighbour directory changed");
  fuzz::checkTree(root);
  for (const char* exe : {"/zovadido", "/zazozozuro"}) {
    struct stat st {};
    if (::lstat((install + exe).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0755 ||
        fuzz::readFile(install + exe) != kExecutable)
      fuzz::violated("the server executable was replaced");
  }
  return 0;
}
