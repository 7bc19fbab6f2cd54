// Another program holds history.db locked (a backup tool, a database browser) while the
// user dictates: the paste does not wait for the history, the row is stored once the lock
// ends, and the pages' history commands answer meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "history/history.h"
#include "pipeline/pipeline_fixture.h"

namespace quilnex::pipeline::testing {
namespace {

using Clock = std::chrono::steady_clock;
using quilnex::testing::eventually;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class BusyHistory : public PipelineFixture {};

TEST_F(BusyHistory, AnotherProgramsWriteLockHoldsUpNeitherThePasteNorTheHistoryCommands) {
  const std::string polished = std::string(SpeechServer::kSentence) + "。";
  auto other = history::sql::Db::open(fx.dir.path() / "history.db");
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());

  speak();
  auto stop = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  // The lock is held until the paste has come and the stop has ended; SQLite's own wait
  // for a lock (5 s) would have ended long before the bound of these waits.
  ASSERT_TRUE(eventually([&] { return typed() == polished; })) << "the paste waited for the locked history";
  const Clock::time_point pasted = Clock::now();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = stop.get();
  ASSERT_TRUE(result.ok()) << result.error();

  // A history command of the dashboard answers while the row waits for the lock.
  const Clock::time_point asked = Clock::now();
  auto page = history::get_history(*fx.state->history_db, std::nullopt, std::nullopt, std::nullopt);
  auto stats = history::get_stats_summary(*fx.state->history_db);
  const Clock::time_point answered = Clock::now();
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_TRUE(page->entries.empty()) << "the row cannot be stored while the lock is held";
  EXPECT_EQ(event_names().back(), "injection-done") << "no \"history-added\" before the row exists";

  ASSERT_TRUE(other->exec("COMMIT").ok());
  ASSERT_TRUE(eventually([&] { return event_names().back() == "history-added"; }))
      << "the row was not stored after the lock ended";
  auto rows = fx.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].polished_text, polished);
  EXPECT_EQ(rows[0].context, "email");
  const auto events = fx.events();
  EXPECT_EQ(events.back(), "history-added " + util::json::write(history::to_json(rows[0])));
  // The figures, for the record (the bench holds the targets).
  RecordProperty("history_command_ms", std::to_string(ms_between(asked, answered)));
  RecordProperty("paste_seen_after_stop_ms", std::to_string(ms_between(pasted, Clock::now())));
}

}  // namespace
}  // namespace quilnex::pipeline::testing
