// Putting the user's earlier clipboard back once a paste is over. A target may fetch the
// pasted text more than once, or only after asking the user: xfce4-terminal fetches it
// for the preview of its "Potentially Unsafe Paste" dialog and again when the user
// confirms. Putting the old content back after the first fetch would paste that content
// (a password, a command line) instead of the dictation. So the old content waits until no
// program has asked for the pasted text for a quiet interval and the focus has been back on
// the target window as long (not on a dialog or another window); a dialog left open ends
// the wait at an upper bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/window_system.h"
#include "util/clock.h"

namespace quilnex::injection {

// No request for the pasted text, and the focus on the target, for this long: the paste
// is over.
inline constexpr std::chrono::milliseconds kRestoreQuiet{1500};
// At the latest this long after the paste the wait ends (a dialog left open).
inline constexpr std::chrono::minutes kRestoreBound{3};

using Instant = std::chrono::steady_clock::time_point;

// One paste whose earlier content waits to go back.
struct RestoreWatch {
  platform::WindowId target = 0;
  // The target's process: its other windows (a dialog) are told from other programs'.
  std::uint32_t target_pid = 0;
  Instant started;
  // The last request for the pasted text, or the last look that found the focus away from
  // the target.
  Instant last_activity;
  std::uint64_t requests_seen = 0;
};

// What one look at the desktop found.
struct RestoreLook {
  Instant now;
  // The clipboard's count of requests for what we placed.
  std::uint64_t requests = 0;
  platform::WindowId foreground = 0;
  std::uint32_t foreground_pid = 0;
  bool target_exists = true;
};

enum class RestoreVerdict : std::uint8_t {
  Wait,
  // The paste is over: the earlier content goes back.
  PutBack,
  // The bound passed with another window of the target's program in front (its dialog is
  // still open): the earlier content is not put back, so that the dialog cannot paste it.
  KeepDictated,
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
// Whether an earlier content waits to go back (or is being put back).
bool restore_pending();
// Forgets a waiting content without putting it back (tests start clean with it).
void forget_pending_restore();
// The clock the watch measures on; nullptr restores the real one. It must outlive its use.
void set_restore_clock(const util::Clock* clock);

}  // namespace quilnex::injection
