// One entry of the user's vocabulary, sent to the speech server as a recognition hint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/json.h"

namespace quilnex::settings {

enum class HotwordCategory : std::uint8_t {
  Person,
  CompanyProduct,
  Project,
  Client,
  Tool,
  TechTerm,
  FinanceTerm,
  MedicalTerm,
  GameTerm,
  Other,
};

enum class HotwordScene : std::uint8_t { Coding, Office, Gaming, Finance, Medical, General };

std::string_view to_string(HotwordCategory c);
std::string_view to_string(HotwordScene s);

struct Hotword {
  std::string id;
  std::string term;
  HotwordCategory category = HotwordCategory::Other;
  std::vector<HotwordScene> scenes{HotwordScene::General};
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  bool needs_sync = false;

  // A new entry: fresh id, both stamps the current time, enabled, waiting to be synced.
  // An empty scene list becomes ["general"].
  static Hotword make(std::string term, HotwordCategory category,
                      std::vector<HotwordScene> scenes,
                      const util::Clock& clock = util::system_clock());

  friend bool operator==(const Hotword&, const Hotword&) = default;
};

// The hint form sent with a recognition.
struct AsrHotword {
  std::string term;
  std::string category;
  std::vector<std::string> scenes;
  friend bool operator==(const AsrHotword&, const AsrHotword&) = default;
};

struct HotwordSyncResult {
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
};

util::json::Value to_json(const Hotword& h);
util::json::Value to_json(const AsrHotword& h);
util::json::Value to_json(const HotwordSyncResult& r);
// The upload form for the hosted backend: seven keys, no `needs_sync`; written with
// sorted keys.
util::json::Value hotword_to_cloud_json(const Hotword& h);
AsrHotword to_asr_hotword(const Hotword& h);

// Readers for use inside a record reader; they throw util::json::ReadError.
Hotword hotword_from_json(const util::json::Value& v);
HotwordCategory hotword_category_from_json(const util::json::Value& v);
HotwordScene hotword_scene_from_json(const util::json::Value& v);

}  // namespace quilnex::settings
