// The clipboard (and the primary selection) as the core needs them: read and write text,
// keep and put back everything a selection held, and know whether the text we placed is
// still there and has been fetched.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_system.h"
#include "util/result.h"

namespace quilnex::util {
class Clock;
}

namespace quilnex::platform {

// One form of the clipboard's content: a target name ("UTF8_STRING", "image/png", …) and
// its bytes.
struct ClipboardTarget {
  std::string name;
  std::vector<std::uint8_t> data;
  friend bool operator==(const ClipboardTarget&, const ClipboardTarget&) = default;
};

// Everything the clipboard's owner offered, as far as it could be fetched.
struct ClipboardContents {
  std::vector<ClipboardTarget> targets;

  bool empty() const { return targets.empty(); }
  // The text among the targets (UTF8_STRING, then text/plain;charset=utf-8, then STRING
  // read as Latin-1); nullopt when no target is text.
  std::optional<std::string> text() const;
  std::size_t total_bytes() const;
  friend bool operator==(const ClipboardContents&, const ClipboardContents&) = default;
};

// Which selection: the clipboard (copy and paste), or the primary selection (the text last
// selected, which X terminals such as xterm paste on Shift+Insert).
enum class Selection : std::uint8_t { Clipboard, Primary };

// Most bytes of all targets together that a backup keeps.
inline constexpr std::size_t kClipboardBackupLimit = 32u * 1024 * 1024;

// The primary selection (the text last selected with the mouse or keyboard).
struct PrimarySelection {
  // The window that owns the selection; 0 when nobody does.
  WindowId owner = 0;
  std::optional<std::string> text;
};

// The program a paste goes to: its window and the process that window says it belongs to
// (0 when it does not say).
struct PasteProgram {
  WindowId window = 0;
  std::uint32_t pid = 0;
};

// How a hand-over of the clipboard to a clipboard manager ended.
enum class ClipboardHandOver : std::uint8_t {
  NothingHeld,  // we hold no clipboard: nothing to keep
  Kept,         // the manager took it
  NoManager,    // no clipboard manager runs
  Refused,      // the manager answered that it did not take it
  NoAnswer,     // the manager did not answer in time
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nullopt when it holds no text (empty, or only images or files).
  // Error: why it could not be read.
  virtual util::Result<std::optional<std::string>, std::string> read_text() = 0;
  // Places `text` in the selection: we become its owner and serve it to whoever asks.
  virtual util::Result<void, std::string> write_text(std::string_view text,
                                                     Selection which = Selection::Clipboard) = 0;
  // Places `text` in the selection for the program of `target` alone: its requests (from
  // the target window's X client, or any client of its process) are answered with the text,
  // every other program's with `others` (the user's own content; the text too when that is
  // empty). wait_fetched and request_count count the target's requests alone from then on.
  virtual util::Result<void, std::string> write_for_target(std::string_view text, ClipboardContents others,
                                                           const PasteProgram& target,
                                                           Selection which = Selection::Clipboard) = 0;
  // From now on the target's program is served what every other program is (the paste is
  // over). Nothing changes when the selection has had another owner since.
  virtual void end_target_view(Selection which = Selection::Clipboard) = 0;
  // Fetches every target the owner offers, up to kClipboardBackupLimit bytes in all; the
  // text forms first, so that a form too large or too slow to fetch never costs the text.
  // Empty when nobody owns the selection.
  virtual util::Result<ClipboardContents, std::string> save_all(Selection which = Selection::Clipboard) = 0;
  // Starts fetching what save_all(which) would answer and returns at once: the next
  // save_all of that selection answers with it, without asking the owner again, when the
  // selection has had no new owner since the fetch began (a copy always makes one) and the
  // fetch is recent; otherwise it fetches anew. For a caller that knows a save_all is
  // coming and has time to spare before it.
  virtual void prefetch(Selection which = Selection::Clipboard) { (void)which; }
  // Becomes the owner again and serves `contents` as they were saved.
  virtual util::Result<void, std::string> restore_all(ClipboardContents contents,
                                                      Selection which = Selection::Clipboard) = 0;
  // Whether the selection still holds what we last placed in it (nobody took it over).
  virtual bool owns(Selection which = Selection::Clipboard) = 0;
  // Waits at most `limit` until some program (the target's, after write_for_target) has
  // fetched what we last placed (in either selection); true when it has (at once when that
  // already happened).
  virtual bool wait_fetched(std::chrono::milliseconds limit) = 0;
  // Waits at most `limit` until the program of the target (any program, after a write for
  // everyone) has made a request of what we last placed in the selection, its list of forms
  // included, and been answered; true when it has (at once when that already happened).
  // Some programs ask the selection's new owner what it holds as soon as it changes hands
  // and take no paste until they know.
  virtual bool wait_asked(std::chrono::milliseconds limit, Selection which = Selection::Clipboard) = 0;
  // How many requests other programs (the target's alone while it has a view of its own)
  // made for what we placed in either selection (its forms, its list of forms), counted from
  // the start: a number that moves at each.
  virtual std::uint64_t request_count() = 0;
  // Hands what we hold of the clipboard (every program served the same from then on) to
  // the clipboard manager that runs, as programs do at their end, waiting at most `limit`
  // for it to take it.
  virtual ClipboardHandOver hand_to_manager(std::chrono::milliseconds limit) {
    (void)limit;
    return ClipboardHandOver::NothingHeld;
  }
  // The primary selection's owner window and text.
  virtual PrimarySelection primary_selection() = 0;
  // Notes that a paste's keys have gone out (after a write_for_target): from now on
  // taken_after_paste tells the user's copies from the target's answers to the paste.
  virtual void mark_paste_sent() {}
  // Whether another program owns the selection now with an ownership stamped after the
  // last mark_paste_sent: a copy made after the paste (the user's). A program that takes
  // the selection in answer to the paste itself stamps it with the paste's time
  // (xfce4-terminal's confirmation dialog copies the pasted text so). False while we own
  // it, and when the server's times cannot tell.
  virtual bool taken_after_paste(Selection which = Selection::Clipboard) {
    (void)which;
    return false;
  }
};

// The process-wide clipboard: the real one unless a test replaced it.
std::shared_ptr<Clipboard> clipboard();
void set_clipboard(std::shared_ptr<Clipboard> c);

// The real one: the X11 CLIPBOARD and PRIMARY selections. It lives as long as the
// process does; `clock` (which must too) is the one a prefetch's freshness is reckoned on.
std::shared_ptr<Clipboard> x11_clipboard();
std::shared_ptr<Clipboard> x11_clipboard(const util::Clock& clock);

}  // namespace quilnex::platform
