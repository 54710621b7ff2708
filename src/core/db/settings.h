#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/db/database.h"
#include "core/error.h"
#include "core/log.h"

namespace zz::db {

// The value of a dashboard setting; a key without a row reads as "" (not an error).
Result<std::string> GetSetting(Database& db, std::string_view key);

// Replaces the value and category of key, or inserts the row when it is missing.
Result<> SetSetting(Database& db, std::string_view key, std::string_view value, std::string_view category);

// First start (no machine name stored yet): stores the configured machine name and time zone
// under "general". Write failures are ignored; the next start tries again.
void seedDefaults(Database& db, const Config& cfg, log::Logger& logger);

}  // namespace zz::db
