#include "maintenance/installation_restore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "core/db/migrate.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/archive.h"
#include "maintenance/installation_backup.h"

namespace zz::maintenance {
namespace {

namespace fs = std::filesystem;

// Folders of the installation whose files are the operator's: the portal's pages, its static
// files and its theme.
constexpr std::string_view kPortalFolders[] = {"web/templates", "web/static", "data/theme"};

bool within(std::string_view rel, std::string_view folder) {
  return rel == folder || (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

// `path` relative to `root` when it lies below it, else "".
std::string relativeTo(const std::string& root, const std::string& path) {
  const std::string cleaned = files::cleanPath(path);
  if (cleaned.size() <= root.size() || !files::isWithin(root, cleaned)) return "";
  return cleaned.substr(root == "/" ? 1 : root.size() + 1);
}

// What an entry of the archive becomes.
enum class Role { Skip, File, Database, DatabaseLog };

class Plan {
 public:
  Plan(const std::string& root, const RestoreTarget& t) {
    if (t.db != nullptr) db_ = relativeTo(root, t.db->path());
    config_ = relativeTo(root, t.configFile);
  }

  Role role(std::string_view rel, mode_t mode) const {
    if (rel.empty()) return Role::Skip;
    if (!db_.empty()) {
      if (rel == db_) return Role::Database;
      // Archives that copied the live files hold the log beside the database: it is merged
      // into the staged copy. The index (-shm) is rebuilt from the log.
      if (rel == db_ + "-wal") return Role::DatabaseLog;
    }
    if (!config_.empty() && rel == config_) return Role::File;
    if ((mode & 0111) && IsServerExecutableName(rel)) return Role::Skip;
    for (auto folder : kPortalFolders)
      if (within(rel, folder)) return Role::File;
    return Role::Skip;
  }

  // Directories that lead to something restored.
  bool leadsSomewhere(std::string_view rel) const {
    for (auto folder : kPortalFolders)
      if (within(rel, folder) || within(folder, rel)) return true;
    for (auto parent : {parentOf(config_), parentOf(db_)})
      if (!parent.empty() && within(parent, rel)) return true;
    return false;
  }

  const std::string& db() const { return db_; }
  const std::string& config() const { return config_; }

 private:
  static std::string_view parentOf(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  }
  std::string db_;
  std::string config_;
};

// The staging directory inside the installation (so that its files move into place by a
// rename); removed with everything in it when dropped.
class Staging {
 public:
  static Result<Staging> make(const std::string& root) {
    // One restore at a time, so any other staging directory is a crash's leftover.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
      if (e.path().filename().string().starts_with(kRestoreStagingPrefix)) fs::remove_all(e.path(), ec);
    if (auto r = files::mkdirAll(root, 0755); !r) return fail(r.error());
    std::string dir = root + "/" + std::string(kRestoreStagingPrefix) + "XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return fail("create " + dir + ": " + text::errnoText(errno));
    return Staging(std::move(dir));
  }
  Staging(Staging&& o) noexcept : dir_(std::exchange(o.dir_, std::string())) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  explicit Staging(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

RestoreFailure failure(RestoreFailure::Kind kind, Error e) { return RestoreFailure{kind, std::move(e)}; }

// Opens the staged database (merging a log that came with it), checks it and brings its schema
// up to this version's.
Result<> prepareDatabase(const std::string& path) {
  // Only a regular file: opening a name that is missing would create an empty database.
  if (struct stat st {}; ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  auto opened = db::OpenDatabase(path);
  if (!opened) return fail(opened.error());
  db::Database& staged = **opened;
  // An empty database would wipe the live one: no backup holds one.
  auto tables = staged.query("SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  if (!tables) return fail(tables.error());
  if (tables->empty() || (*tables)[0][0].asInt() == 0) return fail("no tables");
  auto check = staged.query("PRAGMA integrity_check");
  if (!check) return fail(Error::wrap("integrity check", check.error()));
  if (check->empty() || (*check)[0][0].asText() != "ok")
    return fail(Error::wrap("integrity check", Error(check->empty() ? "no answer" : (*check)[0][0].asText())));
  if (auto r = db::autoMigrate(staged); !r) return fail(Error::wrap("migrate", r.error()));
  staged.close();
  return {};
}

void syncDir(const std::string& dir) {
  files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::expected<std::int64_t, RestoreFailure> RestoreInstallation(std::string_view archive, const RestoreTarget& target) {
  static std::mutex oneAtATime;
  std::scoped_lock lock(oneAtATime);
  auto& logger = log::def();
  const std::string root = files::cleanPath(target.installDir);
  const Plan plan(root, target);

  auto staging = Staging::make(root);
  if (!staging) return std::unexpected(failure(RestoreFailure::System, staging.error()));

  bool hasDatabase = false;
  std::optional<Error> writeFailure;
  host::ExtractOptions options;
  options.maxEntries = target.maxEntries;
  options.maxBytes = target.maxBytes;
  options.skip = [&](std::string_view rel, mode_t mode) {
    const bool isDir = S_ISDIR(mode);
    if (isDir ? plan.leadsSomewhere(rel) || rel.empty() : plan.role(rel, mode) != Role::Skip) {
      if (!isDir && plan.role(rel, mode) == Role::Database) hasDatabase = true;
      return false;
    }
    if (!isDir && !rel.empty()) {
      if ((mode & 0111) && IsServerExecutableName(rel))
        logger.warn("system: restore skipping the server executable", {{"path", rel}});
      else
        logger.debug("system: restore skipping entry", {{"path", rel}});
    }
    return true;
  };
  options.onOutside = [&](const std::string& name) {
    logger.warn("system: restore skipping path traversal attempt", {{"path", name}});
  };
  options.onFailure = [&](host::ExtractStep, const std::string& name, const Error& e) {
    // Staging must take the whole archive: anything it cannot hold fails the restore.
    if (!writeFailure) writeFailure = Error::wrap("stage " + name, e);
  };
  auto unpacked = host::extractTarGz(archive, staging->dir(), options);
  if (!unpacked) {
    const auto& f = unpacked.error();
    const auto kind = f.kind == host::ExtractFailure::TooLarge ? RestoreFailure::TooLarge
                      : f.kind == host::ExtractFailure::Corrupt ? RestoreFailure::Corrupt
                                                                : RestoreFailure::System;
    return std::unexpected(failure(kind, f.error));
  }
  if (writeFailure) return std::unexpected(failure(RestoreFailure::System, *writeFailure));

  // Checked before anything is written: a restore that would leave a gateway that cannot
  // start is refused whole.
  const std::string stagedDB = staging->dir() + "/" + plan.db();
  if (hasDatabase) {
    if (auto r = prepareDatabase(stagedDB); !r) return std::unexpected(failure(RestoreFailure::BadDatabase, r.error()));
  }
  if (!plan.config().empty()) {
    const std::string staged = staging->dir() + "/" + plan.config();
    if (struct stat st {}; ::stat(staged.c_str(), &st) == 0)
      if (auto r = Config::loadFile(staged); !r) return std::unexpected(failure(RestoreFailure::BadConfig, r.error()));
  }

  std::int64_t restored = 0;
  if (hasDatabase) {
    if (auto r = target.db->replaceWith(stagedDB); !r)
      return std::unexpected(failure(RestoreFailure::System, r.error()));
    ++restored;
  }

  // The other files move into place one by one, each whole.
  std::vector<std::pair<std::string, bool>> staged;  // relative path, is a directory
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging->dir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().string().substr(staging->dir().size() + 1);
    // The database and its log went in through SQLite, or not at all.
    if (!plan.db().empty() && (rel == plan.db() || rel.starts_with(plan.db() + "-"))) continue;
    staged.emplace_back(std::move(rel), it->is_directory(ec));
  }
  std::sort(staged.begin(), staged.end());
  for (const auto& [rel, isDir] : staged) {
    const std::string to = root + "/" + rel;
    if (isDir) {
      if (auto r = files::mkdirAll(to, 0755); !r)
        logger.error("system: restore mkdir failed", {{"path", rel}, {"error", r.error()}});
      continue;
    }
    const std::string parent = to.substr(0, to.rfind('/'));
    if (auto r = files::mkdirAll(parent, 0755); !r) {
      logger.error("system: restore mkdir failed", {{"path", rel}, {"error", r.error()}});
      continue;
    }
    if (::rename((staging->dir() + "/" + rel).c_str(), to.c_str()) != 0) {
      logger.error("system: restore create file failed",
                   {{"path", rel}, {"error", Error("rename " + to + ": " + text::errnoText(errno))}});
      continue;
    }
    syncDir(parent);
    ++restored;
  }
  return restored;
}

}  // namespace zz::maintenance
