/*
 * Reads and edits the hotword list inside the shared settings. An editing command holds one lock
 * from its look at the list through the change and the store, so two edits cannot interleave. A
 * refused command leaves the list as it was, while a failed store is reported after the change in
 * memory, which is not rolled back.
 */
#include "settings/hotword_ops.h"

#include <algorithm>

#include "logging/logging.h"
#include "util/time.h"
#include "util/utf.h"

namespace quilnex::settings {

namespace {
constexpr std::string_view kTarget = logging::targets::kProgram;
}  // namespace

// The copy is made before the lock is released, so the caller can walk it without holding the
// settings.
std::vector<Hotword> get_hotwords(SharedSettings& settings) {
  auto lock = settings.lock();
  return lock->user_hotwords;
}

util::Result<Hotword, std::string> add_hotword(SharedSettings& settings, std::string_view term,
                                               HotwordCategory category,
                                               const std::optional<std::vector<HotwordScene>>& scenes,
                                               const util::Clock& clock) {
  std::string trimmed(util::trim_unicode_white_space(term));
  if (trimmed.empty()) return util::unexpected(std::string("热词不能为空"));

  auto lock = settings.lock();
  // With 199 entries one more fits; at 200 the call is refused.
  if (lock->user_hotwords.size() >= kMaxHotwords) {
    return util::unexpected("最多支持 " + std::to_string(kMaxHotwords) + " 个热词");
  }
  // Absent scenes become an empty list, which make() turns into General.
  Hotword entry = Hotword::make(trimmed, category, scenes.value_or(std::vector<HotwordScene>{}), clock);
  lock->user_hotwords.push_back(entry);
  if (auto stored = store_settings(*lock); !stored) return util::unexpected(stored.error().to_string());
  logging::info(kTarget, "[Hotword] 添加: {} ({})", entry.term, entry.id);
  return entry;
}

util::Result<void, std::string> update_hotword(SharedSettings& settings, const Hotword& hotword,
                                               const util::Clock& clock) {
  auto lock = settings.lock();
  auto& list = lock->user_hotwords;
  auto it = std::find_if(list.begin(), list.end(), [&](const Hotword& h) { return h.id == hotword.id; });
  if (it == list.end()) return util::unexpected("热词不存在: " + hotword.id);
  // Fields are copied one by one so that the stored id and created_at survive whatever the caller
  // passed in.
  it->term = hotword.term;
  it->category = hotword.category;
  it->scenes = hotword.scenes;
  it->enabled = hotword.enabled;
  it->updated_at = util::rfc3339_utc_now(clock);
  it->needs_sync = true;
  if (auto stored = store_settings(*lock); !stored) return util::unexpected(stored.error().to_string());
  return {};
}

util::Result<void, std::string> delete_hotword(SharedSettings& settings, std::string_view id) {
  auto lock = settings.lock();
  auto& list = lock->user_hotwords;
  auto removed = std::erase_if(list, [&](const Hotword& h) { return h.id == id; });
  // An unknown id leaves here, before the settings are stored for nothing.
  if (removed == 0) return util::unexpected("热词不存在: " + std::string(id));
  if (auto stored = store_settings(*lock); !stored) return util::unexpected(stored.error().to_string());
  logging::info(kTarget, "[Hotword] 删除: {}", id);
  return {};
}

}  // namespace quilnex::settings
