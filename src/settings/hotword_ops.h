// The hotword list commands: the user's vocabulary inside the shared settings, stored on
// every change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/hotword.h"
#include "settings/settings.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/result.h"

namespace quilnex::settings {

using SharedSettings = util::Guarded<Settings>;

// The most entries `add_hotword` lets the list reach.
inline constexpr std::size_t kMaxHotwords = 200;

std::vector<Hotword> get_hotwords(SharedSettings& settings);
// Trims the term (Unicode White_Space), refuses an empty one and a full list, appends a
// new entry and stores the settings. The entry stays in memory when the store fails.
util::Result<Hotword, std::string> add_hotword(SharedSettings& settings, std::string_view term,
                                               HotwordCategory category,
                                               const std::optional<std::vector<HotwordScene>>& scenes,
                                               const util::Clock& clock = util::system_clock());
// Takes term, category, scenes and enabled from `hotword` into the first entry with its
// id; stamps updated_at and marks the entry for syncing.
util::Result<void, std::string> update_hotword(SharedSettings& settings, const Hotword& hotword,
                                               const util::Clock& clock = util::system_clock());
// Removes every entry with the id.
util::Result<void, std::string> delete_hotword(SharedSettings& settings, std::string_view id);

}  // namespace quilnex::settings
