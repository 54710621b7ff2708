#include "maintenance/installation_backup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/text.h"

namespace zz::maintenance {
namespace {

constexpr std::string_view kExecutableNames[] = {"zazozozuro", "zovadido"};
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A directory of the backup's own, with the database's copy in it; removed when dropped.
class Snapshot {
 public:
  static Result<Snapshot> take(db::Database& db, const std::string& tempDir) {
    std::error_code ec;
    const std::filesystem::path base = tempDir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(tempDir);
    std::string dir = (base / "zovadido-snapshot-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return fail("create " + dir + ": " + text::errnoText(errno));
    Snapshot s(dir);
    if (auto r = db.copyTo(s.file()); !r) return fail(r.error());
    return s;
  }
  Snapshot(Snapshot&& o) noexcept : dir_(std::exchange(o.dir_, std::string())) {}
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file() const { return dir_ + "/zovadido.db"; }

 private:
  explicit Snapshot(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace

bool IsServerExecutableName(std::string_view path) {
  const std::string_view base = baseName(path);
  for (auto name : kExecutableNames)
    if (base == name) return true;
  return false;
}

std::expected<void, BackupFailure> WriteInstallationBackup(host::TarGzWriter& writer, const InstallationBackup& source,
                                                           const host::TarGzWriter::SkipFn& skip) {
  const std::string root = files::cleanPath(source.installDir);
  std::string liveDB;
  if (source.db != nullptr && files::isWithin(root, source.db->path())) liveDB = files::cleanPath(source.db->path());

  // Taken first: a backup without its database is no backup.
  std::optional<Snapshot> snapshot;
  std::vector<host::TarGzWriter::Substitute> substitutes;
  if (!liveDB.empty()) {
    auto taken = Snapshot::take(*source.db, source.tempDir);
    if (!taken) return std::unexpected(BackupFailure{BackupFailure::Database, taken.error()});
    snapshot.emplace(std::move(*taken));
    substitutes.push_back({liveDB, snapshot->file()});
  }

  auto leftOut = [&](const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) && IsServerExecutableName(path)) return true;
    const std::string cleaned = files::cleanPath(path);
    if (const auto slash = cleaned.rfind('/'); slash != std::string::npos && cleaned.substr(0, slash) == root &&
                                               baseName(cleaned).starts_with(kRestoreStagingPrefix))
      return true;
    // Opening these outside SQLite would drop the locks it holds on them.
    if (!liveDB.empty())
      for (const char* suffix : kJournalSuffixes)
        if (cleaned == liveDB + suffix) return true;
    return skip && skip(path, st);
  };
  if (auto r = writer.addTree(source.installDir, kBackupRoot, leftOut, substitutes); !r)
    return std::unexpected(BackupFailure{BackupFailure::Walk, r.error()});
  return {};
}

}  // namespace zz::maintenance
