/*
 * Reads and writes single dashboard settings, and fills in the first ones from the configuration.
 * Database errors go back to the caller, except in seedDefaults, which reads and writes through
 * the other two functions.
 */
#include "core/db/settings.h"

#include "core/db/orm.h"

namespace zz::db {

Result<std::string> GetSetting(Database& db, std::string_view key) {
  // Stays empty when no row matches, because the callback then does not run.
  std::string value;
  auto r = db.each("SELECT \"value\" FROM \"settings\" WHERE \"key\" = ? ORDER BY \"key\" LIMIT 1", {key},
                   [&](std::vector<Value>& cells) -> Result<> {
                     value = cells.at(0).asText();
                     return {};
                   });
  if (!r) return fail(r.error());
  return value;
}

Result<> SetSetting(Database& db, std::string_view key, std::string_view value, std::string_view category) {
  // Update-or-insert in one transaction, so two writers of a new key cannot both insert.
  return db.transaction([&](Database& tx) -> Result<> {
    auto updated = tx.exec("UPDATE \"settings\" SET \"value\" = ?, \"category\" = ? WHERE \"key\" = ?",
                           {value, category, key});
    if (!updated) return fail(updated.error());
    // SQLite counts a matched row as changed even if its values stay the same, so rewriting an
    // identical value stops here and does not reach the insert.
    if (updated->changes > 0) return {};
    Settings row{std::string(key), std::string(value), std::string(category)};
    return insert(tx, row);
  });
}

void seedDefaults(Database& db, const Config& cfg, log::Logger& logger) {
  auto name = GetSetting(db, "machineName");
  // The machine name alone decides, so clearing it also restores the configured time zone on the
  // next call.
  if (name && !name->empty()) return;
  logger.info("seeding default settings for ZazozoZURO");
  (void)SetSetting(db, "machineName", cfg.Machine.Name, "general");
  (void)SetSetting(db, "timezone", cfg.Machine.Timezone, "general");
}

}  // namespace zz::db
