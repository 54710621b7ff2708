/*
 * Does the untyped work behind the record templates: each operation gets a table description and,
 * where it needs one, a void pointer to the record, which must be of the type described. The
 * column descriptions' accessors move values between fields, SQL cells and JSON. SQL text is built
 * from described names and the caller's clauses, while values are bound to ? marks by position, so
 * the order of columns and parameters must agree throughout.
 */
#include "core/db/orm.h"

namespace zz::db {

const char* sqlTypeName(SqlType t) {
  switch (t) {
    case SqlType::Integer: return "INTEGER";
    case SqlType::Real: return "REAL";
    case SqlType::Numeric: return "NUMERIC";
    case SqlType::Text: return "TEXT";
    case SqlType::DateTime: return "DATETIME";
  }
  return "TEXT";
}

// Falls back to the first column when none is marked as key, so the table must have at least one
// column.
const ColumnDesc& TableDesc::primaryKey() const {
  for (const ColumnDesc& c : columns)
    if (c.opt.primaryKey) return c;
  return columns.front();
}

void throwJsonType(const Json& j, const std::string& what) { throw Json::type_error::create(302, what, &j); }

// NULL and empty text both read as a default Time. On an error, out keeps its old value.
Result<> FieldTraits<Time>::fromDb(Time& out, Value&& v) {
  if (v.isNull() || (v.isText() && v.text().empty())) {
    out = Time();
    return {};
  }
  if (!v.isText()) return fail("cannot read a time from a number");
  auto t = parseDBTime(v.text());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

// Reports failure by throwing, unlike fromDb. JSON null is rejected too, as it is not a string,
// and out is assigned only after the text has parsed.
void FieldTraits<Time>::fromJson(const Json& j, Time& out) {
  if (!j.is_string()) throwJsonType(j, std::string("type must be string, but is ") + j.type_name());
  auto t = parseRFC3339(j.get_ref<const std::string&>());
  if (!t) throwJsonType(j, t.error().message());
  out = *t;
}

Json recordToJson(const TableDesc& table, const void* rec) {
  Json j = Json::object();
  for (const ColumnDesc& c : table.columns) {
    // There is no isColumn() test, so an entry with a JSON name is written even if it has no
    // database column.
    if (c.opt.json == nullptr || (c.omitJson && c.omitJson(rec))) continue;
    c.toJson(rec, j[c.opt.json]);
  }
  return j;
}

// Writes the text directly instead of building a Json value first. Its skip rule must stay the
// same as in recordToJson, or the two forms would show different fields.
void appendRecordJson(const TableDesc& table, const void* rec, std::string& out) {
  out += '{';
  bool first = true;
  for (const ColumnDesc& c : table.columns) {
    if (c.opt.json == nullptr || (c.omitJson && c.omitJson(rec))) continue;
    if (!first) out += ',';
    first = false;
    text::appendJSONString(out, c.opt.json);
    out += ':';
    c.appendJson(rec, out);
  }
  out += '}';
}

// Merges rather than replaces: a field whose key is absent keeps its value, and unknown keys are
// ignored. If a later field throws, the earlier ones have already been changed.
void recordFromJson(const TableDesc& table, void* rec, const Json& j) {
  if (!j.is_object()) throwJsonType(j, std::string("type must be object, but is ") + j.type_name());
  for (const ColumnDesc& c : table.columns) {
    if (c.opt.json == nullptr) continue;
    auto it = j.find(c.opt.json);
    if (it != j.end()) c.fromJson(rec, *it);
  }
}

namespace detail {
namespace {

std::string quote(const char* ident) { return std::string("\"") + ident + "\""; }

// Lists columns in description order, which readRecord depends on to match cells to fields.
std::string columnList(const TableDesc& t) {
  std::string out;
  for (const ColumnDesc& c : t.columns) {
    if (!c.isColumn()) continue;
    if (!out.empty()) out += ',';
    out += quote(c.name);
  }
  return out;
}

}  // namespace

Result<> insertRecord(Database& db, const TableDesc& t, void* rec) {
  // Read once, so that all times filled in for this row are equal.
  const Time now = db.now();
  std::string names, marks;
  Params params;
  const ColumnDesc* autoKey = nullptr;
  for (const ColumnDesc& c : t.columns) {
    if (!c.isColumn()) continue;
    if (c.isAutoIncrement()) {
      autoKey = &c;
      // With id 0 the column is left out and the new rowid is written back below; with id 12 it is
      // inserted as given. autoKey is set in both cases.
      if (c.get(rec).asInt() == 0) continue;  // let the database number the row
    }
    // Must come before the value is bound, so that the record and the stored row hold the same
    // time.
    if (c.opt.autoTime != AutoTime::None && c.timeIsZero(rec)) c.setTime(rec, now);
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += quote(c.name);
    marks += '?';
    params.push_back(c.get(rec));
  }
  auto r = db.exec("INSERT INTO " + quote(t.name) + " (" + names + ") VALUES (" + marks + ")", params);
  if (!r) return fail(r.error());
  if (autoKey != nullptr) return autoKey->set(rec, Value(r->lastInsertId));
  return {};
}

Result<std::int64_t> updateRecord(Database& db, const TableDesc& t, void* rec) {
  const Time now = db.now();
  std::string sets;
  Params params;
  for (const ColumnDesc& c : t.columns) {
    if (!c.isColumn() || c.opt.primaryKey || c.opt.autoTime == AutoTime::OnCreate) continue;
    // Overwrites even a non-zero time, unlike insertRecord, which keeps one the caller has set.
    if (c.opt.autoTime == AutoTime::OnUpdate) c.setTime(rec, now);
    if (!sets.empty()) sets += ',';
    sets += quote(c.name) + "=?";
    params.push_back(c.get(rec));
  }
  const ColumnDesc& key = t.primaryKey();
  // The key goes last because its ? stands in the WHERE clause, after those of SET: with two
  // columns set, it is the third parameter.
  params.push_back(key.get(rec));
  auto r = db.exec("UPDATE " + quote(t.name) + " SET " + sets + " WHERE " + quote(key.name) + "=?", params);
  if (!r) return fail(r.error());
  // SQLite counts matched rows, even when the new values equal the old ones.
  return r->changes;
}

Result<std::int64_t> deleteByKey(Database& db, const TableDesc& t, const Value& key) {
  auto r = db.exec("DELETE FROM " + quote(t.name) + " WHERE " + quote(t.primaryKey().name) + "=?", {key});
  if (!r) return fail(r.error());
  return r->changes;
}

Result<> selectRecords(Database& db, const TableDesc& t, const Query& q, const RowFn& onRow) {
  std::string sql = "SELECT " + columnList(t) + " FROM " + quote(t.name);
  Params params = q.params;
  if (!q.where.empty()) sql += " WHERE " + q.where;
  if (!q.orderBy.empty()) sql += " ORDER BY " + q.orderBy;
  // SQLite takes OFFSET only together with LIMIT, and a negative limit means no limit. An offset
  // of 20 alone therefore binds -1 and 20. Both follow the caller's own parameters, as their marks
  // come last in the text.
  if (q.limit >= 0 || q.offset > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(q.limit);
    params.emplace_back(q.offset);
  }
  return db.each(sql, params, onRow);
}

// Moves the cells into the record, so they must not be used afterwards. A failure partway leaves
// the earlier fields filled.
Result<> readRecord(const TableDesc& t, void* rec, std::vector<Value>& cells) {
  std::size_t i = 0;
  for (const ColumnDesc& c : t.columns) {
    // Skipped entries do not advance i, since columnList selected no cell for them.
    if (!c.isColumn()) continue;
    if (i >= cells.size()) return fail(std::string("missing column ") + c.name);
    if (auto r = c.set(rec, std::move(cells[i++])); !r)
      return fail(Error::wrap(std::string("read ") + t.name + "." + c.name, r.error()));
  }
  return {};
}

Result<std::int64_t> countRecords(Database& db, const TableDesc& t, const std::string& where, const Params& params) {
  std::string sql = "SELECT COUNT(*) FROM " + quote(t.name);
  if (!where.empty()) sql += " WHERE " + where;
  std::int64_t n = 0;
  // COUNT(*) without grouping yields exactly one row, even for an empty table, so the callback
  // sets n once.
  auto r = db.each(sql, params, [&](std::vector<Value>& cells) -> Result<> {
    n = cells.at(0).asInt();
    return {};
  });
  if (!r) return fail(r.error());
  return n;
}

}  // namespace detail
}  // namespace zz::db
