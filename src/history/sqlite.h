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
  // Steps once: true while a row is there, false when done. Errors carry the database's text.
  util::Result<bool, std::string> step();
  // Runs to the end, ignoring rows.
  util::Result<void, std::string> run();

  std::int64_t column_int64(int col) const;
  // nullopt for NULL.
  std::optional<std::string> column_text(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // A bind failure is kept and reported by the next step.
  std::optional<std::string> bind_error_;
};

class Db {
 public:
  // Opens read-write, creating the file when missing; URI names allowed; no mutex of
  // SQLite's own (the caller serialises use). A statement that finds the file locked by
  // another connection waits up to `busy_timeout` for it before failing.
  static util::Result<Db, std::string> open(const std::filesystem::path& path,
                                            std::chrono::milliseconds busy_timeout = kBusyTimeout);
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs one or more statements separated by semicolons.
  util::Result<void, std::string> exec(std::string_view sql);
  util::Result<Stmt, std::string> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::string error_message() const;
  // Whether the last failure said that the file is not a database or is damaged.
  bool last_error_is_damage() const;
  // Whether the last failure was another connection holding the database locked.
  bool last_error_is_busy() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Runs `body` inside BEGIN IMMEDIATE … COMMIT; any failure (of `body` or the commit)
// rolls everything back and is returned. Failures to begin or commit are reported as
// `failure_prefix` followed by the database's text.
template <class T, class F>
util::Result<T, std::string> in_transaction(Db& db, std::string_view failure_prefix, F&& body) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    return util::unexpected(std::string(failure_prefix) + begun.error());
  }
  util::Result<T, std::string> result = body();
  if (result.ok()) {
    if (auto committed = db.exec("COMMIT"); !committed) {
      (void)db.exec("ROLLBACK");
      return util::unexpected(std::string(failure_prefix) + committed.error());
    }
  } else {
    (void)db.exec("ROLLBACK");
  }
  return result;
}

}  // namespace quilnex::history::sql
