#include "web/handlers/system.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/build_settings.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::web {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json bodyOf(const Response& res) { return nlohmann::json::parse(res.body); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A gzip'd tar built in memory; entries are written exactly as given.
class TarBuilder {
 public:
  TarBuilder() : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open(a_, &out_, nullptr, &TarBuilder::write, nullptr);
  }
  ~TarBuilder() { archive_write_free(a_); }

  TarBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    return add(name, AE_IFREG, mode, data);
  }
  TarBuilder& dir(const std::string& name, unsigned mode = 0755) { return add(name, AE_IFDIR, mode, ""); }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  std::string finish() {
    archive_write_close(a_);
    return out_;
  }

 private:
  TarBuilder& add(const std::string& name, unsigned type, unsigned mode, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a_, e);
    if (!data.empty()) archive_write_data(a_, data.data(), data.size());
    archive_entry_free(e);
    return *this;
  }
  static la_ssize_t write(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  archive* a_;
  std::string out_;
};

struct ReadEntry {
  std::string name;
  unsigned type;
  unsigned mode;
  std::string data;
};

std::vector<ReadEntry> readTarGz(const std::string& bytes) {
  std::vector<ReadEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadEntry re{archive_entry_pathname(e), archive_entry_filetype(e), archive_entry_perm(e), {}};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) re.data.append(buf, static_cast<std::size_t>(n));
    out.push_back(std::move(re));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

class SystemTest : public ::testing::Test {
 protected:
  SystemTest() {
    fs::create_directories(tmp.path / "opt" / "zovadido");
    cfgPath = tmp.write("config.json", "{}");
    cfg = std::move(*Config::loadFile(cfgPath));
    paths.installDir = (tmp.path / "opt" / "zovadido").string();
    paths.databaseFile = (tmp.path / "opt" / "zovadido" / "data" / "zovadido.db").string();
    paths.uptimeFile = tmp.file("uptime");
    paths.meminfoFile = tmp.file("meminfo");
    paths.thermalFile = tmp.file("temp");
  }

  std::unique_ptr<SystemHandler> handler(SystemPaths p) {
    auto h = std::make_unique<SystemHandler>(*cfg, runner, std::move(p));
    h->SetRebootDelay(std::chrono::milliseconds(0));
    return h;
  }
  std::unique_ptr<SystemHandler> handler() { return handler(paths); }

  void put(const std::string& rel, const std::string& data, unsigned mode = 0644) {
    fs::path p = fs::path(paths.installDir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), mode);
  }

  Response restore(SystemHandler& h, std::string body, std::string contentType = "application/gzip") {
    Request req;
    req.method = "POST";
    req.body = std::move(body);
    req.headers.set("Content-Type", std::move(contentType));
    Response res;
    h.Restore(req, res);
    h.WaitBackground();
    return res;
  }

  test::TempDir tmp;
  std::string cfgPath;
  std::unique_ptr<Config> cfg;
  SystemPaths paths;
  test::FakeRunner runner;
};

TEST_F(SystemTest, InfoReportsMachineFactsInOrder) {
  tmp.write("uptime", "93784.52 180000.10\n");
  tmp.write("meminfo", "MemTotal:        2048000 kB\nMemFree:          512000 kB\nBuffers: 1 kB\n");
  tmp.write("temp", "48500\n");
  runner.on("df -h /", "Filesystem      Size  Used Avail Use% Mounted on\n/dev/root  7.1G  2.0G  4.8G  30% /\n");
  {
    std::scoped_lock lock(cfg->mutex());
    cfg->RemoteAccess.AssignedIP = "10.200.0.7";
    cfg->RemoteAccess.ServerEndpoint = "vpn.example:51820";
  }
  auto h = handler();
  h->SetWireGuardInfo([] { return WireGuardInfo{true, "pubkey="}; });
  h->SetHeartbeatDiag([] { return nlohmann::json{{"count", 3}, {"ok", true}, {"message", "ok"}}; });

  Request req;
  Response res;
  h->SystemInfo(req, res);
  ASSERT_EQ(res.status, 200u);
  auto ordered = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "uptime", "uptimeSecs", "memTotal", "memFree", "memUsed", "diskInfo",
                                "cpuTemp", "goVersion", "goos", "goarch", "remoteAccess"));
  auto j = bodyOf(res);
  EXPECT_EQ(j["version"], build::kVersion);
  EXPECT_EQ(j["uptime"], "1d 2h 3m");
  EXPECT_DOUBLE_EQ(j["uptimeSecs"].get<double>(), 93784.52);
  EXPECT_THAT(res.body, HasSubstr("\"uptimeSecs\":93784.52,"));
  EXPECT_EQ(j["memTotal"], "2048000 kB");
  EXPECT_EQ(j["memFree"], "512000 kB");  // no MemAvailable: MemFree instead
  EXPECT_EQ(j["memUsed"], "1536000 kB");
  EXPECT_EQ(j["diskInfo"], "/dev/root  7.1G  2.0G  4.8G  30% /");
  EXPECT_EQ(j["cpuTemp"], "48.5\u00b0C");
  EXPECT_EQ(j["goos"], "linux");
  EXPECT_FALSE(j["goVersion"].get<std::string>().empty());
  EXPECT_FALSE(j["goarch"].get<std::string>().empty());
  EXPECT_EQ(j["remoteAccess"], (nlohmann::json{{"enabled", true},
                                               {"connected", true},
                                               {"publicKey", "pubkey="},
                                               {"ip", "10.200.0.7"},
                                               {"endpoint", "vpn.example:51820"},
                                               {"heartbeat", {{"count", 3}, {"ok", true}, {"message", "ok"}}}}));
}

TEST_F(SystemTest, InfoLeavesUnreadableFactsEmpty) {
  // No uptime or temperature file, meminfo without a usable total, df failing.
  tmp.write("meminfo", "MemTotal: lots\nMemAvailable: 100 kB\nMemFree: 5 kB\n");
  runner.failExit("df -h /", 1);
  Request req;
  Response res;
  handler()->SystemInfo(req, res);
  ASSERT_EQ(res.status, 200u);
  auto j = bodyOf(res);
  EXPECT_EQ(j["uptime"], "");
  EXPECT_EQ(j["uptimeSecs"], 0);
  EXPECT_EQ(j["memFree"], "100 kB");  // MemAvailable wins over MemFree
  EXPECT_EQ(j["memUsed"], "");
  EXPECT_EQ(j["diskInfo"], "");
  EXPECT_EQ(j["cpuTemp"], "N/A");
  EXPECT_EQ(j["remoteAccess"], (nlohmann::json{{"enabled", true}, {"connected", false}}));

  tmp.write("temp", "hot\n");
  Response res2;
  handler()->SystemInfo(req, res2);
  EXPECT_EQ(bodyOf(res2)["cpuTemp"], "");
}

TEST_F(SystemTest, LogsUseLogreadThenJournalctl) {
  auto h = handler();
  {
    Request req;
    req.query = "lines=20";
    Response res;
    runner.on("logread -l 20", "line a\nline b\n");
    h->SystemLogs(req, res);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(bodyOf(res), (nlohmann::json{{"logs", "line a\nline b\n"}, {"lines", "20"}}));
  }
  {
    runner.clearCalls();
    runner.failExit("logread -l 100", 127)
        .on("journalctl -n 100 --no-pager -u zovadido", "from journal\n")
        .failExit("journalctl -n 100 --no-pager -u zovadido", 1);  // then failing too
    Request req;
    Response res;
    h->SystemLogs(req, res);
    EXPECT_THAT(runner.lines(), ElementsAre("logread -l 100", "journalctl -n 100 --no-pager -u zovadido"));
    EXPECT_EQ(bodyOf(res), (nlohmann::json{{"logs", "from journal\n"}, {"lines", "100"}}));
  }
  {
    test::LogCapture logs;
    Request req;
    req.query = "lines=";
    Response res;
    h->SystemLogs(req, res);
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(bodyOf(res), (nlohmann::json{{"error", "failed to read logs"}}));
    EXPECT_TRUE(logs.has("WARN", "system: failed to read logs"));
  }
}

TEST_F(SystemTest, LogsRefuseCountsThatCouldBeReadAsOptions) {
  auto h = handler();
  for (const char* q : {"lines=--vacuum-time%3D1s", "lines=-5", "lines=20%20-f", "lines=1234567890"}) {
    Request req;
    req.query = q;
    Response res;
    h->SystemLogs(req, res);
    EXPECT_EQ(res.status, 400u) << q;
  }
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(SystemTest, RebootRepliesThenRebootsInBackground) {
  test::LogCapture logs;
  runner.failExit("reboot", 1, "not allowed");
  auto h = handler();
  Request req;
  Response res;
  h->Reboot(req, res);
  h->WaitBackground();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"success\":\"true\",\"message\":\"rebooting...\"}\n");
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
  EXPECT_TRUE(logs.has("WARN", "system: reboot requested"));
  EXPECT_TRUE(logs.has("ERROR", "system: reboot failed"));
}

TEST_F(SystemTest, BackupRoundTripsThroughRestore) {
  const std::string longName = "web/static/" + std::string(120, 'n') + ".js";
  put("config/zovadido.json", "{\"admin\":{}}", 0600);
  put("data/zovadido.db", std::string(200000, 'd'));
  put("scripts/pppoe-ip-up.sh", "#!/bin/sh\n", 0755);
  put("bin/zovadido", "ELF", 0755);  // the server executable stays out
  put("zovadido", "ELF", 0755);
  put("notes/zovadido", "plain file of that name", 0644);
  put(longName, "x");
  fs::create_directories(fs::path(paths.installDir) / "empty");
  fs::create_symlink("/etc/passwd", fs::path(paths.installDir) / "link");

  auto h = handler();
  Request req;
  Response res;
  test::LogCapture logs;
  h->Backup(req, res);
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/gzip");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=zovadido-backup.tar.gz");
  ASSERT_TRUE(res.bodyFile);
  EXPECT_TRUE(res.removeBodyFile);
  EXPECT_EQ(modeOf(*res.bodyFile), 0600u);  // the archive holds secrets
  EXPECT_TRUE(logs.has("INFO", "system: creating backup"));
  const std::string archive = readAll(*res.bodyFile);
  fs::remove(*res.bodyFile);

  std::vector<std::string> names;
  for (const auto& e : readTarGz(archive)) {
    std::string n = e.name;
    if (n.ends_with('/')) n.pop_back();
    names.push_back(n);
  }
  EXPECT_THAT(names, ElementsAre("zovadido-backup", "zovadido-backup/bin", "zovadido-backup/config",
                                 "zovadido-backup/config/zovadido.json", "zovadido-backup/data",
                                 "zovadido-backup/data/zovadido.db", "zovadido-backup/empty", "zovadido-backup/notes",
                                 "zovadido-backup/notes/zovadido", "zovadido-backup/scripts",
                                 "zovadido-backup/scripts/pppoe-ip-up.sh", "zovadido-backup/web",
                                 "zovadido-backup/web/static", "zovadido-backup/" + longName));

  // Into a second installation that already has a file the archive lacks.
  fs::path other = tmp.path / "restored" / "zovadido";
  fs::create_directories(other / "config");
  std::ofstream(other / "config" / "keep.txt") << "stays";
  SystemPaths p2 = paths;
  p2.installDir = other.string();
  auto h2 = handler(p2);
  Response r = restore(*h2, archive);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "{\"success\":true,\"filesRestored\":5,\"message\":\"restore complete; rebooting...\"}\n");
  EXPECT_EQ(readAll(other / "config" / "zovadido.json"), "{\"admin\":{}}");
  EXPECT_EQ(modeOf(other / "config" / "zovadido.json"), 0600u);
  EXPECT_EQ(readAll(other / "data" / "zovadido.db"), std::string(200000, 'd'));
  EXPECT_EQ(modeOf(other / "scripts" / "pppoe-ip-up.sh"), 0755u);
  EXPECT_EQ(readAll(other / "notes" / "zovadido"), "plain file of that name");
  EXPECT_EQ(readAll(other / longName), "x");
  EXPECT_TRUE(fs::is_directory(other / "empty"));
  EXPECT_TRUE(fs::is_directory(other / "bin"));
  EXPECT_FALSE(fs::exists(other / "bin" / "zovadido"));
  EXPECT_FALSE(fs::exists(other / "link"));
  EXPECT_EQ(readAll(other / "config" / "keep.txt"), "stays");
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
  EXPECT_TRUE(logs.has("INFO", "system: restore complete"));
  // No temporary files left beside the restored ones.
  for (auto& e : fs::recursive_directory_iterator(other))
    EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos) << e.path();
  for (auto& e : fs::recursive_directory_iterator(other)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(SystemTest, BackupOfAMissingTreeLogsAndStillSendsAValidArchive) {
  test::LogCapture logs;
  SystemPaths p = paths;
  p.installDir = (tmp.path / "nowhere").string();
  Request req;
  Response res;
  handler(p)->Backup(req, res);
  ASSERT_EQ(res.status, 200u);
  ASSERT_TRUE(res.bodyFile);
  EXPECT_THAT(readTarGz(readAll(*res.bodyFile)), IsEmpty());
  fs::remove(*res.bodyFile);
  auto failed = logs.matching("system: backup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("no such file or directory"));
}

TEST_F(SystemTest, RestoreSkipsTraversalLinksAndTheExecutable) {
  test::LogCapture logs;
  std::string archive = TarBuilder()
                            .dir("zovadido-backup")
                            .file("zovadido-backup/config/zovadido.json", "{}")
                            .file("x/../../etc/passwd", "root::0:0")
                            .file("x/../zovadido-other/f", "escape")
                            .file("x/sub/../../../up", "escape")
                            .file("zovadido-backup/zovadido", "ELF", 0755)
                            .file("zovadido-backup/./bin/zovadido", "ELF", 0755)
                            .file("zovadido-backup/zovadido", "not executable, in its place all the same", 0644)
                            .file("zovadido-backup/docs/zovadido", "a plain file of that name elsewhere", 0644)
                            .file("zovadido-backup/setuid", "s", 04755)
                            .file("plain", "no slash keeps the whole name")
                            .file("zovadido-backup/.", "dot")
                            .symlink("zovadido-backup/passwd", "/etc/passwd")
                            .finish();
  Response r = restore(*handler(), archive);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(bodyOf(r)["filesRestored"], 4);
  fs::path root = paths.installDir;
  EXPECT_EQ(readAll(root / "docs" / "zovadido"), "a plain file of that name elsewhere");
  EXPECT_EQ(readAll(root / "config" / "zovadido.json"), "{}");
  EXPECT_EQ(readAll(root / "plain"), "no slash keeps the whole name");
  EXPECT_EQ(modeOf(root / "setuid"), 0755u);
  EXPECT_FALSE(fs::exists(root / "zovadido"));
  EXPECT_FALSE(fs::exists(root / "bin" / "zovadido"));
  EXPECT_FALSE(fs::exists(root / "passwd"));
  EXPECT_FALSE(fs::exists(tmp.path / "opt" / "zovadido-other"));
  EXPECT_FALSE(fs::exists(tmp.path / "up"));
  auto warned = logs.matching("system: restore skipping path traversal attempt");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_THAT(warned[0], HasSubstr("path=x/../../etc/passwd"));
  EXPECT_THAT(warned[1], HasSubstr("path=x/../zovadido-other/f"));
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
}

TEST_F(SystemTest, RestoreFromMultipartForm) {
  std::string archive = TarBuilder().file("b/config/zovadido.json", "{\"x\":1}").finish();
  const std::string boundary = "----zzBoundary7MA4YWxk";
  std::string body = "preamble\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"zovadido-backup.tar.gz\"\r\n"
                     "Content-Type: application/gzip\r\n\r\n" +
                     archive + "\r\n--" + boundary + "--\r\n";
  Response r = restore(*handler(), body, "multipart/form-data; boundary=\"" + boundary + "\"");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(bodyOf(r)["filesRestored"], 1);
  EXPECT_EQ(readAll(fs::path(paths.installDir) / "config" / "zovadido.json"), "{\"x\":1}");
}

TEST_F(SystemTest, RestoreRefusesUnusableUploads) {
  const std::string tarGz = TarBuilder().file("b/f", "data").finish();
  const std::string ct = "multipart/form-data; boundary=XyZ";
  auto form = [](const std::string& disposition, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  };
  // Plain gzip of text that is no tar stream.
  std::string notTar = [] {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* o, const void* b, size_t n) -> la_ssize_t {
          static_cast<std::string*>(o)->append(static_cast<const char*>(b), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    std::string text(2048, 'z');
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }();

  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    bool tooLarge;
    std::string error;
  } cases[] = {
      {"raw text", "definitely not gzip", "application/octet-stream", false, "invalid gzip archive"},
      {"empty body", "", "", false, "invalid gzip archive"},
      {"raw, over the limit", tarGz, "application/gzip", true, "invalid gzip archive"},
      {"form without backup", form("form-data; name=\"other\"; filename=\"a.tgz\"", tarGz), ct, false,
       "missing backup file"},
      {"backup as a plain field", form("form-data; name=\"backup\"", tarGz), ct, false, "missing backup file"},
      {"form without boundary", form("form-data; name=\"backup\"; filename=\"a.tgz\"", tarGz),
       "multipart/form-data", false, "missing backup file"},
      {"form, over the limit", form("form-data; name=\"backup\"; filename=\"a.tgz\"", tarGz), ct, true,
       "missing backup file"},
      {"form file not gzip", form("form-data; name=\"backup\"; filename=\"a.tgz\"", "text"), ct, false,
       "invalid gzip archive"},
  };
  for (auto& c : cases) {
    auto h = handler();
    Request req;
    req.body = c.body;
    req.bodyTooLarge = c.tooLarge;
    if (!c.contentType.empty()) req.headers.set("Content-Type", c.contentType);
    Response res;
    h->Restore(req, res);
    EXPECT_EQ(res.status, 400u) << c.what;
    EXPECT_EQ(bodyOf(res), (nlohmann::json{{"error", c.error}})) << c.what;
  }
  {
    test::LogCapture logs;
    Response r = restore(*handler(), notTar);
    EXPECT_EQ(r.status, 400u);
    EXPECT_THAT(bodyOf(r)["error"].get<std::string>(), ::testing::StartsWith("corrupt archive: "));
    EXPECT_TRUE(logs.has("ERROR", "system: restore tar read error"));
  }
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(fs::path(paths.installDir) / "f"));
}

TEST_F(SystemTest, TruncatedArchiveKeepsEarlierFilesAndReportsCorruption) {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string archive = TarBuilder().file("b/first", "one").file("b/second", noise).finish();
  // Noise does not compress, so half the stream ends inside the second file.
  std::string cut = archive.substr(0, archive.size() / 2);
  Response r = restore(*handler(), cut);
  EXPECT_EQ(r.status, 400u);
  EXPECT_THAT(bodyOf(r)["error"].get<std::string>(), ::testing::StartsWith("corrupt archive: "));
  EXPECT_EQ(readAll(fs::path(paths.installDir) / "first"), "one");
  EXPECT_FALSE(fs::exists(fs::path(paths.installDir) / "second"));
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(SystemTest, FactoryResetNeedsConfirmationThenRemovesOnlyTheDatabase) {
  const std::string db = paths.databaseFile;
  put("data/zovadido.db", "db");
  put("data/zovadido.db-wal", "wal");
  put("data/zovadido.db-shm", "shm");
  put("data/persisted_sessions.json", "[]");
  auto h = handler();

  struct Case {
    const char* body;
    const char* error;
  } refused[] = {
      {"{}", "confirmation required; send {\"confirm\": true}"},
      {"{\"confirm\":false}", "confirmation required; send {\"confirm\": true}"},
      {"", "invalid request body"},
      {"{\"confirm\":\"yes\"}", "invalid request body"},
      {"[true]", "invalid request body"},
  };
  for (auto& c : refused) {
    Request req;
    req.body = c.body;
    Response res;
    h->FactoryReset(req, res);
    EXPECT_EQ(res.status, 400u) << c.body;
    EXPECT_EQ(bodyOf(res), (nlohmann::json{{"error", c.error}})) << c.body;
  }
  h->WaitBackground();
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::exists(db + "-wal"));
  EXPECT_THAT(runner.lines(), IsEmpty());

  test::LogCapture logs;
  runner.failExit("reboot", 1);
  Request req;
  req.body = "{\"confirm\":true}";
  Response res;
  h->FactoryReset(req, res);
  h->WaitBackground();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"success\":\"true\",\"message\":\"factory reset complete; rebooting...\"}\n");
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  EXPECT_TRUE(fs::exists(fs::path(paths.installDir) / "data" / "persisted_sessions.json"));
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
  EXPECT_TRUE(logs.has("WARN", "system: factory reset initiated"));
  EXPECT_TRUE(logs.has("ERROR", "system: reboot after factory reset failed"));
  EXPECT_FALSE(logs.has("ERROR", "system: failed to remove database"));

  // A second reset finds nothing to remove and says nothing about it.
  Response again;
  h->FactoryReset(req, again);
  h->WaitBackground();
  EXPECT_EQ(again.status, 200u);
  EXPECT_FALSE(logs.has("ERROR", "system: failed to remove database"));
}

}  // namespace
}  // namespace zz::web
