// The dictation history: history.db in the data folder, its statistics and the page
// commands over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "history/sqlite.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"
#include "util/sleeper.h"

namespace quilnex::history {

struct HistoryEntry {
  std::int64_t id = 0;
  std::string created_at;
  std::string raw_text;
  std::string polished_text;
  std::string context;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;
  std::int64_t total = 0;
};

struct StatsSummary {
  std::int64_t total_usage_count = 0;
  std::int64_t total_char_count = 0;
  std::int64_t streak_days = 0;
  std::int64_t saved_keystrokes = 0;
  std::int64_t saved_time_seconds = 0;
  friend bool operator==(const StatsSummary&, const StatsSummary&) = default;
};

util::json::Value to_json(const HistoryEntry& e);
util::json::Value to_json(const HistoryPage& p);
util::json::Value to_json(const StatsSummary& s);

struct HistoryRow {
  std::string raw_text;
  std::string polished_text;
  std::string context;
  std::string user_id;
};

// What becomes of a row given to store_history: the stored entry, or the failure.
using StoredFn = std::function<void(util::Result<HistoryEntry>)>;

// The open database: a writer connection that stores and removes rows, and a reader
// connection of the pages' own, so that no page waits for the writer (in write-ahead-log
// mode a reader never waits for a writer, ours or another program's). Each connection is
// used only under its lock. Rows that found the database locked by another program wait
// on a worker of their own (store_history), which also writes the rows handed to it
// (store_history_behind).
class HistoryDb {
 public:
  using Lock = util::Guarded<sql::Db>::Lock;

  // `name` names the locks in messages and must outlive the object. Without a reader the
  // writer serves the reads too.
  HistoryDb(std::string_view name, sql::Db writer, std::optional<sql::Db> reader = std::nullopt);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // The writer connection.
  Lock lock() { return writer_.lock(); }
  // The reader connection.
  Lock read() { return reader_ ? reader_->lock() : writer_.lock(); }

  // The quit's last try for the rows still waiting for a locked database: the background
  // worker stops, then the rows are tried in order, again after each short pause while the
  // database stays locked, until all are stored or `grace` has passed. Each row left is
  // lost with the process: they are logged as lost, by their count. Rows that arrive
  // afterwards are not kept waiting. Answers how many were lost.
  std::size_t finish_waiting(std::chrono::milliseconds grace);
  // The clock of the waiting rows (their kBusyRetryBound and the quit's grace) and the
  // pauses of finish_waiting (tests replace them; both must outlive their use).
  void set_timing(const util::Clock& clock, util::Sleeper& sleeper);

 private:
  friend void store_history(HistoryDb& db, HistoryRow row, StoredFn done);
  friend std::future<void> store_history_behind(HistoryDb& db, HistoryRow row, StoredFn done);
  struct Waiting {
    HistoryRow row;
    StoredFn done;
    std::chrono::steady_clock::time_point since;
    // False until a try of the row has found the database locked: the worker tries it at
    // once, without the pause between tries.
    bool found_locked = false;
    // Kept once the row's outcome is told or it waits for the lock (store_history_behind);
    // a row dropped unanswered breaks it, which wakes its waiter too.
    std::optional<std::promise<void>> settled;
    // store_history is making the row's first try on the caller's thread: the row already
    // holds its place in the order, and nobody else tries it meanwhile.
    bool first_try = false;
  };
  // The rows are waiting for another program's lock: each one's `settled` is kept.
  void note_locked();
  void retry_loop();
  // Takes the first waiting row out and tells its `done` the outcome, unlocking `l`
  // (which holds mu_) meanwhile.
  void answer_first(std::unique_lock<std::mutex>& l, util::Result<HistoryEntry> outcome);
  // The rows still waiting are lost: logged by their count, never their text.
  void log_lost(std::size_t rows);

  util::Guarded<sql::Db> writer_;
  std::optional<util::Guarded<sql::Db>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  // finish_waiting has run: a row that finds the database locked is lost at once.
  bool finished_ = false;
  const util::Clock* clock_ = &util::system_clock();
  util::Sleeper* quit_sleeper_ = &util::real_sleeper();
  std::thread worker_;  // started by the first row that waits
};

// How long one statement of the writer waits for another program's lock before the row is
// handed to the background (and a removal from the pages fails).
inline constexpr std::chrono::milliseconds kWriterBusyWait{100};
// How long a row that found the database locked is retried before it is given up.
inline constexpr std::chrono::seconds kBusyRetryBound{120};
// The pause between two tries of a waiting row.
inline constexpr std::chrono::milliseconds kBusyRetryPause{250};
// How long quitting gives the rows still waiting (HistoryDb::finish_waiting), and its
// pause between tries. Each try may add one writer's wait (kWriterBusyWait).
inline constexpr std::chrono::milliseconds kQuitGrace{2000};
inline constexpr std::chrono::milliseconds kQuitRetryPause{100};

// Opens <data folder>/history.db, creating the folder, the file and the table, and adds
// the user_id column with its index to tables from before it existed.
util::Result<std::unique_ptr<HistoryDb>> open_history_db();

// Stores a row without making the caller wait for another program's lock: when the
// database is free and no earlier row waits, the row is stored now and `done` runs before
// this returns; otherwise the row waits behind the earlier ones and is tried again in the
// background, in order, for up to kBusyRetryBound, and `done` runs on that worker once the
// row is stored or given up. A failure other than the lock is not retried.
void store_history(HistoryDb& db, HistoryRow row, StoredFn done);

// Hands a row to the background worker and returns at once, so that the caller does not
// wait for the write itself. The worker stores the rows in the order given (behind those
// store_history left waiting) and treats a locked database as store_history does; `done`
// runs on the worker. The answer is ready once `done` has run, or once the row waits for
// another program's lock, or when the row was dropped (the database closed, the quit's
// last try over). While quitting (finish_waiting has run) the row is stored at once, as
// store_history does.
std::future<void> store_history_behind(HistoryDb& db, HistoryRow row, StoredFn done);

// Stores a row and answers it as stored; keeps the newest 100 rows.
// A failure keeps the database's kind: Busy while another program holds the lock.
util::Result<HistoryEntry> insert_history(HistoryDb& db, std::string_view raw_text, std::string_view polished_text,
                                          std::string_view context, std::string_view user_id);

// Rows newest first whose raw or polished text contains `search` (none or empty: all
// rows); limit defaults to 100, offset to 0, with SQLite's rules for negative values.
util::Result<HistoryPage> get_history(HistoryDb& db, const std::optional<std::string>& search,
                                      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
util::Result<bool> delete_history_entry(HistoryDb& db, std::int64_t id);
util::Result<void> clear_history(HistoryDb& db);
// The streak counts local calendar days ending on the clock's today.
util::Result<StatsSummary> get_stats_summary(HistoryDb& db, const util::Clock& clock = util::system_clock());

// Escapes `%`, `_` and `\` for a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace quilnex::history
