#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zz::db {

// One SQL value: a bound parameter or a result cell. Flags bind as 0/1 and times as the
// database text form, so callers pass record fields as they are.
class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  template <std::integral I>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  // Stored times compare as text, which orders them correctly only among values written
  // with the same UTC offset.
  Value(const Time& t) : v_(formatDBTime(t)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isReal() const { return std::holds_alternative<double>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }

  // Converted the way SQLite converts between storage classes (NULL reads as 0 or "").
  std::int64_t asInt() const;
  double asReal() const;
  bool asBool() const { return asInt() != 0; }
  std::string asText() const;
  // The text itself, without copying; only valid when isText().
  const std::string& text() const { return std::get<std::string>(v_); }
  std::string&& takeText() { return std::get<std::string>(std::move(v_)); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string> v_;
};

using Params = std::vector<Value>;

// One result row; cells are addressed by position or by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  const Value& operator[](std::size_t i) const { return cells_.at(i); }
  // NULL when the row has no such column.
  const Value& operator[](std::string_view column) const;
  const std::vector<std::string>& columns() const { return *columns_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> cells_;
};

struct ExecResult {
  std::int64_t changes = 0;       // rows changed by an INSERT, UPDATE or DELETE
  std::int64_t lastInsertId = 0;  // rowid of the last insert on this connection
};

// The database of every service: one writer connection, serialised by one lock held across a
// whole transaction so that other threads' statements never land inside it, and a read-only
// connection per reading thread, so that a read never waits for a write or its fsync. A
// read-only SELECT goes to the calling thread's reader unless that thread is inside a
// transaction (it must see its own writes); all else goes to the writer.
// Errors carry the database's own text ("UNIQUE constraint failed: clients.mac").
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement with bound parameters.
  Result<ExecResult> exec(std::string_view sql, const Params& params = {});
  Result<std::vector<Row>> query(std::string_view sql, const Params& params = {});
  // Streams the rows of one statement to onRow (cells in column order); an error from onRow
  // stops the statement and is returned.
  using RowFn = std::function<Result<>(std::vector<Value>& cells)>;
  Result<> each(std::string_view sql, const Params& params, const RowFn& onRow);

  // Runs fn inside a transaction: committed when fn succeeds, rolled back when it fails or
  // throws. Nested calls become savepoints.
  Result<> transaction(const std::function<Result<>(Database&)>& fn);

  // The time written into set-on-create and set-on-update columns.
  Time now() const { return clock_->now(); }
  // Tests move time with a FakeClock; the clock must outlive the database.
  void setClock(const Clock& clock) { clock_ = &clock; }

  // The number of statements run on the writer so far, each counted once it has finished (a
  // transaction's last at its end). A copy of some data read after taking the count is current
  // for as long as the count stays the same.
  std::uint64_t writeCount() const { return writes_.load(std::memory_order_acquire); }

  // Writes a consistent copy of the whole database into a new file at `dest` (one
  // self-contained file without a journal), through SQLite: the live files are never opened
  // any other way, which would drop the locks SQLite holds on them. Writers go on meanwhile;
  // the copy holds what was committed when it began.
  Result<> copyTo(const std::string& dest);
  // Replaces the whole content with that of the database file `source`, as one write on the
  // live connection: statements of other threads wait for it, then see the new content, and
  // every write after it lands in the replaced database. `source` may be changed on the way
  // (its page size made this database's); it is never the live file.
  Result<> replaceWith(const std::string& source);
  // How often the content was replaced. A row id read before a replacement names a row of the
  // database that is gone (the same id may now be another row): writes by such an id compare
  // this count, inside their transaction, with the one taken when the id was read.
  std::uint64_t replacements() const { return replacements_.load(std::memory_order_acquire); }

  // Closes every connection; later calls fail with "database is closed". Idempotent.
  void close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);
  Database(sqlite3* handle, std::string path);

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Conn {
    sqlite3* handle = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    void close();
  };
  struct Reader {
    std::recursive_mutex mu;  // taken by its own thread, and by close()
    Conn conn;                // no handle once closed, or when it could not be opened
    std::unordered_set<std::string, StringHash, std::equal_to<>> writes;  // SQL found not read-only
  };

  // Requires the connection's lock.
  // owned: the statement is not the cached one and must be finalised after use.
  static Result<sqlite3_stmt*> prepare(Conn& c, std::string_view sql, const Params& params, bool& owned);
  static Result<ExecResult> run(Conn& c, std::string_view sql, const Params& params, const RowFn* onRow,
                                std::vector<std::string>* columnNames);
  static Result<ExecResult> step(Conn& c, sqlite3_stmt* stmt, bool owned, const RowFn* onRow,
                                 std::vector<std::string>* columnNames);
  Result<ExecResult> runLocked(std::string_view sql, const Params& params, const RowFn* onRow,
                               std::vector<std::string>* columnNames) {
    auto r = run(writer_, sql, params, onRow, columnNames);
    writes_.fetch_add(1, std::memory_order_release);
    return r;
  }
  // Runs a statement that returns rows on the reader when it may, else on the writer.
  Result<ExecResult> read(std::string_view sql, const Params& params, const RowFn* onRow,
                          std::vector<std::string>* columnNames);
  // This thread's reader; null when reads go to the writer.
  Reader* reader();

  mutable std::recursive_mutex mu_;
  Conn writer_;  // guarded by mu_
  int txDepth_ = 0;                                                // guarded by mu_
  std::atomic<std::thread::id> txOwner_{};  // the thread inside a transaction, if any
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> replacements_{0};  // changed under mu_ only
  std::string path_;
  const Clock* clock_ = &SystemClock::instance();

  const std::uint64_t serial_;   // tells databases apart in the per-thread cache
  bool readersEnabled_ = false;  // false for a private in-memory database
  std::mutex readersMu_;
  std::atomic<bool> closed_ = false;  // set under readersMu_
  // Kept until destruction (closing only closes their connections) so that a thread's cached
  // pointer never dangles.
  std::unordered_map<std::thread::id, std::unique_ptr<Reader>> readers_;  // guarded by readersMu_
};

// Opens (creating if missing) the database file with foreign keys on, a 5 s busy timeout and
// the WAL journal. A file that is not a database fails here ("open database: file is not a
// database") and is left untouched.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);

// Recognise constraint failures by the database's text, for 409 answers and the like.
bool isUniqueViolation(const Error& e);
bool isForeignKeyViolation(const Error& e);

}  // namespace zz::db
