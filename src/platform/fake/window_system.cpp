/*
 * Answers window queries from state that a test scripts, with mu_ taken by each method. Unknown
 * windows give empty details, an empty class or pid 0 instead of an error. Requests to raise or
 * activate a window are passed to note while mu_ is held, whether or not they have any effect.
 */
#include "platform/fake/window_system.h"

#include <fmt/format.h>

#include <algorithm>

namespace quilnex::platform::fake {

void FakeWindowSystem::add_window(FakeAppWindow w) {
  std::lock_guard lock(mu_);
  // The id is read before the assignment moves `w` away. An id added twice keeps the later window.
  windows_[w.id] = std::move(w);
}

void FakeWindowSystem::close_window(WindowId id) {
  std::lock_guard lock(mu_);
  windows_.erase(id);
  // Closing the front window leaves 0 as the foreground; no other window is brought forward.
  if (foreground_ == id) foreground_ = 0;
}

void FakeWindowSystem::focus(WindowId id) {
  std::lock_guard lock(mu_);
  foreground_ = id;
}

FakeAppWindow FakeWindowSystem::window(WindowId id) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? FakeAppWindow{} : it->second;
}

void FakeWindowSystem::set_focus_answer(FocusAnswer a) {
  std::lock_guard lock(mu_);
  focus_answer_ = a;
}

void FakeWindowSystem::set_cursor(std::optional<Point> p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
  // With no position the last pointer stays: after (5, 7) and then none, cursor_pos answers none
  // while pointer still answers (5, 7).
  if (p) pointer_ = *p;
}

Point FakeWindowSystem::pointer() const {
  std::lock_guard lock(mu_);
  return pointer_;
}

WindowId FakeWindowSystem::foreground_window() {
  std::lock_guard lock(mu_);
  return foreground_;
}

WindowDetails FakeWindowSystem::window_details(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? WindowDetails{} : it->second.details;
}

WindowClass FakeWindowSystem::window_class(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? WindowClass{} : it->second.window_class;
}

std::uint32_t FakeWindowSystem::window_pid(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.details.pid;
}

bool FakeWindowSystem::window_exists(WindowId window) {
  std::lock_guard lock(mu_);
  return windows_.contains(window);
}

std::vector<WindowId> FakeWindowSystem::top_level_windows() {
  std::lock_guard lock(mu_);
  std::vector<WindowId> out;
  for (const auto& [id, w] : windows_) out.push_back(id);
  return out;
}

// Only noted: neither the foreground nor any stored window changes.
void FakeWindowSystem::bring_to_top(WindowId window) {
  std::lock_guard lock(mu_);
  note(fmt::format("raise {:#x}", window));
}

bool FakeWindowSystem::set_foreground(WindowId window) {
  std::lock_guard lock(mu_);
  note(fmt::format("activate {:#x}", window));
  // An unknown window is refused whatever answer is scripted.
  if (!windows_.contains(window)) return false;
  switch (focus_answer_) {
    case FocusAnswer::Activates: foreground_ = window; return true;
    // Reports success while the foreground stays as it was, so a caller has to read
    // foreground_window to learn the outcome.
    case FocusAnswer::NoEffect: return true;
    case FocusAnswer::Refuses: return false;
  }
  return false;
}

std::optional<Point> FakeWindowSystem::cursor_pos() {
  std::lock_guard lock(mu_);
  return cursor_;
}

}  // namespace quilnex::platform::fake
