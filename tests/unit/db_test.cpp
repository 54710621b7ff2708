/*
 * Exercises the database layer against real SQLite files: opening, migrating, typed record access,
 * nested transactions, concurrent readers, copying and replacing a live file, JSON conversion and
 * settings. Most tests run on a fixture that gives them a fresh migrated database in a temporary
 * directory, a fixed time zone and a clock they move by hand, so stored times can be compared as
 * exact text. The others open their own file, often prepared through a bare SQLite connection to
 * imitate foreign or older content. The expected schema is kept as tables of text and compared
 * with what SQLite itself reports. Tests that mix threads use promises, latches and joins to force
 * the interleaving they are about.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/db/settings.h"

namespace zz::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same instant is 06:05:09 UTC. Expected texts use the +08:00 form where the layer writes a
// time and the UTC form where a row or JSON input is written by hand.
constexpr std::int64_t kMarch1 = 1'740'809'109;  // 2025-03-01 14:05:09 in Manila

// Owns a directory from construction to destruction. Declare it before any database opened inside
// it: locals and members are destroyed in reverse order, so the database then goes first and its
// files are removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // string holds the real directory name only after the call succeeds.
    std::string tmpl = (fs::temp_directory_path() / "zzdb.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  // Removal is recursive, so journal files and copies that a test leaves beside its database go
  // too.
  ~TempDir() { fs::remove_all(path_); }
  // Only builds the path. Nothing is created, which lets a test name a file that must not exist
  // yet.
  std::string file(const char* name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL through a plain connection, the way another tool (or an older build) would.
void rawExec(const std::string& path, const std::string& sql) {
  sqlite3* h = nullptr;
  // The ASSERT macros need a function returning void, and a failing one leaves only this function:
  // the calling test carries on after it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before SQLite's buffer is freed, and the handle is closed before the
  // result is checked, so a failing statement neither leaks the connection nor keeps the file
  // locked for the test that follows.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Throws because ASSERT cannot be used in a function that returns a value. googletest reports an
// exception leaving a test body as a failure of that test.
std::unique_ptr<Database> open(const std::string& path) {
  auto db = OpenDatabase(path);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

// Turns an error result into an exception, so callers can use the rows directly. Tests that expect
// a statement to fail call query or exec themselves.
std::vector<Row> rowsOf(Database& db, const std::string& sql, const Params& params = {}) {
  auto rows = db.query(sql, params);
  if (!rows) throw std::runtime_error(rows.error().message());
  return std::move(*rows);
}

std::string scalar(Database& db, const std::string& sql, const Params& params = {}) {
  auto rows = rowsOf(db, sql, params);
  return rows.empty() ? "<none>" : rows[0][0].asText();
}

// Member order matters here: db_ is declared last and so destroyed first, while the clock it was
// handed and the directory holding its file still exist.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected texts carry the +08:00 offset, so the zone is pinned whatever the host uses. tzset
    // makes the C library read the changed variable, and the setting stays in force for the rest
    // of the process.
    setenv("TZ", "Asia/Manila", 1);
    tzset();
    db_ = open(dir_.file("zovadido.db"));
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on a
    // complete schema.
    ASSERT_TRUE(autoMigrate(*db_).has_value());
    db_->setClock(clock_);
  }

  TempDir dir_;
  // The 123 milliseconds are there to be seen: they must come back as ".123" in stored text and in
  // JSON, which whole seconds would not show.
  FakeClock clock_{Time::fromUnix(kMarch1, 123'000'000)};
  std::unique_ptr<Database> db_;
};

// ---- schema -------------------------------------------------------------------------------

// Each column as "name TYPE [NN] [=default] [PK]", in table order.
const std::map<std::string, std::string> kExpectedColumns = {
    {"clients",
     "id INTEGER PK|mac TEXT NN|ip_address TEXT|hostname TEXT|vendor TEXT|first_seen DATETIME|last_seen DATETIME|"
     "total_spent REAL =0|total_time_secs INTEGER =0|total_data_bytes INTEGER =0|is_blocked NUMERIC =0|"
     "is_spoofed NUMERIC =0|device_fingerprint TEXT|user_agent TEXT|notes TEXT"},
    {"sessions",
     "id INTEGER PK|client_id INTEGER NN|mac TEXT NN|ip_address TEXT|type TEXT NN|started_at DATETIME NN|"
     "expires_at DATETIME NN|paused_at DATETIME|remaining_secs INTEGER =0|data_used_bytes INTEGER =0|"
     "data_limit_bytes INTEGER =0|speed_up_kbps INTEGER =0|speed_down_kbps INTEGER =0|is_active NUMERIC =1|"
     "is_paused NUMERIC =0|source_vendo TEXT|created_at DATETIME|updated_at DATETIME"},
    {"transactions",
     "id INTEGER PK|session_id INTEGER|type TEXT NN|amount_pesos REAL NN|duration_mins INTEGER NN|reference_id TEXT|"
     "mac TEXT|status TEXT ='pending'|created_at DATETIME|updated_at DATETIME"},
    {"settings", "key TEXT NN PK|value TEXT NN|category TEXT"},
    {"sales_dailies",
     "id INTEGER PK|date TEXT NN|coin_total REAL =0|voucher_total REAL =0|gcash_total REAL =0|maya_total REAL =0|"
     "total_income REAL =0|total_sessions INTEGER =0|total_clients INTEGER =0|total_data_mb REAL =0"},
    {"walled_gardens", "id INTEGER PK|domain TEXT NN|ip TEXT|is_active NUMERIC =1"},
    {"site_blocks", "id INTEGER PK|domain TEXT NN|ip TEXT|is_active NUMERIC =1"},
    {"schedules", "id INTEGER PK|action TEXT NN|cron_expr TEXT NN|is_active NUMERIC =1|last_run_at DATETIME"},
    {"subscribers",
     "id INTEGER PK|username TEXT NN|password TEXT NN|plan_name TEXT|speed_up_kbps INTEGER|speed_down_kbps INTEGER|"
     "market_speed_down_kbps INTEGER =0|market_speed_up_kbps INTEGER =0|expires_at DATETIME|is_active NUMERIC =1|"
     "assigned_ip TEXT|ppp_interface TEXT|vlan_id INTEGER =0|connected_at DATETIME|created_at DATETIME|"
     "updated_at DATETIME|fixed_ip TEXT =''"},
    {"cash_collections",
     "id INTEGER PK|amount_collected REAL NN|coin_total REAL NN|digital_total REAL NN|voucher_total REAL NN|"
     "notes TEXT|collected_by TEXT|created_at DATETIME"},
    {"vlans",
     "id INTEGER PK|vlan_id INTEGER NN|name TEXT NN|subnet TEXT NN|gateway_ip TEXT NN|dhcp_start TEXT NN|"
     "dhcp_end TEXT NN|speed_down_kbps INTEGER =0|speed_up_kbps INTEGER =0|enabled NUMERIC =1|"
     "captive_portal NUMERIC =1|isolated NUMERIC =1|slot_number INTEGER =0|pp_po_e_enabled NUMERIC =0|"
     "pp_po_e_pool_start TEXT|pp_po_e_pool_end TEXT|pp_po_e_local_ip TEXT|created_at DATETIME|updated_at DATETIME"},
    {"radius_acct_records",
     "id INTEGER PK|subscriber_id INTEGER|username TEXT|session_id TEXT|nas_ip_address TEXT|framed_ip_addr TEXT|"
     "acct_status_type TEXT|input_octets INTEGER|output_octets INTEGER|session_time INTEGER|terminate_cause TEXT|"
     "timestamp DATETIME|created_at DATETIME"},
    {"admin_accounts",
     "id INTEGER PK|username TEXT NN|password TEXT NN|role TEXT ='viewer'|is_active NUMERIC =1|"
     "last_login DATETIME|created_at DATETIME"},
    {"chat_messages",
     "id INTEGER PK|client_mac TEXT|sender TEXT|message TEXT NN|read NUMERIC =0|created_at DATETIME"},
};

std::string describeColumns(Database& db, const std::string& table) {
  std::string out;
  for (const Row& r :
       rowsOf(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {table})) {
    if (!out.empty()) out += '|';
    out += r[0].asText() + " " + r[1].asText();
    if (r[2].asInt()) out += " NN";
    // SQLite returns the default as SQL source text, so a string default keeps its quotes: status
    // shows ='pending', while a numeric one shows =0.
    if (!r[3].isNull()) out += " =" + r[3].asText();
    if (r[4].asInt()) out += " PK";
  }
  return out;
}

// Leaves out SQLite's internal tables, such as sqlite_sequence, which appears as soon as a table
// uses AUTOINCREMENT.
std::set<std::string> userTables(Database& db) {
  std::set<std::string> out;
  for (const Row& r : rowsOf(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
    out.insert(r[0].asText());
  return out;
}

// (table, column, unique) of every index the schema declares.
using IndexRow = std::tuple<std::string, std::string, bool>;
std::set<IndexRow> indexes(Database& db) {
  std::set<IndexRow> out;
  for (const auto& table : userTables(db)) {
    auto rows = rowsOf(db,
                       "SELECT l.name, i.name, l.\"unique\" FROM pragma_index_list(?1) AS l, "
                       "pragma_index_info(l.name) AS i WHERE l.origin = 'c'",
                       {table});
    for (const Row& r : rows) {
      // Index names are part of the contract: the one on clients.mac must be called
      // idx_clients_mac. An index over two columns would fail here as well, since its one name
      // cannot match both.
      EXPECT_EQ(r[0].asText(), "idx_" + table + "_" + r[1].asText());
      out.emplace(table, r[1].asText(), r[2].asInt() != 0);
    }
  }
  return out;
}

// Compared as a whole set, so a surplus index fails just like a missing one. The text key of
// settings is absent because its index belongs to the primary key and does not have origin 'c'.
const std::set<IndexRow> kExpectedIndexes = {
    {"clients", "last_seen", false}, {"clients", "mac", true},
    {"clients", "device_fingerprint", false},
    {"sessions", "client_id", false},
    {"sessions", "mac", false},
    {"sessions", "is_active", false},
    {"transactions", "session_id", false},
    {"transactions", "created_at", false}, {"transactions", "mac", false},
    {"settings", "category", false},
    {"sales_dailies", "date", true},
    {"walled_gardens", "domain", true},
    {"site_blocks", "domain", true},
    {"subscribers", "username", true},
    {"vlans", "vlan_id", true},
    {"radius_acct_records", "subscriber_id", false},
    {"radius_acct_records", "username", false},
    {"radius_acct_records", "session_id", false},
    {"radius_acct_records", "timestamp", false},
    {"admin_accounts", "username", true},
    {"chat_messages", "client_mac", false},
};

// Captures the stored CREATE text of each schema object in a fixed order, so two dumps are equal
// only if no object was added, dropped or rewritten in between.
std::string schemaDump(Database& db) {
  std::string out;
  for (const Row& r : rowsOf(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    out += r[0].asText() + " " + r[1].asText() + ": " + r[2].asText() + "\n";
  return out;
}

// Compares the migrated file with the expected tables in both directions: an unexpected table,
// column, index or foreign key fails as surely as a missing one.
TEST_F(DBTest, FreshFileHasEveryTableColumnIndexAndForeignKey) {
  std::set<std::string> want;
  for (const auto& [table, cols] : kExpectedColumns) want.insert(table);
  EXPECT_EQ(userTables(*db_), want);  // fourteen, and no timer_rates
  EXPECT_EQ(want.size(), 14u);

  for (const auto& [table, cols] : kExpectedColumns) EXPECT_EQ(describeColumns(*db_, table), cols) << table;
  EXPECT_EQ(indexes(*db_), kExpectedIndexes);

  std::set<std::string> fks;
  // Each foreign key is flattened to one line such as "sessions.client_id -> clients.id", which
  // makes a difference readable in the failure output.
  for (const auto& table : userTables(*db_))
    for (const Row& r : rowsOf(*db_, "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)", {table}))
      fks.insert(table + "." + r[0].asText() + " -> " + r[1].asText() + "." + r[2].asText());
  EXPECT_EQ(fks, (std::set<std::string>{"sessions.client_id -> clients.id", "transactions.session_id -> sessions.id"}));

  // WAL mode is recorded in the file, but foreign_keys and busy_timeout belong to a connection and
  // must be set each time one is opened. The timeout is in milliseconds, so 5000 is five seconds.
  EXPECT_EQ(scalar(*db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*db_, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(*db_, "PRAGMA busy_timeout"), "5000");
}

// Migration has to be repeatable on a current database. Comparing the schema text also catches a
// table that was rebuilt with the same columns but different SQL.
TEST_F(DBTest, SecondMigrationChangesNothing) {
  std::string before = schemaDump(*db_);
  ASSERT_TRUE(autoMigrate(*db_).has_value());
  EXPECT_EQ(schemaDump(*db_), before);
}

TEST(MigrationTest, OlderDatabaseGainsMissingColumnsAndIndexesAndKeepsItsRows) {
  TempDir dir;
  std::string path = dir.file("old.db");
  // An older schema: clients lacks notes and the fingerprint index, sessions lacks the NOT NULL
  // type column, and there are a retired column and a timer_rates table of earlier releases.
  rawExec(path,
          "CREATE TABLE clients (id INTEGER PRIMARY KEY AUTOINCREMENT, mac TEXT NOT NULL, ip_address TEXT, "
          "hostname TEXT, vendor TEXT, first_seen DATETIME, last_seen DATETIME, total_spent REAL DEFAULT 0, "
          "total_time_secs INTEGER DEFAULT 0, total_data_bytes INTEGER DEFAULT 0, is_blocked NUMERIC DEFAULT 0, "
          "is_spoofed NUMERIC DEFAULT 0, device_fingerprint TEXT, user_agent TEXT, legacy_flag TEXT);"
          "CREATE UNIQUE INDEX idx_clients_mac ON clients(mac);"
          "INSERT INTO clients (mac, hostname, legacy_flag) VALUES ('AA:BB:CC:DD:EE:01', 'phone', 'x');"
          "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, client_id INTEGER NOT NULL REFERENCES "
          "clients(id), mac TEXT NOT NULL, started_at DATETIME NOT NULL, expires_at DATETIME NOT NULL);"
          "INSERT INTO sessions (client_id, mac, started_at, expires_at) VALUES "
          "(1, 'AA:BB:CC:DD:EE:01', '2025-03-01 06:05:09', '2025-03-01 07:05:09');"
          "CREATE TABLE transactions (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, "
          "amount_pesos REAL NOT NULL, duration_mins INTEGER NOT NULL);"
          "INSERT INTO transactions (type, amount_pesos, duration_mins) VALUES ('coin', 5, 30);"
          "CREATE TABLE timer_rates (id INTEGER PRIMARY KEY AUTOINCREMENT, amount_pesos REAL NOT NULL, "
          "duration_mins INTEGER NOT NULL, data_limit_mb INTEGER, speed_limit_kbps INTEGER, rate_type TEXT DEFAULT "
          "'time', is_promo NUMERIC DEFAULT 0, promo_label TEXT, sort_order INTEGER DEFAULT 0, is_active NUMERIC "
          "DEFAULT 1, created_at DATETIME, updated_at DATETIME);"
          "INSERT INTO timer_rates (amount_pesos, duration_mins, data_limit_mb) VALUES (5, 30, 100);");

  // The file now holds rows in four old tables. The migration has to add to them in place, because
  // the checks below look for those same rows afterwards.
  auto db = open(path);
  auto migrated = autoMigrate(*db);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();

  // Added columns come last, in table order; the retired column stays.
  std::string clients = kExpectedColumns.at("clients");
  // notes is the last expected column, so replacing from it to the end of the string puts
  // legacy_flag in front: the old column keeps its place and the added one follows.
  clients.replace(clients.find("|notes TEXT"), std::string::npos, "|legacy_flag TEXT|notes TEXT");
  EXPECT_EQ(describeColumns(*db, "clients"), clients);
  // type is declared NOT NULL, and SQLite adds such a column to an existing table only with a
  // non-NULL default. That is why it shows ='' here but no default in a freshly created table.
  EXPECT_EQ(describeColumns(*db, "sessions"),
            "id INTEGER PK|client_id INTEGER NN|mac TEXT NN|started_at DATETIME NN|expires_at DATETIME NN|"
            "ip_address TEXT|type TEXT NN =''|paused_at DATETIME|remaining_secs INTEGER =0|data_used_bytes INTEGER =0|"
            "data_limit_bytes INTEGER =0|speed_up_kbps INTEGER =0|speed_down_kbps INTEGER =0|is_active NUMERIC =1|"
            "is_paused NUMERIC =0|source_vendo TEXT|created_at DATETIME|updated_at DATETIME");
  // timer_rates is still in this file but contributes nothing to the set, since the old script
  // gives it no index.
  EXPECT_EQ(indexes(*db), kExpectedIndexes);

  // The first value() unwraps the result of the query. What remains is an optional that is empty
  // when no row has that key, hence the separate ASSERT.
  auto client = findByKey<Client>(*db, 1).value();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Hostname, "phone");
  // notes was added without a default, so the old row holds NULL in it, and the text field reads
  // that as an empty string.
  EXPECT_EQ(client->Notes, "");
  auto session = findByKey<Session>(*db, 1).value();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Type, "");
  EXPECT_EQ(session->StartedAt, Time::fromUnix(kMarch1));  // written as UTC without an offset
  EXPECT_TRUE(session->IsActive);                           // the new column's default

  // A referencing column added later keeps its foreign key (and is NULL in old rows).
  EXPECT_EQ(describeColumns(*db, "transactions").substr(0, 45), "id INTEGER PK|type TEXT NN|amount_pesos REAL ");
  // session_id was missing from the old transactions table, so this constraint can only have come
  // with the added column.
  EXPECT_EQ(scalar(*db, "SELECT \"table\" || '.' || \"to\" FROM pragma_foreign_key_list('transactions')"), "sessions.id");
  EXPECT_EQ(findByKey<Transaction>(*db, 1).value()->SessionID, std::nullopt);
  // The one session in this file has id 1, so 77 refers to nothing. The insert must fail, which
  // shows that the added constraint is enforced and not merely listed.
  Transaction bad{.SessionID = 77, .Type = "coin"};
  EXPECT_TRUE(isForeignKeyViolation(insert(*db, bad).error()));

  // A table the migration does not own stays as it is and is still readable.
  auto rates = findAll<TimerRate>(*db).value();
  // The old row set only the amount, the duration and the data limit. The speed limit is therefore
  // NULL and reads as an empty optional, while rate_type takes the default of its column.
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].DataLimitMB, 100);
  EXPECT_EQ(rates[0].SpeedLimitKbps, std::nullopt);
  EXPECT_EQ(rates[0].RateType, "time");
}

// The old table permits duplicate domains, and the two equal rows make it impossible to build the
// unique index the schema wants. The migration has to hand back SQLite's own message and undo the
// tables it made earlier in the same run.
TEST(MigrationTest, FirstFailureIsReturnedAndNothingOfTheRunIsKept) {
  TempDir dir;
  std::string path = dir.file("dup.db");
  rawExec(path,
          "CREATE TABLE walled_gardens (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL);"
          "INSERT INTO walled_gardens (domain) VALUES ('a.example'), ('a.example');");
  auto db = open(path);
  auto r = autoMigrate(*db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: walled_gardens.domain");
  // Of the whole expected schema only the table that was there before may remain, which holds only
  // if the run was a single transaction.
  EXPECT_EQ(userTables(*db), std::set<std::string>{"walled_gardens"});
}

// ---- opening ------------------------------------------------------------------------------

TEST(OpenTest, ExistingDatabaseInAnotherJournalModeIsSwitchedToWAL) {
  TempDir dir;
  std::string path = dir.file("delete.db");
  // The row is written before the switch, so reading 42 afterwards shows that changing the journal
  // mode kept the content.
  rawExec(path, "PRAGMA journal_mode=DELETE; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (42);");
  auto db = open(path);
  EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*db, "SELECT x FROM t"), "42");
}

// Covers one file large enough to contain a full SQLite header and one of 16 bytes, shorter than
// the 100-byte header. Both must be refused with the same message and without a byte changed.
TEST(OpenTest, FileThatIsNotADatabaseIsRefusedAndLeftUntouched) {
  TempDir dir;
  for (std::string content : {std::string(8192, 'x'), std::string("{\"machine\": {}}\n")}) {
    std::string path = dir.file("zovadido.db");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened as a database. The second round truncates and reuses the same path.
    std::ofstream(path, std::ios::binary) << content;
    auto db = OpenDatabase(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message(), "open database: file is not a database");
    EXPECT_EQ(readFile(path), content);
    // A leftover -wal file would mean that the attempt to open had already begun to write beside a
    // file that is not a database.
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
}

// SQLite can create a missing file but not a missing directory, so this open fails with nothing to
// clean up.
TEST(OpenTest, UnopenablePathFails) {
  auto db = OpenDatabase("/nonexistent-dir/zovadido.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "open database: unable to open database file");
}

TEST(OpenTest, ClosedDatabaseRefusesWork) {
  TempDir dir;
  auto db = open(dir.file("c.db"));
  // Closing twice is deliberate: the second call must do nothing. After that, work is answered
  // with an error result instead of reaching a closed handle.
  db->close();
  db->close();
  auto r = db->exec("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database is closed");
}

// ---- generic operations -------------------------------------------------------------------

TEST_F(DBTest, ValuesAreAlwaysBoundNeverSpliced) {
  // Pasted into an INSERT, this text would end the statement and drop the table. As a bound value
  // it has to come back unchanged, both from the insert and from the search for it.
  const std::string hostile = "x'); DROP TABLE clients; --";
  Client c{.MAC = "AA:BB:CC:DD:EE:01", .Hostname = hostile};
  ASSERT_TRUE(insert(*db_, c).has_value());
  auto found = first<Client>(*db_, "hostname = ?", {hostile}).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Hostname, hostile);

  // Two placeholders and one value. The count is checked because SQLite would otherwise treat the
  // unbound parameter as NULL and return a result without complaint.
  auto wrongCount = db_->exec("SELECT ? + ?", {1});
  ASSERT_FALSE(wrongCount.has_value());
  EXPECT_EQ(wrongCount.error().message(), "expected 2 arguments, got 1");
  // One call takes one statement. A second one after the semicolon is an error and is not silently
  // ignored.
  EXPECT_FALSE(db_->exec("SELECT 1; SELECT 2").has_value());
}

// Runs a query from inside the row callback of a query with identical text. If both shared one
// prepared statement, the inner run would reset the outer cursor, so the outer loop could not be
// relied on to visit each row once.
TEST_F(DBTest, NestedStatementWithTheSameTextRunsOnItsOwn) {
  for (const char* mac : {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"}) {
    Client c{.MAC = mac};
    ASSERT_TRUE(insert(*db_, c).has_value());
  }
  const char* sql = "SELECT id FROM clients ORDER BY id";
  std::string seen;
  auto r = db_->each(sql, {}, [&](std::vector<Value>& cells) -> Result<> {
    // Each outer row appends its id and the size of the inner result. With three clients the first
    // row adds "1:3 ", and the full text shows that the inner query saw all rows while the outer
    // one kept its place.
    seen += cells[0].asText() + ":" + std::to_string(rowsOf(*db_, sql).size()) + " ";
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, "1:3 2:3 3:3 ");
}

TEST_F(DBTest, TransactionsCommitRollBackAndNest) {
  auto countRows = [&] { return count<SiteBlock>(*db_).value(); };
  // The domain column of site_blocks is uniquely indexed, so adding a name twice is an easy way to
  // make a transaction fail halfway.
  auto add = [](Database& tx, const char* domain) -> Result<> {
    SiteBlock b{.Domain = domain};
    return insert(tx, b);
  };

  ASSERT_TRUE(db_->transaction([&](Database& tx) { return add(tx, "a.example"); }).has_value());
  EXPECT_EQ(countRows(), 1);

  auto failed = db_->transaction([&](Database& tx) -> Result<> {
    // b.example goes in, then the repeated a.example fails. Returning that error has to undo the
    // first insert too, so the count stays at 1.
    if (auto r = add(tx, "b.example"); !r) return r;
    return add(tx, "a.example");  // duplicate
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(isUniqueViolation(failed.error()));
  EXPECT_EQ(countRows(), 1);

  // An exception must roll the work back and still reach the caller. Swallowing it would hide the
  // failure, and leaving the transaction open would affect the statements that come after.
  EXPECT_THROW(db_->transaction([&](Database& tx) -> Result<> {
    (void)add(tx, "c.example");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(countRows(), 1);

  // A failed inner transaction undoes only its own work.
  auto outer = db_->transaction([&](Database& tx) -> Result<> {
    if (auto r = add(tx, "d.example"); !r) return r;
    auto inner = tx.transaction([&](Database& t2) -> Result<> {
      (void)add(t2, "e.example");
      return fail("changed my mind");
    });
    // The inner error arrives as an ordinary result. The outer function may look at it and still
    // return success, which commits its own insert.
    EXPECT_EQ(inner.error().message(), "changed my mind");
    return {};
  });
  ASSERT_TRUE(outer.has_value());
  // Of the two names only d.example was kept, so the count is 1; it would be 2 if the inner
  // rollback had been lost and 0 if it had taken the outer insert along.
  EXPECT_EQ(count<SiteBlock>(*db_, "domain IN (?, ?)", {"d.example", "e.example"}).value(), 1);
}

TEST_F(DBTest, ManyThreadsShareOneConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run. The other
    // captures are references to objects that outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Client c{.MAC = "AA:BB:CC:00:" + std::to_string(10 + t) + ":" + std::to_string(10 + i)};
        // insert stores the new id in c, and the lookup uses it at once, so a row that the same
        // thread cannot read back straight after its insert counts as a failure. Adding 10 keeps
        // the numbers at two digits.
        if (!insert(*db_, c) || !findByKey<Client>(*db_, c.ID).value()) ++failures;
        if (!SetSetting(*db_, "k" + std::to_string(i), std::to_string(t), "general")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Four threads with 25 distinct addresses each give 100 clients. The setting keys k0 to k24 are
  // the same in each thread, so those writes overwrite one another and leave 25 rows.
  EXPECT_EQ(count<Client>(*db_).value(), 100);
  EXPECT_EQ(count<Settings>(*db_).value(), 25);
}

// Threads that read once and end (a pool that grows and shrinks) must not leave a read
// connection each: descriptors stay bounded however many come and go.
TEST_F(DBTest, ShortLivedReadingThreadsKeepConnectionsBounded) {
  // Counts entries in the Linux directory of this process's descriptors. The iterator holds a
  // descriptor of its own while counting, but does so in both measurements, so it cancels out in
  // the difference.
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  ASSERT_TRUE(SetSetting(*db_, "k", "v", "general"));
  // Taken after the first write, so that descriptors opened for that write are not charged to the
  // threads.
  const auto before = openFds();
  // Threads alive at the same time have distinct ids, so each would get its own connection.
  for (int round = 0; round < 3; ++round) {
    // No thread passes the latch until all 40 have read, which keeps them alive together and stops
    // thread ids from being reused within a round. A latch works only once, so each round makes a
    // new one.
    std::latch allRead(40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 40; ++t)
      threads.emplace_back([&] {
        EXPECT_EQ(GetSetting(*db_, "k").value(), "v");
        allRead.arrive_and_wait();
      });
    for (auto& th : threads) th.join();
  }
  // A read connection holds two descriptors (database, journal); 40 of them would be 80.
  EXPECT_LT(openFds() - before, 60);
}

// Readers run beside the writer: a thread holds a write transaction open until the other
// thread's read has finished (or 10 s, so that a read that waits fails instead of hanging).
TEST_F(DBTest, ReadsDoNotWaitForAnOpenWriteTransaction) {
  SiteBlock committed{.Domain = "committed.example"};
  ASSERT_TRUE(insert(*db_, committed).has_value());

  using Read = std::function<std::string(Database&)>;
  // The same check is run through each way of reading: query, the row callback and the typed
  // count. They should share the property, but each has its own entry point that could lose it.
  const std::vector<std::pair<const char*, Read>> reads = {
      {"query", [](Database& db) { return scalar(db, "SELECT group_concat(domain) FROM site_blocks"); }},
      {"each",
       [](Database& db) {
         std::string out;
         auto r = db.each("SELECT domain FROM site_blocks ORDER BY id", {}, [&](std::vector<Value>& cells) -> Result<> {
           out += cells[0].asText();
           return {};
         });
         return r ? out : r.error().message();
       }},
      {"orm", [](Database& db) { return std::to_string(count<SiteBlock>(db).value()); }},
  };
  const std::vector<std::string> want = {"committed.example", "committed.example", "1"};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].first);
    // Made anew in each round, since a promise can be fulfilled only once.
    std::promise<void> inside, readDone;
    std::atomic<bool> readFinishedFirst = false;
    std::thread writer([&] {
      auto r = db_->transaction([&](Database& tx) -> Result<> {
        SiteBlock pending{.Domain = "pending.example"};
        if (auto r = insert(tx, pending); !r) return r;
        // Signalled after the insert and before the transaction ends, so the main thread reads
        // while the write lock is certainly held.
        inside.set_value();
        // If the read had to wait for this transaction, readDone would stay unset until the ten
        // seconds ran out, and the flag would record false.
        readFinishedFirst = readDone.get_future().wait_for(10s) == std::future_status::ready;
        // Rolling back leaves a single committed row for the next round and lets it insert the
        // same unique domain again.
        return fail("roll back");
      });
      EXPECT_FALSE(r.has_value());
    });
    inside.get_future().wait();
    std::string seen = reads[i].second(*db_);
    readDone.set_value();
    writer.join();
    // Checked after the join, when the writer has stored its final answer.
    EXPECT_TRUE(readFinishedFirst);
    EXPECT_EQ(seen, want[i]);  // the last committed state, never the open transaction's rows
  }
}

// The second and later runs of one SQL text on a thread use its reader's cached statement, so
// they too pass an open write transaction by.
TEST_F(DBTest, RepeatedReadsDoNotWaitForAnOpenWriteTransaction) {
  const char* sql = "SELECT count(*) FROM site_blocks";
  // This first run also fixes the starting count at 0, which the reads below must keep seeing
  // because the writer's row is never committed.
  ASSERT_EQ(scalar(*db_, sql), "0");  // prepared and cached on this thread's reader
  std::promise<void> inside, readDone;
  std::atomic<bool> readFinishedFirst = false;
  std::thread writer([&] {
    auto r = db_->transaction([&](Database& tx) -> Result<> {
      SiteBlock pending{.Domain = "pending.example"};
      if (auto r = insert(tx, pending); !r) return r;
      inside.set_value();
      readFinishedFirst = readDone.get_future().wait_for(10s) == std::future_status::ready;
      return fail("roll back");
    });
    EXPECT_FALSE(r.has_value());
  });
  inside.get_future().wait();
  // Repeated so that the cached statement is reset and stepped again several times, each time
  // while the other thread still holds its write transaction open.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scalar(*db_, sql), "0");
  readDone.set_value();
  writer.join();
  EXPECT_TRUE(readFinishedFirst);
}

// Inside a transaction, reads have to go through the connection that holds the uncommitted rows.
// Sent to a separate read connection, they would see the last committed state and miss the rows
// just inserted.
TEST_F(DBTest, ReadsInsideATransactionSeeItsOwnWrites) {
  auto r = db_->transaction([&](Database& tx) -> Result<> {
    SiteBlock b{.Domain = "mine.example"};
    if (auto r = insert(tx, b); !r) return r;
    EXPECT_EQ(count<SiteBlock>(tx).value(), 1);
    EXPECT_EQ(scalar(tx, "SELECT domain FROM site_blocks"), "mine.example");
    return tx.transaction([&](Database& t2) -> Result<> {
      SiteBlock c{.Domain = "nested.example"};
      if (auto r = insert(t2, c); !r) return r;
      // Leading blanks and lower case check that the spelling of a read does not change where it
      // runs. The answer 2 covers the outer row and the nested one, both still uncommitted.
      EXPECT_EQ(scalar(t2, "  select count(*) from site_blocks"), "2");
      return {};
    });
  });
  ASSERT_TRUE(r.has_value());
  // After the commit, another thread's reader sees it too.
  std::string seen;
  // The thread is joined within this statement, so seen can be read afterwards without further
  // synchronisation.
  std::thread([&] { seen = scalar(*db_, "SELECT count(*) FROM site_blocks"); }).join();
  EXPECT_EQ(seen, "2");
}

// Statements that only look like reads, and pragmas, run on the writer, where they take effect.
TEST_F(DBTest, StatementsThatWriteRunOnTheWriterWhateverTheyStartWith) {
  // Starts with WITH and returns rows, as a read would, yet inserts. Using the same text for both
  // domains covers the repeated run as well as the first one.
  const char* sql = "WITH t(d) AS (VALUES (?)) INSERT INTO site_blocks (domain) SELECT d FROM t RETURNING id";
  for (const char* domain : {"w1.example", "w2.example"}) {
    auto rows = db_->query(sql, {domain});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->size(), 1u);
  }
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM site_blocks"), "2");
  ASSERT_TRUE(db_->query("PRAGMA foreign_keys = OFF").has_value());
  EXPECT_EQ(scalar(*db_, "PRAGMA foreign_keys"), "0");
}

// A private database has no file a reader could open, so its reads stay on the one connection.
TEST(OpenTest, PrivateDatabasesReadThroughTheirOneConnection) {
  for (const char* path : {":memory:", ""}) {
    SCOPED_TRACE(path);
    // Each connection to :memory: gets a database of its own. A second connection opened for
    // reading would find no table t and the select would fail.
    auto db = open(path);
    ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER)").has_value());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (7)").has_value());
    EXPECT_EQ(scalar(*db, "SELECT x FROM t"), "7");
    std::string seen;
    // Another thread would normally get its own reader, so this is where a wrong second connection
    // would show up.
    std::thread([&] { seen = scalar(*db, "SELECT x FROM t"); }).join();
    EXPECT_EQ(seen, "7");
  }
}

TEST(OpenTest, CloseEndsReadsOnEveryThread) {
  TempDir dir;
  auto db = open(dir.file("c.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER)").has_value());
  // Reading before the close matters: it makes sure there is an open reader on this thread that
  // close has to deal with.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), "0");  // this thread's reader is open
  db->close();
  // Written as a lambda returning void so that ASSERT works in it, and so that the same checks can
  // run on this thread and on a new one.
  auto check = [&] {
    auto q = db->query("SELECT count(*) FROM t");
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), "database is closed");
    auto e = db->each("SELECT x FROM t", {}, [](std::vector<Value>&) -> Result<> { return {}; });
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "database is closed");
  };
  check();
  std::thread(check).join();  // a thread that never read before
}

// ---- records ------------------------------------------------------------------------------

// ---- copies and replacement -------------------------------------------------------------

// A copy taken while another thread commits rows is one valid file holding at least every row
// committed before it began; the live database goes on working.
TEST_F(DBTest, CopyUnderConcurrentWritesIsOneValidCurrentFile) {
  // The table is filled with 2000 blobs of 2000 bytes, about 4 MB, so that a copy has real work to
  // do while the writer keeps committing.
  ASSERT_TRUE(db_->exec("CREATE TABLE filler (n INTEGER, b BLOB)"));
  ASSERT_TRUE(db_->transaction([](Database& db) -> Result<> {
    for (int i = 0; i < 2000; ++i)
      if (auto r = db.exec("INSERT INTO filler VALUES (?, randomblob(2000))", {i}); !r) return fail(r.error());
    return {};
  }));
  std::atomic<bool> stop = false;
  // Raised only after an insert has returned, so its value never exceeds the number of rows in the
  // table. With i at 2000 the insert makes 2001 rows, and then 2001 is stored.
  std::atomic<int> committed = 2000;
  std::thread writer([&] {
    for (int i = 2000; !stop; ++i) {
      ASSERT_TRUE(db_->exec("INSERT INTO filler VALUES (?, randomblob(2000))", {i}));
      committed = i + 1;
    }
  });
  for (int round = 0; round < 3; ++round) {
    // Read before the copy starts. Rows committed while it runs may or may not be included, so the
    // check below is "at least", not "equal".
    const int before = committed;
    const std::string copy = dir_.file(("copy" + std::to_string(round) + ".db").c_str());
    ASSERT_TRUE(db_->copyTo(copy)) << round;
    // These checks come before the copy is opened, because open switches the file to WAL mode and
    // could create a -wal file itself.
    EXPECT_FALSE(fs::exists(copy + "-wal"));
    EXPECT_FALSE(fs::exists(copy + "-journal"));
    auto c = open(copy);
    EXPECT_EQ(scalar(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_GE(std::stoi(scalar(*c, "SELECT count(*) FROM filler")), before);
  }
  // The exact count can be compared only once the writer has stopped and been joined; until then
  // the table and the counter may differ by a row.
  stop = true;
  writer.join();
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM filler"), std::to_string(committed.load()));

  // Refused: an existing database as the destination, a closed database as the source.
  auto again = db_->copyTo(dir_.file("copy0.db"));
  // copy0.db is left from the first round. The refusal keeps copyTo from overwriting a database
  // that is already there.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "copy database to " + dir_.file("copy0.db") + ": destination is not empty");
  db_->close();
  EXPECT_FALSE(db_->copyTo(dir_.file("late.db")));
}

// After a replacement every connection reads the new content and writes land in it; a source
// that is no database changes nothing.
TEST_F(DBTest, ReplacementIsSeenByReadersAndKeepsLaterWrites) {
  ASSERT_TRUE(SetSetting(*db_, "who", "live", "general"));
  // The replacement, written by another tool with another page size.
  const std::string other = dir_.file("other.db");
  {
    // The block ends the life of this connection before the file is rewritten below, since leaving
    // WAL mode needs the database to itself.
    auto o = open(other);
    ASSERT_TRUE(autoMigrate(*o));
    ASSERT_TRUE(SetSetting(*o, "who", "restored", "general"));
    ASSERT_TRUE(o->exec("CREATE TABLE extra (x)"));
  }
  // The order counts: SQLite does not change the page size in WAL mode, so the journal mode goes
  // first, and the new size takes effect only when VACUUM rebuilds the file.
  rawExec(other, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 1024; VACUUM;");

  // A thread whose read connection exists already.
  std::promise<void> replaced;
  std::promise<std::string> seen;
  // One thread reads on both sides of the replacement, so a reader that held on to old pages or an
  // old file would answer "live" the second time.
  std::thread reader([&] {
    EXPECT_EQ(GetSetting(*db_, "who").value(), "live");
    replaced.get_future().wait();
    // value_or turns a failed read into text. The promise is then fulfilled in that case too, and
    // the main thread gets a mismatch to report instead of waiting for good.
    seen.set_value(GetSetting(*db_, "who").value_or("<error>"));
  });
  const auto writesBefore = db_->writeCount();
  ASSERT_TRUE(db_->replaceWith(other));
  replaced.set_value();
  EXPECT_EQ(seen.get_future().get(), "restored");
  reader.join();
  // Replacing the content has to count as a write, although no single row was changed through a
  // statement.
  EXPECT_GT(db_->writeCount(), writesBefore);
  // The table exists only in the replacement. If it were missing, scalar would throw, so "0" means
  // the new schema is visible on this connection.
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM extra"), "0");
  // The source was left in DELETE mode, and that must not carry over to the live database.
  EXPECT_EQ(scalar(*db_, "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(SetSetting(*db_, "after", "kept", "general"));

  const std::string path = db_->path();
  // Closing and opening again shows that both the replaced content and the later write are in the
  // file, not just in the memory of the old connections.
  db_->close();
  auto reopened = open(path);
  EXPECT_EQ(GetSetting(*reopened, "who").value(), "restored");
  EXPECT_EQ(GetSetting(*reopened, "after").value(), "kept");
  EXPECT_EQ(scalar(*reopened, "PRAGMA integrity_check"), "ok");

  const std::string junk = dir_.file("junk.db");
  std::ofstream(junk) << std::string(8192, 'j');
  // A refused replacement must leave the current content in place, so the earlier value is read
  // again after the failure.
  EXPECT_FALSE(reopened->replaceWith(junk));
  EXPECT_EQ(GetSetting(*reopened, "who").value(), "restored");
}

TEST_F(DBTest, InsertSetsIdAndTimesAndReadsBackEqual) {
  Client c{.MAC = "AA:BB:CC:DD:EE:01", .IPAddress = "10.0.0.5", .TotalSpent = 12.5, .TotalDataBytes = 1 << 20,
           .IsBlocked = true, .Notes = "café"};
  ASSERT_TRUE(insert(*db_, c).has_value());
  // insert writes the new id and the unset times into the caller's record, which is why the record
  // can be compared directly with the row read back.
  EXPECT_EQ(c.ID, 1);
  EXPECT_EQ(c.FirstSeen, clock_.now());
  EXPECT_EQ(c.LastSeen, clock_.now());
  EXPECT_EQ(findByKey<Client>(*db_, c.ID).value(), c);
  // Times are stored as text with milliseconds and the local offset, so this depends on both the
  // pinned zone and the fixed clock.
  EXPECT_EQ(scalar(*db_, "SELECT first_seen FROM clients"), "2025-03-01 14:05:09.123+08:00");
  // Joins type and value: "integer1" means that true is stored as the number 1, not as text.
  EXPECT_EQ(scalar(*db_, "SELECT typeof(is_blocked) || is_blocked FROM clients"), "integer1");

  // Times already set are kept; optional times are NULL when empty.
  Time paused = Time::fromUnix(kMarch1 - 60);
  // IsActive is false although its column defaults to 1. The false has to be written out; leaving
  // it to the default would make the session active.
  Session s{.ClientID = c.ID, .MAC = c.MAC, .Type = "transfer", .StartedAt = paused, .ExpiresAt = paused + 1h,
            .PausedAt = paused, .IsActive = false, .CreatedAt = paused};
  ASSERT_TRUE(insert(*db_, s).has_value());
  Session back = findByKey<Session>(*db_, s.ID).value().value();
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.CreatedAt, paused);
  // UpdatedAt was left zero and gets the clock's time, while CreatedAt, set by the caller, stays a
  // minute and 123 ms earlier.
  EXPECT_EQ(back.UpdatedAt, clock_.now());
  EXPECT_FALSE(back.IsActive);

  Transaction tx{.Type = "coin", .AmountPesos = 5, .DurationMins = 30};
  ASSERT_TRUE(insert(*db_, tx).has_value());
  // An empty optional reference must become NULL. A 0 would be checked against sessions and break
  // the foreign key.
  EXPECT_EQ(scalar(*db_, "SELECT session_id IS NULL FROM transactions"), "1");
  EXPECT_EQ(findByKey<Transaction>(*db_, tx.ID).value()->Status, "pending");

  // Unsigned counters keep all 64 bits.
  RadiusAcctRecord acct{.Username = "sub1", .InputOctets = 0xFFFF'FFFF'FFFF'FFF0ull, .SessionTime = 4'000'000'000u};
  // SQLite integers are signed, and the octet count lies above their maximum; its bit pattern read
  // as signed is -16. The session time of 4,000,000,000 is likewise too big for a signed 32-bit
  // field. Both must return unchanged.
  ASSERT_TRUE(insert(*db_, acct).has_value());
  EXPECT_EQ(findByKey<RadiusAcctRecord>(*db_, acct.ID).value().value(), acct);
}

TEST_F(DBTest, ColumnDefaultsApplyToRowsWrittenWithoutThem) {
  ASSERT_TRUE(db_->exec("INSERT INTO vlans (vlan_id, name, subnet, gateway_ip, dhcp_start, dhcp_end) VALUES "
                        "(10, 'guests', '10.10.0.0/24', '10.10.0.1', '10.10.0.10', '10.10.0.250')")
                  .has_value());
  ASSERT_TRUE(db_->exec("INSERT INTO admin_accounts (username, password) VALUES ('ops', 'hash')").has_value());
  VLAN v = first<VLAN>(*db_).value().value();
  // Fields not named here take the defaults of the C++ type, so equality shows that these agree
  // with the column defaults, for example enabled =1. Changing one side without the other breaks
  // this.
  EXPECT_EQ(v, (VLAN{.ID = v.ID, .VlanID = 10, .Name = "guests", .Subnet = "10.10.0.0/24", .GatewayIP = "10.10.0.1",
                     .DHCPStart = "10.10.0.10", .DHCPEnd = "10.10.0.250"}));
  AdminAccount a = first<AdminAccount>(*db_).value().value();
  EXPECT_EQ(a.Role, "viewer");
  EXPECT_TRUE(a.IsActive);
}

TEST_F(DBTest, UpdateRefreshesUpdateTimesOnlyAndDeleteReportsRows) {
  Subscriber s{.Username = "juan", .Password = "secret", .PlanName = "10M", .ExpiresAt = Time::fromUnix(kMarch1 + 86400)};
  ASSERT_TRUE(insert(*db_, s).has_value());
  // Kept aside because the record's own copy is cleared below before the update.
  Time created = s.CreatedAt;

  clock_.advance(90s);
  s.AssignedIP = "10.0.0.2";
  s.ConnectedAt = clock_.now();
  s.CreatedAt = Time();  // e.g. a record decoded from a request body
  // The value is the number of rows changed. Even with CreatedAt zeroed in the record, the stored
  // creation time must survive, while UpdatedAt moves on by the 90 seconds.
  EXPECT_EQ(update(*db_, s).value(), 1);
  Subscriber back = findByKey<Subscriber>(*db_, s.ID).value().value();
  EXPECT_EQ(back.CreatedAt, created);
  EXPECT_EQ(back.UpdatedAt, clock_.now());
  EXPECT_EQ(back.ConnectedAt, clock_.now());
  EXPECT_EQ(back.AssignedIP, "10.0.0.2");

  Subscriber ghost{.ID = 99, .Username = "ghost"};
  // Updating a key that does not exist is no error and creates no row; it reports 0. The second
  // delete below follows the same rule.
  EXPECT_EQ(update(*db_, ghost).value(), 0);
  EXPECT_EQ(deleteByKey<Subscriber>(*db_, s.ID).value(), 1);
  EXPECT_EQ(deleteByKey<Subscriber>(*db_, s.ID).value(), 0);
  EXPECT_EQ(findByKey<Subscriber>(*db_, s.ID).value(), std::nullopt);
}

TEST_F(DBTest, FindAllFiltersOrdersAndPages) {
  for (int i = 0; i < 5; ++i) {
    // Even numbers go to the address ending in 02 and odd ones to 01, so the first owns m0, m2 and
    // m4 and the second m1 and m3.
    ChatMessage m{.ClientMAC = i % 2 ? "AA:AA:AA:AA:AA:01" : "AA:AA:AA:AA:AA:02", .Message = "m" + std::to_string(i)};
    ASSERT_TRUE(insert(*db_, m).has_value());
  }
  auto texts = [](const std::vector<ChatMessage>& ms) {
    std::string out;
    for (const auto& m : ms) out += m.Message + " ";
    return out;
  };
  EXPECT_EQ(texts(findAll<ChatMessage>(*db_).value()), "m0 m1 m2 m3 m4 ");
  EXPECT_EQ(texts(findAll<ChatMessage>(*db_, {.where = "client_mac = ?", .params = {"AA:AA:AA:AA:AA:02"},
                                               .orderBy = "id DESC"})
                      .value()),
            "m4 m2 m0 ");
  // Offset 1 skips m0 and limit 2 then takes m1 and m2.
  EXPECT_EQ(texts(findAll<ChatMessage>(*db_, {.orderBy = "id", .limit = 2, .offset = 1}).value()), "m1 m2 ");
  EXPECT_EQ(count<ChatMessage>(*db_, "client_mac = ?", {"AA:AA:AA:AA:AA:01"}).value(), 2);
  // Finding nothing is a successful result holding an empty optional. Bad SQL, as in the next
  // check, is a failed result.
  EXPECT_EQ(first<ChatMessage>(*db_, "message = ?", {"nope"}).value(), std::nullopt);
  EXPECT_FALSE(findAll<ChatMessage>(*db_, {.where = "no_such_column = 1"}).has_value());
}

TEST_F(DBTest, UnreadableTimeIsAnErrorNamingTheColumn) {
  // SQLite accepts any text in a DATETIME column, so the bad value gets in without complaint and
  // can be noticed only when the row is read into a record.
  ASSERT_TRUE(db_->exec("INSERT INTO schedules (action, cron_expr, last_run_at) VALUES ('reboot', '0 3 * * *', 'soon')")
                  .has_value());
  auto r = findAll<Schedule>(*db_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read schedules.last_run_at: parsing time \"soon\": bad date");
}

TEST_F(DBTest, ForeignKeysAreEnforced) {
  Session orphan{.ClientID = 999, .MAC = "AA:BB:CC:DD:EE:01", .Type = "transfer",
                 .StartedAt = clock_.now(), .ExpiresAt = clock_.now() + 1h};
  auto r = insert(*db_, orphan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
  // Callers put context in front of errors, so the kind of violation has to be recognisable after
  // wrapping as well.
  EXPECT_TRUE(isForeignKeyViolation(Error::wrap("create session", r.error())));
  EXPECT_EQ(count<Session>(*db_).value(), 0);

  Transaction tx{.SessionID = 12345, .Type = "coin", .AmountPesos = 5, .DurationMins = 30};
  EXPECT_FALSE(insert(*db_, tx).has_value());

  Client c{.MAC = "AA:BB:CC:DD:EE:01"};
  ASSERT_TRUE(insert(*db_, c).has_value());
  // The same record goes in once its client exists, so the earlier failure was due to the
  // reference alone.
  orphan.ClientID = c.ID;
  ASSERT_TRUE(insert(*db_, orphan).has_value());
  // The session inserted above still points to this client, so the delete is refused and does not
  // take the session with it.
  EXPECT_TRUE(isForeignKeyViolation(deleteByKey<Client>(*db_, c.ID).error()));  // still referenced
}

// ---- JSON ---------------------------------------------------------------------------------

TEST_F(DBTest, SessionJSONKeepsFieldOrderAndShowsAnEmptyClient) {
  Time t = Time::fromUnix(kMarch1, 123'000'000);
  Session s{.ID = 7, .ClientID = 3, .MAC = "AA:BB:CC:DD:EE:FF", .IPAddress = "10.0.0.5", .Type = "transfer",
            .StartedAt = t, .ExpiresAt = t + 1h, .RemainingSecs = 3600, .CreatedAt = t, .UpdatedAt = t};
  // The full text is compared because key order is part of the output. The client object shows id
  // 0 although clientId is 3: inserting the reference does not fill the related record. Unset
  // times print as year 1, an empty optional time as null.
  EXPECT_EQ(Json(s).dump(),
            R"({"id":7,"clientId":3,"client":{"id":0,"mac":"","ipAddress":"","hostname":"","vendor":"",)"
            R"("firstSeen":"0001-01-01T00:00:00Z","lastSeen":"0001-01-01T00:00:00Z","totalSpent":0,)"
            R"("totalTimeSecs":0,"totalDataBytes":0,"isBlocked":false,"isSpoofed":false,"deviceFingerprint":"",)"
            R"("userAgent":"","notes":""},"mac":"AA:BB:CC:DD:EE:FF","ipAddress":"10.0.0.5","type":"transfer",)"
            R"("startedAt":"2025-03-01T14:05:09.123+08:00","expiresAt":"2025-03-01T15:05:09.123+08:00",)"
            R"("pausedAt":null,"remainingSecs":3600,"dataUsedBytes":0,"dataLimitBytes":0,"speedUpKbps":0,)"
            R"("speedDownKbps":0,"isActive":true,"isPaused":false,"sourceVendo":"",)"
            R"("createdAt":"2025-03-01T14:05:09.123+08:00","updatedAt":"2025-03-01T14:05:09.123+08:00"})");

  s.PausedAt = t + 5min;
  s.Client.MAC = "AA:BB:CC:DD:EE:FF";
  Json j = s;
  EXPECT_EQ(j["pausedAt"], "2025-03-01T14:10:09.123+08:00");
  // Reading the JSON back must restore the whole record, including the nested client and the pause
  // time.
  EXPECT_EQ(j.get<Session>(), s);
}

// The text written straight from records is exactly the object's dump, for every table and
// for values that take every path of the writer: escapes, UTF-8 valid and not, HTML characters
// (escaped later, by the web layer, on the whole text), integer limits, whole and fractional
// reals, times set and zero, NULLs, relations present and left out.
Value trickyValue(SqlType type, int variant) {
  // Each array holds eight entries for variants 0 to 7. A field type picks its entry by the
  // variant number, so a new variant needs an entry in each array.
  static const char* texts[] = {"", "plain", "say \"hi\"", "back\\slash", "ctl\x01\n\t\x1f <b>&amp;</b>",
                                "caf\xc3\xa9 \xe2\x82\xac", "bad\xff\xfe utf8", "del\x7f"};
  static const std::int64_t ints[] = {0, -1, INT64_MIN, INT64_MAX, 4294967295, 42, 7, 1};
  static const double reals[] = {0.0, 5.0, 0.1, -2.5, 1e20, 123456789012345.0, 1e15, 0.30000000000000004};
  static const char* times[] = {"", "2025-03-01 14:05:09.123+08:00", "2024-12-31 23:59:59.999-05:30", "",
                                "2025-01-01 00:00:00.000+00:00", "", "2030-06-15 12:00:00.000+01:00", ""};
  // Has to come before the switch, because 8 is one past the end of the arrays.
  if (variant == 8) return Value();  // every column NULL
  switch (type) {
    case SqlType::Integer: return Value(ints[variant]);
    case SqlType::Real: return Value(reals[variant]);
    // Numeric columns carry flags here, so the variant is reduced to 0 or 1.
    case SqlType::Numeric: return Value(variant % 2);
    case SqlType::DateTime: return Value(std::string(times[variant]));
    case SqlType::Text: return Value(std::string(texts[variant]));
  }
  return Value();
}

template <Record R>
void expectTextIsTheDump(R rec, int variant) {
  std::string fast;
  // Works from the table description and a pointer to the record, the same inputs as the reference
  // path below, so any difference lies in the writing.
  appendRecordJson(tableOf<R>(), &rec, fast);
  // The arguments ask for compact output without ASCII escaping and replace invalid UTF-8. Under
  // the library's default handling, the text with bytes ff and fe would throw instead of giving
  // something to compare.
  EXPECT_EQ(fast, recordToJson(tableOf<R>(), &rec).dump(-1, ' ', false, Json::error_handler_t::replace))
      << tableOf<R>().name << ", values " << variant;
}

template <Record R>
R filled(int variant) {
  R rec{};
  // Relations are skipped because they have no stored value. The outcome of set is dropped on
  // purpose: if a field refuses a value, both writers still get the same record and the comparison
  // stays valid.
  for (const ColumnDesc& c : tableOf<R>().columns)
    if (c.isColumn()) (void)c.set(&rec, trickyValue(c.type, variant));
  return rec;
}

template <Record... Rs>
void expectEveryTableWritesItsDump() {
  // The fold expression runs the check once per record type for each of the nine variants, the
  // last one being all NULL.
  for (int variant = 0; variant <= 8; ++variant) (expectTextIsTheDump(filled<Rs>(variant), variant), ...);
}

TEST(RecordJSONText, IsExactlyTheObjectsDump) {
  expectEveryTableWritesItsDump<Client, Session, Transaction, Settings, SalesDaily, WalledGarden, SiteBlock, Schedule,
                                Subscriber, CashCollection, VLAN, RadiusAcctRecord, AdminAccount, ChatMessage,
                                TimerRate>();
  // Relations: a session with its client, a transaction with and without its session.
  Session s = filled<Session>(2);
  // The client gets another variant than the session, so mixing up the two records while writing
  // would change the text.
  s.Client = filled<Client>(5);
  expectTextIsTheDump(s, 2);
  Transaction t = filled<Transaction>(3);
  // Gives three levels of nesting: a transaction holding a session that holds a client.
  t.Session = s;
  expectTextIsTheDump(t, 3);
  // Lists: empty, one, several.
  for (std::size_t n : {0u, 1u, 3u}) {
    // The list sizes cover the separators: none for zero or one element, and two for three.
    std::vector<Session> list(n, s);
    EXPECT_EQ(recordsJson(list), Json(list).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST_F(DBTest, RelationsAndHiddenFieldsInJSON) {
  Transaction tx{.ID = 1, .Type = "coin", .AmountPesos = 2.5, .DurationMins = 10};
  Json j = tx;
  // A transaction without its session leaves the key out altogether, whereas sessionId is always
  // written and is null when empty.
  EXPECT_FALSE(j.contains("session"));
  EXPECT_EQ(j["sessionId"], nullptr);
  EXPECT_EQ(j["amountPesos"].dump(), "2.5");
  tx.SessionID = 4;
  tx.Session = Session{.ID = 4, .Type = "transfer"};
  j = tx;
  EXPECT_EQ(j["session"]["id"], 4);
  EXPECT_EQ(j.get<Transaction>(), tx);

  AdminAccount a{.ID = 2, .Username = "ops", .Password = "$2b$10$hash"};
  j = a;
  // The password is left out when writing and, as the decode below shows, ignored when reading, so
  // a request body cannot set it through this path.
  EXPECT_FALSE(j.contains("password"));
  EXPECT_EQ(j.dump(), R"({"id":2,"username":"ops","role":"viewer","isActive":true,"lastLogin":null,)"
                      R"("createdAt":"0001-01-01T00:00:00Z"})");
  AdminAccount decoded = Json::parse(R"({"username":"x","password":"plain"})").get<AdminAccount>();
  EXPECT_EQ(decoded.Password, "");

  Json radius = RadiusAcctRecord{.FramedIPAddr = "10.0.0.9", .InputOctets = 1ull << 40};
  // The JSON key differs from the column name framed_ip_addr, so it cannot be derived from the
  // column and is pinned here. The keys checked below are pinned for the same reason.
  EXPECT_EQ(radius["framedIpAddress"], "10.0.0.9");
  // 2 to the power 40 does not fit in 32 bits, so a narrowing on the way to JSON would show.
  EXPECT_EQ(radius["inputOctets"], 1ull << 40);
  EXPECT_TRUE(Json(Subscriber{}).contains("assignedIP"));
  EXPECT_TRUE(Json(VLAN{}).contains("pppoeLocalIp"));
}

TEST(ValueTest, RealsReadAsIntegersStayInRange) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
  // Conversion cuts toward zero: 12.9 gives 12 and -12.9 gives -12, not -13.
  EXPECT_EQ(Value(12.9).asInt(), 12);
  EXPECT_EQ(Value(-12.9).asInt(), -12);
  EXPECT_EQ(Value(2.00078e68).asInt(), max);
  // 2 to the power 63 is one more than the largest 64-bit integer. Casting such a double is
  // undefined in C++, so the range must be checked first and the result held at the limit.
  EXPECT_EQ(Value(0x1p63).asInt(), max);
  EXPECT_EQ(Value(-2.00078e68).asInt(), min);
  // The negative limit itself is representable, so here the exact value and the clamped one are
  // the same.
  EXPECT_EQ(Value(-0x1p63).asInt(), min);
  // NaN compares false with both limits and would slip past a plain range check, so it needs a
  // defined answer of its own.
  EXPECT_EQ(Value(std::nan("")).asInt(), 0);
}

TEST_F(DBTest, DecodingJSONLeavesMissingFieldsAndRejectsBadValues) {
  Schedule s{.ID = 3, .Action = "reboot", .CronExpr = "0 3 * * *", .LastRunAt = clock_.now()};
  // Decodes onto a filled record. Action is not mentioned and stays, null leaves the plain flag
  // true, and null clears the optional time.
  from_json(Json::parse(R"({"cronExpr":"0 4 * * *","isActive":null,"lastRunAt":null})"), s);
  EXPECT_EQ(s.Action, "reboot");
  EXPECT_EQ(s.CronExpr, "0 4 * * *");
  EXPECT_TRUE(s.IsActive);
  EXPECT_EQ(s.LastRunAt, std::nullopt);

  from_json(Json::parse(R"({"lastRunAt":"2025-03-01T06:05:09Z"})"), s);
  // The input is in UTC, so 06:05:09Z has to give the same instant as 14:05:09 in Manila.
  EXPECT_EQ(s.LastRunAt, Time::fromUnix(kMarch1));

  EXPECT_THROW(from_json(Json::parse(R"({"lastRunAt":"yesterday"})"), s), Json::type_error);
  EXPECT_THROW(from_json(Json::parse(R"({"isActive":"yes"})"), s), Json::type_error);
  // An array is valid JSON but not an object, so no field can be looked up in it.
  EXPECT_THROW(from_json(Json::parse(R"([1,2])"), s), Json::type_error);

  // Integer columns take whole numbers that fit, never a converted remainder of one.
  VLAN v;
  // 20.0 is accepted because it is whole, and the speed is the smallest 64-bit integer, which must
  // not be rejected by an off-by-one limit.
  from_json(Json::parse(R"({"vlanId":20.0,"speedDownKbps":-9223372036854775808})"), v);
  EXPECT_EQ(v.VlanID, 20);
  EXPECT_EQ(v.SpeedDownKbps, std::numeric_limits<std::int64_t>::min());
  // The cases lie on both sides of the range: 9223372036854775808 is just one too large, 9.3e18 is
  // slightly above the limit of about 9.22e18, and 1.5 is in range but not whole.
  for (const char* bad : {R"({"vlanId":1e30})", R"({"vlanId":-1e300})", R"({"vlanId":9223372036854775808})",
                          R"({"vlanId":18446744073709551615})", R"({"vlanId":1.5})", R"({"vlanId":9.3e18})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(from_json(Json::parse(bad), v), std::out_of_range);
  }
  // The rejected inputs must not have touched the field, so it still holds the last good value.
  EXPECT_EQ(v.VlanID, 20);
  RadiusAcctRecord r;
  // The same number that was too large for vlanId fits here, because the range is that of the
  // field's unsigned type; -1 is the one that fails.
  from_json(Json::parse(R"({"inputOctets":18446744073709551615})"), r);
  EXPECT_EQ(r.InputOctets, std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(from_json(Json::parse(R"({"inputOctets":-1})"), r), std::out_of_range);
}

// ---- settings -----------------------------------------------------------------------------

TEST_F(DBTest, SettingsGetSetReplace) {
  EXPECT_EQ(GetSetting(*db_, "dmzHostIP").value(), "");  // no row: empty, no error

  ASSERT_TRUE(SetSetting(*db_, "dmzHostIP", "10.0.0.50", "firewall").has_value());
  EXPECT_EQ(GetSetting(*db_, "dmzHostIP").value(), "10.0.0.50");

  // Setting an existing key replaces both value and category in the same row, which the single row
  // below confirms.
  ASSERT_TRUE(SetSetting(*db_, "dmzHostIP", "", "general").has_value());
  EXPECT_EQ(GetSetting(*db_, "dmzHostIP").value(), "");
  auto rows = findAll<Settings>(*db_).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Settings{"dmzHostIP", "", "general"}));

  db_->close();
  // A closed database gives an error, which a caller can tell apart from the empty value returned
  // for a key that has no row.
  EXPECT_FALSE(GetSetting(*db_, "dmzHostIP").has_value());
  EXPECT_FALSE(SetSetting(*db_, "dmzHostIP", "x", "firewall").has_value());
}

TEST_F(DBTest, SeedingRunsUntilAMachineNameIsStored) {
  std::vector<std::string> lines;
  // The sink collects the log lines, so the number of seeding runs can be counted from outside.
  log::Logger logger(log::Logger::Format::Text, log::Level::Debug,
                     [&](std::string_view line) { lines.emplace_back(line); });
  // Counts the rows in the general category. It comes to 2 because seeding stores machineName and
  // timezone there.
  auto seeded = [&] { return count<Settings>(*db_, "category = 'general'").value(); };

  Config cfg;
  cfg.Machine.Timezone = "Asia/Manila";
  seedDefaults(*db_, cfg, logger);  // empty name: stored anyway
  EXPECT_EQ(seeded(), 2);
  EXPECT_EQ(GetSetting(*db_, "timezone").value(), "Asia/Manila");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("seeding default settings for ZazozoZURO"), std::string::npos);

  cfg.Machine.Name = "Shop 1";
  cfg.Machine.Timezone = "UTC";
  // The time zone changes along with the name, which shows that a repeated run overwrites values
  // already stored and does not just fill gaps.
  seedDefaults(*db_, cfg, logger);  // name still empty in the table: runs again
  EXPECT_EQ(GetSetting(*db_, "machineName").value(), "Shop 1");
  EXPECT_EQ(GetSetting(*db_, "timezone").value(), "UTC");
  EXPECT_EQ(lines.size(), 2u);

  cfg.Machine.Name = "Shop 2";
  seedDefaults(*db_, cfg, logger);  // a stored name wins
  EXPECT_EQ(GetSetting(*db_, "machineName").value(), "Shop 1");
  // Still two lines: once a name is stored, the call returns without writing settings or logging.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace zz::db
