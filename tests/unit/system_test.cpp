/*
 * Tests the system handler through its requests: machine facts, logs, reboot, backup, restore and
 * factory reset. The fixture points the handler's paths into a temporary directory and its
 * commands at a fake runner, so a reboot is just a recorded line. Restores are fed either a backup
 * the handler made itself or an archive written entry by entry with libarchive. Reboots run in the
 * background, so tests that expect one wait for that work before they look at the recorded
 * commands.
 */
#include "web/handlers/system.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/build_settings.h"
#include "core/db/migrate.h"
#include "core/db/settings.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::web {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binary mode returns archives and database files byte for byte. A file that cannot be opened
// gives an empty string, so a missing file and an empty one look alike here; check existence
// separately where that matters.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json bodyOf(const Response& res) { return nlohmann::json::parse(res.body); }

// lstat reports on a symbolic link itself and not on its target. The mask keeps the set-user-ID,
// set-group-ID and sticky bits next to the permissions, which the set-ID case of the restore test
// depends on. If the call fails, the zeroed struct gives mode 0.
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
    // A value of 1 turns off padding of the last block, so the output ends with the gzip stream
    // and not with a run of zeros.
    archive_write_set_bytes_in_last_block(a_, 1);
    // libarchive keeps the address of out_ for its write callback, so a builder must stay in place
    // while it is in use. The chained methods return references, which keeps them working on the
    // same object.
    archive_write_open(a_, &out_, nullptr, &TarBuilder::write, nullptr);
  }
  // Freeing an archive that was not finished closes it first and may still write. That works
  // because out_ is destroyed only after this body has run.
  ~TarBuilder() { archive_write_free(a_); }

  TarBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    return add(name, AE_IFREG, mode, data);
  }
  TarBuilder& dir(const std::string& name, unsigned mode = 0755) { return add(name, AE_IFDIR, mode, ""); }
  // The target is recorded as text and not looked up, so a test can name any path, inside the
  // installation or not. A link has no data, hence no size and no data call.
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
  // Closing flushes the compressor and writes the end-of-archive marker; before that, out_ is
  // incomplete. Call it once, after the last entry.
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
    // The tar header goes out ahead of the data and holds its length, so the size must be set
    // before the header is written. libarchive cuts off data beyond the declared size.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a_, e);
    if (!data.empty()) archive_write_data(a_, data.data(), data.size());
    archive_entry_free(e);
    return *this;
  }
  // Returning n tells libarchive the whole block was taken. A smaller positive number would make
  // it offer the rest again, and a negative one would report failure.
  static la_ssize_t write(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  archive* a_;
  std::string out_;
};

// Holds copies of the name and data, since libarchive reuses its entry object when it moves to the
// next header.
struct ReadEntry {
  std::string name;
  unsigned type;
  unsigned mode;
  std::string data;
};

// Reads entries until libarchive returns something other than ARCHIVE_OK, then requires that to be
// the regular end. A damaged or cut-off archive therefore fails the test and does not pass as a
// shorter list.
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
    // This configuration lies outside the installation tree. installed() loads a second one from
    // inside it, for tests where the configuration takes part in a backup or restore.
    cfgPath = tmp.write("config.json", "{}");
    cfg = std::move(*Config::loadFile(cfgPath));
    paths.installDir = (tmp.path / "opt" / "zovadido").string();
    paths.databaseFile = (tmp.path / "opt" / "zovadido" / "data" / "zovadido.db").string();
    // These three files do not exist until a test writes them, which is how the missing-facts test
    // gets its missing uptime and temperature.
    paths.uptimeFile = tmp.file("uptime");
    paths.meminfoFile = tmp.file("meminfo");
    paths.thermalFile = tmp.file("temp");
  }

  // Without further arguments the handler has no database and uses the fixture's configuration,
  // which is enough for facts, logs and reboots. Tests that involve the live database go through
  // installed() or pass their own.
  std::unique_ptr<SystemHandler> handler(SystemPaths p, db::Database* database = nullptr, Config* config = nullptr) {
    auto h = std::make_unique<SystemHandler>(config ? *config : *cfg, database, runner, std::move(p));
    // No pause before the reboot command, so WaitBackground returns quickly.
    h->SetRebootDelay(std::chrono::milliseconds(0));
    return h;
  }
  std::unique_ptr<SystemHandler> handler() { return handler(paths); }

  // The live database of the installation, in its place there.
  db::Database& liveDB() {
    // Opened on first use and then reused, so a test and its handler work on the same connection.
    // A test that never asks for it has no database in its tree.
    if (!db_) {
      fs::create_directories(fs::path(paths.databaseFile).parent_path());
      db_ = std::move(db::OpenDatabase(paths.databaseFile).value());
      EXPECT_TRUE(db::autoMigrate(*db_));
    }
    return *db_;
  }
  // The handler of an installation with its database and configuration in their places.
  std::unique_ptr<SystemHandler> installed() {
    liveDB();
    // Done once: a second call would overwrite the file, undoing what a test or a restore put
    // there, and would destroy the Config already given to an earlier handler.
    if (!installedCfg_) {
      put("config/zovadido.json", "{}", 0600);
      installedCfg_ = std::move(*Config::loadFile(paths.installDir + "/config/zovadido.json"));
    }
    return handler(paths, db_.get(), installedCfg_.get());
  }

  void put(const std::string& rel, const std::string& data, unsigned mode = 0644) {
    fs::path p = fs::path(paths.installDir) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, flushed and closed at the end of this statement. The chmod that
    // follows sets the exact mode, whatever the umask of the process.
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), mode);
  }

  // Waits for the background work before returning, so a caller can check at once that a reboot
  // was recorded, or that none was.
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

  // Declared first and so destroyed last: by then the database and configurations opened inside
  // the directory are gone.
  test::TempDir tmp;
  std::string cfgPath;
  std::unique_ptr<Config> cfg;
  SystemPaths paths;
  test::FakeRunner runner;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Config> installedCfg_;
};

TEST_F(SystemTest, InfoReportsMachineFactsInOrder) {
  // 93784 seconds are 86400 + 2 * 3600 + 3 * 60 + 4, shown as 1d 2h 3m with the odd seconds
  // dropped. The second number in the file does not appear in the reply.
  tmp.write("uptime", "93784.52 180000.10\n");
  // Used memory is the total less the free part: 2048000 - 512000 = 1536000 kB.
  tmp.write("meminfo", "MemTotal:        2048000 kB\nMemFree:          512000 kB\nBuffers: 1 kB\n");
  // The file holds thousandths of a degree, so 48500 is shown as 48.5.
  tmp.write("temp", "48500\n");
  // Only the second line, the one with the figures, is expected in diskInfo; the heading is
  // dropped.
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
  // ordered_json keeps the keys in the order of the text, while the default json type sorts them.
  // The order check needs this separate parse.
  auto ordered = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "uptime", "uptimeSecs", "memTotal", "memFree", "memUsed", "diskInfo",
                                "cpuTemp", "goVersion", "goos", "goarch", "remoteAccess"));
  auto j = bodyOf(res);
  EXPECT_EQ(j["version"], build::kVersion);
  EXPECT_EQ(j["uptime"], "1d 2h 3m");
  EXPECT_DOUBLE_EQ(j["uptimeSecs"].get<double>(), 93784.52);
  // The comparison of doubles above allows a small difference, so the text is checked too: the
  // number must be written in its short form, without a tail of rounding digits.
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
  // The total is not a number, so no difference can be formed and the field stays empty, although
  // free memory is still reported.
  EXPECT_EQ(j["memUsed"], "");
  EXPECT_EQ(j["diskInfo"], "");
  EXPECT_EQ(j["cpuTemp"], "N/A");
  // Neither callback was set on this handler, and the object shrinks to these two keys.
  EXPECT_EQ(j["remoteAccess"], (nlohmann::json{{"enabled", true}, {"connected", false}}));

  // A file that is there but holds no number gives an empty string, while the missing file above
  // gave N/A.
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
    // The two answers for the same journalctl line are used in turn: this block gets the text, and
    // a later call gets the failure. Exit code 127 is what a shell gives for a command it cannot
    // find.
    runner.failExit("logread -l 100", 127)
        .on("journalctl -n 100 --no-pager -u zovadido", "from journal\n")
        .failExit("journalctl -n 100 --no-pager -u zovadido", 1);  // then failing too
    Request req;
    Response res;
    h->SystemLogs(req, res);
    // The order matters as well: journalctl is asked only after logread has failed. Without a
    // lines parameter the count is 100.
    EXPECT_THAT(runner.lines(), ElementsAre("logread -l 100", "journalctl -n 100 --no-pager -u zovadido"));
    EXPECT_EQ(bodyOf(res), (nlohmann::json{{"logs", "from journal\n"}, {"lines", "100"}}));
  }
  {
    test::LogCapture logs;
    Request req;
    // An empty count is not treated as a bad request. The handler still tries to read the logs and
    // answers 500 when that fails.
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
  // Decoded, these are --vacuum-time=1s, -5, "20 -f" and a number of ten digits. The last one
  // consists of digits alone, so checking for digits is not enough; the length or size counts too.
  // The empty command list below shows that the refusal comes before anything is run.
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
  // The reply is complete before the reboot is tried, so a failing command cannot change the 200.
  // The error shows up in the log alone.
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

TEST_F(SystemTest, BackupHoldsACopyOfTheLiveDatabaseAndLeavesOutThePrograms) {
  // Temporary files in a folder of this test's own: other tests back up in parallel.
  test::TempDir scratch;
  const char* savedTmp = std::getenv("TMPDIR");
  // Copied before setenv runs, because changing the variable can invalidate the pointer from
  // getenv. Afterwards that pointer serves only to tell a variable that was unset from one that
  // was empty.
  const std::string restoreTmp = savedTmp ? savedTmp : "";
  ::setenv("TMPDIR", scratch.path.c_str(), 1);
  // A destructor restores the variable on every way out, including the early return of a failed
  // ASSERT, so later tests in this process do not inherit the scratch directory.
  struct PutBack {
    const char* saved;
    std::string value;
    ~PutBack() { saved ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } putBack{savedTmp, restoreTmp};
  // The last component alone has 123 characters, more than the 100-byte name field of a tar
  // header, so the name survives only if the archive uses an extension for long names.
  const std::string longName = "web/static/" + std::string(120, 'n') + ".js";
  auto h = installed();
  ASSERT_TRUE(db::SetSetting(liveDB(), "machineName", "Shop 7", "general"));
  put("scripts/pppoe-ip-up.sh", "#!/bin/sh\n", 0755);
  put("bin/zovadido", "ELF", 0755);  // the server executable stays out
  put("zovadido", "ELF", 0755);
  // Same base name as the two executables above but without an execute bit: the expected list
  // keeps this file and drops those.
  put("notes/zovadido", "plain file of that name", 0644);
  put(longName, "x");
  put(".restore-abc123/config/zovadido.json", "{}");  // a restore's staging directory
  fs::create_directories(fs::path(paths.installDir) / "empty");
  fs::create_symlink("/etc/passwd", fs::path(paths.installDir) / "link");
  // Makes sure a write-ahead log exists. Recent rows may still be in it, and a plain copy of the
  // database file would miss them.
  ASSERT_TRUE(fs::exists(paths.databaseFile + "-wal"));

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
  EXPECT_FALSE(logs.has("ERROR", "system: backup failed"));
  const std::string archive = readAll(*res.bodyFile);
  // The response asks for the file to be removed after sending, but no server sends it here, so
  // the test removes it.
  fs::remove(*res.bodyFile);

  std::vector<std::string> names;
  std::string dbCopy;
  for (const auto& e : readTarGz(archive)) {
    std::string n = e.name;
    // Directory names may come with a trailing slash; without it they compare in one form.
    if (n.ends_with('/')) n.pop_back();
    names.push_back(n);
    if (n == "zovadido-backup/data/zovadido.db") dbCopy = e.data;
  }
  // ElementsAre fixes the order too: a directory comes before its contents, and siblings are
  // sorted by name. Left out are the two executables, the staging directory, the symbolic link and
  // the -wal and -shm files of the database.
  EXPECT_THAT(names, ElementsAre("zovadido-backup", "zovadido-backup/bin", "zovadido-backup/config",
                                 "zovadido-backup/config/zovadido.json", "zovadido-backup/data",
                                 "zovadido-backup/data/zovadido.db", "zovadido-backup/empty", "zovadido-backup/notes",
                                 "zovadido-backup/notes/zovadido", "zovadido-backup/scripts",
                                 "zovadido-backup/scripts/pppoe-ip-up.sh", "zovadido-backup/web",
                                 "zovadido-backup/web/static", "zovadido-backup/" + longName));
  // The copy is a database of its own, current to the last write.
  const std::string copy = tmp.write("copy.db", dbCopy);
  auto opened = db::OpenDatabase(copy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(db::GetSetting(**opened, "machineName").value(), "Shop 7");
  // Nothing of the copy is left behind.
  for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("zovadido-snapshot-")) << e.path();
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
  // readTarGz also requires a regular end of archive, so this asks for a well-formed archive that
  // happens to have no entries.
  EXPECT_THAT(readTarGz(readAll(*res.bodyFile)), IsEmpty());
  fs::remove(*res.bodyFile);
  auto failed = logs.matching("system: backup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("no such file or directory"));
}

TEST_F(SystemTest, BackupWhoseDatabaseCannotBeCopiedFails) {
  auto h = installed();
  // Closing the connection makes the copy of the database fail. Unlike the missing tree in the
  // test above, which still answers 200, this gives a 500 and no file to send.
  liveDB().close();
  test::LogCapture logs;
  Request req;
  Response res;
  h->Backup(req, res);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(bodyOf(res), (nlohmann::json{{"error", "failed to create backup"}}));
  EXPECT_FALSE(res.bodyFile);
  EXPECT_THAT(logs.matching("system: backup failed").at(0), HasSubstr("database is closed"));
}

// A backup restored into another running installation: the operator's state comes back, the
// programs and scripts of the target stay, and its live database holds the archive's content.
TEST_F(SystemTest, RestoreBringsBackOnlyTheOperatorsState) {
  auto h = installed();
  ASSERT_TRUE(db::SetSetting(liveDB(), "machineName", "From backup", "general"));
  put("config/zovadido.json", "{\"portal\":{\"title\":\"Backed up\"}}", 0600);
  put("web/templates/portal-wisp/base.html", "<p>template</p>");
  put("web/static/app.js", "js");
  put("data/theme/bg.png", "png");
  put("data/persisted_sessions.json", "[]");
  put("scripts/pppoe-ip-up.sh", "#!/bin/sh\nold\n", 0755);
  put("admin-wisp/dist/index.html", "old dashboard");
  put("zovadido.prev", "old program", 0755);
  Request req;
  Response res;
  h->Backup(req, res);
  ASSERT_EQ(res.status, 200u);
  const std::string archive = readAll(*res.bodyFile);
  fs::remove(*res.bodyFile);

  // The other installation, running, with files of its own.
  SystemPaths p2 = paths;
  p2.installDir = (tmp.path / "other" / "zovadido").string();
  p2.databaseFile = p2.installDir + "/data/zovadido.db";
  fs::create_directories(p2.installDir + "/data");
  auto otherDB = std::move(db::OpenDatabase(p2.databaseFile).value());
  ASSERT_TRUE(db::autoMigrate(*otherDB));
  ASSERT_TRUE(db::SetSetting(*otherDB, "machineName", "Other", "general"));
  // put() writes into the first installation, so the second one gets its own helper.
  auto write = [&](const std::string& rel, const std::string& data, unsigned mode = 0644) {
    fs::path f = fs::path(p2.installDir) / rel;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << data;
    ::chmod(f.c_str(), mode);
  };
  write("config/zovadido.json", "{}", 0600);
  // Not in the archive, yet expected to survive: a restore adds and replaces files but does not
  // clear the directories it writes to.
  write("config/keep.txt", "stays");
  write("scripts/pppoe-ip-up.sh", "#!/bin/sh\nnew\n", 0755);
  write("admin-wisp/dist/index.html", "new dashboard");
  auto otherCfg = std::move(*Config::loadFile(p2.installDir + "/config/zovadido.json"));
  auto h2 = handler(p2, otherDB.get(), otherCfg.get());

  test::LogCapture logs;
  Response r = restore(*h2, archive);
  ASSERT_EQ(r.status, 200u) << r.body << testing::PrintToString(logs.lines());
  // The five are the configuration, the template, app.js, bg.png and the database. The session
  // file, the script, the dashboard and the previous program are in the archive but are not
  // restored.
  EXPECT_EQ(r.body, "{\"success\":true,\"filesRestored\":5,\"message\":\"restore complete; rebooting...\"}\n");
  const fs::path other = p2.installDir;
  EXPECT_EQ(readAll(other / "config" / "zovadido.json"), "{\"portal\":{\"title\":\"Backed up\"}}");
  EXPECT_EQ(modeOf(other / "config" / "zovadido.json"), 0600u);
  EXPECT_EQ(readAll(other / "web/templates/portal-wisp/base.html"), "<p>template</p>");
  EXPECT_EQ(readAll(other / "web/static/app.js"), "js");
  EXPECT_EQ(readAll(other / "data/theme/bg.png"), "png");
  EXPECT_EQ(readAll(other / "config" / "keep.txt"), "stays");
  EXPECT_EQ(readAll(other / "scripts/pppoe-ip-up.sh"), "#!/bin/sh\nnew\n");
  EXPECT_EQ(readAll(other / "admin-wisp/dist/index.html"), "new dashboard");
  EXPECT_FALSE(fs::exists(other / "zovadido.prev"));
  EXPECT_FALSE(fs::exists(other / "data/persisted_sessions.json"));
  // The live connection reads the restored database, and writes after it are kept.
  EXPECT_EQ(db::GetSetting(*otherDB, "machineName").value(), "From backup");
  ASSERT_TRUE(db::SetSetting(*otherDB, "after", "kept", "general"));
  // Closing and opening again shows that both the restored content and the later write reached the
  // file, and were not just visible to the open connection.
  otherDB->close();
  auto reopened = std::move(db::OpenDatabase(p2.databaseFile).value());
  EXPECT_EQ(db::GetSetting(*reopened, "machineName").value(), "From backup");
  EXPECT_EQ(db::GetSetting(*reopened, "after").value(), "kept");
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
  EXPECT_TRUE(logs.has("INFO", "system: restore complete"));
  // No staging or temporary files left beside the restored ones.
  for (auto& e : fs::recursive_directory_iterator(other)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// The first component of an entry's path is dropped and the rest is resolved under the
// installation. Thus x/../zovadido-other/f becomes ../zovadido-other/f, a neighbouring directory
// whose path starts with the same characters as the installation's, which a plain comparison of
// string prefixes would accept. Likewise x/sub/../../../up ends two levels above the installation,
// where the test looks for it.
TEST_F(SystemTest, RestoreSkipsTraversalLinksProgramsAndSetIDBits) {
  test::LogCapture logs;
  std::string archive = TarBuilder()
                            .dir("zovadido-backup")
                            .file("zovadido-backup/config/zovadido.json", "{}")
                            .file("x/../../etc/passwd", "root::0:0")
                            .file("x/../zovadido-other/f", "escape")
                            .file("x/sub/../../../up", "escape")
                            .file("zovadido-backup/zovadido", "text", 0644)
                            .file("zovadido-backup/zovadido.prev", "#!/bin/sh\n", 0755)
                            .file("zovadido-backup/web/static/zovadido", "ELF", 0755)
                            .file("zovadido-backup/./web/static/../static/a.js", "a")
                            .file("zovadido-backup/web/static/setuid.js", "s", 04755)
                            .file("zovadido-backup/scripts/hook.sh", "#!/bin/sh\n", 0755)
                            .file("zovadido-backup/config/other.json", "{}")
                            .file("plain", "no slash keeps the whole name")
                            .file("zovadido-backup/.", "dot")
                            .symlink("zovadido-backup/web/static/passwd", "/etc/passwd")
                            .dir("zovadido-backup/web/static/empty")
                            .dir("zovadido-backup/scripts/empty")
                            .finish();
  Response r = restore(*installed(), archive);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Counted are the configuration, a.js, whose path reduces to web/static/a.js, and setuid.js. The
  // directory web/static/empty is created but not counted.
  EXPECT_EQ(bodyOf(r)["filesRestored"], 3);
  fs::path root = paths.installDir;
  EXPECT_EQ(readAll(root / "config" / "zovadido.json"), "{}");
  EXPECT_EQ(readAll(root / "web/static/a.js"), "a");
  // 04755 in the archive becomes 0755 on disk: the permissions are kept and the set-user-ID bit is
  // dropped.
  EXPECT_EQ(modeOf(root / "web/static/setuid.js"), 0755u);
  EXPECT_TRUE(fs::is_directory(root / "web/static/empty"));
  // symlink_status looks at the link and not its target, so a restored link would be noticed even
  // if it pointed nowhere. That scripts is absent covers both the hook file and the empty
  // directory below it.
  for (const char* rel : {"zovadido", "zovadido.prev", "web/static/zovadido", "web/static/passwd", "scripts",
                          "config/other.json", "plain"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / rel))) << rel;
  EXPECT_FALSE(fs::exists(tmp.path / "opt" / "zovadido-other"));
  EXPECT_FALSE(fs::exists(tmp.path / "up"));
  auto warned = logs.matching("system: restore skipping path traversal attempt");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_THAT(warned[0], HasSubstr("path=x/../../etc/passwd"));
  EXPECT_THAT(warned[1], HasSubstr("path=x/../zovadido-other/f"));
  EXPECT_EQ(logs.matching("system: restore skipping the server executable").size(), 1u);
  EXPECT_THAT(runner.lines(), ElementsAre("reboot"));
}

TEST_F(SystemTest, RestoreFromMultipartForm) {
  // The top directory is called b here; the first component is dropped whatever its name.
  std::string archive = TarBuilder().file("b/config/zovadido.json", "{\"admin\":{\"username\":\"x\"}}").finish();
  const std::string boundary = "----zzBoundary7MA4YWxk";
  // The parser has to pass over the preamble and the note field to reach the part named backup.
  // The archive is binary and may hold line breaks of its own, so only the full delimiter line can
  // end it.
  std::string body = "preamble\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"zovadido-backup.tar.gz\"\r\n"
                     "Content-Type: application/gzip\r\n\r\n" +
                     archive + "\r\n--" + boundary + "--\r\n";
  // The boundary is quoted in the header, as the parameter syntax allows, but stands without
  // quotes in the body.
  Response r = restore(*installed(), body, "multipart/form-data; boundary=\"" + boundary + "\"");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(bodyOf(r)["filesRestored"], 1);
  EXPECT_EQ(readAll(fs::path(paths.installDir) / "config" / "zovadido.json"), "{\"admin\":{\"username\":\"x\"}}");
}

// An archive taken by copying the live files: the database and its log are merged on the way in.
TEST_F(SystemTest, RestoreMergesTheLogOfAnArchiveThatCopiedTheLiveFiles) {
  const std::string old = tmp.file("old/zovadido.db");
  fs::create_directories(tmp.path / "old");
  {
    auto o = std::move(db::OpenDatabase(old).value());
    ASSERT_TRUE(db::autoMigrate(*o));
    // Otherwise SQLite moves the log into the main file once it reaches a certain number of pages,
    // and the setting could be in the main file already, leaving nothing for the merge to prove.
    ASSERT_TRUE(o->exec("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(db::SetSetting(*o, "machineName", "only in the log", "general"));
    // Copied while open, as such archives were: the row is in the log, not in the file.
    std::string main = readAll(old), wal = readAll(old + "-wal"), shm = readAll(old + "-shm");
    ASSERT_FALSE(wal.empty());
    std::string archive = TarBuilder()
                              .file("zovadido-backup/data/zovadido.db", main)
                              .file("zovadido-backup/data/zovadido.db-wal", wal)
                              .file("zovadido-backup/data/zovadido.db-shm", shm)
                              .finish();
    Response r = restore(*installed(), archive);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Three entries go in and one file is counted: the log and the shared-memory file belong to
    // the database and are not restored as files of their own.
    EXPECT_EQ(bodyOf(r)["filesRestored"], 1);
  }
  // This is the connection installed() opened before the restore, so the new content has to be
  // visible without opening the file again.
  EXPECT_EQ(db::GetSetting(liveDB(), "machineName").value(), "only in the log");
}

TEST_F(SystemTest, RestoreRefusesUnusableUploads) {
  const std::string tarGz = TarBuilder().file("b/f", "data").finish();
  const std::string ct = "multipart/form-data; boundary=XyZ";
  // Builds a form with a single part, using the boundary named in ct. The disposition decides the
  // field's name and whether it counts as a file.
  auto form = [](const std::string& disposition, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  };
  // Plain gzip of text that is no tar stream.
  std::string notTar = [] {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The raw format stores the data without any tar structure. The gzip layer is valid, so the
    // failure can only come from reading the tar stream.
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
    // 2048 bytes are four tar blocks of 512, so the reader has a complete header block to reject.
    std::string text(2048, 'z');
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }();

  // The message depends on how far the upload gets: a form without a usable backup file is
  // reported as missing, a body or form file that is not gzip as invalid. The two cases over the
  // limit carry an intact archive and are refused because of the flag alone, each with the message
  // of its own kind.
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
    // Calls the handler directly because restore() always sets a Content-Type and has no way to
    // set bodyTooLarge.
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

// Archives that are refused as a whole: nothing of them is written, the live database and the
// configuration stay as they were, and no reboot follows.
TEST_F(SystemTest, RefusedArchivesWriteNothing) {
  auto h = installed();
  // Low limits keep the archives small: many has 6 entries against 5, and bomb unpacks to 500002
  // bytes against 500000. The other cases stay within both, so each is refused for its own reason.
  h->SetRestoreLimits({.maxEntries = 5, .maxBytes = 500'000});
  ASSERT_TRUE(db::SetSetting(liveDB(), "machineName", "Live", "general"));
  const std::string config = readAll(paths.installDir + "/config/zovadido.json");

  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  // Noise does not compress, so half the stream ends inside the second file.
  std::string truncated = TarBuilder().file("b/web/static/first", "one").file("b/web/static/second", noise).finish();
  truncated.resize(truncated.size() / 2);
  TarBuilder many;
  for (int i = 0; i < 6; ++i) many.file("b/web/static/f" + std::to_string(i), "x");
  // Skipped entries count too: a bomb is refused whatever it claims to be.
  const std::string bomb = TarBuilder().file("b/web/static/a.js", "a").file("b/other/zeros", std::string(500'001, '\0')).finish();
  // Starts with the 16 bytes that open an SQLite file, the final NUL included; without the
  // explicit length the string would stop before it. A check of the header alone would accept this
  // file, as the damage comes after it.
  const std::string badDB =
      TarBuilder().file("b/web/static/a.js", "a").file("b/data/zovadido.db", std::string("SQLite format 3\0", 16) + std::string(5000, '\xff')).finish();
  const std::string emptyDB = [&] {
    const std::string path = tmp.file("empty.db");
    auto e = std::move(db::OpenDatabase(path).value());
    // Setting user_version makes SQLite write the file, which merely opening it need not do. The
    // result is a valid database without tables.
    EXPECT_TRUE(e->exec("PRAGMA user_version = 1"));
    // Closing the last connection moves the log into the main file, and the main file is all that
    // goes into the archive.
    e->close();
    return TarBuilder().file("b/data/zovadido.db", readAll(path)).finish();
  }();
  const std::string linkedDB = TarBuilder().symlink("b/data/zovadido.db", "/etc/passwd").finish();
  // This is valid JSON, so checking the syntax alone would let it pass; the number given for
  // network is what has to be refused.
  const std::string badConfig =
      TarBuilder().file("b/web/static/a.js", "a").file("b/config/zovadido.json", "{\"network\": 5}").finish();

  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"truncated", truncated, "corrupt archive: "},
      {"too many entries", many.finish(), "archive too large: more than 5 entries"},
      {"too many bytes", bomb, "archive too large: more than 500000 bytes unpacked"},
      {"bad database", badDB, "invalid database in archive"},
      {"database without tables", emptyDB, "invalid database in archive"},
      {"database as a link", linkedDB, "invalid database in archive"},
      {"bad configuration", badConfig, "invalid configuration file in archive"},
  };
  for (auto& c : cases) {
    // One handler takes the archives in a row, so a refusal must also leave it able to deal with
    // the next upload.
    Response r = restore(*h, c.archive);
    EXPECT_EQ(r.status, 400u) << c.what;
    EXPECT_THAT(bodyOf(r)["error"].get<std::string>(), ::testing::StartsWith(c.error)) << c.what;
  }
  const fs::path root = paths.installDir;
  // Several of the archives hold a good file under web/static ahead of the bad part. This fails if
  // entries are put in place before the whole archive has been accepted.
  EXPECT_FALSE(fs::exists(root / "web"));
  EXPECT_EQ(readAll(root / "config" / "zovadido.json"), config);
  EXPECT_EQ(db::GetSetting(liveDB(), "machineName").value(), "Live");
  for (auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().string().starts_with(".restore-"));
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(SystemTest, FactoryResetNeedsConfirmationThenRemovesOnlyTheDatabase) {
  const std::string db = paths.databaseFile;
  // Plain text and no real database: handler() passes no connection, and the test looks only at
  // which files remain.
  put("data/zovadido.db", "db");
  put("data/zovadido.db-wal", "wal");
  put("data/zovadido.db-shm", "shm");
  put("data/persisted_sessions.json", "[]");
  auto h = handler();

  // There are two kinds of refusal. A well-formed body with confirm absent or false is asked for
  // the confirmation, while an empty body, a string in place of the boolean or an array counts as
  // invalid.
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
  // Nothing should be pending here. Waiting all the same means that work started by mistake would
  // have finished before the checks and be seen by them.
  h->WaitBackground();
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::exists(db + "-wal"));
  EXPECT_THAT(runner.lines(), IsEmpty());

  test::LogCapture logs;
  // The reset still answers 200 and removes the files; the failed reboot is reported in the log
  // alone.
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
  // req still carries the confirmation, so this is a full second reset and not a refused one.
  h->FactoryReset(req, again);
  h->WaitBackground();
  EXPECT_EQ(again.status, 200u);
  // The capture also holds the lines of the first reset, so this check covers both runs.
  EXPECT_FALSE(logs.has("ERROR", "system: failed to remove database"));
}

}  // namespace
}  // namespace zz::web
