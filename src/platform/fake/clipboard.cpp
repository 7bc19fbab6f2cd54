/*
 * Plays the clipboard and the primary selection in memory, with no real windows or waiting. For
 * each selection it keeps the contents, whether the program under test owns them, and a separate
 * text that one target process may be given. Writes and restores take ownership, while the setters
 * a test uses to act as another program give it up. Whether a target asks or pastes is worked out
 * from the foreground window and that ownership.
 */
#include "platform/fake/clipboard.h"

#include <fmt/format.h>

#include <algorithm>

namespace quilnex::platform::fake {

void FakeClipboard::set_clipboard_contents(ClipboardContents c) {
  std::lock_guard lock(mu_);
  clip_ = std::move(c);
  owned_ = false;
  taken_after_paste_ = false;
}

void FakeClipboard::user_copies(std::string text) {
  set_clipboard_text(std::move(text));
  // Set after the contents, because storing them clears this flag. The lock starts here since the
  // setter takes it itself.
  std::lock_guard lock(mu_);
  taken_after_paste_ = true;
}

bool FakeClipboard::taken_after_paste(Selection which) {
  std::lock_guard lock(mu_);
  // Ownership is tested too, so a later write by the program hides a copy the user made before it.
  // The primary selection always answers false.
  return which == Selection::Clipboard && !owned_ && taken_after_paste_;
}

void FakeClipboard::set_clipboard_text(std::string text) { set_clipboard_contents(text_contents(text)); }

void FakeClipboard::clear_clipboard() { set_clipboard_contents({}); }

ClipboardContents FakeClipboard::clipboard_contents() const {
  std::lock_guard lock(mu_);
  return clip_;
}

void FakeClipboard::fail_clipboard_writes(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  // Stays in force until nullopt is set, and fails primary writes and restores as well as
  // clipboard writes.
  write_error_ = std::move(error);
}

void FakeClipboard::take_clipboard_after_write(bool on) {
  std::lock_guard lock(mu_);
  take_after_write_ = on;
}

void FakeClipboard::set_paste_fetches(bool on) {
  std::lock_guard lock(mu_);
  paste_fetches_ = on;
}

PrimarySelection FakeClipboard::primary() const {
  std::lock_guard lock(mu_);
  return primary_;
}

void FakeClipboard::set_primary(PrimarySelection p) {
  std::lock_guard lock(mu_);
  primary_owned_ = false;
  primary_ = std::move(p);
}

util::Result<std::optional<std::string>, std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mu_);
  note("clipboard read");
  return clip_.text();
}

util::Result<void, std::string> FakeClipboard::write_text(std::string_view text, Selection which) {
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
  // The attempt is noted before this check, and a failed write leaves the contents, the owner and
  // the target view as they were.
  if (write_error_) return util::unexpected(*write_error_);
  clip_ = text_contents(text);
  owned_ = true;
  target_view_[0].reset();
  asked_[0] = false;
  fetched_ = false;
  // Another program takes over right after the write, which still succeeds: the caller can learn
  // of the loss from owns().
  if (take_after_write_) {
    clip_ = text_contents("taken over");
    owned_ = false;
  }
  return {};
}

// Writes the text for everyone first, then swaps in `others` and keeps the text for the target
// alone. For pid 42, text "new" and others holding "old", clip_ ends up with "old" and
// target_view_[0] with 42 and "new". With `others` empty, the plain write stands.
util::Result<void, std::string> FakeClipboard::write_for_target(std::string_view text, ClipboardContents others,
                                                            const PasteProgram& target, Selection which) {
  const std::uint32_t pid = target.pid;
  if (auto written = write_text(text, which); !written) return written;
  std::lock_guard lock(mu_);
  const std::size_t i = which == Selection::Primary ? 1 : 0;
  // The selection may have been taken over during the write, and storing `others` then would
  // overwrite the new owner's contents.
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

void FakeClipboard::set_clipboard_manager(ClipboardHandOver answer) {
  std::lock_guard lock(mu_);
  manager_ = answer;
}

ClipboardHandOver FakeClipboard::hand_to_manager(std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  note("clipboard hand over");
  // The manager's scripted answer counts only while the program owns the clipboard. The time limit
  // is not used, as the answer is ready at once.
  if (!owned_) return ClipboardHandOver::NothingHeld;
  target_view_[0].reset();
  return manager_;
}

void FakeClipboard::end_target_view(Selection which) {
  std::lock_guard lock(mu_);
  note(which == Selection::Primary ? "primary target view ends" : "clipboard target view ends");
  target_view_[which == Selection::Primary ? 1 : 0].reset();
}

std::optional<std::string> FakeClipboard::text_seen_by(std::uint32_t pid, Selection which) const {
  std::lock_guard lock(mu_);
  return seen_by(pid, which);
}

util::Result<ClipboardContents, std::string> FakeClipboard::save_all(Selection which) {
  std::lock_guard lock(mu_);
  note(which == Selection::Primary ? "primary save" : "clipboard save");
  if (which == Selection::Primary) return primary_.text ? text_contents(*primary_.text) : ClipboardContents{};
  return clip_;
}

util::Result<void, std::string> FakeClipboard::restore_all(ClipboardContents contents, Selection which) {
  std::lock_guard lock(mu_);
  note(fmt::format("{} restore {} targets", which == Selection::Primary ? "primary" : "clipboard",
                   contents.targets.size()));
  if (write_error_) return util::unexpected(*write_error_);
  // Only the text of the saved contents survives for primary, whereas the clipboard gets back
  // every target.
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

bool FakeClipboard::owns(Selection which) {
  std::lock_guard lock(mu_);
  return which == Selection::Primary ? primary_owned_ : owned_;
}

bool FakeClipboard::wait_fetched(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // The limit only goes into the note: the answer is whatever fetched_ holds now.
  note(fmt::format("wait fetched {}ms", limit.count()));
  return fetched_;
}

bool FakeClipboard::wait_asked(std::chrono::milliseconds limit, Selection which) {
  std::lock_guard lock(mu_);
  const bool primary = which == Selection::Primary;
  note(fmt::format("wait {}asked {}ms", primary ? "primary " : "", limit.count()));
  const std::size_t i = primary ? 1 : 0;
  auto it = windows_.find(foreground_);
  // Stands in for a target that asks for the contents before it pastes: the foreground window must
  // be of that kind, the selection must be ours, and from_target() must accept its pid. The
  // request is counted once, so a second call answers true and leaves request_count() unchanged.
  if (!asked_[i] && it != windows_.end() && it->second.asks_before_paste && (primary ? primary_owned_ : owned_) &&
      from_target(it->second.details.pid, which)) {
    asked_[i] = true;
    ++requests_;
  }
  return asked_[i];
}

std::uint64_t FakeClipboard::request_count() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeClipboard::request_again() {
  std::lock_guard lock(mu_);
  auto it = windows_.find(foreground_);
  // Without a known foreground window the pid passed is 0. Neither fetched_ nor asked_ changes, so
  // only request_count() shows the request.
  if (from_target(it == windows_.end() ? 0 : it->second.details.pid, Selection::Clipboard)) ++requests_;
}

void FakeClipboard::paste_late() {
  std::lock_guard lock(mu_);
  auto it = windows_.find(foreground_);
  if (it == windows_.end()) return;
  const std::uint32_t pid = it->second.details.pid;
  // If another program has taken the clipboard, a late paste does not get our contents, so it
  // counts neither as fetched nor as a request.
  if (owned_ && from_target(pid, Selection::Clipboard)) {
    fetched_ = true;
    ++requests_;
  }
}

PrimarySelection FakeClipboard::primary_selection() {
  std::lock_guard lock(mu_);
  note("primary read");
  return primary_;
}

}  // namespace quilnex::platform::fake
