/*
 * Builds vocabulary entries and turns them into JSON and back. Enum values travel as names from
 * tables indexed by the enum's number, and the readers go through the same tables. The stored form
 * carries every field, the upload form drops the sync mark, and the recognition hint keeps just
 * the term, category and scenes. Reading dispatches on a field's position in a name table.
 */
#include "settings/hotword.h"

#include <array>

#include "util/json_read.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quilnex::settings {

namespace json = util::json;

namespace {

// The order must match HotwordCategory, because both directions cast between position and enum
// value: TechTerm is 5, so it is written as "tech_term". A name inserted in the middle would
// change the meaning of those after it.
constexpr std::array<std::string_view, 10> kCategoryNames = {
    "person",      "company_product", "project",      "client",    "tool",
    "tech_term",   "finance_term",    "medical_term", "game_term", "other"};
constexpr std::array<std::string_view, 6> kSceneNames = {"coding",  "office",  "gaming",
                                                         "finance", "medical", "general"};
// These positions are the case numbers in hotword_from_json and the indexes it requires, so a
// reordering has to change all three places.
constexpr std::array<std::string_view, 8> kFields = {"id",      "term",       "category",
                                                     "scenes",  "enabled",    "created_at",
                                                     "updated_at", "needs_sync"};

json::Value scenes_json(const std::vector<HotwordScene>& scenes) {
  json::Value a = json::Value::array();
  for (HotwordScene s : scenes) a.push_back(to_string(s));
  return a;
}

}  // namespace

std::string_view to_string(HotwordCategory c) { return kCategoryNames[static_cast<std::size_t>(c)]; }
std::string_view to_string(HotwordScene s) { return kSceneNames[static_cast<std::size_t>(s)]; }

Hotword Hotword::make(std::string term, HotwordCategory category,
                      std::vector<HotwordScene> scenes, const util::Clock& clock) {
  Hotword h;
  // The clock is read once, so both stamps of a new entry are identical.
  std::string now = util::rfc3339_utc_now(clock);
  h.created_at = now;
  h.updated_at = now;
  h.id = util::uuid_v4();
  h.scenes = scenes.empty() ? std::vector<HotwordScene>{HotwordScene::General} : std::move(scenes);
  h.term = std::move(term);
  h.category = category;
  h.enabled = true;
  h.needs_sync = true;
  return h;
}

json::Value to_json(const Hotword& h) {
  json::Value o = json::Value::object();
  o.set("id", h.id);
  o.set("term", h.term);
  o.set("category", to_string(h.category));
  o.set("scenes", scenes_json(h.scenes));
  o.set("enabled", h.enabled);
  o.set("created_at", h.created_at);
  o.set("updated_at", h.updated_at);
  o.set("needs_sync", h.needs_sync);
  return o;
}

// The set calls run in alphabetical order; a new key belongs at its sorted place.
json::Value hotword_to_cloud_json(const Hotword& h) {
  json::Value o = json::Value::object();
  o.set("category", to_string(h.category));
  o.set("created_at", h.created_at);
  o.set("enabled", h.enabled);
  o.set("id", h.id);
  o.set("scenes", scenes_json(h.scenes));
  o.set("term", h.term);
  o.set("updated_at", h.updated_at);
  return o;
}

// Does not look at `enabled`, so a caller that wants active entries alone has to filter first.
AsrHotword to_asr_hotword(const Hotword& h) {
  AsrHotword a;
  a.term = h.term;
  a.category = std::string(to_string(h.category));
  for (HotwordScene s : h.scenes) a.scenes.emplace_back(to_string(s));
  return a;
}

json::Value to_json(const AsrHotword& h) {
  json::Value o = json::Value::object();
  o.set("category", h.category);
  json::Value scenes = json::Value::array();
  for (const std::string& s : h.scenes) scenes.push_back(s);
  o.set("scenes", std::move(scenes));
  o.set("term", h.term);
  return o;
}

json::Value to_json(const HotwordSyncResult& r) {
  json::Value o = json::Value::object();
  o.set("pushed", r.pushed);
  o.set("pulled", r.pulled);
  return o;
}

HotwordCategory hotword_category_from_json(const json::Value& v) {
  return static_cast<HotwordCategory>(
      json::read_enum(v, json::EnumNames{"HotwordCategory", kCategoryNames}));
}

HotwordScene hotword_scene_from_json(const json::Value& v) {
  return static_cast<HotwordScene>(json::read_enum(v, json::EnumNames{"HotwordScene", kSceneNames}));
}

Hotword hotword_from_json(const json::Value& v) {
  Hotword h;
  json::RecordReader r(v, "Hotword", kFields);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: h.id = json::read_string(f); break;
      case 1: h.term = json::read_string(f); break;
      case 2: h.category = hotword_category_from_json(f); break;
      // An empty list is not replaced by General here, as make() would do.
      case 3: h.scenes = json::read_list<HotwordScene>(f, hotword_scene_from_json); break;
      case 4: h.enabled = json::read_bool(f); break;
      case 5: h.created_at = json::read_string(f); break;
      case 6: h.updated_at = json::read_string(f); break;
      case 7: h.needs_sync = json::read_bool(f); break;
    }
  });
  // id, term, created_at and updated_at must be present. The other four fall back on the member
  // defaults, so a record without needs_sync reads as false, and one without scenes as General.
  for (std::size_t i : {0, 1, 5, 6}) r.require(i);
  return h;
}

}  // namespace quilnex::settings
