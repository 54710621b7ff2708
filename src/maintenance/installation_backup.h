#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/db/database.h"
#include "core/error.h"
#include "host/archive.h"

// The backup archive of the installation directory, shared by the download and the scheduled
// backups: one layout, and the live database always through SQLite.
namespace zz::maintenance {

inline constexpr const char* kBackupRoot = "zovadido-backup";
// Restores unpack into a directory of this prefix inside the installation; backups leave it out.
inline constexpr std::string_view kRestoreStagingPrefix = ".restore-";

// The base name of `path` is the server's executable (under its installed name or the one
// older installations used).
bool IsServerExecutableName(std::string_view path);

struct InstallationBackup {
  std::string installDir;
  // The live database: when its file lies in installDir, a copy taken through SQLite stands in
  // for it, and neither it nor its journal files are ever opened otherwise.
  db::Database* db = nullptr;
  std::string tempDir;  // where that copy is made for the time of the backup; "" = the system's
};

struct BackupFailure {
  // Database: the copy could not be made and the archive got nothing. Walk: the walk stopped
  // at an entry it could not read; what was added before stays.
  enum Stage { Database, Walk } stage;
  Error error;
};

// Adds installDir as kBackupRoot and every directory and regular file below it, in lexical
// walk order, leaving out executables named like the server, a restore's staging directory,
// the database's journal files and whatever `skip` refuses.
std::expected<void, BackupFailure> WriteInstallationBackup(host::TarGzWriter& writer, const InstallationBackup& source,
                                                           const host::TarGzWriter::SkipFn& skip = {});

}  // namespace zz::maintenance
