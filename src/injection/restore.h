// Putting the user's earlier clipboard back once a paste is over. A target may fetch the
// pasted text more than once, or only after asking the user: xfce4-terminal fetches it
// for the preview of its "Potentially Unsafe Paste" dialog and again when the user
// confirms. Every other program gets the user's own content from the paste on (the
// clipboard serves the target's program alone with the pasted text); the target's program
// gets the user's content only once no request of its own has come for a quiet interval
// with the focus back on the target window (not on a dialog or another window), so that a
// dialog confirmed however late pastes the dictation, never what the user had copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/window_system.h"
#include "util/clock.h"

namespace quilnex::injection {

// No request of the target's program for the pasted text, and the focus on the target,
// for this long: the paste is over.
inline constexpr std::chrono::milliseconds kRestoreQuiet{1500};
// For this long after the paste the watch looks ten times a second, then once a second
// until the paste is over, the target window closes or the user copies something else:
// however long a dialog stays open, its paste gets the dictated text.
inline constexpr std::chrono::minutes kRestoreBound{3};

using Instant = std::chrono::steady_clock::time_point;

// One paste whose earlier content waits to go back.
struct RestoreWatch {
  platform::WindowId target = 0;
  Instant started;
  // The last request of the target's program for the pasted text, or the last look that
  // found the focus away from the target.
  Instant last_activity;
  std::uint64_t requests_seen = 0;
};

// What one look at the desktop found.
struct RestoreLook {
  Instant now;
  // The clipboard's count of requests for what we placed.
  std::uint64_t requests = 0;
  platform::WindowId foreground = 0;
  bool target_exists = true;
  // Every selection the paste filled holds something else now.
  bool filled_anew = false;
};

enum class RestoreVerdict : std::uint8_t {
  Wait,
  // The paste is over: the earlier content goes back.
  PutBack,
  // Every selection the paste filled holds something else now (the user copied anew):
  // nothing goes back.
  FilledAnew,
};

// Updates `watch` with `look` and says what to do now.
RestoreVerdict decide(RestoreWatch& watch, const RestoreLook& look);

// The earlier content of the selections a paste filled.
struct EarlierContent {
  platform::ClipboardContents clipboard;
  platform::ClipboardContents primary;
  bool empty() const { return clipboard.empty() && primary.empty(); }
};

// Hands the earlier content of a paste of `pasted` into `target` to the background watch,
// which puts it back once the paste is over: into each selection that still holds the
// pasted text, ours or copied by another program (xfce4-terminal keeps it for its dialog);
// a selection the user has filled anew meanwhile keeps the new content. Replaces nothing:
// call take_pending_restore first.
void restore_when_over(EarlierContent earlier, platform::WindowId target, std::string pasted);
// Ends the watch and hands its earlier content to the caller, while a selection still
// holds our pasted text; nullopt when nothing waits. A paste or copy that comes next keeps
// the user's content as its own backup, not the text the previous paste placed.
std::optional<EarlierContent> take_pending_restore();
// Ends the watch and puts a waiting earlier content back at once, as the paste's end would
// (the program is quitting).
void put_back_now();
// Whether an earlier content waits to go back (or is being put back).
bool restore_pending();
// Forgets a waiting content without putting it back (tests start clean with it).
void forget_pending_restore();
// The clock the watch measures on; nullptr restores the real one. It must outlive its use.
void set_restore_clock(const util::Clock* clock);

}  // namespace quilnex::injection
