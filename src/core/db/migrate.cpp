/*
 * Adds to the SQLite schema whatever the table descriptions have and the database lacks.
 * autoMigrate walks a fixed list of tables in one transaction, and migrateTable reads the existing
 * table, column and index names before issuing CREATE or ALTER statements. Matching is by name
 * alone, so an existing column keeps its type, default and constraints even when its description
 * differs. Both the create and the add path take their column text from columnDef.
 */
#include "core/db/migrate.h"

#include <set>

#include "core/db/records.h"

namespace zz::db {
namespace {

std::string quote(const char* ident) { return std::string("\"") + ident + "\""; }

// What an existing row gets in a NOT NULL column added later.
const char* zeroDefault(SqlType t) {
  switch (t) {
    case SqlType::Text: return "''";
    case SqlType::DateTime: return "'0001-01-01 00:00:00+00:00'";
    default: return "0";
  }
}

enum class For { Create, AddColumn };

// The same column can read differently by purpose: a NOT NULL integer "n" with no default or
// reference is "n" INTEGER NOT NULL in a new table, but gains DEFAULT 0 when added to an existing
// one.
std::string columnDef(const ColumnDesc& c, For purpose) {
  std::string def = quote(c.name) + " " + sqlTypeName(c.type);
  if (c.isAutoIncrement()) return def + " PRIMARY KEY AUTOINCREMENT";
  // NOT NULL is spelled out because SQLite otherwise accepts NULL in a primary key that is not an
  // INTEGER one.
  if (c.opt.primaryKey) return def + " NOT NULL PRIMARY KEY";
  // SQLite only adds a referencing column whose default is NULL, so such a column comes
  // without NOT NULL on an existing table.
  bool addingReference = purpose == For::AddColumn && c.opt.references != nullptr;
  if (c.opt.notNull && !addingReference) def += " NOT NULL";
  if (c.opt.defaultSql != nullptr) {
    def += std::string(" DEFAULT ") + c.opt.defaultSql;
  } else if (purpose == For::AddColumn && c.opt.notNull && !addingReference) {
    // SQLite refuses to add a NOT NULL column without a non-NULL default, since existing rows
    // would have no value for it.
    def += std::string(" DEFAULT ") + zeroDefault(c.type);
  }
  if (c.opt.references != nullptr) def += std::string(" REFERENCES ") + c.opt.references;
  return def;
}

// The name is how migrateTable recognises an index on later runs; with another pattern, existing
// databases would get a second index on the same column.
std::string indexName(const TableDesc& t, const ColumnDesc& c) {
  return std::string("idx_") + t.name + "_" + c.name;
}

Result<std::set<std::string>> names(Database& db, const char* sql, const char* table) {
  std::set<std::string> out;
  auto r = db.each(sql, {table}, [&](std::vector<Value>& cells) -> Result<> {
    out.insert(cells.at(0).asText());
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<> migrateTable(Database& db, const TableDesc& t) {
  auto tables = names(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", t.name);
  if (!tables) return fail(tables.error());
  if (tables->empty()) {
    if (auto r = db.exec(createTableSql(t)); !r) return fail(r.error());
  } else {
    auto columns = names(db, "SELECT name FROM pragma_table_info(?)", t.name);
    if (!columns) return fail(columns.error());
    for (const ColumnDesc& c : t.columns) {
      if (!c.isColumn() || columns->contains(c.name)) continue;
      if (auto r = db.exec("ALTER TABLE " + quote(t.name) + " ADD COLUMN " + columnDef(c, For::AddColumn)); !r)
        return fail(r.error());
    }
  }

  // Read after the columns are in place, so an index can cover a column added just above.
  auto indexes = names(db, "SELECT name FROM pragma_index_list(?)", t.name);
  if (!indexes) return fail(indexes.error());
  for (const ColumnDesc& c : t.columns) {
    if (!c.isColumn() || c.opt.index == IndexKind::None) continue;
    std::string name = indexName(t, c);
    if (indexes->contains(name)) continue;
    std::string sql = std::string("CREATE ") + (c.opt.index == IndexKind::Unique ? "UNIQUE " : "") + "INDEX " +
                      quote(name.c_str()) + " ON " + quote(t.name) + " (" + quote(c.name) + ")";
    // A unique index fails here if existing rows already hold duplicates, and that ends the whole
    // migration.
    if (auto r = db.exec(sql); !r) return fail(r.error());
  }
  return {};
}

}  // namespace

std::string createTableSql(const TableDesc& t) {
  std::string sql = "CREATE TABLE " + quote(t.name) + " (";
  // A flag rather than the loop position decides the comma, because entries that are not columns
  // are skipped and may come first.
  bool firstColumn = true;
  for (const ColumnDesc& c : t.columns) {
    if (!c.isColumn()) continue;
    if (!firstColumn) sql += ", ";
    firstColumn = false;
    sql += columnDef(c, For::Create);
  }
  return sql + ")";
}

Result<> autoMigrate(Database& db) {
  // Referenced tables come before the tables that reference them.
  const TableDesc* order[] = {
      &tableOf<Client>(),     &tableOf<Session>(),          &tableOf<Transaction>(),  &tableOf<Settings>(),
      &tableOf<SalesDaily>(), &tableOf<WalledGarden>(),     &tableOf<SiteBlock>(),    &tableOf<Schedule>(),
      &tableOf<Subscriber>(), &tableOf<CashCollection>(),   &tableOf<VLAN>(),         &tableOf<RadiusAcctRecord>(),
      &tableOf<AdminAccount>(), &tableOf<ChatMessage>(),
  };
  // SQLite's schema changes are transactional, so a failure on a late table also undoes the tables
  // created before it.
  return db.transaction([&](Database& tx) -> Result<> {
    for (const TableDesc* t : order) {
      if (!t->migrated) continue;
      if (auto r = migrateTable(tx, *t); !r) return r;
    }
    return {};
  });
}

}  // namespace zz::db
