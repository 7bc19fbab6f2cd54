// The fake clipboard and primary selection: what another program left on them, what a
// paste's target and every other program get, the target's fetches and questions, the
// user's own copies and a clipboard manager's answer to a hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/fake/desktop_scene.h"

namespace quilnex::platform::fake {

class FakeClipboard : public Clipboard, public virtual DesktopScene {
 public:
  // ---- scripting --------------------------------------------------------------------
  // The clipboard as another program left it (we are not its owner).
  void set_clipboard_contents(ClipboardContents c);
  void set_clipboard_text(std::string text);
  void clear_clipboard();
  // What every program but a paste's target gets.
  ClipboardContents clipboard_contents() const;
  // The text the program with process `pid` gets from the selection.
  std::optional<std::string> text_seen_by(std::uint32_t pid, Selection which = Selection::Clipboard) const;
  // Errors for the next writes (nullopt: they work).
  void fail_clipboard_writes(std::optional<std::string> error);
  // Another program takes the clipboard over after our next write.
  void take_clipboard_after_write(bool on);
  // How a clipboard manager answers a hand-over (default: none runs).
  void set_clipboard_manager(ClipboardHandOver answer);
  // Whether the foreground application fetches what we placed when it pastes (default
  // true); otherwise wait_fetched answers false.
  void set_paste_fetches(bool on);
  // The foreground application asks for what we placed again (a paste dialog's second
  // fetch).
  void request_again();
  // The foreground application fetches what we placed now, late (its chord came long
  // before; with set_paste_fetches(false) the chord typed the text without a fetch).
  void paste_late();
  // The user copies `text` onto the clipboard from some window after the paste (an
  // ownership stamped after it: taken_after_paste); set_clipboard_text's copy is one
  // stamped with the paste's time.
  void user_copies(std::string text);
  // The primary selection as another program left it (we are not its owner).
  void set_primary(PrimarySelection p);
  PrimarySelection primary() const;

  // ---- Clipboard ---------------------------------------------------------------------
  util::Result<std::optional<std::string>, std::string> read_text() override;
  util::Result<void, std::string> write_text(std::string_view text, Selection which) override;
  util::Result<ClipboardContents, std::string> save_all(Selection which) override;
  util::Result<void, std::string> restore_all(ClipboardContents contents, Selection which) override;
  util::Result<void, std::string> write_for_target(std::string_view text, ClipboardContents others,
                                                   const PasteProgram& target, Selection which) override;
  void end_target_view(Selection which) override;
  // Notes "clipboard hand over" and answers as scripted (NothingHeld while we own no
  // clipboard).
  ClipboardHandOver hand_to_manager(std::chrono::milliseconds limit) override;
  bool owns(Selection which) override;
  bool wait_fetched(std::chrono::milliseconds limit) override;
  // Notes "wait asked {n}ms" ("wait primary asked {n}ms"); the window in front asks then
  // when it is one that asks before its paste.
  bool wait_asked(std::chrono::milliseconds limit, Selection which) override;
  std::uint64_t request_count() override;
  PrimarySelection primary_selection() override;
  bool taken_after_paste(Selection which) override;

};

}  // namespace quilnex::platform::fake
