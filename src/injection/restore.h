// Putting the user's earlier clipboard back once a paste is over. A target may fetch the
// pasted text more than once, or only after asking the user: xfce4-terminal fetches it
// for the preview of its "Potentially Unsafe Paste" dialog and again when the user
// confirms. Every other program gets the user's own content from the paste on (the
// clipboard serves the target's program alone with the pasted text); the target's program
// gets the user's content only once no request of its own has come for a quiet interval
// with the focus back on the target window (not on a dialog or another program), so that a
// dialog confirmed however late pastes the dictation, never what the user had copied. The
// target's other windows, those that were there before the paste, are not its dialogs:
// one of them in front ends the paste at once. What the user copies meanwhile is theirs
// and is never put back over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// A paste the target did not fetch within its verdict may still land: a program the
// machine's load holds back fetches late. For this long after the verdict the target
// still gets the dictation (every other program the user's content), and a fetch of its
// makes the paste a landed one; then the text goes onto the clipboard for everyone.
inline constexpr std::chrono::seconds kLateFetchBound{10};

using Instant = std::chrono::steady_clock::time_point;

// Which window is in front, as the paste's watch tells them apart.
enum class FrontWindow : std::uint8_t {
  // The window the text was pasted into.
  Target,
  // A window of the target's program that appeared after the paste: its dialog.
  TargetsDialog,
  // Another window of the target's program that was there before the paste: what it
  // pastes is the user's, not the dictation.
  TargetsOtherWindow,
  // A window of another program, or none.
  Elsewhere,
};

// One paste whose earlier content waits to go back.
struct RestoreWatch {
  platform::WindowId target = 0;
  Instant started;
  // The last request of the target's program for the pasted text, or the last look that
  // found the focus away from the target.
  Instant last_activity;
  std::uint64_t requests_seen = 0;
  // The target has not fetched the text yet (its verdict said so): the watch waits for a
  // late fetch, up to kLateFetchBound from `started`.
  bool awaiting_fetch = false;
};

// What one look at the desktop found.
struct RestoreLook {
  Instant now;
  // The clipboard's count of requests for what we placed.
  std::uint64_t requests = 0;
  FrontWindow front = FrontWindow::Target;
  bool target_exists = true;
  // Every selection the paste filled holds something else now.
  bool filled_anew = false;
  // The target's program has fetched the text (only looked at while awaiting a fetch).
  bool fetched = false;
};

enum class RestoreVerdict : std::uint8_t {
  Wait,
  // The paste is over: the earlier content goes back.
  PutBack,
  // Every selection the paste filled holds something else now (the user copied anew):
  // nothing goes back.
  FilledAnew,
  // The target fetched the text after its verdict: the paste landed, and is watched from
  // now on as any landed paste.
  LandedLate,
  // No late fetch came while the target could still make one: the text goes onto the
  // clipboard for everyone, for the user to paste by hand.
  NotLanded,
};

// Updates `watch` with `look` and says what to do now.
RestoreVerdict decide(RestoreWatch& watch, const RestoreLook& look);

// The earlier content of the selections a paste filled.
struct EarlierContent {
  platform::ClipboardContents clipboard;
  platform::ClipboardContents primary;
  bool empty() const { return clipboard.empty() && primary.empty(); }
};

// What the watch of one paste knows of the desktop at the paste.
struct PasteScene {
  // The window the text was pasted into, and its program's process (0: unknown).
  platform::WindowId target = 0;
  std::uint32_t target_pid = 0;
  // The top-level windows there were before the paste's keys went out.
  std::vector<platform::WindowId> windows_before;
  // The paste filled the primary selection too (the clipboard it always fills).
  bool filled_primary = false;
};

// Hands the earlier content of a paste of `pasted` into `scene.target` to the background
// watch, which puts it back once the paste is over: into each selection that still holds
// the pasted text, ours, or taken over by the target's dialog with it (xfce4-terminal's
// confirmation does); a selection the user has filled anew meanwhile keeps the new content,
// and so does one the user copied the pasted text into from any other window. Another
// window of the target's program that was there before the paste ends the paste when it
// comes to the front. Replaces nothing: call take_pending_restore first.
void restore_when_over(EarlierContent earlier, PasteScene scene, std::string pasted);
// The same for a paste the target has not fetched within its verdict: while it may still
// fetch (kLateFetchBound) the target is served the text and everyone else the user's
// content; its fetch calls `landed_late` (on the watch's thread) and the paste is watched
// as a landed one from then on. Without it, or once the target closes or another
// program's window comes to the front, the text goes onto the clipboard for everyone.
void await_late_fetch(EarlierContent earlier, PasteScene scene, std::string pasted,
                      std::function<void()> landed_late);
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
// Has the watch look at the desktop as it stands now, at once, and waits for that look to
// end (at most `limit`); whether it ended, or nothing waits any longer. For tests that
// drive the watch's clock: what the watch decides then is what the test can check.
bool restore_look_now(std::chrono::milliseconds limit);

}  // namespace quilnex::injection
