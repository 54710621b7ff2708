// fuzz-options: -detect_leaks=0 -max_len=32768
// (Leak checks are off: the services under test keep state from one input to the next.)
// An over-the-air update from a fake update server, into an installation directory of its own.
// The second byte picks what the fuzzer controls: the bundle (its digest then matches the
// manifest), or the manifest itself (the bundle then is a fixed small one). Whatever they
// hold, nothing lands beside the installation, the tree holds only directories and plain
// files without set-id bits, and the executable that was running is kept for a rollback.
#include <cstdint>
#include <map>

#include "archive_support.h"
#include "core/crypto.h"
#include "fakes/fake_runner.h"
#include "maintenance/updater.h"

namespace {

using namespace zz;

constexpr std::string_view kExecutable = "RUNNING EXECUTABLE";
constexpr const char* kManifestURL = "http://upd.test/updates/zazozozuro/manifest.json";
constexpr const char* kBundleURL = "http://upd.test/updates/zazozozuro/2.2.0/rpi.tar.gz";

// The update server: the manifest and the bundle, nothing else. (The unit tests' fake client
// keeps every request; this one keeps none.)
class Source : public host::HttpClient {
 public:
  using host::HttpClient::get;
  using host::HttpClient::post;
  std::string manifest;
  std::string bundle;
  Result<host::HttpReply> post(const std::string& url, const host::HttpHeaders&, const std::string&,
                               std::chrono::milliseconds, std::stop_token) override {
    return fail("Post \"" + url + "\": connection refused");
  }
  Result<long> get(const std::string& url, const host::BodySink& sink, const host::GetLimits&) override {
    std::string_view body;
    if (url == kManifestURL) body = manifest;
    else if (url == kBundleURL) body = bundle;
    else return fail("Get \"" + url + "\": connection refused");
    // In two pieces, as a network would deliver it.
    if (!sink(body.substr(0, body.size() / 2)) || !sink(body.substr(body.size() / 2))) return fail("write aborted");
    return 200;
  }
};

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string manifestFor(const std::string& bundle) {
  crypto::Sha256 sha;
  sha.update(bundle);
  const std::string digest = hex(std::string(crypto::view(sha.finish())));
  return nlohmann::json{
      {"latest", "2.2.0"},
      {"releases",
       {{"2.2.0",
         {{"date", "2026-12-01"},
          {"changelog", "Faster portal"},
          {"bundles", {{"rpi", {{"update", {{"url", "2.2.0/rpi.tar.gz"}, {"sha256", digest}, {"size", bundle.size()}}}}}}}}}}}}
      .dump();
}

// A small well-formed bundle for the runs that fuzz the manifest.
std::string fixedBundle() {
  std::string tar(2048, '\0');
  auto octal = [&](std::size_t at, std::size_t width, unsigned long v) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    tar.replace(at, width - 1, s);
  };
  const std::string name = "bundle/web/portal.html", body = "<html>new</html>";
  tar.replace(0, name.size(), name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, body.size());
  octal(136, 12, 1767225600);
  tar[156] = '0';
  tar.replace(257, 6, std::string("ustar\0", 6));
  tar.replace(263, 2, "00");
  tar.replace(148, 8, "        ");
  unsigned long sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  octal(148, 7, sum);
  tar[155] = ' ';
  tar.replace(512, body.size(), body);
  tar.resize(512 + 512 + 1024, '\0');
  std::uint8_t lead = 0;  // compressed here
  std::string input(1, static_cast<char>(lead));
  input += tar;
  fuzz::Bytes b(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return fuzz::archiveFromInput(b);
}

struct World {
  Source source;
  test::FakeRunner runner;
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
  const bool fuzzManifest = in.byte() & 1;
  if (fuzzManifest) {
    static const std::string bundle = fixedBundle();
    w.source.bundle = bundle;
    w.source.manifest = std::string(in.rest());
  } else {
    w.source.bundle = fuzz::archiveFromInput(in);
    w.source.manifest = manifestFor(w.source.bundle);
  }

  const std::string root = fuzz::Scratch::fresh("root");
  const std::string install = root + "/opt/zovadido";
  fuzz::writeFile(install + "/zovadido", kExecutable, 0755);
  fuzz::writeFile(install + "/config/zovadido.json", "{}", 0600);
  fuzz::writeFile(root + "/opt/other/keep", "keep", 0644);
  std::filesystem::create_directories(root + "/tmp");
  const auto besideBefore = fuzz::names(root + "/opt");

  maintenance::Updater updater({.currentVer = "2.1.0",
                                .board = "rpi",
                                .server = "http://upd.test",
                                .installDir = install,
                                .initScript = root + "/init.d/zovadido",
                                .tempDir = root + "/tmp"},
                               w.source, w.runner);
  const bool installed = updater.InstallUpdate("2.2.0").has_value();
  (void)updater.CheckUpdate();

  if (fuzz::names(root + "/opt") != besideBefore || fuzz::names(root) != std::set<std::string>{"opt", "tmp"})
    fuzz::violated("something landed outside the installation");
  if (!fuzz::names(root + "/tmp").empty()) fuzz::violated("the downloaded bundle was left behind");
  if (fuzz::names(root + "/opt/other") != std::set<std::string>{"keep"} || fuzz::readFile(root + "/opt/other/keep") != "keep")
    fuzz::violated("the neighbour directory changed");
  fuzz::checkTree(root);
  // Once extraction began, the running executable is kept for a rollback.
  if (std::filesystem::exists(install + "/zovadido.prev") && fuzz::readFile(install + "/zovadido.prev") != kExecutable)
    fuzz::violated("the kept executable is not the one that ran");
  if (installed && fuzz::readFile(install + "/zovadido.prev") != kExecutable)
    fuzz::violated("installed without keeping the running executable");
  return 0;
}
