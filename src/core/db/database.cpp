#include "core/db/database.h"

#include <cmath>
#include <limits>

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>

namespace zz::db {
namespace {

constexpr std::size_t kMaxCachedStatements = 128;
constexpr int kBusyTimeoutMs = 5000;
// Read connections kept at most: the long-lived threads that read fit well within it.
constexpr std::size_t kMaxReaders = 16;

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
  if (auto* d = std::get_if<double>(&v_)) {
    // A real stored in an integer column (a request may send 2e68): the nearest integer that
    // exists, never an out-of-range conversion.
    if (std::isnan(*d)) return 0;
    if (*d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (*d < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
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

namespace {

std::atomic<std::uint64_t> nextSerial{1};

// Only SQL that reads by its own words goes to a reader; pragmas and the like set state on
// the connection that runs them, so they stay on the writer.
bool looksLikeRead(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  auto startsWith = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if ((sql[i + k] | 0x20) != word[k]) return false;
    return true;
  };
  return startsWith("select") || startsWith("with");
}

}  // namespace

Database::Database(sqlite3* handle, std::string path)
    : path_(std::move(path)), serial_(nextSerial.fetch_add(1)) {
  writer_.handle = handle;
}

Database::~Database() { close(); }

void Database::Conn::close() {
  if (handle == nullptr) return;
  for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  statements.clear();
  sqlite3_close_v2(handle);
  handle = nullptr;
}

void Database::close() {
  {
    std::scoped_lock lock(readersMu_);
    closed_ = true;
    for (auto& [id, r] : readers_) {
      std::scoped_lock readerLock(r->mu);
      r->conn.close();
    }
  }
  std::scoped_lock lock(mu_);
  writer_.close();
  writes_.fetch_add(1, std::memory_order_release);  // what was read before is gone with it
}

Database::Reader* Database::reader() {
  if (!readersEnabled_) return nullptr;
  // The last database this thread read from, to skip the shared map on the hot path.
  thread_local std::uint64_t lastSerial = 0;
  thread_local Reader* last = nullptr;
  if (lastSerial == serial_) return last;

  std::scoped_lock lock(readersMu_);
  const auto self = std::this_thread::get_id();
  if (!readers_.contains(self) && readers_.size() >= kMaxReaders) {
    // Threads that come and go (the slow pool's) would otherwise leave a connection each;
    // past the cap a thread reads through the writer, as before there were readers.
    lastSerial = serial_;
    last = nullptr;
    return nullptr;
  }
  auto& slot = readers_[self];
  if (!slot) {
    slot = std::make_unique<Reader>();
    if (!closed_) {
      sqlite3* h = nullptr;
      if (sqlite3_open_v2(path_.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, kBusyTimeoutMs);
        slot->conn.handle = h;
      } else {
        // Reads then go to the writer, as before there were readers.
        sqlite3_close_v2(h);
      }
    }
  }
  lastSerial = serial_;
  last = slot.get();
  return last;
}

Result<ExecResult> Database::read(std::string_view sql, const Params& params, const RowFn* onRow,
                                  std::vector<std::string>* columnNames) {
  // Inside its own transaction a thread must see its own uncommitted writes.
  Reader* r = looksLikeRead(sql) && txOwner_.load(std::memory_order_relaxed) != std::this_thread::get_id()
                  ? reader()
                  : nullptr;
  if (r != nullptr) {
    std::unique_lock readerLock(r->mu);
    Conn& c = r->conn;
    if (c.handle == nullptr) {
      if (closed_.load()) return fail("database is closed");
    } else {
      auto known = c.statements.find(std::string(sql));
      if (known == c.statements.end()) {
        // Decide once per SQL text; SQL that fails to prepare goes to the writer, which gives
        // the same error.
        sqlite3_stmt* stmt = nullptr;
        bool readOnly = sqlite3_prepare_v3(c.handle, sql.data(), static_cast<int>(sql.size()),
                                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK &&
                        stmt != nullptr && sqlite3_stmt_readonly(stmt);
        sqlite3_finalize(stmt);
        if (c.statements.size() < kMaxCachedStatements || !readOnly)
          known = c.statements.emplace(std::string(sql), readOnly ? nullptr : nullptr).first;
        if (readOnly) {
          c.statements.erase(std::string(sql));
          return run(c, sql, params, onRow, columnNames);
        }
      } else if (known->second != nullptr) {
        return run(c, sql, params, onRow, columnNames);  // a read-only statement prepared here before
      }
    }
  }
  std::scoped_lock lock(mu_);
  return runLocked(sql, params, onRow, columnNames);
}

Result<sqlite3_stmt*> Database::prepare(Conn& c, std::string_view sql, const Params& params, bool& owned) {
  if (c.handle == nullptr) return fail("database is closed");
  sqlite3_stmt* stmt = nullptr;
  owned = false;
  std::string key(sql);
  auto cached = c.statements.find(key);
  if (cached != c.statements.end() && !sqlite3_stmt_busy(cached->second)) {
    stmt = cached->second;
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(c.handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK)
      return fail(Error(sqlite3_errmsg(c.handle)));
    if (stmt == nullptr) return fail("empty statement");
    if (!onlyBlanks(std::string(tail, sql.data() + sql.size()).c_str())) {
      sqlite3_finalize(stmt);
      return fail("more than one statement in one call");
    }
    if (cached == c.statements.end() && c.statements.size() >= kMaxCachedStatements) {
      // Make room, sparing statements that an outer call is still stepping through.
      std::erase_if(c.statements, [](const auto& entry) {
        if (sqlite3_stmt_busy(entry.second)) return false;
        sqlite3_finalize(entry.second);
        return true;
      });
    }
    if (cached == c.statements.end() && c.statements.size() < kMaxCachedStatements) {
      c.statements.emplace(std::move(key), stmt);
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
      Error e = Error(sqlite3_errmsg(c.handle));
      release();
      return fail(e);
    }
  }
  return stmt;
}

Result<ExecResult> Database::run(Conn& c, std::string_view sql, const Params& params, const RowFn* onRow,
                                 std::vector<std::string>* columnNames) {
  bool owned = false;
  auto prepared = prepare(c, sql, params, owned);
  if (!prepared) return fail(prepared.error());
  return step(c, *prepared, owned, onRow, columnNames);
}

Result<ExecResult> Database::step(Conn& c, sqlite3_stmt* stmt, bool owned, const RowFn* onRow,
                                  std::vector<std::string>* columnNames) {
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
      Error e = Error(sqlite3_errmsg(c.handle));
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
  ExecResult result{sqlite3_changes64(c.handle), sqlite3_last_insert_rowid(c.handle)};
  release();
  return result;
}

Result<ExecResult> Database::exec(std::string_view sql, const Params& params) {
  std::scoped_lock lock(mu_);
  return runLocked(sql, params, nullptr, nullptr);
}

Result<> Database::each(std::string_view sql, const Params& params, const RowFn& onRow) {
  auto r = read(sql, params, &onRow, nullptr);
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<Row>> Database::query(std::string_view sql, const Params& params) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Row> rows;
  RowFn collect = [&](std::vector<Value>& cells) -> Result<> {
    rows.emplace_back(names, std::move(cells));
    cells = {};
    return {};
  };
  auto r = read(sql, params, &collect, names.get());
  if (!r) return fail(r.error());
  return rows;
}

Result<> Database::transaction(const std::function<Result<>(Database&)>& fn) {
  std::scoped_lock lock(mu_);
  const bool outer = txDepth_ == 0;
  const std::string savepoint = "sp" + std::to_string(txDepth_);
  // Marks this thread's reads as the transaction's own until it ends.
  struct Owner {
    std::atomic<std::thread::id>* owner;
    ~Owner() {
      if (owner) owner->store({}, std::memory_order_relaxed);
    }
  } owner{outer ? &txOwner_ : nullptr};
  if (outer) txOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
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

namespace {

// A connection of the backup code's own, closed when it goes.
struct Handle {
  sqlite3* h = nullptr;
  ~Handle() { sqlite3_close_v2(h); }
};

Result<> openHandle(const std::string& path, int flags, Handle& out) {
  int rc = sqlite3_open_v2(path.c_str(), &out.h, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(Error(out.h != nullptr ? sqlite3_errmsg(out.h) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(out.h, kBusyTimeoutMs);
  return {};
}

Result<> execAll(sqlite3* h, const char* sql) {
  if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(Error(sqlite3_errmsg(h)));
  return {};
}

Result<std::int64_t> pragmaInt(sqlite3* h, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(Error(sqlite3_errmsg(h)));
  const int rc = sqlite3_step(stmt);
  const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  Error e(rc == SQLITE_ROW ? "" : sqlite3_errmsg(h));
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return fail(e);
  return v;
}

// Copies every page of `src` into `dest` in one step: one read of the source, one write of
// the destination.
Result<> backupAll(sqlite3* dest, sqlite3* src) {
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  if (b == nullptr) return fail(Error(sqlite3_errmsg(dest)));
  const int rc = sqlite3_backup_step(b, -1);
  // Finishing leaves the reason in the destination's error message.
  if (sqlite3_backup_finish(b) != SQLITE_OK || rc != SQLITE_DONE)
    return fail(Error(rc != SQLITE_DONE && rc != SQLITE_OK ? sqlite3_errstr(rc) : sqlite3_errmsg(dest)));
  return {};
}

}  // namespace

Result<> Database::copyTo(const std::string& dest) {
  auto wrapped = [&](const Error& e) { return fail(Error::wrap("copy database to " + dest, e)); };
  if (closed_.load()) return wrapped(Error("database is closed"));
  Handle out;
  if (auto r = openHandle(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, out); !r) return wrapped(r.error());
  if (auto n = pragmaInt(out.h, "PRAGMA page_count"); !n || *n != 0)
    return wrapped(n ? Error("destination is not empty") : n.error());

  Result<> copied;
  if (readersEnabled_) {
    // A read-only connection of its own: writers go on while it reads one snapshot.
    Handle in;
    copied = openHandle(path_, SQLITE_OPEN_READONLY, in);
    if (copied) copied = backupAll(out.h, in.h);
  } else {
    std::scoped_lock lock(mu_);
    copied = writer_.handle != nullptr ? backupAll(out.h, writer_.handle) : fail("database is closed");
  }
  // The pages say WAL, as the source's do; the copy becomes one file of its own.
  if (copied) copied = execAll(out.h, "PRAGMA journal_mode = DELETE");
  if (!copied) return wrapped(copied.error());
  return {};
}

Result<> Database::replaceWith(const std::string& source) {
  auto wrapped = [&](const Error& e) { return fail(Error::wrap("replace database", e)); };
  Handle in;
  if (auto r = openHandle(source, SQLITE_OPEN_READWRITE, in); !r) return wrapped(r.error());
  auto srcPage = pragmaInt(in.h, "PRAGMA page_size");
  if (!srcPage) return wrapped(srcPage.error());

  std::unique_lock lock(mu_);
  if (writer_.handle == nullptr) return wrapped(Error("database is closed"));
  auto livePage = pragmaInt(writer_.handle, "PRAGMA page_size");
  if (!livePage) return wrapped(livePage.error());
  if (*srcPage != *livePage) {
    // A WAL database takes pages of its own size only: rewrite the source in that size first.
    lock.unlock();
    const std::string resize = "PRAGMA journal_mode = DELETE; PRAGMA page_size = " + std::to_string(*livePage) + "; VACUUM;";
    if (auto r = execAll(in.h, resize.c_str()); !r) return wrapped(r.error());
    lock.lock();
    if (writer_.handle == nullptr) return wrapped(Error("database is closed"));
  }
  auto r = backupAll(writer_.handle, in.h);
  // Whatever was read before describes a database that is gone (even a failed copy may have
  // changed some pages).
  writes_.fetch_add(1, std::memory_order_release);
  replacements_.fetch_add(1, std::memory_order_release);
  if (!r) return wrapped(r.error());
  return {};
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path) {
  // SQLite's allocation statistics (which nothing here reads) take one process-wide lock on
  // every allocation: under load the reader threads queued on it. They must be turned off
  // before SQLite starts; should anything have started it already, they stay on.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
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
  bool wal = !mode->empty() && (*mode)[0][0].asText() == "wal";
  if (!wal) {
    auto again = db->query("PRAGMA journal_mode = WAL");
    wal = again && !again->empty() && (*again)[0][0].asText() == "wal";
  }
  // Readers need the shared journal; a private (in-memory or unnamed) database has none.
  db->readersEnabled_ = wal && !path.empty() && path != ":memory:";
  return db;
}

bool isUniqueViolation(const Error& e) {
  return e.root().message().starts_with("UNIQUE constraint failed");
}

bool isForeignKeyViolation(const Error& e) {
  return e.root().message().starts_with("FOREIGN KEY constraint failed");
}

}  // namespace zz::db
