/*
 * Plays the update server and the command runner with fakes and runs the Updater against a real
 * temporary directory. publish registers a manifest and a bundle, make builds an updater for them,
 * and CheckUpdate or InstallUpdate then fetches the manifest and picks the release and the board's
 * bundle; an install goes on to download, checksum, extract and restart. Failures are judged by
 * the returned error, the progress record, the log and what is left on disk. One fixture serves a
 * whole test, so the tables set up their replies afresh before each case.
 */
#include "maintenance/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "fakes/fake_http.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::maintenance {
namespace {

using namespace std::chrono_literals;

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the lower-case form the updater itself computes. Two digits per byte keep leading zeros,
// so 0x0a becomes "0a" and a digest is 64 characters long; b holds those two digits and the
// terminator.
std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For 32 bytes that is 4 *
  // 11 + 1 = 45, of which the resize keeps the 44 it reports.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Entry {
  std::string name;
  std::string content;  // a directory when the name ends in "/"
  mode_t mode = 0644;
};

// A .tar.gz with exactly these entries, names as given.
std::string tarGz(const std::vector<Entry>& entries) {
  test::TempDir dir;
  const std::string path = dir.file("b.tar.gz");
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    const bool isDir = e.name.ends_with("/");
    archive_entry_set_filetype(entry, isDir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, isDir ? 0755 : e.mode);
    // The size belongs in the header, so it is set before the header is written; libarchive drops
    // data beyond it.
    archive_entry_set_size(entry, isDir ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!isDir) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream. Reading the file before
  // this would give a truncated bundle.
  archive_write_close(a);
  archive_write_free(a);
  return text::readFile(path).value();
}

// Bundle URLs in the manifest are relative and resolve against this directory: 2.2.0/rpi.tar.gz is
// fetched from kBase + "/2.2.0/rpi.tar.gz".
constexpr const char* kBase = "http://upd.test/updates/zazozozuro";
constexpr const char* kManifestURL = "http://upd.test/updates/zazozozuro/manifest.json";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(install());
    stdfs::create_directories(tmp());
  }
  std::string install() const { return root.file("opt"); }
  std::string tmp() const { return root.file("tmp"); }

  std::unique_ptr<Updater> make(std::string current = "2.1.0", std::string board = "rpi", std::string key = "") {
    // The init script's path is always given, but the file does not exist until a test writes it,
    // so restarts go through systemctl at first. http and runner are fixture members and outlive
    // the updaters the tests hold.
    return std::make_unique<Updater>(UpdaterOptions{.currentVer = current,
                                                    .board = board,
                                                    .server = "http://upd.test",
                                                    .publicKey = key,
                                                    .installDir = install(),
                                                    .initScript = root.file("init.d/zovadido"),
                                                    .tempDir = tmp()},
                                     http, runner);
  }
  // A manifest with one release per version given; each offers the bundle to "rpi".
  void publish(const std::string& latest, const std::string& bundle, const std::string& digest,
               const std::string& minVersion = "") {
    // The size is a fixed 1234, not the bundle's length: the check table expects it back, and the
    // tampering case looks for those digits. orangepione gets only an image, which makes it a
    // listed board without an update.
    nlohmann::json rel = {{"date", "2026-12-01"},
                          {"changelog", "Faster portal"},
                          {"bundles", {{"rpi", {{"update", {{"url", "2.2.0/rpi.tar.gz"}, {"sha256", digest}, {"size", 1234}}}}},
                                       {"orangepione", {{"image", {{"url", "x.img"}, {"sha256", digest}, {"size", 9}}}}}}}};
    if (!minVersion.empty()) rel["minVersion"] = minVersion;
    // The text is kept exactly as served, since a signature covers its bytes.
    manifest = nlohmann::json{{"latest", latest}, {"releases", {{latest, rel}}}}.dump();
    http.on(kManifestURL, host::HttpReply{200, manifest});
    // The bundle always sits under 2.2.0, whatever version latest names; cases with another latest
    // version only check and never download.
    http.on(std::string(kBase) + "/2.2.0/rpi.tar.gz", host::HttpReply{200, bundle});
  }
  std::string bundle() {
    // Besides the program, a page and a script, the bundle holds things an install must not take
    // over: its own manifest, a path that leaves the install directory, a set-id bit and a .prev
    // file that would replace the copy kept for rollback. The escaping path aims at opt-evil, a
    // neighbour of opt, where comparing paths as plain text would find the prefix "opt" and let it
    // pass.
    return tarGz({{"bundle/", ""},
                  {"bundle/manifest.json", "{\"not\":\"installed\"}"},
                  {"bundle/zovadido", "NEW-BINARY", 0755},
                  {"bundle/web/templates/portal.html", "<html>new</html>"},
                  {"bundle/../opt-evil/owned", "escaped", 0644},
                  {"bundle/scripts/hook.sh", "#!/bin/sh\n", 04755},
                  {"bundle/zovadido.prev", "NOT-THE-RUNNING-ONE", 0755}});
  }
  // The bundles asked for, in order.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    for (const auto& url : http.urls("GET"))
      if (url.ends_with(".tar.gz")) out.push_back(url);
    return out;
  }
  std::string read(const std::string& rel) const { return text::readFile(install() + "/" + rel).value_or("<missing>"); }
  mode_t modeOf(const std::string& rel) const {
    // Zeroed first, so a missing file reads as mode 0. The 07777 mask keeps the set-id and sticky
    // bits, without which a setuid script would look like plain 0755.
    struct stat st {};
    ::stat((install() + "/" + rel).c_str(), &st);
    return st.st_mode & 07777;
  }

  test::TempDir root;
  test::LogCapture logs;
  test::FakeHttpClient http;  // the update server
  test::FakeRunner runner;
  std::string manifest;
};

TEST(Version, OrderAndParsing) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 2.10.0 beats 2.9.9. Missing parts count as zero (v2.1 is 2.1.0),
  // while a leading v, a suffix such as -beta and a fourth part are ignored. A current version of
  // "dev" or none at all is older than the releases tried here, and a candidate without numbers is
  // not newer than 0.0.0.
  for (const auto& c : std::vector<Case>{{"2.1.0", "dev", true},
                                         {"0.0.1", "", true},
                                         {"2.1.0", "2.1.0", false},
                                         {"v2.1", "2.1.0", false},
                                         {"2.1.0-beta", "2.1.0", false},
                                         {"2.10.0", "2.9.9", true},
                                         {"2.1.1", "v2.1.0", true},
                                         {"3", "2.99.99", true},
                                         {"2.1.0.7", "2.1.0", false},
                                         {"x.y.z", "0.0.0", false}})
    EXPECT_EQ(isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  EXPECT_EQ(parseVersion("v1.2.3-rc1"), (Version{1, 2, 3}));
  EXPECT_EQ(parseVersion("4.5.6.7"), (Version{4, 5, 6}));
}

TEST_F(UpdaterTest, CheckReportsWhatIsAvailableAndWhyNot) {
  const std::string digest = std::string(64, 'a');
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string current, board;
    // ordered_json compares objects with their key order, so toJSON has to emit the keys exactly
    // as written in the table.
    nlohmann::ordered_json want;
  };
  // The changelog and sizes appear only when an update is available. An error is added when the
  // reason is something other than being up to date. When no usable manifest was obtained, both
  // latest-version fields are missing too, even if the text did name a latest version, as in the
  // wrong-type case.
  std::vector<Case> cases = {
      {"available", [&] { publish("2.2.0", "b", digest); }, "2.1.0", "rpi",
       {{"available", true}, {"currentVersion", "2.1.0"}, {"latestVersion", "2.2.0"}, {"version", "2.2.0"},
        {"changelog", "Faster portal"}, {"bundleSize", 1234}, {"size", 1234}}},
      {"dev takes anything", [&] { publish("0.1.0", "b", digest); }, "dev", "rpi",
       {{"available", true}, {"currentVersion", "dev"}, {"latestVersion", "0.1.0"}, {"version", "0.1.0"},
        {"changelog", "Faster portal"}, {"bundleSize", 1234}, {"size", 1234}}},
      {"up to date", [&] { publish("2.1.0", "b", digest); }, "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"latestVersion", "2.1.0"}, {"version", "2.1.0"}}},
      {"too old to update", [&] { publish("2.3.0", "b", digest, "2.2.0"); }, "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"latestVersion", "2.3.0"}, {"version", "2.3.0"},
        {"error", "requires v2.2.0 or later (you have v2.1.0); please reflash"}}},
      {"unknown board", [&] { publish("2.2.0", "b", digest); }, "2.1.0", "unknown",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"latestVersion", "2.2.0"}, {"version", "2.2.0"},
        {"error", "no update bundle for board unknown in release 2.2.0"}}},
      {"image only", [&] { publish("2.2.0", "b", digest); }, "2.1.0", "orangepione",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"latestVersion", "2.2.0"}, {"version", "2.2.0"},
        {"error", "no update bundle for board orangepione in release 2.2.0"}}},
      {"latest not listed", [&] { http.on(kManifestURL, host::HttpReply{200, R"({"latest":"2.2.0","releases":{}})"}); },
       "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"latestVersion", "2.2.0"}, {"version", "2.2.0"},
        {"error", "release 2.2.0 not found in manifest"}}},
      {"server down", [&] { http.forget(kManifestURL); }, "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"},
        {"error", std::string("failed to fetch manifest: Get \"") + kManifestURL + "\": connection refused"}}},
      {"status", [&] { http.on(kManifestURL, host::HttpReply{404, "gone"}); }, "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"error", "manifest returned 404"}}},
      {"not JSON", [&] { http.on(kManifestURL, host::HttpReply{200, "<html>"}); }, "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"}, {"error", "invalid manifest: not JSON"}}},
      {"wrong type", [&] { http.on(kManifestURL, host::HttpReply{200, R"({"latest":"2.2.0","releases":{"2.2.0":{"bundles":{"rpi":{"update":{"size":"big"}}}}}})"}); },
       "2.1.0", "rpi",
       {{"available", false}, {"currentVersion", "2.1.0"},
        {"error", "invalid manifest: releases.2.2.0.bundles.rpi.update.size: not an integer"}}},
  };
  for (auto& c : cases) {
    // Each case starts with no replies and a new updater, so neither an old reply nor remembered
    // state can decide it.
    http.clear();
    c.setup();
    EXPECT_EQ(make(c.current, c.board)->CheckUpdate().toJSON(), c.want) << c.name;
  }
  EXPECT_THAT(downloads(), IsEmpty());
}

TEST_F(UpdaterTest, InstallReplacesTheInstallationKeepsTheOldExecutableAndRestarts) {
  root.write("opt/zovadido", "OLD-BINARY");
  const std::string b = bundle();
  publish("2.2.0", b, sha256Hex(b));
  auto u = make();
  EXPECT_EQ(u->Progress().toJSON(), (nlohmann::ordered_json{{"status", ""}, {"stage", ""}, {"percent", 0}, {"message", ""}}));

  ASSERT_TRUE(u->InstallUpdate("2.2.0"));

  EXPECT_EQ(u->Progress().toJSON(), (nlohmann::ordered_json{{"status", "done"}, {"stage", "done"}, {"percent", 100},
                                                            {"message", "Updated to v2.2.0"}}));
  EXPECT_EQ(read("zovadido"), "NEW-BINARY");
  EXPECT_EQ(read("zovadido.prev"), "OLD-BINARY");
  EXPECT_EQ(modeOf("zovadido.prev"), 0755u);
  EXPECT_EQ(read("web/templates/portal.html"), "<html>new</html>");
  EXPECT_EQ(read("manifest.json"), "<missing>");
  EXPECT_FALSE(stdfs::exists(root.file("opt-evil/owned")));
  EXPECT_EQ(modeOf("scripts/hook.sh"), 0755u) << "set-id bits are not honoured";
  EXPECT_THAT(runner.lines(), ElementsAre("systemctl restart zovadido"));
  EXPECT_TRUE(stdfs::is_empty(tmp())) << "the download is removed";
  EXPECT_THAT(downloads(), ElementsAre(std::string(kBase) + "/2.2.0/rpi.tar.gz"));
  // Documents within 15 s; a bundle within 10 minutes, given up below 1 KiB/s for a minute.
  for (const auto& req : http.requests()) {
    SCOPED_TRACE(req.url);
    const bool isBundle = req.url.ends_with(".tar.gz");
    EXPECT_EQ(req.limits.timeout, isBundle ? std::chrono::milliseconds(10min) : std::chrono::milliseconds(15s));
    EXPECT_EQ(req.limits.lowSpeedBytesPerSec, isBundle ? 1024 : 0);
    EXPECT_EQ(req.limits.lowSpeedTime, isBundle ? 60s : 0s);
  }
  EXPECT_EQ(logs.matching("updater: skipping path traversal").size(), 1u);
  EXPECT_EQ(logs.matching("path=bundle/../opt-evil/owned").size(), 1u);
  for (const char* line : {"updater: downloading", "updater: downloaded", "updater: checksum verified",
                           "updater: extracted", "updater: update complete"})
    EXPECT_EQ(logs.matching(line).size(), 1u) << line;
  // Seven entries give three files: the directory, the bundle's manifest, the escaping path and
  // the .prev file do not count.
  EXPECT_EQ(logs.matching("files=3").size(), 1u);

  // An init script, when there is one, restarts the service instead; rollback uses it too.
  root.write("init.d/zovadido", "#!/bin/sh\n", true);
  // Forgets the install's systemctl call so that only the rollback's restart is compared below.
  runner.clearCalls();
  ASSERT_TRUE(u->Rollback());
  EXPECT_EQ(read("zovadido"), "OLD-BINARY");
  EXPECT_FALSE(stdfs::exists(install() + "/zovadido.prev")) << "the kept copy is used up";
  EXPECT_THAT(runner.lines(), ElementsAre(root.file("init.d/zovadido") + " restart"));
  auto again = u->Rollback();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no previous version to rollback to");
}

TEST_F(UpdaterTest, FailedInstallationsStopAtTheirStage) {
  const std::string good = bundle();
  // Half of a valid stream keeps its gzip header and gets a matching digest, so it passes the
  // checksum and the gzip open and fails only while the tar entries are read.
  const std::string gzipOfNothingUseful = good.substr(0, good.size() / 2);
  struct Case {
    const char* name;
    std::string version;
    std::function<void()> setup;
    std::string error;
  };
  const std::string url = std::string(kBase) + "/2.2.0/rpi.tar.gz";
  auto upper = [](std::string d) {
    for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return d;
  };
  // Between them the rows fail at the manifest, the release lookup, the download, the checksum,
  // the extraction and the restart. Digests compare as exact text, so upper-case hex is refused
  // even though it names the same bytes. Errors are matched as prefixes, which leaves room for the
  // detail that follows, such as the text after "tar read: ".
  std::vector<Case> cases = {
      {"unknown version", "9.9.9", [&] { publish("2.2.0", good, sha256Hex(good)); },
       "version 9.9.9 not found in manifest"},
      {"no manifest", "2.2.0", [&] { http.forget(kManifestURL); },
       std::string("failed to fetch manifest: Get \"") + kManifestURL + "\": connection refused"},
      {"no bundle for board", "2.2.0", [&] {
         publish("2.2.0", good, sha256Hex(good));
         // Starts from a good manifest and takes out only this board's bundles, then registers the
         // address again so the edited text replaces the one publish set.
         auto m = nlohmann::json::parse(manifest);
         m["releases"]["2.2.0"]["bundles"].erase("rpi");
         http.on(kManifestURL, host::HttpReply{200, m.dump()});
       }, "no update bundle for board rpi"},
      {"download refused", "2.2.0", [&] { publish("2.2.0", good, sha256Hex(good)); http.forget(url); },
       "download failed: Get \"" + url + "\": connection refused"},
      {"download status", "2.2.0", [&] { publish("2.2.0", good, sha256Hex(good)); http.on(url, host::HttpReply{404, good}); },
       "download returned 404"},
      {"upper-case digest", "2.2.0", [&] { publish("2.2.0", good, upper(sha256Hex(good))); },
       "checksum mismatch: expected " + upper(sha256Hex(good)) + ", got " + sha256Hex(good)},
      {"not gzip", "2.2.0", [&] { publish("2.2.0", "PK\x03\x04 zip", sha256Hex("PK\x03\x04 zip")); },
       "extract failed: gzip open: not a gzip stream"},
      {"truncated bundle", "2.2.0",
       [&] { publish("2.2.0", gzipOfNothingUseful, sha256Hex(gzipOfNothingUseful)); }, "extract failed: tar read: "},
      {"restart fails", "2.2.0", [&] {
         // Nothing in the loop resets the runner, so this failure would carry over to later rows;
         // the row has to stay last.
         publish("2.2.0", good, sha256Hex(good));
         runner.failExit("systemctl restart zovadido", 5, "Unit zovadido.service not found.");
       }, "restart failed: systemctl [restart zovadido]: exit status 5"},
  };
  for (auto& c : cases) {
    http.clear();
    c.setup();
    auto u = make();
    auto r = u->InstallUpdate(c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error)) << c.name;
    // A failure leaves no half-way percentage: status and stage both become error, the percentage
    // returns to 0, and Message and Error repeat the returned text.
    auto p = u->Progress();
    EXPECT_EQ(p.Status, "error") << c.name;
    EXPECT_EQ(p.Stage, "error") << c.name;
    EXPECT_EQ(p.Percent, 0) << c.name;
    EXPECT_EQ(p.Message, r.error().message()) << c.name;
    EXPECT_EQ(p.Error, r.error().message()) << c.name;
    EXPECT_FALSE(logs.matching("updater: " + r.error().message().substr(0, 20)).empty()) << c.name;
    // New files may be in place only when the restart fails, as that step comes after unpacking. A
    // truncated bundle must leave the install directory without web, so entries read before the
    // break must not show up there.
    const bool reachedInstall = c.error.starts_with("extract") || c.error.starts_with("restart");
    EXPECT_EQ(stdfs::exists(install() + "/web"), reachedInstall && c.error.starts_with("restart")) << c.name;
    stdfs::remove_all(install() + "/web");
    EXPECT_TRUE(stdfs::is_empty(tmp())) << c.name;
  }
}

// Callers (the install log, the API) can still tell what failed underneath.
TEST_F(UpdaterTest, AFailureKeepsItsCause) {
  const std::string good = bundle();
  const std::string url = std::string(kBase) + "/2.2.0/rpi.tar.gz";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string cause, root;
  } cases[] = {
      {"no manifest", [&] { http.forget(kManifestURL); },
       std::string("Get \"") + kManifestURL + "\": connection refused", ""},
      {"download refused", [&] { publish("2.2.0", good, sha256Hex(good)); http.forget(url); },
       "Get \"" + url + "\": connection refused", ""},
      {"restart fails", [&] {
         publish("2.2.0", good, sha256Hex(good));
         runner.failExit("systemctl restart zovadido", 5);
       }, "systemctl [restart zovadido]: exit status 5 (stderr: )", "exit status 5"},
  };
  // Errors form a chain. The restart failure wraps the command's message, which wraps the bare
  // exit status, so cause() is one step down and root() is the end. A refused connection has a
  // single step below it, where the two are the same.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    c.setup();
    auto r = make()->InstallUpdate("2.2.0");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.cause);
    EXPECT_EQ(r.error().root().message(), c.root.empty() ? c.cause : c.root);
  }
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
  const std::string b = bundle();
  publish("2.2.0", b, sha256Hex(b));
  auto u = make();
  std::mutex mu;
  std::condition_variable cv;
  bool inDownload = false, release = false;
  // Runs during the fake's request and holds the installation in its download until release is
  // set. The manifest request passes straight through.
  http.during = [&](const test::FakeHttpClient::Request& r) {
    if (!r.url.ends_with(".tar.gz")) return;
    std::unique_lock lock(mu);
    inDownload = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::vector<std::string> failures;
  // Returns while the work is still under way; an error found later would go to the callback.
  ASSERT_TRUE(u->StartInstall("2.2.0", [&](const Error& e) { failures.push_back(e.message()); }));
  {
    std::unique_lock lock(mu);
    // Only now is the stage certain to be downloading, which the progress check below relies on.
    cv.wait(lock, [&] { return inDownload; });
  }
  auto second = u->StartInstall("2.2.0", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "update already in progress");
  auto third = u->InstallUpdate("2.2.0");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "update already in progress");
  EXPECT_EQ(u->Progress().Stage, "downloading") << "the running installation's record is untouched";
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  // mu, cv and the flags used by the hook are declared after u and would be destroyed before it at
  // the end of the test, so the updater has to go here. Afterwards failures can be read without a
  // lock.
  u.reset();  // waits for the installation
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_EQ(read("zovadido"), "NEW-BINARY");
}

TEST_F(UpdaterTest, SignedManifestsAreCheckedBeforeAnyDownload) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::string pub(32, '\0');
  size_t len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len), 1);
  auto sign = [&](const std::string& msg) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest type stays null and the message is signed in one
    // call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    // The newline is not part of the base64, so the updater has to tolerate it at the end of a
    // fetched signature.
    return base64(sig) + "\n";
  };
  const std::string b = bundle();
  publish("2.2.0", b, sha256Hex(b));
  const std::string sigURL = std::string(kManifestURL) + ".sig";

  auto u = make("2.1.0", "rpi", base64(pub));
  http.on(sigURL, host::HttpReply{200, sign(manifest)});
  EXPECT_TRUE(u->CheckUpdate().Available);

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"tampered", [&] { http.on(kManifestURL, host::HttpReply{200, std::string(manifest).replace(manifest.find("1234"), 4, "1235")}); },
       "manifest signature: signature does not match"},
      {"missing", [&] { http.on(sigURL, host::HttpReply{404, ""}); }, "manifest signature: fetch returned 404"},
      {"garbage", [&] { http.on(sigURL, host::HttpReply{200, "not base64!"}); },
       "manifest signature: signature is not base64 of 64 bytes"},
      {"other key", [&] {
         http.on(sigURL, host::HttpReply{200, sign(manifest)});
         u = make("2.1.0", "rpi", base64(std::string(32, 'k')));
       }, "manifest signature: signature does not match"},
  };
  for (auto& c : cases) {
    // Puts back a matching manifest, signature and updater before the row spoils one of them.
    // setup runs after make because the last row replaces u.
    http.on(kManifestURL, host::HttpReply{200, manifest});
    http.on(sigURL, host::HttpReply{200, sign(manifest)});
    u = make("2.1.0", "rpi", base64(pub));
    c.setup();
    EXPECT_EQ(u->CheckUpdate().Error, c.error) << c.name;
    auto r = u->InstallUpdate("2.2.0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Has to come before the last install, which does download.
  EXPECT_THAT(downloads(), IsEmpty());

  // The rows leave altered replies behind. With matching ones restored the same install goes
  // through, which shows that the signature was what stopped it.
  http.on(kManifestURL, host::HttpReply{200, manifest});
  http.on(sigURL, host::HttpReply{200, sign(manifest)});
  u = make("2.1.0", "rpi", base64(pub));
  EXPECT_TRUE(u->InstallUpdate("2.2.0"));
}

}  // namespace
}  // namespace zz::maintenance
