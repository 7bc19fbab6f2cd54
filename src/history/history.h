// The dictation history: history.db in the data folder, its statistics and the page
// commands over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/sqlite.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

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

// The open connection, used only under its lock.
using HistoryDb = util::Guarded<sql::Db>;

// Opens <data folder>/history.db, creating the folder, the file and the table, and adds
// the user_id column with its index to tables from before it existed.
util::Result<std::unique_ptr<HistoryDb>, std::string> open_history_db();

// Stores a row and answers it as stored; keeps the newest 100 rows.
util::Result<HistoryEntry, std::string> insert_history(HistoryDb& db, std::string_view raw_text,
                                                       std::string_view polished_text,
                                                       std::string_view context,
                                                       std::string_view user_id);

// Rows newest first whose raw or polished text contains `search` (none or empty: all
// rows); limit defaults to 100, offset to 0, with SQLite's rules for negative values.
util::Result<HistoryPage, std::string> get_history(HistoryDb& db,
                                                   const std::optional<std::string>& search,
                                                   std::optional<std::int64_t> limit,
                                                   std::optional<std::int64_t> offset);
util::Result<bool, std::string> delete_history_entry(HistoryDb& db, std::int64_t id);
util::Result<void, std::string> clear_history(HistoryDb& db);
// The streak counts local calendar days ending on the clock's today.
util::Result<StatsSummary, std::string> get_stats_summary(
    HistoryDb& db, const util::Clock& clock = util::system_clock());

// Escapes `%`, `_` and `\` for a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace quilnex::history
