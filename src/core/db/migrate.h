#pragma once

#include <string>

#include "core/db/database.h"
#include "core/db/table.h"

namespace zz::db {

// Brings the schema up to the record types: creates missing tables with their columns,
// defaults, foreign keys and indexes, and adds missing columns and indexes to existing
// tables. Nothing is ever dropped or narrowed. The first failure ends it (nothing of the run
// is kept) and is returned with the database's own text.
Result<> autoMigrate(Database& db);

// The CREATE TABLE statement of one table (tests and tools read it).
std::string createTableSql(const TableDesc& t);

}  // namespace zz::db
