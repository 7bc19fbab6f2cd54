/*
 * Tests the history database against real SQLite files in a temporary data folder: opening and
 * migrating, moving a damaged file aside, inserting, searching, paging, deleting, statistics and
 * the JSON forms. Tests go through open_history_db and the free functions that take its HistoryDb,
 * while a raw sql::Db on the same file builds fixtures or plays another program that holds the
 * lock. What cannot be seen from a result is read from the captured log, which a test shares
 * across all its openings. Rows that meet a lock finish on callbacks from other threads, so those
 * tests keep the outcomes under a mutex and poll for them, and they end the lock before they
 * expect a row to be stored.
 */
#include "history/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "platform/fake/data_dir.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sleeper.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/sleeper.h"

namespace quilnex::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The order of the members matters: data is built from tmp, and scoped points the data folder at
// data, so each must come after the one it uses. Destruction runs backwards, so the override ends
// before the temporary folder goes.
class HistoryDbTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "quilnex";
  platform::fake::ScopedDataDir scoped{data};
  testing::LogCapture log;

  // A failed opening is reported with EXPECT, since gtest's ASSERT cannot be used in a function
  // that returns a value. The caller gets null then and has to stop with its own ASSERT_TRUE(db)
  // before it uses the pointer.
  std::unique_ptr<HistoryDb> open() {
    auto db = open_history_db();
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Runs SQL directly on the database, for fixtures and checks.
  void exec(HistoryDb& db, std::string_view sql_text) {
    // The handle gives access to the connection and is held until the helper returns. The other
    // two database helpers take it the same way, so a test calls them before it takes a lock of
    // its own.
    auto lock = db.lock();
    auto r = lock->exec(sql_text);
    // ASSERT leaves just this helper, not the test that called it; the test goes on after a failed
    // statement and is marked as failed.
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // The order by cid is the order of the columns in the table, which makes a column added later
  // the last one. A table that does not exist gives no rows and so an empty list, which the schema
  // failure test relies on.
  std::vector<std::string> column_names(HistoryDb& db) {
    auto lock = db.lock();
    auto stmt = lock->prepare("SELECT name FROM pragma_table_info('history') ORDER BY cid");
    std::vector<std::string> names;
    while (*stmt->step()) names.push_back(*stmt->column_text(0));
    return names;
  }

  // Reads the first column of the first row, so the statement must give at least one row. COUNT(*)
  // does so even when nothing matches, which lets the checks compare with 0.
  std::int64_t scalar(HistoryDb& db, std::string_view sql_text) {
    auto lock = db.lock();
    auto stmt = lock->prepare(sql_text);
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }

  static std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

TEST_F(HistoryDbTest, FreshDatabaseIsCreatedAndMigratedOnce) {
  {
    // The block closes this connection before the second opening below, which then finds a
    // finished database on the disk.
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(column_names(*db),
              (std::vector<std::string>{"id", "created_at", "raw_text", "polished_text", "context", "user_id"}));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_history_user'"), 1);
    // Commits in WAL mode are not synced to the disk (1 is NORMAL): the paste that waits
    // for the insert never waits for the disk.
    EXPECT_EQ(scalar(*db, "PRAGMA synchronous"), 1);
    // Taken after the checks above, because column_names and scalar lock the database themselves.
    // Being declared after db, the handle is also released before the database is closed.
    auto lock = db->lock();
    auto mode = lock->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
  }
  EXPECT_TRUE(fs::exists(data / "history.db"));
  auto again = open();
  ASSERT_TRUE(again);
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "INFO quilnex_lib::history] Opening history database at " + (data / "history.db").string()), 2u);
  // Two openings but one migration: even a new table gets user_id through the migration step, and
  // the second opening finds the column there and skips it.
  EXPECT_EQ(count_of(text, "INFO quilnex_lib::history] Migrating history table: adding user_id column"), 1u);
}

// The database and its -wal and -shm files are 0600 like the rest of the data folder, also
// under a umask that leaves files readable by others, and also when an older version made
// them 0644.
TEST_F(HistoryDbTest, TheDatabaseAndItsLogFilesAreTheUsersAlone) {
  // A mask of 022 takes away just the write bits of group and others, so a file made with 0666
  // would end as 0644. The 0600 expected below can therefore not come from the mask. The mask
  // belongs to the whole process, so the old one is put back at the end.
  const mode_t old_mask = ::umask(022);
  auto modes = [&] {
    std::vector<fs::perms> out;
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
      // With an error code a missing file does not throw; its permissions come back as unknown,
      // which differs from 0600, so a missing companion file fails the comparison as well.
      std::error_code ec;
      out.push_back(fs::status(data / name, ec).permissions());
    }
    return out;
  };
  const std::vector<fs::perms> private_files(3, fs::perms::owner_read | fs::perms::owner_write);
  {
    auto db = open();
    ASSERT_TRUE(db);
    exec(*db, "INSERT INTO history (raw_text, polished_text) VALUES ('a', 'b')");
    // Checked while db is open, because SQLite removes the -wal and -shm files when the last
    // connection closes cleanly.
    EXPECT_EQ(modes(), private_files);
  }
  // An older version's files, left with a log by an unclean end.
  {
    auto db = open();
    ASSERT_TRUE(db);
    exec(*db, "INSERT INTO history (raw_text, polished_text) VALUES ('c', 'd')");
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
      fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
    }
    // The first connection stays open during this opening. Closing it would fold the log into the
    // database and delete both companions, and there would be no 0644 log files left to tighten.
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(modes(), private_files);
    // One row from each block, 'a' and 'c': the second still sits in the log whose mode was
    // changed, and must be readable through it.
    EXPECT_EQ(scalar(*second, "SELECT COUNT(*) FROM history"), 2);
  }
  ::umask(old_mask);
}

TEST_F(HistoryDbTest, LegacyFiveColumnTableGainsUserId) {
  fs::create_directories(data);
  {
    // A raw connection makes the old table without passing through open_history_db, which would
    // migrate it at once.
    auto legacy = sql::Db::open(data / "history.db");
    ASSERT_TRUE(legacy.ok());
    ASSERT_TRUE(legacy->exec("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             "created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),"
                             "raw_text TEXT NOT NULL, polished_text TEXT NOT NULL, context TEXT NOT NULL DEFAULT '');"
                             "INSERT INTO history (raw_text, polished_text, context) VALUES ('旧', '旧的', 'chat');")
                    .ok());
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(column_names(*db).back(), "user_id");
  // The row from before the migration is kept and gets an empty user_id, not NULL, so comparisons
  // with '' find it.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM history WHERE user_id = '' AND raw_text = '旧'"), 1);
  EXPECT_NE(log.text().find("Migrating history table: adding user_id column"), std::string::npos);
  // A dropped index is not made again at the next opening.
  exec(*db, "DROP INDEX idx_history_user");
  // The first connection is closed so that the next opening starts from the file alone. The index
  // belongs to the migration step, which is skipped once user_id exists, so the dropped index
  // stays away.
  db.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(scalar(*reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_history_user'"), 0);
}

TEST_F(HistoryDbTest, OpeningFailuresHaveTheirTexts) {
  {
    // Overrides the fixture's folder for this block; afterwards the fixture's own override counts
    // again, as the cases below need.
    platform::fake::ScopedDataDir none{std::nullopt};
    auto r = open_history_db();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Cannot find config directory");
  }
  // A plain file stands where a parent folder is needed, so creating the folder below it fails
  // with "Not a directory" for whatever user runs the test, which a case built on permissions
  // would not do for root.
  ASSERT_TRUE(util::write_file_atomic(tmp.path() / "file", "x").ok());
  {
    platform::fake::ScopedDataDir blocked{tmp.path() / "file" / "quilnex"};
    auto r = open_history_db();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Failed to create config dir: Not a directory");
  }
  fs::create_directories(data / "history.db");
  auto r = open_history_db();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to open history db: unable to open database file");
  EXPECT_FALSE(fs::exists(data / "history.db.bad"));  // only a damaged database is moved
  fs::remove(data / "history.db");

  // SQLite would wait for ever reading a FIFO.
  testing::Fifo fifo(data / "history.db");
  auto fifo_db = open_history_db();
  ASSERT_FALSE(fifo_db.ok());
  EXPECT_EQ(fifo_db.error().text(), "Failed to open history db: not a regular file");
  // The FIFO is refused and left where it was, not moved aside like a damaged database.
  EXPECT_TRUE(fs::is_fifo(data / "history.db"));
}

TEST_F(HistoryDbTest, SchemaAndMigrationFailuresHaveTheirTextsAndChangeNothing) {
  fs::create_directories(data);
  struct Case {
    const char* name;
    const char* fixture;
    const char* error;
    std::vector<std::string> columns_after;  // of the history table; empty: none
  };
  // Both fixtures rest on SQLite keeping tables and indexes in one namespace, so an object of the
  // other kind with the same name blocks the creation. The first stops the making of the table,
  // the second the last step of the migration.
  const Case cases[] = {
      {"an index holds the table's name", "CREATE TABLE t(x); CREATE INDEX history ON t(x);",
       "Failed to init history table: there is already an index named history", {}},
      // The column is added and then the index fails: the transaction takes the column back.
      {"a table holds the index's name",
       "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL DEFAULT "
       "(datetime('now', 'localtime')), raw_text TEXT NOT NULL, polished_text TEXT NOT NULL, context TEXT NOT "
       "NULL DEFAULT ''); CREATE TABLE idx_history_user (x);",
       "Failed to migrate history table: there is already a table named idx_history_user",
       {"id", "created_at", "raw_text", "polished_text", "context"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fixture creates its objects from nothing, so the file of the round before has to go
    // first.
    fs::remove(data / "history.db");
    {
      auto fixture = sql::Db::open(data / "history.db");
      ASSERT_TRUE(fixture.ok());
      ASSERT_TRUE(fixture->exec(c.fixture).ok());
    }
    auto r = open_history_db();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(fs::exists(data / "history.db.bad"));
    // Wraps a raw connection by hand so that column_names can look at the file as the failure left
    // it; open_history_db would try the migration again.
    HistoryDb after("check", std::move(sql::Db::open(data / "history.db")).value());
    EXPECT_EQ(column_names(after), c.columns_after);
  }
}

TEST_F(HistoryDbTest, ADamagedDatabaseIsKeptAsideAndANewOneStarted) {
  fs::create_directories(data);
  const fs::path db_path = data / "history.db";
  const fs::path bad = data / "history.db.bad";
  // A valid database whose pages after the first were overwritten.
  std::string malformed;
  {
    // Fifty rows of about 1000 bytes fill far more than one page, so there is real content to
    // destroy. The block closes the donor before its bytes are read.
    auto fixture = sql::Db::open(data / "donor.db");
    ASSERT_TRUE(fixture->exec("CREATE TABLE a(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 50) INSERT INTO a SELECT randomblob(1000) FROM n;")
                    .ok());
  }
  malformed = testing::read_all(data / "donor.db");
  // The first 100 bytes are SQLite's file header. Keeping them lets the file still pass as a
  // database while the content behind them, the rest of the first page included, is broken; this
  // reaches a different error from the 'x' file, which has no valid header.
  std::fill(malformed.begin() + 100, malformed.end(), '\0');
  struct Case {
    const char* name;
    std::string content;
    bool companions;  // with -wal and -shm files beside it
  };
  const Case cases[] = {
      {"not a database", std::string(4096, 'x'), true},
      {"malformed", malformed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put(db_path, c.content);
    if (c.companions) {
      testing::put(data / "history.db-wal", "wal");
      testing::put(data / "history.db-shm", "shm");
    }
    auto db = open();
    ASSERT_TRUE(db);
    // Shows that the new database is complete and writable, not merely opened.
    EXPECT_TRUE(insert_history(*db, "新", "新的", "", "").ok());
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(testing::read_all(bad) == c.content);
    // In the second round the kept files of the first are still there. The older copy must be
    // replaced, and its -wal must go too, or it would lie beside a database it does not belong to;
    // hence "<missing>" when the damaged file had no companions.
    EXPECT_EQ(testing::read_all(data / "history.db.bad-wal"), c.companions ? "wal" : "<missing>");
    // The shared-memory index is SQLite's to rebuild; only where it went matters.
    EXPECT_EQ(fs::exists(data / "history.db.bad-shm"), c.companions);
    const std::string warn = "WARN quilnex_lib::history] History database " + db_path.string() + " is damaged (";
    // The log still holds the warning of the round before, so the last one is taken and the rest
    // of the message is looked for from there on.
    const std::size_t at = log.text().rfind(warn);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.text().find("kept as " + bad.string() + ", starting a new one", at), std::string::npos);
  }
}

// The failures keep what the database said of them, so that callers tell a lock from a
// missing or damaged file without reading the words, which stay as the log has them.
TEST_F(HistoryDbTest, FailuresCarryTheirKindAndTheirTexts) {
  using util::ErrorKind;
  auto db = open();
  ASSERT_TRUE(db);
  {
    // Another program holds the lock.
    auto other = sql::Db::open(data / "history.db");
    ASSERT_TRUE(other.ok());
    // BEGIN IMMEDIATE takes the write lock at once, without any change to the data, so both writes
    // below meet a held lock.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
    auto stored = insert_history(*db, "a", "b", "", "");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(stored.error().text(), "Failed to insert history: database is locked");
    // No row has this id, yet the answer is a failure and not "nothing deleted": the lock is met
    // before any row is looked for. Unlike the insert, the delete passes on the database's text
    // without a prefix, and the kind is the same for both.
    auto removed = delete_history_entry(*db, 1);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(removed.error().text(), "database is locked");
    ASSERT_TRUE(other->exec("COMMIT").ok());
  }
  struct Case {
    const char* name;
    fs::path path;
    std::string_view sql_text;
    ErrorKind kind;
    const char* text;
  };
  testing::put(tmp.path() / "garbage.db", std::string(4096, 'x'));
  // The mode travels in an SQLite URI inside the path, which gives a connection that can read the
  // file but not change it, whatever the file's permissions say.
  const std::string read_only = "file:" + (data / "history.db").string() + "?mode=ro";
  const Case cases[] = {
      {"a folder that is not there", tmp.path() / "missing" / "x.db", "", ErrorKind::NotFound,
       "unable to open database file"},
      {"a file that is not a database", tmp.path() / "garbage.db", "SELECT * FROM sqlite_master", ErrorKind::Malformed,
       "file is not a database"},
      {"a connection that may only read", read_only, "DELETE FROM history", ErrorKind::Refused,
       "attempt to write a readonly database"},
      {"a statement SQLite cannot run", data / "history.db", "SELECT * FROM nowhere", ErrorKind::Other,
       "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain keeps the first failure, whether it comes from the opening or from the statement,
    // so one loop covers both. A missing folder fails at the opening, an unknown table not before
    // the statement runs.
    auto failure = sql::Db::open(c.path).and_then([&](sql::Db opened) -> util::Result<void> {
      QX_TRY(opened.exec(c.sql_text));
      return {};
    });
    ASSERT_FALSE(failure.ok());
    EXPECT_EQ(failure.error().kind(), c.kind);
    EXPECT_EQ(failure.error().text(), c.text);
  }

  platform::fake::ScopedDataDir none{std::nullopt};
  auto nowhere = open_history_db();
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::NotFound);
}

// Another program (a backup tool, a database browser) holds the database locked. The rows
// given meanwhile do not wait for it: they wait in the background, in order, and are stored
// once the lock ends; the pages' reads answer all along from their own connection.
TEST_F(HistoryDbTest, RowsThatFindTheDatabaseLockedAreStoredInOrderOnceTheLockEnds) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(insert_history(*db, "before", "before", "", "").ok());
  auto other = sql::Db::open(data / "history.db");
  ASSERT_TRUE(other.ok());
  // The row 'o' is written but not committed. It holds the write lock, and in WAL mode readers do
  // not see it, so the page read below has "before" as its one entry.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; INSERT INTO history (raw_text, polished_text) VALUES ('o', 'o');").ok());

  std::mutex mu;
  std::vector<std::string> stored;
  // Runs on another thread once the rows are stored, so the list is touched only under the mutex.
  // A failure is recorded as text too, and shows up in the comparison instead of leaving the test
  // to wait without a reason.
  auto done = [&](util::Result<HistoryEntry> e) {
    std::lock_guard l(mu);
    stored.push_back(e ? e->polished_text : "failed: " + e.error().text());
  };
  store_history(*db, HistoryRow{"one", "one", "chat", ""}, done);
  store_history(*db, HistoryRow{"two", "two", "chat", ""}, done);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(stored.empty()) << "nothing can be stored while the other connection holds the lock";
  }
  EXPECT_TRUE(log.text().find("History database is locked by another connection; the entry waits") != std::string::npos);
  auto page = get_history(*db, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].polished_text, "before");
  EXPECT_TRUE(get_stats_summary(*db).ok());

  ASSERT_TRUE(other->exec("COMMIT").ok());
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard l(mu);
    return stored.size() == 2;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(stored, (std::vector<std::string>{"one", "two"}));
  }
  page = get_history(*db, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok());
  std::vector<std::string> texts;
  for (const HistoryEntry& e : page->entries) texts.push_back(e.polished_text);
  // Newest first, by the order of storing: "before" came first, "o" was committed with the other
  // connection's transaction, and "one" and "two" could follow only after that.
  EXPECT_EQ(texts, (std::vector<std::string>{"two", "one", "o", "before"}));
}

// Two rows made 30 ms apart on two threads (a dictation and a command) while another
// program holds the database: the later one waits behind the earlier one's first try and
// is stored after it, however the lock's end falls between their tries.
TEST_F(HistoryDbTest, RowsFromTwoThreadsWhileTheDatabaseIsLockedAreStoredInTheOrderTheyWereMade) {
  auto db = open();
  ASSERT_TRUE(db);
  auto other = sql::Db::open(data / "history.db");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());

  std::mutex mu;
  std::vector<std::string> stored;
  auto done = [&](util::Result<HistoryEntry> e) {
    std::lock_guard l(mu);
    stored.push_back(e ? e->polished_text : "failed: " + e.error().text());
  };
  // The second row is made on another thread once the first has found the lock held, and
  // takes its place behind it; then the lock ends.
  std::thread first([&] { store_history(*db, HistoryRow{"one", "one", "chat", ""}, done); });
  // The log line is the signal that the first row has been tried and has met the lock. Starting
  // the second thread earlier would leave open which of the two rows was made first.
  ASSERT_TRUE(testing::eventually([&] { return log.text().find("the entry waits") != std::string::npos; }));
  std::thread second([&] { store_history(*db, HistoryRow{"two", "two", "command", ""}, done); });
  // Joined before the commit, so the second call has returned while the lock is still held; its
  // row cannot have slipped in after the lock ended.
  second.join();
  ASSERT_TRUE(other->exec("COMMIT").ok());
  first.join();
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard l(mu);
    return stored.size() == 2;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(stored, (std::vector<std::string>{"one", "two"}));
  }
  auto page = get_history(*db, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  std::vector<std::string> texts;
  for (const HistoryEntry& e : page->entries) texts.push_back(e.polished_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"two", "one"})) << "newest first";
}

// A row that keeps finding the database locked is tried again until it has waited
// kBusyRetryBound on the database's clock: given up from the bound on, never before it.
TEST_F(HistoryDbTest, ARowThatKeepsFindingTheDatabaseLockedIsGivenUpAtTheBoundAndNotBefore) {
  struct Row {
    const char* name;
    nanoseconds waited;
    bool given_up;
  };
  // The three waits surround the bound by one millisecond each way and fix that the bound itself
  // already counts as too long.
  const Row rows[] = {
      {"just under the bound", kBusyRetryBound - 1ms, false},
      {"at the bound", kBusyRetryBound, true},
      {"just over the bound", kBusyRetryBound + 1ms, true},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    // Declared before db, so it is still alive while the database that reads it is being closed.
    util::FakeClock clock;
    auto db = open();
    ASSERT_TRUE(db);
    // Set before the row is handed over, so its wait is measured on the fake clock from the start.
    // Only the age of the row is faked; the pauses between tries stay real, so the tries go on by
    // themselves.
    db->set_timing(clock, util::real_sleeper());
    auto other = sql::Db::open(data / "history.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
    std::mutex mu;
    std::optional<std::string> outcome;
    store_history(*db, HistoryRow{"one", "one", "chat", ""}, [&](util::Result<HistoryEntry> e) {
      std::lock_guard l(mu);
      outcome = e ? "stored" : "failed: " + e.error().text();
    });
    // The clock stands still otherwise, so the row's age is now exactly c.waited, however slow the
    // machine is.
    clock.advance(c.waited);
    // A row put behind it is told that it waits once a try has found the lock; the second
    // such row is told after a try of the first row that began after the clock moved on.
    for (int probe = 0; probe < 2; ++probe) {
      // The future becomes ready when the probe row is told that it waits, which makes it a marker
      // for the tries of the row in front. One probe would not do: its answer may come from a try
      // that began before the clock moved.
      auto waits = store_history_behind(*db, HistoryRow{"probe", "probe", "chat", ""}, [](auto) {});
      ASSERT_EQ(waits.wait_for(10s), std::future_status::ready);
    }
    {
      std::lock_guard l(mu);
      if (c.given_up) {
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->starts_with("failed: ")) << *outcome;
      } else {
        // The message is built only when the check fails, that is when outcome holds a value, so
        // the empty optional is not read.
        EXPECT_FALSE(outcome.has_value()) << *outcome;
      }
    }
    ASSERT_TRUE(other->exec("COMMIT").ok());
    // A row that was not given up must still be stored after the lock ends; an outcome that is
    // still empty compares unequal to "stored", and the polling goes on.
    if (!c.given_up) {
      EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard l(mu);
        return outcome == "stored";
      }));
    }
  }
}

TEST_F(HistoryDbTest, EmptyViewsAreStoredAsEmptyTexts) {
  auto db = open();
  ASSERT_TRUE(db);
  // A default string view has a null data pointer. Bound to SQLite as it is, that would mean NULL,
  // which the NOT NULL columns refuse, so the insert has to turn it into an empty text.
  auto r = insert_history(*db, {}, std::string_view(), {}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->raw_text, "");
  EXPECT_EQ(r->polished_text, "");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM history WHERE raw_text = '' AND user_id = ''"), 1);
}

TEST_F(HistoryDbTest, InsertKeepsTheNewestHundredAndNeverReusesIds) {
  auto db = open();
  ASSERT_TRUE(db);
  auto first = insert_history(*db, "原文 0", "润色 0", "email", "user-1");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->raw_text, "原文 0");
  EXPECT_EQ(first->polished_text, "润色 0");
  EXPECT_EQ(first->context, "email");
  // The database fills in the local time: "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(first->created_at.size(), 19u);
  EXPECT_EQ(first->created_at[10], ' ');
  for (int i = 1; i <= 100; ++i) {
    // With the first row this makes 101 inserts, one more than is kept. The user ids alternate
    // between "a" and empty, so the limit of 100 is shown to count all users' rows together.
    ASSERT_TRUE(insert_history(*db, "r" + std::to_string(i), "p", "chat", i % 2 ? "a" : "").ok());
  }
  // The limit of 1000 lies above the number of rows kept, so it is the pruning and not the page
  // size that gives 100 entries.
  auto all = get_history(*db, std::nullopt, 1000, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 100);
  ASSERT_EQ(all->entries.size(), 100u);
  EXPECT_EQ(all->entries.front().id, first->id + 100);
  // The oldest row left is the second one made; the row with first->id was pruned.
  EXPECT_EQ(all->entries.back().id, first->id + 1);

  ASSERT_TRUE(clear_history(*db).ok());
  auto after_clear = insert_history(*db, "x", "y", "", "");
  ASSERT_TRUE(after_clear.ok());
  // The ids go on after the table was emptied: first->id + 100 was the last one used, so the next
  // is + 101. An id that a page still holds can thus not come to mean another row.
  EXPECT_EQ(after_clear->id, first->id + 101);
}

TEST_F(HistoryDbTest, AFailedInsertLeavesNoRow) {
  auto db = open();
  ASSERT_TRUE(db);
  // Fills the table exactly to its limit, so the next insert is the first that has to prune.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(insert_history(*db, "old", "p", "", "").ok());
  // A trigger makes the prune fail; the insert before it must not survive.
  exec(*db, "CREATE TRIGGER no_prune BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'prune refused'); END;");
  auto r = insert_history(*db, "a", "b", "code", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to trim old history: prune refused");
  // Insert and prune stand or fall together: without a common transaction there would be 101 rows
  // here, the new one among them.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM history"), 100);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM history WHERE raw_text = 'a'"), 0);
  // The connection is usable afterwards.
  exec(*db, "DROP TRIGGER no_prune");
  EXPECT_TRUE(insert_history(*db, "a", "b", "code", "").ok());
}

TEST_F(HistoryDbTest, SearchMeansContains) {
  auto db = open();
  ASSERT_TRUE(db);
  const char* texts[] = {"100% sure", "1000 items", "a_b", "axb", "back\\slash", "Hello World",
                         "中文测试", "ÄÖ umlaut", "with blank", "noblank"};
  for (const char* t : texts) ASSERT_TRUE(insert_history(*db, t, std::string("polished ") + t, "general", "").ok());
  // The other rows repeat the raw text in the polished one, so they cannot tell which column
  // matched; this row has the word in the polished text alone.
  ASSERT_TRUE(insert_history(*db, "raw only", "MATCH in polished", "general", "").ok());

  struct Case {
    std::optional<std::string> search;
    std::set<std::string> raw_texts;
  };
  // The characters that LIKE treats specially have to count as themselves. "100%" must not find
  // "1000 items", "a_b" must not find "axb", and a lone "%" finds one row instead of all eleven.
  const Case cases[] = {
      {"100%", {"100% sure"}},
      {"a_b", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"hello", {"Hello World"}},   // ASCII letters ignore case
      {"äö", {}},                   // other letters do not
      {"ÄÖ", {"ÄÖ umlaut"}},
      {"文测", {"中文测试"}},
      {"match", {"raw only"}},      // found in the polished text
      {"%", {"100% sure"}},
      {"_", {"a_b"}},
  };
  for (const Case& c : cases) {
    auto page = get_history(*db, c.search, std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    std::set<std::string> got;
    for (const auto& e : page->entries) got.insert(e.raw_text);
    EXPECT_EQ(got, c.raw_texts) << *c.search;
    // The total counts the rows that match the search, not the whole table.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.raw_texts.size())) << *c.search;
  }
  // A single blank filters; an empty search does not.
  auto blank = get_history(*db, std::string(" "), std::nullopt, std::nullopt);
  auto empty = get_history(*db, std::string(""), std::nullopt, std::nullopt);
  EXPECT_EQ(blank->total, 11);  // every polished text has a blank
  EXPECT_EQ(empty->total, 11);
  auto none = get_history(*db, std::string("zzz"), std::nullopt, std::nullopt);
  EXPECT_EQ(none->total, 0);
}

TEST_F(HistoryDbTest, PagingFollowsLimitAndOffset) {
  auto db = open();
  ASSERT_TRUE(db);
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(insert_history(*db, "t" + std::to_string(i), "p", "", "").ok());
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::vector<std::string> raw;
  };
  const Case cases[] = {
      {3, 0, {"t7", "t6", "t5"}},
      {3, 3, {"t4", "t3", "t2"}},
      {3, 6, {"t1"}},
      {3, 9, {}},
      {-1, 5, {"t2", "t1"}},          // a negative limit means no limit
      {2, -4, {"t7", "t6"}},          // a negative offset counts as 0
      {std::nullopt, std::nullopt, {"t7", "t6", "t5", "t4", "t3", "t2", "t1"}},
  };
  for (const Case& c : cases) {
    // The search for "t" matches all seven rows, so the filter and the paging are exercised
    // together without changing the expected pages.
    auto page = get_history(*db, std::string("t"), c.limit, c.offset);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> got;
    for (const auto& e : page->entries) got.push_back(e.raw_text);
    EXPECT_EQ(got, c.raw);
    // The total ignores limit and offset: it is 7 even for offset 9, where the page is empty, so a
    // caller can tell the end of the list from an empty history.
    EXPECT_EQ(page->total, 7);
  }
}

TEST_F(HistoryDbTest, DeleteAnswersWhetherARowWent) {
  auto db = open();
  ASSERT_TRUE(db);
  auto e = insert_history(*db, "a", "b", "", "");
  EXPECT_EQ(delete_history_entry(*db, e->id).value(), true);
  // Deleting a row that is already gone is a success with the answer false, not an error.
  EXPECT_EQ(delete_history_entry(*db, e->id).value(), false);
  EXPECT_EQ(delete_history_entry(*db, 999).value(), false);
}

TEST_F(HistoryDbTest, StatisticsAndStreak) {
  auto db = open();
  ASSERT_TRUE(db);
  // Tests run with TZ=UTC; "today" is 2025-03-10 at noon.
  util::FakeClock clock(sys_days(2025y / 3 / 10) + 12h);
  EXPECT_EQ(get_stats_summary(*db, clock).value(), StatsSummary{});

  struct Case {
    const char* name;
    std::vector<const char*> dates;
    std::int64_t streak;
  };
  // The streak counts back from today, one per day and not per row, and stops at the first day
  // without a row. With rows on the 10th, 9th and 7th the 8th is missing, which gives 2. With none
  // today it is 0, even if yesterday has one.
  const Case cases[] = {
      {"today only", {"2025-03-10 08:00:00"}, 1},
      {"today, yesterday, three days ago", {"2025-03-10 23:59:59", "2025-03-09 00:00:00", "2025-03-07 10:00:00"}, 2},
      {"three days running, two rows today", {"2025-03-10 01:00:00", "2025-03-10 02:00:00", "2025-03-09 01:00:00", "2025-03-08 01:00:00"}, 3},
      {"only yesterday", {"2025-03-09 10:00:00"}, 0},
      {"a future date ends it", {"2025-03-11 10:00:00", "2025-03-10 10:00:00"}, 0},
      {"an unreadable date is skipped", {"not a date", "2025-03-10 10:00:00"}, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(clear_history(*db).ok());
    for (const char* d : c.dates) {
      // The row is written by hand because insert_history leaves created_at to the database. The
      // lock lasts for one row and is released before the statistics are read.
      auto lock = db->lock();
      auto stmt = lock->prepare("INSERT INTO history (created_at, raw_text, polished_text) VALUES (?1, 'r', 'p')");
      stmt->bind(1, std::string_view(d));
      ASSERT_TRUE(stmt->run().ok());
    }
    EXPECT_EQ(get_stats_summary(*db, clock)->streak_days, c.streak) << c.name;
  }

  ASSERT_TRUE(clear_history(*db).ok());
  for (const char* polished : {"中文四字", "abc"}) {  // 4 characters in 12 bytes, and 3
    auto lock = db->lock();
    auto stmt = lock->prepare(
        "INSERT INTO history (created_at, raw_text, polished_text) VALUES ('2025-03-10 09:00:00', 'r', ?1)");
    stmt->bind(1, std::string_view(polished));
    ASSERT_TRUE(stmt->run().ok());
  }
  auto s = get_stats_summary(*db, clock);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->total_usage_count, 2);
  // Characters are counted, not bytes: 4 + 3 = 7, where the UTF-8 bytes would give 12 + 3 = 15.
  EXPECT_EQ(s->total_char_count, 7);
  EXPECT_EQ(s->saved_keystrokes, 28);
  EXPECT_EQ(s->saved_time_seconds, 10);
  EXPECT_EQ(s->streak_days, 1);
  // Compared as text, so the names and the order of the fields are fixed as well as the values.
  EXPECT_EQ(util::json::write(to_json(*s)),
            R"({"total_usage_count":2,"total_char_count":7,"streak_days":1,"saved_keystrokes":28,"saved_time_seconds":10})");
}

// The total of 9 beside a single entry shows that it is written from its own field and not from
// the length of the list. Chinese characters are written as they are, and the quote inside a text
// is escaped.
TEST(HistoryJson, EntryAndPageForms) {
  HistoryPage page{{HistoryEntry{3, "2025-01-31 14:05:09", "原", "润\"色", "chat"}}, 9};
  EXPECT_EQ(util::json::write(to_json(page)),
            R"({"entries":[{"id":3,"created_at":"2025-01-31 14:05:09","raw_text":"原","polished_text":"润\"色","context":"chat"}],"total":9})");
}

}  // namespace
}  // namespace quilnex::history
