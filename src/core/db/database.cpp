#include "core/db/database.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>

namespace zz::db {
namespace {

constexpr std::size_t kMaxCachedStatements = 128;
constexpr int kBusyTimeoutMs = 5000;

const Value kNull;

bool onlyBlanks(const char* p) {
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

Value readCell(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_NULL: return Value();
    default: {
      // TEXT, and BLOB read as its bytes.
      const void* p = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      return Value(std::string(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

std::int64_t Value::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Value::asReal() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Value::asText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, res.ptr);
  }
  return "";
}

const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size() && i < cells_.size(); ++i)
    if ((*columns_)[i] == column) return cells_[i];
  return kNull;
}

Database::~Database() { close(); }

void Database::close() {
  std::scoped_lock lock(mu_);
  if (handle_ == nullptr) return;
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

Error Database::errorLocked() const { return Error(sqlite3_errmsg(handle_)); }

Result<sqlite3_stmt*> Database::prepareLocked(std::string_view sql, const Params& params, bool& owned) {
  if (handle_ == nullptr) return fail("database is closed");
  sqlite3_stmt* stmt = nullptr;
  owned = false;
  std::string key(sql);
  auto cached = statements_.find(key);
  if (cached != statements_.end() && !sqlite3_stmt_busy(cached->second)) {
    stmt = cached->second;
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK)
      return fail(errorLocked());
    if (stmt == nullptr) return fail("empty statement");
    if (!onlyBlanks(std::string(tail, sql.data() + sql.size()).c_str())) {
      sqlite3_finalize(stmt);
      return fail("more than one statement in one call");
    }
    if (cached == statements_.end() && statements_.size() >= kMaxCachedStatements) {
      // Make room, sparing statements that an outer call is still stepping through.
      std::erase_if(statements_, [](const auto& entry) {
        if (sqlite3_stmt_busy(entry.second)) return false;
        sqlite3_finalize(entry.second);
        return true;
      });
    }
    if (cached == statements_.end() && statements_.size() < kMaxCachedStatements) {
      statements_.emplace(std::move(key), stmt);
    } else {
      owned = true;  // used once, e.g. by a nested call while the cached copy is stepping
    }
  }

  auto release = [&] {
    if (owned) sqlite3_finalize(stmt);
    else sqlite3_clear_bindings(stmt);
  };
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != params.size()) {
    release();
    return fail("expected " + std::to_string(want) + " arguments, got " + std::to_string(params.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    int rc;
    if (v.isNull()) rc = sqlite3_bind_null(stmt, i + 1);
    else if (v.isInt()) rc = sqlite3_bind_int64(stmt, i + 1, v.asInt());
    else if (v.isReal()) rc = sqlite3_bind_double(stmt, i + 1, v.asReal());
    else rc = sqlite3_bind_text64(stmt, i + 1, v.text().data(), v.text().size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
      Error e = errorLocked();
      release();
      return fail(e);
    }
  }
  return stmt;
}

Result<ExecResult> Database::runLocked(std::string_view sql, const Params& params, const RowFn* onRow,
                                       std::vector<std::string>* columnNames) {
  bool owned = false;
  auto prepared = prepareLocked(sql, params, owned);
  if (!prepared) return fail(prepared.error());
  sqlite3_stmt* stmt = *prepared;
  // Bindings point into params, so they are cleared before returning.
  auto release = [&] {
    if (owned) {
      sqlite3_finalize(stmt);
    } else {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  };

  int n = sqlite3_column_count(stmt);
  if (columnNames != nullptr) {
    columnNames->clear();
    for (int i = 0; i < n; ++i) columnNames->emplace_back(sqlite3_column_name(stmt, i));
  }
  std::vector<Value> cells;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      Error e = errorLocked();
      release();
      return fail(e);
    }
    if (onRow == nullptr) continue;
    cells.clear();
    cells.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(readCell(stmt, i));
    if (auto r = (*onRow)(cells); !r) {
      release();
      return fail(r.error());
    }
  }
  ExecResult result{sqlite3_changes64(handle_), sqlite3_last_insert_rowid(handle_)};
  release();
  return result;
}

Result<ExecResult> Database::exec(std::string_view sql, const Params& params) {
  std::scoped_lock lock(mu_);
  return runLocked(sql, params, nullptr, nullptr);
}

Result<> Database::each(std::string_view sql, const Params& params, const RowFn& onRow) {
  std::scoped_lock lock(mu_);
  auto r = runLocked(sql, params, &onRow, nullptr);
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<Row>> Database::query(std::string_view sql, const Params& params) {
  std::scoped_lock lock(mu_);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Row> rows;
  RowFn collect = [&](std::vector<Value>& cells) -> Result<> {
    rows.emplace_back(names, std::move(cells));
    cells = {};
    return {};
  };
  auto r = runLocked(sql, params, &collect, names.get());
  if (!r) return fail(r.error());
  return rows;
}

Result<> Database::transaction(const std::function<Result<>(Database&)>& fn) {
  std::scoped_lock lock(mu_);
  const bool outer = txDepth_ == 0;
  const std::string savepoint = "sp" + std::to_string(txDepth_);
  if (auto r = runLocked(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint, {}, nullptr, nullptr); !r)
    return fail(r.error());

  // A failed statement may already have ended the transaction; rollback errors change nothing.
  auto rollback = [&] {
    if (outer) {
      runLocked("ROLLBACK", {}, nullptr, nullptr);
    } else {
      runLocked("ROLLBACK TO " + savepoint, {}, nullptr, nullptr);
      runLocked("RELEASE " + savepoint, {}, nullptr, nullptr);
    }
  };

  Result<> result;
  ++txDepth_;
  try {
    result = fn(*this);
  } catch (...) {
    --txDepth_;
    rollback();
    throw;
  }
  --txDepth_;
  if (!result) {
    rollback();
    return result;
  }
  if (auto r = runLocked(outer ? "COMMIT" : "RELEASE " + savepoint, {}, nullptr, nullptr); !r) {
    rollback();
    return fail(r.error());
  }
  return {};
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error cause(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return fail(Error::wrap("open database", cause));
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  std::unique_ptr<Database> db(new Database(handle, path));

  // Setting the journal mode is the first statement that reads the file, so a file that is
  // not a database is refused here, before anything could write to it.
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL"}) {
    if (auto r = db->query(pragma); !r) return fail(Error::wrap("open database", r.error()));
  }
  auto mode = db->query("PRAGMA journal_mode");
  if (!mode) return fail(Error::wrap("open database", mode.error()));
  if (mode->empty() || (*mode)[0][0].asText() != "wal") db->query("PRAGMA journal_mode = WAL");
  return db;
}

bool isUniqueViolation(const Error& e) {
  return e.root().message().starts_with("UNIQUE constraint failed");
}

bool isForeignKeyViolation(const Error& e) {
  return e.root().message().starts_with("FOREIGN KEY constraint failed");
}

}  // namespace zz::db
