// Opening history.db: its folder, its files kept private, the table and its migration, and
// a damaged file kept aside for a new one.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "history/history.h"
#include "history/internal.h"
#include "logging/logging.h"
#include "platform/data_dir.h"
#include "util/atomic_file.h"
#include "util/fd.h"

namespace quilnex::history {

using detail::kTarget;
using util::unexpected;

namespace {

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

// Whether the table already has the user_id column; a failing query counts as "no".
bool has_user_id(sql::Db& db) {
  auto n = detail::query_count(db, kHasUserId, nullptr);
  return n.ok() && *n > 0;
}

struct OpenFailure {
  util::Error error;  // the failure as open_history_db reports it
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
  (void)util::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  if (!db) return unexpected(OpenFailure{std::move(db).error().context("Failed to open history db"), std::nullopt});
  if (auto init = db->exec(kSchema); !init) {
    OpenFailure failure{std::move(init).error().context("Failed to init history table"), std::nullopt};
    if (failure.error.is(util::ErrorKind::Malformed)) failure.damaged.emplace(std::move(db).value());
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
      return unexpected(OpenFailure{std::move(migrated).error().context("Failed to migrate history table"), std::nullopt});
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

util::Result<std::unique_ptr<HistoryDb>> open_history_db() {
  auto dir = platform::data_dir()->location();
  if (!dir) return unexpected(util::Error(util::ErrorKind::NotFound, "Cannot find config directory"));
  if (auto made = util::create_private_dirs(*dir); !made) {
    return unexpected(util::error_from(made.error()).context("Failed to create config dir"));
  }
  std::filesystem::path path = *dir / "history.db";
  logging::info(kTarget, "Opening history database at {}", path.string());
  // SQLite would wait for ever on a FIFO and read a device as a database: only a regular
  // file (or none yet) is opened. A folder is left to SQLite, which refuses it.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return unexpected(util::Error(util::ErrorKind::Malformed, util::make_error_code(util::FileError::NotRegular).message())
                          .context("Failed to open history db"));
  }

  auto db = open_and_prepare(path);
  if (!db && db.error().damaged) {
    // The history is worth less than starting: keep the damaged file for the user and
    // begin a new one.
    auto bad = keep_damaged_aside(path);
    db.error().damaged.reset();
    if (!bad) return unexpected(std::move(db).error().error);
    logging::warn(kTarget, "History database {} is damaged ({}); kept as {}, starting a new one",
                  path.string(), db.error().error, bad->string());
    db = open_and_prepare(path);
  }
  if (!db) return unexpected(std::move(db).error().error);
  // The writer gives another program's lock only a moment: a row that finds the database
  // locked waits in the background instead (store_history).
  (void)db->exec("PRAGMA busy_timeout = " + std::to_string(kWriterBusyWait.count()));
  // The pages read through a connection of their own, which never changes the database.
  std::optional<sql::Db> reader;
  if (journal_mode(*db) == "wal") {
    auto r = sql::Db::open(path, kWriterBusyWait).and_then([](sql::Db read) -> util::Result<sql::Db> {
      QX_TRY(read.exec("PRAGMA query_only = 1"));
      return read;
    });
    if (r) {
      reader.emplace(std::move(r).value());
    } else {
      logging::warn(kTarget, "History reads share the writer's connection: {}", r.error());
    }
  }
  return std::make_unique<HistoryDb>("history_db", std::move(db).value(), std::move(reader));
}

}  // namespace quilnex::history
