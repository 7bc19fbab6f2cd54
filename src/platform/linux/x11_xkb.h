// What the keyboard hook reads and sets through XKB on its grab connection: what each key
// does in the keymap and the keyboard group (the layout) in effect, followed through XKB's
// events; the lock keys' locked modifiers set back once their key is up; and the server's
// auto-repeat of a withheld key switched off while it is held.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/pass_on.h"

struct _XDisplay;
struct _XkbDesc;
union _XEvent;

namespace quilnex::platform::x11 {

// Frees a keyboard description with all its parts (XkbFreeKeyboard).
struct XkbFreeKeyboardFn {
  void operator()(_XkbDesc* desc) const noexcept;
};
using KeyboardDesc = Owned<_XkbDesc, XkbFreeKeyboardFn>;

// The keys held down, one flag per X keycode, as the hook delivered them.
using KeysDown = std::array<bool, 256>;

// The keymap and the keyboard group of one connection.
class XkbKeymap {
 public:
  XkbKeymap() = default;
  XkbKeymap(const XkbKeymap&) = delete;
  XkbKeymap& operator=(const XkbKeymap&) = delete;
  ~XkbKeymap();

  // Follows the keymap and the group on `d` (keyboard, map and group-state events) and
  // reads the group in effect now; without XKB only the core keymap's changes are seen.
  void watch(_XDisplay* d);
  // Takes in `ev` when it is one of XKB's events (the group, or a keymap to read again);
  // whether it was.
  bool take_event(const _XEvent& ev);
  // The core keymap changed (MappingNotify): it is read again when next needed.
  void mark_stale() { stale_ = true; }
  // The keyboard group in effect, as the events read so far tell.
  int group() const { return group_; }
  // What `keycode` does in keyboard group `group`: the same key is right Alt in one layout
  // and AltGr in another.
  KeyAction action(unsigned keycode, int group);

 private:
  _XDisplay* d_ = nullptr;
  int event_ = -1;  // XKB's event type, -1 without XKB
  KeyboardDesc xkb_;
  bool stale_ = true;
  int group_ = 0;
};

// Locked modifiers (Caps Lock's, Num Lock's) to set back once their key is up.
class LockKeeper {
 public:
  // Sets the locked `mods` to `locked` once `keycode` is up, and at once too when `now`.
  void keep(_XDisplay* d, unsigned keycode, unsigned mods, unsigned locked, bool now);
  // Sets back those whose key is no longer down (nothing on a lost connection).
  void restore(_XDisplay* d, const KeysDown& down);

 private:
  struct Restore {
    unsigned keycode;
    unsigned mods;
    unsigned locked;
  };
  std::vector<Restore> locks_;
};

// The server's auto-repeat of withheld keys held down: each of its repeats would take the
// keyboard for a moment (the grab begins again), so the focused window would lose and
// regain the focus many times a second. Switched off per key until the key is let go. The
// keys switched off are recorded on the server itself (a property of the root window),
// so that what a program that died left off is put back by the next start, and the end's
// put-back (put_back_recorded_repeats) reaches them from any thread.
class RepeatSwitch {
 public:
  // Switches `keycode`'s repeat off unless it is off already by us or does not repeat, or
  // the program's end has put back the repeats already.
  void stop(_XDisplay* d, unsigned keycode);
  // Switches it on again for the keys let go.
  void restore(_XDisplay* d, const KeysDown& down);
  // Switches it on again for every key it was switched off for (the hook ends).
  void restore_all(_XDisplay* d);
  // At the hook's start: the keys the record names (an earlier program's, which ended
  // without putting them back) are switched on again when they are up, and taken over as
  // this hook's own while they are held; how many were switched on.
  std::size_t take_over_record(_XDisplay* d, const KeysDown& down);

 private:
  bool stopped(unsigned keycode) const;
  std::vector<unsigned> stopped_;
};

// For the program's end, on a connection of the calling thread's: switches the repeat back
// on for every key the record names, whatever hook switched it off and whether it runs
// still, and removes the record; no hook of this process switches a repeat off after it.
// How many keys it put back.
std::size_t put_back_recorded_repeats(_XDisplay* d);

}  // namespace quilnex::platform::x11
