#include "history/history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "util/atomic_file.h"

namespace quilnex::history {

namespace json = util::json;
using util::unexpected;

namespace {

constexpr std::string_view kTarget = "quilnex_lib::history";

constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),"
    "raw_text TEXT NOT NULL,"
    "polished_text TEXT NOT NULL,"
    "context TEXT NOT NULL DEFAULT ''"
    ");";
constexpr std::string_view kHasUserId =
    "SELECT COUNT(*) FROM pragma_table_info('history') WHERE name='user_id'";
// Both statements run in one transaction, so a failure leaves the table as it was.
constexpr std::string_view kMigration =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE history ADD COLUMN user_id TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX IF NOT EXISTS idx_history_user ON history(user_id, created_at);"
    "COMMIT;";

constexpr std::string_view kColumns = "SELECT id, created_at, raw_text, polished_text, context FROM history";

HistoryEntry read_entry(const sql::Stmt& s) {
  HistoryEntry e;
  e.id = s.column_int64(0);
  e.created_at = s.column_text(1).value_or("");
  e.raw_text = s.column_text(2).value_or("");
  e.polished_text = s.column_text(3).value_or("");
  e.context = s.column_text(4).value_or("");
  return e;
}

util::Result<std::int64_t, std::string> query_count(sql::Db& db, std::string_view sql_text,
                                                    const std::string* pattern) {
  auto stmt = db.prepare(sql_text);
  if (!stmt) return unexpected(stmt.error());
  if (pattern) stmt->bind(1, *pattern);
  auto row = stmt->step();
  if (!row) return unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

// Whether the table already has the user_id column; a failing query counts as "no".
bool has_user_id(sql::Db& db) {
  auto n = query_count(db, kHasUserId, nullptr);
  return n.ok() && *n > 0;
}

}  // namespace

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

json::Value to_json(const HistoryEntry& e) {
  json::Value o = json::Value::object();
  o.set("id", static_cast<long long>(e.id));
  o.set("created_at", e.created_at);
  o.set("raw_text", e.raw_text);
  o.set("polished_text", e.polished_text);
  o.set("context", e.context);
  return o;
}

json::Value to_json(const HistoryPage& p) {
  json::Value entries = json::Value::array();
  for (const HistoryEntry& e : p.entries) entries.push_back(to_json(e));
  json::Value o = json::Value::object();
  o.set("entries", std::move(entries));
  o.set("total", static_cast<long long>(p.total));
  return o;
}

json::Value to_json(const StatsSummary& s) {
  json::Value o = json::Value::object();
  o.set("total_usage_count", static_cast<long long>(s.total_usage_count));
  o.set("total_char_count", static_cast<long long>(s.total_char_count));
  o.set("streak_days", static_cast<long long>(s.streak_days));
  o.set("saved_keystrokes", static_cast<long long>(s.saved_keystrokes));
  o.set("saved_time_seconds", static_cast<long long>(s.saved_time_seconds));
  return o;
}

namespace {

struct OpenFailure {
  std::string text;  // the failure as open_history_db reports it
  // SQLite said the file is not a database or is corrupt. The connection is kept open
  // then: closing it would delete the write-ahead log that belongs to the damaged file.
  std::optional<sql::Db> damaged;
};

std::string journal_mode(sql::Db& db) {
  auto stmt = db.prepare("PRAGMA journal_mode");
  if (!stmt) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  return stmt->column_text(0).value_or("");
}

// The database and its write-ahead log and shared-memory files are the user's alone, like
// the other files of the data folder: a new database is made 0600 before SQLite opens it
// (SQLite gives the two other files the database's mode), and files an older version made
// 0644 are narrowed.
void keep_files_private(const std::filesystem::path& path) {
  const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      if (::chmod(file.c_str(), st.st_mode & 0700) != 0) {
        logging::warn(kTarget, "{} stays readable by others: {}", file.string(), std::strerror(errno));
      }
    }
  }
}

// Opens the database and makes sure of its table, adding the user_id column where it is
// missing.
util::Result<sql::Db, OpenFailure> open_and_prepare(const std::filesystem::path& path) {
  keep_files_private(path);
  auto db = sql::Db::open(path);
  if (!db) return unexpected(OpenFailure{"Failed to open history db: " + db.error(), std::nullopt});
  if (auto init = db->exec(kSchema); !init) {
    OpenFailure failure{"Failed to init history table: " + init.error(), std::nullopt};
    if (db->last_error_is_damage()) failure.damaged.emplace(std::move(db).value());
    return unexpected(std::move(failure));
  }
  // In write-ahead-log mode a commit at synchronous=NORMAL is not synced to the disk: a
  // crash of the program loses nothing, a power loss may roll back the last commits but
  // never damages the file. The paste waits for the insert, so it must not wait for the
  // disk. Outside WAL mode (a file system without shared memory) NORMAL could damage the
  // file on power loss, so the connection keeps SQLite's FULL there.
  if (journal_mode(*db) == "wal") (void)db->exec("PRAGMA synchronous = NORMAL");
  if (!has_user_id(*db)) {
    logging::info(kTarget, "Migrating history table: adding user_id column");
    if (auto migrated = db->exec(kMigration); !migrated) {
      (void)db->exec("ROLLBACK");
      return unexpected(OpenFailure{"Failed to migrate history table: " + migrated.error(), std::nullopt});
    }
  }
  return std::move(db).value();
}

// Moves a damaged database aside as history.db.bad, its write-ahead log and shared-memory
// files with it, so that SQLite can still open the kept copy whole. Companion files of
// an older kept copy that the new one lacks are removed, since they belong to another
// database. Called while the damaged connection is still open, so that its closing finds
// no log under the old name to delete.
util::Result<std::filesystem::path, std::error_code> keep_damaged_aside(const std::filesystem::path& path) {
  auto bad = util::keep_aside_as_bad(path);
  if (!bad) return bad;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path from = path;
    from += suffix;
    std::filesystem::path to = *bad;
    to += suffix;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno == ENOENT) ::unlink(to.c_str());
  }
  return bad;
}

}  // namespace

util::Result<std::unique_ptr<HistoryDb>, std::string> open_history_db() {
  auto dir = platform::data_dir()->location();
  if (!dir) return unexpected(std::string("Cannot find config directory"));
  if (auto made = platform::create_private_dirs(*dir); !made) {
    return unexpected("Failed to create config dir: " + made.error().message());
  }
  std::filesystem::path path = *dir / "history.db";
  logging::info(kTarget, "Opening history database at {}", path.string());
  // SQLite would wait for ever on a FIFO and read a device as a database: only a regular
  // file (or none yet) is opened. A folder is left to SQLite, which refuses it.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return unexpected("Failed to open history db: " + util::make_error_code(util::FileError::NotRegular).message());
  }

  auto db = open_and_prepare(path);
  if (!db && db.error().damaged) {
    // The history is worth less than starting: keep the damaged file for the user and
    // begin a new one.
    auto bad = keep_damaged_aside(path);
    db.error().damaged.reset();
    if (!bad) return unexpected(db.error().text);
    logging::warn(kTarget, "History database {} is damaged ({}); kept as {}, starting a new one",
                  path.string(), db.error().text, bad->string());
    db = open_and_prepare(path);
  }
  if (!db) return unexpected(std::move(db).error().text);
  // The writer gives another program's lock only a moment: a row that finds the database
  // locked waits in the background instead (store_history).
  (void)db->exec("PRAGMA busy_timeout = " + std::to_string(kWriterBusyWait.count()));
  // The pages read through a connection of their own, which never changes the database.
  std::optional<sql::Db> reader;
  if (journal_mode(*db) == "wal") {
    if (auto r = sql::Db::open(path, kWriterBusyWait); r && r->exec("PRAGMA query_only = 1")) {
      reader.emplace(std::move(r).value());
    } else {
      logging::warn(kTarget, "History reads share the writer's connection: {}", r ? r->error_message() : r.error());
    }
  }
  return std::make_unique<HistoryDb>("history_db", std::move(db).value(), std::move(reader));
}

HistoryDb::HistoryDb(std::string_view name, sql::Db writer, std::optional<sql::Db> reader)
    : writer_(name, std::move(writer)) {
  if (reader) reader_.emplace("history_reader", std::move(*reader));
}

HistoryDb::~HistoryDb() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (!waiting_.empty()) {
    logging::error(kTarget, "Failed to save history: {} entries waited for the locked database when it was closed",
                   waiting_.size());
  }
}

void HistoryDb::set_quit_timing(const util::Clock& clock, util::Sleeper& sleeper) {
  std::lock_guard l(mu_);
  quit_clock_ = &clock;
  quit_sleeper_ = &sleeper;
}

void HistoryDb::log_lost(std::size_t rows) {
  logging::error(kTarget, "Failed to save history: {} entries still waiting for the locked database are lost at quit",
                 rows);
}

namespace {

struct InsertFailure {
  std::string text;
  bool busy = false;  // another connection held the database locked
};

// One try of the insert, its read-back and the prune, in one transaction.
util::Result<HistoryEntry, InsertFailure> try_insert(HistoryDb& guarded, const HistoryRow& row) {
  auto lock = guarded.lock();
  sql::Db& db = *lock;
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    return unexpected(InsertFailure{"Failed to insert history: " + begun.error(), db.last_error_is_busy()});
  }
  auto stored = [&]() -> util::Result<HistoryEntry, std::string> {
    auto insert = db.prepare(
        "INSERT INTO history (raw_text, polished_text, context, user_id) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return unexpected("Failed to insert history: " + insert.error());
    insert->bind(1, row.raw_text).bind(2, row.polished_text).bind(3, row.context).bind(4, row.user_id);
    if (auto done = insert->run(); !done) return unexpected("Failed to insert history: " + done.error());

    std::int64_t id = db.last_insert_rowid();
    auto select = db.prepare(std::string(kColumns) + " WHERE id = ?1");
    if (!select) return unexpected("Failed to read inserted entry: " + select.error());
    select->bind(1, id);
    auto found = select->step();
    if (!found) return unexpected("Failed to read inserted entry: " + found.error());
    if (!*found) return unexpected(std::string("Failed to read inserted entry: Query returned no rows"));
    HistoryEntry entry = read_entry(*select);

    if (auto pruned = db.exec("DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 100)");
        !pruned) {
      return unexpected("Failed to trim old history: " + pruned.error());
    }
    return entry;
  }();
  if (!stored) {
    (void)db.exec("ROLLBACK");
    return unexpected(InsertFailure{std::move(stored).error(), false});
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    InsertFailure failure{"Failed to insert history: " + committed.error(), db.last_error_is_busy()};
    (void)db.exec("ROLLBACK");
    return unexpected(std::move(failure));
  }
  return std::move(stored).value();
}

util::Result<HistoryEntry, std::string> plain(util::Result<HistoryEntry, InsertFailure> r) {
  if (r) return std::move(r).value();
  return unexpected(std::move(r).error().text);
}

}  // namespace

void store_history(HistoryDb& db, HistoryRow row, StoredFn done) {
  {
    std::unique_lock l(db.mu_);
    if (db.waiting_.empty()) {
      // The row takes its place in the order before its first try: a row made while this
      // try waits for another program's lock waits behind it.
      db.waiting_.push_back({std::move(row), std::move(done), std::chrono::steady_clock::now(), false, std::nullopt, true});
      HistoryDb::Waiting& mine = db.waiting_.front();
      l.unlock();
      auto r = try_insert(db, mine.row);
      l.lock();
      mine.first_try = false;
      if (r || !r.error().busy) {
        db.answer_first(l, plain(std::move(r)));
        l.unlock();
        db.cv_.notify_all();
        return;
      }
      logging::warn(kTarget, "History database is locked by another connection; the entry waits: {}", r.error().text);
      mine.found_locked = true;
    } else if (db.finished_) {
      // Quitting: nobody is left to try it again.
      db.log_lost(1);
      return;
    } else {
      db.waiting_.push_back({std::move(row), std::move(done), std::chrono::steady_clock::now(), false, std::nullopt});
    }
    if (db.finished_) {
      // Quitting: nobody is left to try it again.
      db.waiting_.pop_front();
      db.log_lost(1);
      l.unlock();
      db.cv_.notify_all();
      return;
    }
    // While the quit's last try runs (stopping_), that try takes the row.
    if (!db.stopping_ && !db.worker_.joinable()) db.worker_ = std::thread([&db] { db.retry_loop(); });
  }
  db.cv_.notify_all();
}

// Tries the waiting rows in order: a row handed over by store_history_behind at once, and
// a row that found the database locked again after each pause, until it is stored, fails
// otherwise or has waited kBusyRetryBound.
void HistoryDb::retry_loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || (!waiting_.empty() && !waiting_.front().first_try); });
    if (stopping_) return;
    if (waiting_.front().found_locked && cv_.wait_for(l, kBusyRetryPause, [&] { return stopping_; })) return;
    Waiting& first = waiting_.front();
    l.unlock();
    auto r = try_insert(*this, first.row);
    const bool busy = !r && r.error().busy;
    const bool gave_up = busy && std::chrono::steady_clock::now() - first.since >= kBusyRetryBound;
    l.lock();
    if (busy && !first.found_locked) {
      logging::warn(kTarget, "History database is locked by another connection; the entry waits: {}", r.error().text);
    }
    if (!busy || gave_up) {
      answer_first(l, plain(std::move(r)));
    } else {
      note_locked();
    }
  }
}

void HistoryDb::note_locked() {
  for (Waiting& w : waiting_) {
    w.found_locked = true;
    if (w.settled) {
      w.settled->set_value();
      w.settled.reset();
    }
  }
}

void HistoryDb::answer_first(std::unique_lock<std::mutex>& l, util::Result<HistoryEntry, std::string> outcome) {
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  l.unlock();
  w.done(std::move(outcome));
  if (w.settled) w.settled->set_value();
  l.lock();
}

std::future<void> store_history_behind(HistoryDb& db, HistoryRow row, StoredFn done) {
  std::promise<void> settled;
  std::future<void> answer = settled.get_future();
  {
    std::unique_lock l(db.mu_);
    if (db.finished_) {
      // Quitting: no worker is left; the row is tried now.
      l.unlock();
      store_history(db, std::move(row), std::move(done));
      settled.set_value();
      return answer;
    }
    db.waiting_.push_back({std::move(row), std::move(done), std::chrono::steady_clock::now(), false, std::move(settled)});
    if (!db.worker_.joinable()) db.worker_ = std::thread([&db] { db.retry_loop(); });
  }
  db.cv_.notify_all();
  return answer;
}

std::size_t HistoryDb::finish_waiting(std::chrono::milliseconds grace) {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();

  std::unique_lock l(mu_);
  const util::Clock& clock = *quit_clock_;
  util::Sleeper& sleeper = *quit_sleeper_;
  const auto until = clock.steady_now() + grace;
  while (!waiting_.empty()) {
    // A first try under way on another thread ends on its own.
    cv_.wait(l, [&] { return waiting_.empty() || !waiting_.front().first_try; });
    if (waiting_.empty()) break;
    // Only this thread takes rows out now; others may still add theirs behind.
    Waiting& first = waiting_.front();
    l.unlock();
    auto r = try_insert(*this, first.row);
    const bool busy = !r && r.error().busy;
    if (busy && clock.steady_now() >= until) {
      l.lock();
      break;
    }
    if (busy) sleeper.sleep_for(kQuitRetryPause);
    l.lock();
    if (busy) {
      note_locked();
    } else {
      answer_first(l, plain(std::move(r)));
    }
  }
  const std::size_t lost = waiting_.size();
  waiting_.clear();
  finished_ = true;
  l.unlock();
  if (lost > 0) log_lost(lost);
  return lost;
}

util::Result<HistoryEntry, std::string> insert_history(HistoryDb& guarded, std::string_view raw_text,
                                                       std::string_view polished_text,
                                                       std::string_view context,
                                                       std::string_view user_id) {
  return plain(try_insert(guarded, HistoryRow{std::string(raw_text), std::string(polished_text), std::string(context),
                                              std::string(user_id)}));
}

util::Result<HistoryPage, std::string> get_history(HistoryDb& guarded,
                                                   const std::optional<std::string>& search,
                                                   std::optional<std::int64_t> limit,
                                                   std::optional<std::int64_t> offset) {
  const std::int64_t lim = limit.value_or(100);
  const std::int64_t off = offset.value_or(0);
  const bool filtered = search && !search->empty();
  // "Contains": the search text's own %, _ and \ match only themselves.
  const std::string pattern = filtered ? "%" + escape_like(*search) + "%" : std::string();
  constexpr std::string_view kMatch = " WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\'";

  auto lock = guarded.read();
  sql::Db& db = *lock;
  HistoryPage page;
  {
    std::string text(kColumns);
    if (filtered) text += kMatch;
    text += filtered ? " ORDER BY id DESC LIMIT ?2 OFFSET ?3" : " ORDER BY id DESC LIMIT ?1 OFFSET ?2";
    auto stmt = db.prepare(text);
    if (!stmt) return unexpected(stmt.error());
    int next = 1;
    if (filtered) stmt->bind(next++, pattern);
    stmt->bind(next, lim).bind(next + 1, off);
    for (;;) {
      auto row = stmt->step();
      if (!row) return unexpected(row.error());
      if (!*row) break;
      page.entries.push_back(read_entry(*stmt));
    }
  }
  std::string count = "SELECT COUNT(*) FROM history";
  if (filtered) count += kMatch;
  auto total = query_count(db, count, filtered ? &pattern : nullptr);
  if (!total) return unexpected(total.error());
  page.total = *total;
  return page;
}

util::Result<bool, std::string> delete_history_entry(HistoryDb& guarded, std::int64_t id) {
  auto lock = guarded.lock();
  auto stmt = lock->prepare("DELETE FROM history WHERE id = ?1");
  if (!stmt) return unexpected(stmt.error());
  stmt->bind(1, id);
  if (auto done = stmt->run(); !done) return unexpected(done.error());
  return lock->changes() > 0;
}

util::Result<void, std::string> clear_history(HistoryDb& guarded) {
  auto lock = guarded.lock();
  return lock->exec("DELETE FROM history");
}

util::Result<StatsSummary, std::string> get_stats_summary(HistoryDb& guarded, const util::Clock& clock) {
  using namespace std::chrono;
  // Today in the local time zone.
  time_t now = system_clock::to_time_t(clock.now());
  tm local{};
  localtime_r(&now, &local);
  const sys_days today = sys_days(year(local.tm_year + 1900) / month(local.tm_mon + 1) / day(local.tm_mday));

  auto lock = guarded.read();
  sql::Db& db = *lock;
  StatsSummary s;
  auto count = query_count(db, "SELECT COUNT(*) FROM history", nullptr);
  if (!count) return unexpected(count.error());
  auto chars = query_count(db, "SELECT COALESCE(SUM(LENGTH(polished_text)), 0) FROM history", nullptr);
  if (!chars) return unexpected(chars.error());
  s.total_usage_count = *count;
  s.total_char_count = *chars;

  auto dates = db.prepare("SELECT DISTINCT DATE(created_at) AS d FROM history ORDER BY d DESC");
  if (!dates) return unexpected(dates.error());
  for (;;) {
    auto row = dates->step();
    if (!row || !*row) break;
    std::optional<std::string> d = dates->column_text(0);
    if (!d) continue;
    int y = 0;
    unsigned m = 0, dd = 0;
    char tail = 0;
    if (std::sscanf(d->c_str(), "%d-%u-%u%c", &y, &m, &dd, &tail) != 3) break;
    year_month_day ymd{year(y), month(m), day(dd)};
    if (!ymd.ok()) break;
    if (sys_days(ymd) != today - days(s.streak_days)) break;
    ++s.streak_days;
  }
  s.saved_keystrokes = s.total_char_count * 4;
  s.saved_time_seconds = (s.total_char_count * 3) / 2;
  return s;
}

}  // namespace quilnex::history
