// The history's queries: storing a row, the pages' reads and removals, the statistics.
#include <stdio.h>
#include <time.h>

#include <optional>

#include "history/history.h"
#include "history/internal.h"

namespace quilnex::history {

namespace json = util::json;
using detail::query_count;
using util::unexpected;

namespace {

// read_entry picks these columns by position, so a column added, removed or moved here must change
// there too. Callers append their own clause, which has to begin with a space.
constexpr std::string_view kColumns = "SELECT id, created_at, raw_text, polished_text, context FROM history";

// The statement must be standing on a row, that is, its last step returned true. A NULL text
// column becomes an empty string, so the two can't be told apart afterwards.
HistoryEntry read_entry(const sql::Stmt& s) {
  HistoryEntry e;
  e.id = s.column_int64(0);
  e.created_at = s.column_text(1).value_or("");
  e.raw_text = s.column_text(2).value_or("");
  e.polished_text = s.column_text(3).value_or("");
  e.context = s.column_text(4).value_or("");
  return e;
}

}  // namespace

namespace detail {

// Takes the first column of the first row and gives 0 when there is no row. A null `pattern` means
// the SQL has no parameter; otherwise it is bound as ?1, however often the text uses ?1.
util::Result<std::int64_t> query_count(sql::Db& db, std::string_view sql_text, const std::string* pattern) {
  auto stmt = QX_TRY(db.prepare(sql_text));
  if (pattern) stmt.bind(1, *pattern);
  return QX_TRY(stmt.step()) ? stmt.column_int64(0) : 0;
}

// Inserting, reading back and trimming share one transaction, so a failure in any of them also
// undoes the insert. The lock is held throughout, which keeps last_insert_rowid tied to this row.
util::Result<HistoryEntry> try_insert(HistoryDb& guarded, const HistoryRow& row) {
  auto lock = guarded.lock();
  sql::Db& db = *lock;
  return sql::in_transaction<HistoryEntry>(db, "Failed to insert history", [&]() -> util::Result<HistoryEntry> {
    {
      auto insert = QX_TRY(
          db.prepare("INSERT INTO history (raw_text, polished_text, context, user_id) VALUES (?1, ?2, ?3, ?4)")
              .context("Failed to insert history"));
      insert.bind(1, row.raw_text).bind(2, row.polished_text).bind(3, row.context).bind(4, row.user_id);
      QX_TRY(insert.run().context("Failed to insert history"));
    }

    constexpr std::string_view kReading = "Failed to read inserted entry";
    // The row is read back because the insert supplies neither id nor created_at; the caller gets
    // the values the database filled in.
    auto select = QX_TRY(db.prepare(std::string(kColumns) + " WHERE id = ?1").context(std::string(kReading)));
    select.bind(1, db.last_insert_rowid());
    if (!QX_TRY(select.step().context(std::string(kReading)))) {
      return unexpected(util::Error(util::ErrorKind::NotFound, "Query returned no rows").context(std::string(kReading)));
    }
    HistoryEntry entry = read_entry(select);

    // Keeps the 100 highest ids, counting the rows of all user_id values together. With ids 1 to
    // 101 stored, id 1 goes.
    QX_TRY(db.exec("DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 100)")
               .context("Failed to trim old history"));
    return entry;
  });
}

}  // namespace detail

// The backslash added here must match the ESCAPE character in get_history's LIKE clause. For
// example, 50%_a becomes 50\%\_a. The backslash itself is escaped too, or one in the search text
// would change the meaning of the character after it.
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
  // The number of all rows that match, not the size of `entries`, which holds a single page.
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

util::Result<HistoryEntry> insert_history(HistoryDb& guarded, std::string_view raw_text, std::string_view polished_text,
                                          std::string_view context, std::string_view user_id) {
  return detail::try_insert(guarded, HistoryRow{std::string(raw_text), std::string(polished_text),
                                                std::string(context), std::string(user_id)});
}

// Returns one page, highest id first, with the total for the same filter. Both queries run under
// one lock. A missing search and an empty one both mean no filter.
util::Result<HistoryPage> get_history(HistoryDb& guarded, const std::optional<std::string>& search,
                                      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  // The default equals the number of rows try_insert keeps. Values given are passed on as they
  // are; SQLite takes a negative LIMIT as no limit.
  const std::int64_t lim = limit.value_or(100);
  const std::int64_t off = offset.value_or(0);
  const bool filtered = search && !search->empty();
  // "Contains": the search text's own %, _ and \ match only themselves.
  const std::string pattern = filtered ? "%" + escape_like(*search) + "%" : std::string();
  // ?1 stands twice but is bound once. The page and the count both append this clause, so they
  // always filter alike.
  constexpr std::string_view kMatch = " WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\'";

  auto lock = guarded.read();
  sql::Db& db = *lock;
  HistoryPage page;
  {
    std::string text(kColumns);
    if (filtered) text += kMatch;
    // With a filter the pattern occupies ?1 and pushes limit and offset to ?2 and ?3; `next` below
    // follows the same shift.
    text += filtered ? " ORDER BY id DESC LIMIT ?2 OFFSET ?3" : " ORDER BY id DESC LIMIT ?1 OFFSET ?2";
    auto stmt = QX_TRY(db.prepare(text));
    int next = 1;
    if (filtered) stmt.bind(next++, pattern);
    stmt.bind(next, lim).bind(next + 1, off);
    while (QX_TRY(stmt.step())) page.entries.push_back(read_entry(stmt));
  }
  // Counts without LIMIT or OFFSET: with 40 matches and a limit of 10, `entries` holds 10 and
  // `total` is 40.
  std::string count = "SELECT COUNT(*) FROM history";
  if (filtered) count += kMatch;
  page.total = QX_TRY(query_count(db, count, filtered ? &pattern : nullptr));
  return page;
}

// Returns false, not an error, when no row has this id. The change count belongs to the
// connection's latest write, so it is read while the lock is still held.
util::Result<bool> delete_history_entry(HistoryDb& guarded, std::int64_t id) {
  auto lock = guarded.lock();
  auto stmt = QX_TRY(lock->prepare("DELETE FROM history WHERE id = ?1"));
  stmt.bind(1, id);
  QX_TRY(stmt.run());
  return lock->changes() > 0;
}

util::Result<void> clear_history(HistoryDb& guarded) {
  auto lock = guarded.lock();
  return lock->exec("DELETE FROM history");
}

util::Result<StatsSummary> get_stats_summary(HistoryDb& guarded, const util::Clock& clock) {
  using namespace std::chrono;
  // Today in the local time zone.
  time_t now = system_clock::to_time_t(clock.now());
  tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 0, 9 is 2025-01-09. sys_days serves only
  // as a day number here, for the subtraction in the streak loop.
  const sys_days today = sys_days(year(local.tm_year + 1900) / month(local.tm_mon + 1) / day(local.tm_mday));

  auto lock = guarded.read();
  sql::Db& db = *lock;
  StatsSummary s;
  s.total_usage_count = QX_TRY(query_count(db, "SELECT COUNT(*) FROM history", nullptr));
  // SUM over an empty table is NULL, hence the COALESCE. LENGTH of a text counts characters, not
  // bytes.
  s.total_char_count = QX_TRY(query_count(db, "SELECT COALESCE(SUM(LENGTH(polished_text)), 0) FROM history", nullptr));

  auto dates = QX_TRY(db.prepare("SELECT DISTINCT DATE(created_at) AS d FROM history ORDER BY d DESC"));
  // Counts consecutive days back from today, relying on dates that are distinct and newest first.
  // If today is 10 March and the dates are the 10th, 9th and 7th, the third is compared with the
  // 8th and the streak stays 2. Without a row for today it is 0. A failed step ends the count, not
  // the call.
  for (;;) {
    auto row = dates.step();
    if (!row || !*row) break;
    std::optional<std::string> d = dates.column_text(0);
    if (!d) continue;
    int y = 0;
    unsigned m = 0, dd = 0;
    char tail = 0;
    // `tail` catches anything after the day: 2025-03-10 converts 3 fields, 2025-03-10x converts 4
    // and is refused.
    if (std::sscanf(d->c_str(), "%d-%u-%u%c", &y, &m, &dd, &tail) != 3) break;
    year_month_day ymd{year(y), month(m), day(dd)};
    // sscanf accepts impossible dates such as 2025-02-30; ok() refuses them before the conversion
    // to sys_days.
    if (!ymd.ok()) break;
    if (sys_days(ymd) != today - days(s.streak_days)) break;
    ++s.streak_days;
  }
  s.saved_keystrokes = s.total_char_count * 4;
  // One and a half seconds per character, rounded down. Multiplying first keeps the half: 5
  // characters give 15 / 2 = 7.
  s.saved_time_seconds = (s.total_char_count * 3) / 2;
  return s;
}

}  // namespace quilnex::history
