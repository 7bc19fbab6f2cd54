// What the parts of the history share: its log target, the columns of an entry, and the
// insert that both the pages and the rows waiting for a lock use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "history/history.h"
#include "history/sqlite.h"
#include "logging/targets.h"
#include "util/result.h"

namespace quilnex::history::detail {

inline constexpr std::string_view kTarget = logging::targets::kHistory;

// The first number the query answers (0 without a row); `pattern` binds ?1 when given.
util::Result<std::int64_t> query_count(sql::Db& db, std::string_view sql_text, const std::string* pattern);

// One try of the insert, its read-back and the prune, in one transaction. A failure keeps
// the database's kind: Busy while another program holds the lock.
util::Result<HistoryEntry> try_insert(HistoryDb& guarded, const HistoryRow& row);

}  // namespace quilnex::history::detail
