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
#include "fakes/fake_runner.h"
#include "web/handlers/system.h"

namespace {

using namespace zz;

constexpr std::string_view kExecutable = "ORIGINAL EXECUTABLE";

struct World {
  World() {
    fuzz::writeFile(fuzz::Scratch::path("config.json"), "{}", 0600);
    cfg = std::move(Config::loadFile(fuzz::Scratch::path("config.json")).value());
    handler = std::make_unique<web::SystemHandler>(
        *cfg, runner,
        web::SystemPaths{.installDir = fuzz::Scratch::path("root/opt/zovadido"),
                         .databaseFile = fuzz::Scratch::path("root/opt/zovadido/data/zovadido.db")});
    handler->SetRebootDelay(std::chrono::milliseconds(0));
  }
  std::unique_ptr<Config> cfg;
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

  // A fresh installation with its executables and a neighbour that must stay untouched.
  const std::string root = fuzz::Scratch::fresh("root");
  const std::string install = root + "/opt/zovadido";
  fuzz::writeFile(install + "/zovadido", kExecutable, 0755);
  fuzz::writeFile(install + "/zazozozuro", kExecutable, 0755);
  fuzz::writeFile(install + "/config/zovadido.json", "{}", 0600);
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

  if (res.status != 200 && res.status != 400) fuzz::violated("restore answered neither 200 nor 400");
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
