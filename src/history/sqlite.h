// A thin owner of an SQLite connection and its prepared statements.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quilnex::history::sql {

class Db;

// One prepared statement. Parameters are bound by position, from 1.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, std::string_view text);
  // Steps once: true while a row is there, false when done. Errors carry the database's
  // text and its kind (kind_of).
  util::Result<bool> step();
  // Runs to the end, ignoring rows.
  util::Result<void> run();

  std::int64_t column_int64(int col) const;
  // nullopt for NULL.
  std::optional<std::string> column_text(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // A bind failure is kept and reported by the next step.
  std::optional<util::Error> bind_error_;
};

class Db {
 public:
  // Opens read-write, creating the file when missing; URI names allowed; no mutex of
  // SQLite's own (the caller serialises use). A statement that finds the file locked by
  // another connection waits up to `busy_timeout` for it before failing.
  static util::Result<Db> open(const std::filesystem::path& path,
                              std::chrono::milliseconds busy_timeout = kBusyTimeout);
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs one or more statements separated by semicolons.
  util::Result<void> exec(std::string_view sql);
  util::Result<Stmt> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The kind of an SQLite result code: Busy while another connection holds the database
// locked, Malformed for a file that is not a database or is damaged, NotFound or Refused
// for a file that cannot be opened for want of its folder or of access (`system_errno`,
// the errno of the failed call), Io for other failures to read or write.
util::ErrorKind kind_of(int code, int system_errno = 0);

// Runs `body` inside BEGIN IMMEDIATE … COMMIT; any failure (of `body` or the commit)
// rolls everything back and is returned. Failures to begin or commit keep the database's
// kind (Busy for another program's lock) and take `doing` as their context.
template <class T, class F>
util::Result<T> in_transaction(Db& db, std::string_view doing, F&& body) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    return util::unexpected(std::move(begun).error().context(std::string(doing)));
  }
  util::Result<T> result = body();
  if (result.ok()) {
    if (auto committed = db.exec("COMMIT"); !committed) {
      (void)db.exec("ROLLBACK");
      return util::unexpected(std::move(committed).error().context(std::string(doing)));
    }
  } else {
    (void)db.exec("ROLLBACK");
  }
  return result;
}

}  // namespace quilnex::history::sql
