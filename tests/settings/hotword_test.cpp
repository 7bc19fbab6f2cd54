/*
 * Pins how a hotword is made, written and read as JSON. Making one fills in the id, stamps and
 * flags; writing has a full form, an upload form and a shorter recognition form; reading accepts
 * members by name or by position and fills in defaults. Error messages are compared in full, with
 * line and column, so a change of wording or of where the parser stops shows up here.
 */
#include "settings/hotword.h"

#include <gtest/gtest.h>

#include "util/json_read.h"

namespace quilnex::settings {
namespace {

namespace json = util::json;
using namespace std::chrono;

util::Result<Hotword, json::Error> read(std::string_view text) {
  return json::read_text<Hotword>(text, hotword_from_json);
}

TEST(Hotword, MakeFillsIdStampsAndFlags) {
  util::FakeClock clock(sys_days(2025y / 3 / 1) + 8h + 15min + 30s + 250ms);
  Hotword a = Hotword::make("Quilnex", HotwordCategory::CompanyProduct, {}, clock);
  // A given scene list is kept as it is, repeats included; an empty one is replaced by General.
  Hotword b = Hotword::make("Quilnex", HotwordCategory::CompanyProduct,
                            {HotwordScene::Coding, HotwordScene::Coding}, clock);
  EXPECT_EQ(a.created_at, "2025-03-01T08:15:30.250+00:00");
  EXPECT_EQ(a.updated_at, a.created_at);
  EXPECT_EQ(a.scenes, std::vector<HotwordScene>{HotwordScene::General});
  EXPECT_EQ(b.scenes, (std::vector<HotwordScene>{HotwordScene::Coding, HotwordScene::Coding}));
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(a.needs_sync);
  EXPECT_EQ(a.id.size(), 36u);
  // Both entries share term, category and clock reading, so the id cannot be derived from those
  // alone.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.created_at, b.created_at);
}

TEST(Hotword, WrittenFormsAndRoundTrip) {
  Hotword h;
  h.id = "0b0c";
  h.term = "中文 \"term\"";
  h.category = HotwordCategory::TechTerm;
  h.scenes = {HotwordScene::Medical, HotwordScene::Coding};
  h.enabled = false;
  h.created_at = "2025-03-01T08:15:30+00:00";
  h.updated_at = "2025-03-02T08:15:30.123456789+00:00";
  h.needs_sync = true;
  // The keys come in a fixed order, the same in which the positional form in ReadingRules lists
  // its values.
  EXPECT_EQ(json::write(to_json(h)),
            R"({"id":"0b0c","term":"中文 \"term\"","category":"tech_term","scenes":["medical","coding"],)"
            R"("enabled":false,"created_at":"2025-03-01T08:15:30+00:00",)"
            R"("updated_at":"2025-03-02T08:15:30.123456789+00:00","needs_sync":true})");
  // The upload form drops needs_sync and is written with sorted keys.
  EXPECT_EQ(json::write(hotword_to_cloud_json(h), {.sort_keys = true}),
            R"({"category":"tech_term","created_at":"2025-03-01T08:15:30+00:00","enabled":false,)"
            R"("id":"0b0c","scenes":["medical","coding"],"term":"中文 \"term\"",)"
            R"("updated_at":"2025-03-02T08:15:30.123456789+00:00"})");
  EXPECT_EQ(json::write(to_json(to_asr_hotword(h)), {.sort_keys = true}),
            R"({"category":"tech_term","scenes":["medical","coding"],"term":"中文 \"term\""})");
  EXPECT_EQ(json::write(to_json(HotwordSyncResult{3, 0})), R"({"pushed":3,"pulled":0})");
  auto back = read(json::write(to_json(h), {.pretty = true}));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

TEST(Hotword, ReadingRules) {
  // The four required members, without braces so that a case can append its own. They are 60
  // characters, so with the opening brace they fill columns 1 to 61. The stamps are plain strings
  // to the reader, hence "yesterday" is accepted.
  const std::string req = R"("id":"i","term":"t","created_at":"yesterday","updated_at":"")";
  auto minimal = read("{" + req + "}");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->category, HotwordCategory::Other);
  EXPECT_EQ(minimal->scenes, std::vector<HotwordScene>{HotwordScene::General});
  EXPECT_TRUE(minimal->enabled);
  EXPECT_FALSE(minimal->needs_sync);
  EXPECT_EQ(minimal->created_at, "yesterday");

  // A scene list that is present but empty stays empty; General is filled in when the member is
  // absent. Unknown members are skipped.
  auto empty_scenes = read("{" + req + R"(,"scenes":[],"extra":{"a":[1]}})");
  ASSERT_TRUE(empty_scenes.ok());
  EXPECT_TRUE(empty_scenes->scenes.empty());

  // An enum value may also be an object whose key is the variant and whose value is null.
  auto enum_object = read("{" + req + R"(,"category":{"person":null}})");
  ASSERT_TRUE(enum_object.ok());
  EXPECT_EQ(enum_object->category, HotwordCategory::Person);

  // Seven of the eight values suffice because needs_sync, the last, has a default. The array of
  // five below fails because the stamps that follow are required.
  auto positional = read(R"(["i","t","tool",["gaming"],false,"c","u"])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->category, HotwordCategory::Tool);
  EXPECT_FALSE(positional->enabled);
  EXPECT_FALSE(positional->needs_sync);

  struct Case {
    std::string text;
    std::string error;
  };
  // A bad value is reported at its last character, a missing field at the closing brace, and a
  // repeated one at the end of its second key. For the repeated id, 61 characters, a comma and the
  // four characters of the quoted key give column 66.
  const Case errors[] = {
      {R"({"term":"t","created_at":"","updated_at":""})", "missing field `id` at line 1 column 44"},
      {"{" + req + R"(,"category":"company"})",
       "unknown variant `company`, expected one of `person`, `company_product`, `project`, `client`, "
       "`tool`, `tech_term`, `finance_term`, `medical_term`, `game_term`, `other` at line 1 column 82"},
      {"{" + req + R"(,"scenes":["General"]})",
       "unknown variant `General`, expected one of `coding`, `office`, `gaming`, `finance`, `medical`, "
       "`general` at line 1 column 81"},
      {"{" + req + R"(,"enabled":null})", "invalid type: null, expected a boolean at line 1 column 76"},
      {"{" + req + R"(,"id":"again"})", "duplicate field `id` at line 1 column 66"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["i","t","tool",["gaming"],false])", "invalid length 5, expected struct Hotword with 8 elements at line 1 column 33"},
      {R"(["i","t","tool",[],true,"c","u",false,1])", "invalid length 9, expected struct Hotword with 8 elements at line 1 column 40"},
      {"{" + req + R"(,"category":{"person":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 84"},
  };
  for (const Case& c : errors) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quilnex::settings
