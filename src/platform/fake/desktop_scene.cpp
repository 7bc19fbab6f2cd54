/*
 * Writes timeline entries and decides which text a given process reads from a selection. Nothing
 * here takes the lock, so callers must already hold mu_.
 */
#include "platform/fake/desktop_scene.h"

#include <fmt/format.h>

namespace quilnex::platform::fake {

void DesktopScene::note(std::string entry) { timeline_.push_back(std::move(entry)); }

void DesktopScene::note_wait(std::chrono::nanoseconds d) {
  // The cast truncates, so 1.9 ms is written as "wait 1ms".
  note(fmt::format("wait {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::optional<std::string> DesktopScene::seen_by(std::uint32_t pid, Selection which) const {
  // Slot 0 is the clipboard's view, slot 1 the primary selection's.
  const auto& view = target_view_[which == Selection::Primary ? 1 : 0];
  if (view && view->first == pid) return view->second;
  return which == Selection::Primary ? primary_.text : clip_.text();
}

bool DesktopScene::from_target(std::uint32_t pid, Selection which) const {
  const auto& view = target_view_[which == Selection::Primary ? 1 : 0];
  return !view || view->first == pid;
}

}  // namespace quilnex::platform::fake
