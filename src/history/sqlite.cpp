/*
 * Wraps SQLite's connection and statement handles in move-only owners and turns its result codes
 * into util::Error. A Db prepares Stmt objects, which are bound, stepped and then read column by
 * column. Error text lives in the connection and later calls overwrite it, so it is fetched right
 * after the failing call. A Stmt keeps a plain pointer to its connection for that purpose, so it
 * must not be used once its Db is gone.
 */
#include "history/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace quilnex::history::sql {

using util::ErrorKind;

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
// SQLITE_BUSY.
ErrorKind kind_of(int code, int system_errno) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return ErrorKind::Malformed;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return ErrorKind::Refused;
    case SQLITE_CANTOPEN:
      if (system_errno == ENOENT) return ErrorKind::NotFound;
      if (system_errno == EACCES || system_errno == EPERM) return ErrorKind::Refused;
      return ErrorKind::Io;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
    case SQLITE_PROTOCOL: return ErrorKind::Io;
    default: return ErrorKind::Other;
  }
}

namespace {

// The connection's last failure with its text; `rc` is the failed call's result where it
// gave one.
util::Error last_error_of(sqlite3* db, int rc = SQLITE_OK) {
  // SQLITE_OK means the caller has no code to pass, as in the bind methods; the connection is
  // asked instead.
  if (rc == SQLITE_OK) rc = sqlite3_extended_errcode(db);
  return util::Error(kind_of(rc, sqlite3_system_errno(db)), sqlite3_errmsg(db));
}

}  // namespace

// The source is left with a null statement, which its destructor can finalize without effect.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int index, std::int64_t value) {
  // Only the first bind failure is kept, so a later one in the same chain can't hide the cause.
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && !bind_error_) {
    bind_error_ = last_error_of(db_);
  }
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would take for NULL.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go before the
  // statement is stepped.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
          SQLITE_OK &&
      !bind_error_) {
    bind_error_ = last_error_of(db_);
  }
  return *this;
}

util::Result<bool> Stmt::step() {
  // A statement with a failed bind is not run at all. The error stays set, so every further step
  // returns it again.
  if (bind_error_) return util::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return util::unexpected(last_error_of(db_, rc));
}

util::Result<void> Stmt::run() {
  while (QX_TRY(step())) {
  }
  return {};
}

std::int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::string> Stmt::column_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Must follow sqlite3_column_text: the size is then that of the UTF-8 form. Using it also
  // preserves text with embedded NULs.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

util::Result<Db> Db::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error text and must be closed,
    // in that order. Without a handle only the code's general text is available.
    util::Error failure = raw ? last_error_of(raw, rc) : util::Error(kind_of(rc), sqlite3_errstr(rc));
    sqlite3_close(raw);
    return util::unexpected(std::move(failure));
  }
  // SQLite takes an int of milliseconds; a negative timeout becomes 0, which means no waiting.
  sqlite3_busy_timeout(raw, static_cast<int>(std::clamp<std::int64_t>(busy_timeout.count(), 0, INT32_MAX)));
  return Db(raw);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // close_v2 puts off the real close until remaining statements are finalized, so a Stmt may be
    // destroyed after its Db.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() { sqlite3_close_v2(db_); }

util::Result<void> Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view doesn't promise. If one of several
  // statements fails, those before it have already run.
  std::string text(sql);
  char* err = nullptr;
  if (int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    util::Error failure = last_error_of(db_, rc);
    if (err) failure = util::Error(failure.kind(), err);
    sqlite3_free(err);
    return util::unexpected(std::move(failure));
  }
  return {};
}

util::Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no NUL is needed. Only the first statement in the text is compiled;
  // the null last argument discards where the rest begins.
  if (int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr); rc != SQLITE_OK) {
    return util::unexpected(last_error_of(db_, rc));
  }
  return Stmt(db_, stmt);
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

}  // namespace quilnex::history::sql
