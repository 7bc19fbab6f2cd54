// Rows that another program wrote into history.db, with bytes that are not UTF-8, reach
// the pages as valid JSON text.
#include <gtest/gtest.h>

#include "history/history.h"
#include "platform/fake/data_dir.h"
#include "support/temp_dir.h"
#include "util/utf.h"

namespace quilnex::history {
namespace {

TEST(HistoryOutsideRows, BytesThatAreNotUtf8ReachThePageAsReplacementCharacters) {
  testing::TempDir tmp;
  platform::fake::ScopedDataDir scoped{tmp.path() / "quilnex"};
  auto db = open_history_db();
  ASSERT_TRUE(db.ok()) << db.error();
  {
    auto lock = (*db)->lock();
    // Latin-1 "café" and GBK "你好", stored as text the way a foreign tool would.
    auto r = lock->exec(
        "INSERT INTO history (raw_text, polished_text, context) "
        "VALUES (CAST(X'636166E9' AS TEXT), CAST(X'C4E3BAC3' AS TEXT), 'chat')");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto page = get_history(**db, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  std::string answer = util::json::write(to_json(*page));
  EXPECT_TRUE(util::is_valid_utf8(answer)) << answer;
  auto back = util::json::parse(answer);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  const util::json::Value& row = back->find("entries")->as_array().at(0);
  EXPECT_EQ(row.find("raw_text")->as_string(), "caf\uFFFD");
  EXPECT_EQ(row.find("polished_text")->as_string(), "\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace quilnex::history
