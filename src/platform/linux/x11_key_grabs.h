// The keys the keyboard hook withholds, grabbed on the root window with asynchronous
// passive grabs: the server hands a grabbed press to the hook instead of the focused
// window, and nothing waits for an answer, so a stalled program never freezes the
// desktop's keyboard. A key another program has grabbed with some modifier is taken with
// the lock modifiers only; one grabbed outright is only observed.
#pragma once

#include <vector>

#include "platform/keyboard_hook.h"

struct _XDisplay;

namespace quilnex::platform::x11 {

class KeyGrabs {
 public:
  KeyGrabs() = default;
  ~KeyGrabs();
  KeyGrabs(const KeyGrabs&) = delete;
  KeyGrabs& operator=(const KeyGrabs&) = delete;
  // Whether the hook grabs `keycode` (or tried to: a key only observed counts too, so it
  // is not tried again at every wake).
  bool grabbed(unsigned keycode) const;
  // Grabs the keys of `want` (virtual keys; 0 for none) instead of those grabbed so far.
  void set(_XDisplay* d, const WithheldKeys& want);
  // Grabs one key; false when another program holds it, which the log says.
  bool grab(_XDisplay* d, unsigned keycode);
  // Lets go of one key's grab for a moment (a press typed again must reach the window).
  void lift(_XDisplay* d, unsigned keycode);
  // Lets go of every grab.
  void release_all(_XDisplay* d);

 private:
  WithheldKeys vks_{};
  std::vector<unsigned> codes_;
  std::vector<unsigned> held_;  // those of codes_ the server granted, as hook_grabs tells
};

// Whether a keyboard hook of this process holds a passive grab of `keycode` (X keycode)
// now, from any thread. A press of such a key makes the hook's connection the keyboard's
// grabber until the hook ends the grab or the key goes up: every key typed meanwhile, the
// program's own paste keys too, goes to the hook instead of the focused window.
bool hook_grabs(unsigned keycode);

}  // namespace quilnex::platform::x11
