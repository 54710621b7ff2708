#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/db/database.h"
#include "core/error.h"

// Restoring a backup archive into a running installation. Only the operator's state comes
// back: the configuration file, the database and the portal's files (web/templates,
// web/static, data/theme). Programs, scripts, the dashboard and anything else in the archive
// are left out, as are links, devices and set-id bits. Nothing is written before the whole
// archive has been unpacked into a staging directory and checked; the database is replaced
// through SQLite on the live connection, so every write after the restore lands in it.
namespace zz::maintenance {

struct RestoreTarget {
  std::string installDir;
  db::Database* db = nullptr;  // the live database; its file's place in installDir names its entry
  std::string configFile;      // the live configuration file; likewise
  std::int64_t maxEntries = 10'000;
  std::int64_t maxBytes = std::int64_t{1} << 30;  // unpacked, all entries together
};

struct RestoreFailure {
  enum Kind {
    Corrupt,      // not a readable .tar.gz
    TooLarge,     // past maxEntries or maxBytes
    BadDatabase,  // the archive's database does not open, migrate or pass its integrity check
    BadConfig,    // the archive's configuration file does not load
    System,       // the installation could not be written (nothing or only the database was)
  } kind;
  Error error;
};

// Restores `archive` (a .tar.gz in memory); the number of files written, the database counted
// as one. Entries are named as in a backup: the first path element is the archive's own root.
std::expected<std::int64_t, RestoreFailure> RestoreInstallation(std::string_view archive, const RestoreTarget& target);

}  // namespace zz::maintenance
