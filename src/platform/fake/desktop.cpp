#include "platform/fake/desktop.h"

#include <fmt/format.h>

#include <algorithm>

namespace quilnex::platform::fake {

namespace {

ClipboardContents text_contents(std::string_view text) {
  ClipboardContents c;
  c.targets.push_back({"UTF8_STRING", std::vector<std::uint8_t>(text.begin(), text.end())});
  return c;
}

}  // namespace

std::vector<std::string> FakeDesktop::timeline() const {
  std::lock_guard lock(mu_);
  return timeline_;
}

void FakeDesktop::clear_timeline() {
  std::lock_guard lock(mu_);
  timeline_.clear();
}

void FakeDesktop::note(std::string entry) { timeline_.push_back(std::move(entry)); }

void FakeDesktop::sleep_for(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  note(fmt::format("wait {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void FakeDesktop::reset() {
  std::lock_guard lock(mu_);
  timeline_.clear();
  windows_.clear();
  foreground_ = 0;
  focus_answer_ = FocusAnswer::Activates;
  cursor_.reset();
  pointer_ = {};
  clip_ = {};
  target_view_ = {};
  asked_ = {false, false};
  owned_ = fetched_ = take_after_write_ = taken_after_paste_ = false;
  manager_ = ClipboardHandOver::NoManager;
  paste_fetches_ = true;
  write_error_.reset();
  primary_ = {};
  primary_owned_ = false;
  key_failure_.reset();
  pointer_error_.reset();
  pressed_.clear();
  held_by_user_.clear();
  let_go_for_server_.clear();
  let_go_during_chord_.clear();
  press_during_chord_.clear();
}

void FakeDesktop::add_window(FakeAppWindow w) {
  std::lock_guard lock(mu_);
  windows_[w.id] = std::move(w);
}

void FakeDesktop::close_window(WindowId id) {
  std::lock_guard lock(mu_);
  windows_.erase(id);
  if (foreground_ == id) foreground_ = 0;
}

void FakeDesktop::focus(WindowId id) {
  std::lock_guard lock(mu_);
  foreground_ = id;
}

FakeAppWindow FakeDesktop::window(WindowId id) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? FakeAppWindow{} : it->second;
}

void FakeDesktop::set_focus_answer(FocusAnswer a) {
  std::lock_guard lock(mu_);
  focus_answer_ = a;
}

void FakeDesktop::set_cursor(std::optional<Point> p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
  if (p) pointer_ = *p;
}

Point FakeDesktop::pointer() const {
  std::lock_guard lock(mu_);
  return pointer_;
}

void FakeDesktop::set_clipboard_contents(ClipboardContents c) {
  std::lock_guard lock(mu_);
  clip_ = std::move(c);
  owned_ = false;
  taken_after_paste_ = false;
}

void FakeDesktop::user_copies(std::string text) {
  set_clipboard_text(std::move(text));
  std::lock_guard lock(mu_);
  taken_after_paste_ = true;
}

bool FakeDesktop::taken_after_paste(Selection which) {
  std::lock_guard lock(mu_);
  return which == Selection::Clipboard && !owned_ && taken_after_paste_;
}

void FakeDesktop::set_clipboard_text(std::string text) { set_clipboard_contents(text_contents(text)); }

void FakeDesktop::clear_clipboard() { set_clipboard_contents({}); }

ClipboardContents FakeDesktop::clipboard_contents() const {
  std::lock_guard lock(mu_);
  return clip_;
}

void FakeDesktop::fail_clipboard_writes(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error);
}

void FakeDesktop::take_clipboard_after_write(bool on) {
  std::lock_guard lock(mu_);
  take_after_write_ = on;
}

void FakeDesktop::set_paste_fetches(bool on) {
  std::lock_guard lock(mu_);
  paste_fetches_ = on;
}

PrimarySelection FakeDesktop::primary() const {
  std::lock_guard lock(mu_);
  return primary_;
}

void FakeDesktop::set_primary(PrimarySelection p) {
  std::lock_guard lock(mu_);
  primary_owned_ = false;
  primary_ = std::move(p);
}

void FakeDesktop::fail_key_events_from(int index, std::string error) {
  std::lock_guard lock(mu_);
  key_failure_ = std::make_pair(key_events_ + index, std::move(error));
}

void FakeDesktop::fail_pointer_events(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  pointer_error_ = std::move(error);
}

void FakeDesktop::hold_key(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  held_by_user_.insert(virtual_key);
}

void FakeDesktop::let_go(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  held_by_user_.erase(virtual_key);
  let_go_for_server_.erase(virtual_key);
}

void FakeDesktop::let_go_during_chord(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  let_go_during_chord_.insert(virtual_key);
}

void FakeDesktop::press_during_chord(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  press_during_chord_.insert(virtual_key);
}

WindowId FakeDesktop::foreground_window() {
  std::lock_guard lock(mu_);
  return foreground_;
}

WindowDetails FakeDesktop::window_details(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? WindowDetails{} : it->second.details;
}

WindowClass FakeDesktop::window_class(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? WindowClass{} : it->second.window_class;
}

std::uint32_t FakeDesktop::window_pid(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.details.pid;
}

bool FakeDesktop::window_exists(WindowId window) {
  std::lock_guard lock(mu_);
  return windows_.contains(window);
}

std::vector<WindowId> FakeDesktop::top_level_windows() {
  std::lock_guard lock(mu_);
  std::vector<WindowId> out;
  for (const auto& [id, w] : windows_) out.push_back(id);
  return out;
}

void FakeDesktop::bring_to_top(WindowId window) {
  std::lock_guard lock(mu_);
  note(fmt::format("raise {:#x}", window));
}

bool FakeDesktop::set_foreground(WindowId window) {
  std::lock_guard lock(mu_);
  note(fmt::format("activate {:#x}", window));
  if (!windows_.contains(window)) return false;
  switch (focus_answer_) {
    case FocusAnswer::Activates: foreground_ = window; return true;
    case FocusAnswer::NoEffect: return true;
    case FocusAnswer::Refuses: return false;
  }
  return false;
}

std::optional<Point> FakeDesktop::cursor_pos() {
  std::lock_guard lock(mu_);
  return cursor_;
}

util::Result<std::optional<std::string>, std::string> FakeDesktop::read_text() {
  std::lock_guard lock(mu_);
  note("clipboard read");
  return clip_.text();
}

util::Result<void, std::string> FakeDesktop::write_text(std::string_view text, Selection which) {
  std::lock_guard lock(mu_);
  if (which == Selection::Primary) {
    note(fmt::format("primary write {}", text));
    if (write_error_) return util::unexpected(*write_error_);
    primary_ = {kOwnSelectionWindow, std::string(text)};
    primary_owned_ = true;
    target_view_[1].reset();
    asked_[1] = false;
    fetched_ = false;
    return {};
  }
  note(fmt::format("clipboard write {}", text));
  if (write_error_) return util::unexpected(*write_error_);
  clip_ = text_contents(text);
  owned_ = true;
  target_view_[0].reset();
  asked_[0] = false;
  fetched_ = false;
  if (take_after_write_) {
    clip_ = text_contents("taken over");
    owned_ = false;
  }
  return {};
}

util::Result<void, std::string> FakeDesktop::write_for_target(std::string_view text, ClipboardContents others,
                                                            const PasteProgram& target, Selection which) {
  const std::uint32_t pid = target.pid;
  if (auto written = write_text(text, which); !written) return written;
  std::lock_guard lock(mu_);
  const std::size_t i = which == Selection::Primary ? 1 : 0;
  const bool still_ours = which == Selection::Primary ? primary_owned_ : owned_;
  if (!still_ours || others.empty()) return {};
  if (which == Selection::Primary) {
    primary_ = {kOwnSelectionWindow, others.text()};
  } else {
    clip_ = std::move(others);
  }
  if (pid != 0) target_view_[i] = {pid, std::string(text)};
  return {};
}

void FakeDesktop::set_clipboard_manager(ClipboardHandOver answer) {
  std::lock_guard lock(mu_);
  manager_ = answer;
}

ClipboardHandOver FakeDesktop::hand_to_manager(std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  note("clipboard hand over");
  if (!owned_) return ClipboardHandOver::NothingHeld;
  target_view_[0].reset();
  return manager_;
}

void FakeDesktop::end_target_view(Selection which) {
  std::lock_guard lock(mu_);
  note(which == Selection::Primary ? "primary target view ends" : "clipboard target view ends");
  target_view_[which == Selection::Primary ? 1 : 0].reset();
}

std::optional<std::string> FakeDesktop::text_seen_by(std::uint32_t pid, Selection which) const {
  std::lock_guard lock(mu_);
  return seen_by(pid, which);
}

std::optional<std::string> FakeDesktop::seen_by(std::uint32_t pid, Selection which) const {
  const auto& view = target_view_[which == Selection::Primary ? 1 : 0];
  if (view && view->first == pid) return view->second;
  return which == Selection::Primary ? primary_.text : clip_.text();
}

bool FakeDesktop::from_target(std::uint32_t pid, Selection which) const {
  const auto& view = target_view_[which == Selection::Primary ? 1 : 0];
  return !view || view->first == pid;
}

util::Result<ClipboardContents, std::string> FakeDesktop::save_all(Selection which) {
  std::lock_guard lock(mu_);
  note(which == Selection::Primary ? "primary save" : "clipboard save");
  if (which == Selection::Primary) return primary_.text ? text_contents(*primary_.text) : ClipboardContents{};
  return clip_;
}

util::Result<void, std::string> FakeDesktop::restore_all(ClipboardContents contents, Selection which) {
  std::lock_guard lock(mu_);
  note(fmt::format("{} restore {} targets", which == Selection::Primary ? "primary" : "clipboard",
                   contents.targets.size()));
  if (write_error_) return util::unexpected(*write_error_);
  if (which == Selection::Primary) {
    primary_ = {kOwnSelectionWindow, contents.text()};
    primary_owned_ = true;
    target_view_[1].reset();
    asked_[1] = false;
    return {};
  }
  clip_ = std::move(contents);
  owned_ = true;
  target_view_[0].reset();
  asked_[0] = false;
  return {};
}

bool FakeDesktop::owns(Selection which) {
  std::lock_guard lock(mu_);
  return which == Selection::Primary ? primary_owned_ : owned_;
}

bool FakeDesktop::wait_fetched(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  note(fmt::format("wait fetched {}ms", limit.count()));
  return fetched_;
}

bool FakeDesktop::wait_asked(std::chrono::milliseconds limit, Selection which) {
  std::lock_guard lock(mu_);
  const bool primary = which == Selection::Primary;
  note(fmt::format("wait {}asked {}ms", primary ? "primary " : "", limit.count()));
  const std::size_t i = primary ? 1 : 0;
  auto it = windows_.find(foreground_);
  if (!asked_[i] && it != windows_.end() && it->second.asks_before_paste && (primary ? primary_owned_ : owned_) &&
      from_target(it->second.details.pid, which)) {
    asked_[i] = true;
    ++requests_;
  }
  return asked_[i];
}

std::uint64_t FakeDesktop::request_count() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDesktop::request_again() {
  std::lock_guard lock(mu_);
  auto it = windows_.find(foreground_);
  if (from_target(it == windows_.end() ? 0 : it->second.details.pid, Selection::Clipboard)) ++requests_;
}

void FakeDesktop::paste_late() {
  std::lock_guard lock(mu_);
  auto it = windows_.find(foreground_);
  if (it == windows_.end()) return;
  const std::uint32_t pid = it->second.details.pid;
  if (owned_ && from_target(pid, Selection::Clipboard)) {
    fetched_ = true;
    ++requests_;
  }
}

PrimarySelection FakeDesktop::primary_selection() {
  std::lock_guard lock(mu_);
  note("primary read");
  return primary_;
}

void FakeDesktop::on_chord(std::uint16_t key) {
  auto it = windows_.find(foreground_);
  if (it == windows_.end()) return;
  FakeAppWindow& w = it->second;
  bool ctrl = pressed_.contains(vk::kLControl) || pressed_.contains(vk::kRControl);
  bool shift = pressed_.contains(vk::kLShift) || pressed_.contains(vk::kRShift);
  // Held keys the chord does not name (a held Alt) spoil it, as in a real application.
  for (std::uint16_t k : {vk::kLMenu, vk::kRMenu}) {
    if (pressed_.contains(k) || (held_by_user_.contains(k) && !let_go_for_server_.contains(k))) return;
  }
  const std::uint32_t pid = w.details.pid;
  if (w.pastes_primary) {
    if (key == vk::kInsert && shift && !ctrl) {
      if (auto t = seen_by(pid, Selection::Primary)) {
        w.typed += *t;
        if (paste_fetches_ && primary_owned_ && from_target(pid, Selection::Primary)) {
          fetched_ = true;
          ++requests_;
        }
      }
    }
    return;
  }
  if (!ctrl || shift != w.shift_chords) return;
  if (key == vk::kV && w.asks_before_paste && !asked_[0]) return;
  if (key == vk::kV) {
    if (auto t = seen_by(pid, Selection::Clipboard)) {
      w.typed += *t;
      if (paste_fetches_ && from_target(pid, Selection::Clipboard)) {
        fetched_ = true;
        ++requests_;
      }
    }
  } else if (key == vk::kC && w.selection) {
    clip_ = text_contents(*w.selection);
    owned_ = false;
    target_view_[0].reset();
  }
}

util::Result<void, std::string> FakeDesktop::key(std::uint16_t virtual_key, bool down) {
  std::lock_guard lock(mu_);
  note(fmt::format("key {} 0x{:02X}", down ? "down" : "up", virtual_key));
  int n = key_events_++;
  if (key_failure_ && n >= key_failure_->first) return util::unexpected(key_failure_->second);
  if (down) {
    pressed_.insert(virtual_key);
    on_chord(virtual_key);
    held_by_user_.merge(press_during_chord_);
    press_during_chord_.clear();
  } else {
    pressed_.erase(virtual_key);
  }
  return {};
}

util::Result<void, std::string> FakeDesktop::tap(std::uint16_t virtual_key, std::chrono::milliseconds hold) {
  if (auto down = key(virtual_key, true); !down) return down;
  sleep_for(hold);
  return key(virtual_key, false);
}

util::Result<void, std::string> FakeDesktop::move_pointer(Point to) {
  std::lock_guard lock(mu_);
  note(fmt::format("move ({},{})", to.x, to.y));
  if (pointer_error_) return util::unexpected(*pointer_error_);
  pointer_ = to;
  return {};
}

util::Result<void, std::string> FakeDesktop::left_button(bool down) {
  std::lock_guard lock(mu_);
  note(fmt::format("button {}", down ? "down" : "up"));
  if (pointer_error_) return util::unexpected(*pointer_error_);
  return {};
}

bool FakeDesktop::is_key_down(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  return pressed_.contains(virtual_key) ||
         (held_by_user_.contains(virtual_key) && !let_go_for_server_.contains(virtual_key));
}

void FakeDesktop::release_held_modifiers(ReleasedModifiers& released, std::span<const std::uint16_t> keep) {
  std::lock_guard lock(mu_);
  for (std::uint16_t k : {vk::kLShift, vk::kRShift, vk::kLControl, vk::kRControl, vk::kLMenu, vk::kRMenu, vk::kLWin,
                          vk::kRWin}) {
    if (!held_by_user_.contains(k) || let_go_for_server_.contains(k)) continue;
    if (std::find(keep.begin(), keep.end(), k) != keep.end()) continue;
    note(fmt::format("let go 0x{:02X}", k));
    let_go_for_server_.insert(k);
    released.keys.push_back(k);
  }
  // The user lets go while the chord is typed.
  for (std::uint16_t k : let_go_during_chord_) held_by_user_.erase(k);
  let_go_during_chord_.clear();
}

std::vector<std::uint16_t> FakeDesktop::press_again_still_held(ReleasedModifiers released) {
  std::lock_guard lock(mu_);
  std::vector<std::uint16_t> pressed;
  for (std::uint16_t k : released.keys) {
    let_go_for_server_.erase(k);
    if (!held_by_user_.contains(k)) continue;
    note(fmt::format("press again 0x{:02X}", k));
    pressed.push_back(k);
  }
  return pressed;
}

ScopedFakeDesktop::ScopedFakeDesktop()
    : fake_(std::make_shared<FakeDesktop>()),
      prev_windows_(windows()),
      prev_clipboard_(clipboard()),
      prev_input_(input()) {
  set_windows(fake_);
  set_clipboard(fake_);
  set_input(fake_);
}

ScopedFakeDesktop::~ScopedFakeDesktop() {
  set_windows(prev_windows_);
  set_clipboard(prev_clipboard_);
  set_input(prev_input_);
}

}  // namespace quilnex::platform::fake
