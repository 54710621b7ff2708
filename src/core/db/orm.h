#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "core/db/table.h"

// Typed record operations driven by the table description. Keys are primary-key values
// (the integer id, or the text key of settings).
namespace zz::db {

// A selection. where and orderBy are SQL text written in code ("mac = ? AND is_active = 1",
// "created_at DESC"); values always go into params, never into the text.
struct Query {
  std::string where;
  Params params;
  std::string orderBy;
  std::int64_t limit = -1;  // -1: no limit
  std::int64_t offset = 0;
};

namespace detail {
using RowFn = Database::RowFn;
Result<> insertRecord(Database& db, const TableDesc& t, void* rec);
Result<std::int64_t> updateRecord(Database& db, const TableDesc& t, void* rec);
Result<std::int64_t> deleteByKey(Database& db, const TableDesc& t, const Value& key);
Result<> selectRecords(Database& db, const TableDesc& t, const Query& q, const RowFn& onRow);
Result<> readRecord(const TableDesc& t, void* rec, std::vector<Value>& cells);
Result<std::int64_t> countRecords(Database& db, const TableDesc& t, const std::string& where, const Params& params);
}  // namespace detail

// Inserts rec, then sets its ID from the database. Set-on-create and set-on-update times
// that are still zero become now.
template <Record R>
Result<> insert(Database& db, R& rec) {
  return detail::insertRecord(db, tableOf<R>(), &rec);
}

// Writes every column of rec by its key and refreshes its set-on-update times; set-on-create
// times are never rewritten. Returns the number of rows changed (0: no such row).
template <Record R>
Result<std::int64_t> update(Database& db, R& rec) {
  return detail::updateRecord(db, tableOf<R>(), &rec);
}

// Returns the number of rows deleted (0: no such row).
template <Record R>
Result<std::int64_t> deleteByKey(Database& db, const Value& key) {
  return detail::deleteByKey(db, tableOf<R>(), key);
}

template <Record R>
Result<std::vector<R>> findAll(Database& db, const Query& q = {}) {
  const TableDesc& t = tableOf<R>();
  std::vector<R> out;
  auto r = detail::selectRecords(db, t, q, [&](std::vector<Value>& cells) {
    return detail::readRecord(t, &out.emplace_back(), cells);
  });
  if (!r) return fail(r.error());
  return out;
}

// The first matching row in key order, or nullopt.
template <Record R>
Result<std::optional<R>> first(Database& db, std::string where = {}, Params params = {}) {
  Query q{std::move(where), std::move(params), std::string("\"") + tableOf<R>().primaryKey().name + "\"", 1};
  auto rows = findAll<R>(db, q);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<R>();
  return std::optional<R>(std::move(rows->front()));
}

template <Record R>
Result<std::optional<R>> findByKey(Database& db, const Value& key) {
  return first<R>(db, std::string("\"") + tableOf<R>().primaryKey().name + "\" = ?", {key});
}

template <Record R>
Result<std::int64_t> count(Database& db, const std::string& where = {}, const Params& params = {}) {
  return detail::countRecords(db, tableOf<R>(), where, params);
}

}  // namespace zz::db
