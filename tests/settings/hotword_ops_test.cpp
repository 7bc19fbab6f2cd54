/*
 * Exercises adding, updating, deleting and listing hotwords on a shared settings object, and
 * compares the list in memory with settings.json. The fixture redirects the data folder into a
 * temporary directory, and its fake clock, at 2025-03-01 08:00 until advanced, makes the
 * timestamps exact. Some tests fill the list directly under the lock to reach states such as
 * repeated ids or 201 entries, then call the operations on it.
 */
#include "settings/hotword_ops.h"

#include <gtest/gtest.h>

#include "platform/fake/data_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace quilnex::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class HotwordOps : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: `data` needs `tmp`, `scoped` needs
  // `data`, and the redirection ends before the temporary directory goes.
  testing::TempDir tmp;
  fs::path data = tmp.path() / "quilnex";
  platform::fake::ScopedDataDir scoped{data};
  testing::LogCapture log;
  util::FakeClock clock{sys_days(2025y / 3 / 1) + 8h};
  SharedSettings shared{"settings"};

  // What the file holds now.
  Settings stored() {
    auto text = util::read_file(data / "settings.json");
    EXPECT_TRUE(text.ok());
    auto s = settings_from_text(text.ok() ? *text : "");
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Settings{};
  }

  Hotword entry(std::string id, std::string term) {
    Hotword h;
    h.id = std::move(id);
    h.term = std::move(term);
    h.created_at = h.updated_at = "2024-01-01T00:00:00+00:00";
    return h;
  }
};

TEST_F(HotwordOps, AddTrimsAndRefusesEmptyTerms) {
  struct Case {
    std::string term;
    std::string stored;  // empty: refused
  };
  // Blanks beyond ASCII count: U+3000, U+00A0, U+2003 and U+2029 are trimmed at the ends, while
  // the two spaces inside a term stay. A term made of blanks alone is refused.
  const Case cases[] = {
      {"  Quilnex\t", "Quilnex"},
      {"\u3000中文术语\u00A0", "中文术语"},
      {"\u2003inner  space\u2029\n", "inner  space"},
      {"   ", ""},
      {"\u3000\u00A0\t\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = add_hotword(shared, c.term, HotwordCategory::Tool, std::nullopt, clock);
    if (c.stored.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "热词不能为空");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->term, c.stored);
    }
  }
  EXPECT_EQ(get_hotwords(shared).size(), 3u);
  EXPECT_EQ(stored().user_hotwords, get_hotwords(shared));
}

TEST_F(HotwordOps, AddMakesAFreshEntryEachTime) {
  auto a = add_hotword(shared, "Same", HotwordCategory::Person, std::nullopt, clock);
  // An empty scene list and no scene list both become General. Terms are not checked for repeats,
  // so Same can be added again under a new id.
  auto b = add_hotword(shared, "Same", HotwordCategory::Person, std::vector<HotwordScene>{}, clock);
  auto c = add_hotword(shared, "Same", HotwordCategory::Person,
                       std::vector<HotwordScene>{HotwordScene::Finance}, clock);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->scenes, std::vector<HotwordScene>{HotwordScene::General});
  EXPECT_EQ(b->scenes, std::vector<HotwordScene>{HotwordScene::General});
  EXPECT_EQ(c->scenes, std::vector<HotwordScene>{HotwordScene::Finance});
  EXPECT_TRUE(a->needs_sync);
  EXPECT_EQ(a->created_at, "2025-03-01T08:00:00+00:00");
  EXPECT_NE(log.text().find("INFO quilnex_lib] [Hotword] 添加: Same (" + a->id + ")"), std::string::npos);
}

TEST_F(HotwordOps, TheListHoldsAtMost200) {
  struct Case {
    std::size_t before;
    bool accepted;
  };
  for (Case c : {Case{199, true}, Case{200, false}, Case{201, false}}) {
    {
      // The inner block drops the lock before the calls below, which are given `shared`
      // themselves. The list is written directly because add_hotword would not bring it to 201.
      auto lock = shared.lock();
      lock->user_hotwords.assign(c.before, entry("x", "x"));
    }
    auto r = add_hotword(shared, "one more", HotwordCategory::Other, std::nullopt, clock);
    EXPECT_EQ(r.ok(), c.accepted) << c.before;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "最多支持 200 个热词");
    }
    EXPECT_EQ(get_hotwords(shared).size(), c.accepted ? c.before + 1 : c.before);
  }
  // Over the limit, updates and deletions still work.
  EXPECT_TRUE(update_hotword(shared, entry("x", "changed"), clock).ok());
  // All 201 entries left by the last case have the id x, and the update kept that id, so one
  // delete empties the list.
  EXPECT_TRUE(delete_hotword(shared, "x").ok());
  EXPECT_TRUE(get_hotwords(shared).empty());
}

TEST_F(HotwordOps, UpdateKeepsIdAndCreationAndMarksForSync) {
  {
    auto lock = shared.lock();
    Hotword first = entry("dup", "first");
    first.needs_sync = false;
    lock->user_hotwords = {first, entry("dup", "second"), entry("other", "o")};
  }
  // The stamps and the cleared sync flag given here must not be taken over: creation comes from
  // the stored entry, the update time from the clock, and needs_sync is set. The blank term is
  // stored as given, since an update does not trim or refuse it as adding does.
  Hotword change = entry("dup", "   ");
  change.created_at = "1999-01-01T00:00:00+00:00";
  change.updated_at = "1999-01-01T00:00:00+00:00";
  change.needs_sync = false;
  change.scenes = {};
  change.enabled = false;
  change.category = HotwordCategory::GameTerm;
  // 08:00:00 plus 90 minutes and 250 ms gives 09:30:00.250; the stamp of a whole second, as in the
  // test of adding, has no fraction.
  clock.advance(90min + 250ms);
  ASSERT_TRUE(update_hotword(shared, change, clock).ok());
  auto list = get_hotwords(shared);
  EXPECT_EQ(list[0].id, "dup");
  EXPECT_EQ(list[0].term, "   ");
  EXPECT_TRUE(list[0].scenes.empty());
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[0].category, HotwordCategory::GameTerm);
  EXPECT_EQ(list[0].created_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(list[0].updated_at, "2025-03-01T09:30:00.250+00:00");
  EXPECT_TRUE(list[0].needs_sync);
  EXPECT_EQ(list[1].term, "second");  // only the first entry with the id changes
  EXPECT_EQ(stored().user_hotwords, list);

  auto missing = update_hotword(shared, entry("nope", "t"), clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "热词不存在: nope");
}

TEST_F(HotwordOps, DeleteRemovesEveryEntryWithTheId) {
  {
    auto lock = shared.lock();
    lock->user_hotwords = {entry("dup", "a"), entry("keep", "b"), entry("dup", "c")};
  }
  ASSERT_TRUE(delete_hotword(shared, "dup").ok());
  auto list = get_hotwords(shared);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "keep");
  EXPECT_NE(log.text().find("INFO quilnex_lib] [Hotword] 删除: dup"), std::string::npos);

  // With the file gone first, its absence after the failed delete shows that an unknown id ends
  // the operation before the store.
  fs::remove(data / "settings.json");
  auto missing = delete_hotword(shared, "dup");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "热词不存在: dup");
  EXPECT_FALSE(fs::exists(data / "settings.json"));  // nothing written
}

TEST_F(HotwordOps, AFailedStoreKeepsTheChangeInMemory) {
  shared.lock()->user_hotwords = {entry("u", "old"), entry("d", "doomed")};
  // A regular file stands where a parent folder is needed, so the stores below fail with "Not a
  // directory".
  ASSERT_TRUE(util::write_file_atomic(tmp.path() / "file", "x").ok());
  platform::fake::ScopedDataDir blocked{tmp.path() / "file" / "quilnex"};

  auto added = add_hotword(shared, "kept", HotwordCategory::Other, std::nullopt, clock);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "IO error: Not a directory");
  Hotword changed = entry("u", "new");
  auto updated = update_hotword(shared, changed, clock);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "IO error: Not a directory");
  auto deleted = delete_hotword(shared, "d");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "IO error: Not a directory");

  // Two entries plus one added minus one deleted leaves two: all three changes took effect
  // although each call reported an error. A caller must not read such an error as "nothing
  // changed".
  const std::vector<Hotword> now = get_hotwords(shared);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, "u");
  EXPECT_EQ(now[0].term, "new");
  EXPECT_TRUE(now[0].needs_sync);
  EXPECT_EQ(now[1].term, "kept");
  // The log lines of adding and deleting report stored changes, so a failed store leaves none.
  EXPECT_EQ(log.text().find("[Hotword]"), std::string::npos);
}

}  // namespace
}  // namespace quilnex::settings
