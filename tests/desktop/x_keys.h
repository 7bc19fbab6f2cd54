// Keys for the private desktop: a keyboard that types through XTEST, and another program
// that holds key grabs.
#pragma once

#include <string>
#include <vector>

struct _XDisplay;

namespace quilnex::testing {

// Simulated keys through XTEST from a connection of their own with no window: like a
// user's keyboard, they go to the focused window.
class XKeys {
 public:
  // `display` empty: $DISPLAY.
  explicit XKeys(const std::string& display = {});
  ~XKeys();
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Sends one key event (an X keycode) and waits until the server has it.
  void send(unsigned keycode, bool press);
  void tap(unsigned keycode) {
    send(keycode, true);
    send(keycode, false);
  }

 private:
  _XDisplay* display_ = nullptr;
};

// X's modifier mask that stands for every combination of modifiers, and Control's.
inline constexpr unsigned kAnyModifier = 1u << 15;
inline constexpr unsigned kControlModifier = 1u << 2;
// Alt's (Mod1) and Super's (Mod4), as the window manager binds them.
inline constexpr unsigned kAltModifier = 1u << 3;
inline constexpr unsigned kSuperModifier = 1u << 6;

// Another X client that grabs keys on the root window, as a window manager or a second
// hotkey program does; its grabs end with it.
class KeyGrabber {
 public:
  explicit KeyGrabber(const std::string& display = {});
  ~KeyGrabber();
  KeyGrabber(const KeyGrabber&) = delete;
  KeyGrabber& operator=(const KeyGrabber&) = delete;
  // Grabs `keycode` with exactly `modifiers` (an X modifier mask, or kAnyModifier);
  // whether the server granted it.
  bool grab(unsigned keycode, unsigned modifiers);
  // Takes the whole keyboard (as a window manager's menu does) until dropped; whether the
  // server granted it.
  bool grab_keyboard();

 private:
  _XDisplay* display_ = nullptr;
};

// A second keyboard plugged in while the test runs: a new master keyboard with an XTEST
// device of its own; unplugged (the master removed) when dropped.
class SecondKeyboard {
 public:
  explicit SecondKeyboard(const std::string& display = {});
  ~SecondKeyboard();
  SecondKeyboard(const SecondKeyboard&) = delete;
  SecondKeyboard& operator=(const SecondKeyboard&) = delete;
  // Empty when it works; else why not.
  const std::string& error() const { return error_; }
  // Sends one key event through the new keyboard's XTEST device.
  void send(unsigned keycode, bool press);

 private:
  _XDisplay* display_ = nullptr;
  int master_ = 0;
  void* device_ = nullptr;  // XDevice*
  std::string error_;
};

// The X server's own keyboard device (Xvfb's "Xvfb keyboard"): a keyboard that is not
// XTEST, as a user's physical one is, typed on through XTest.
class PhysicalKeyboard {
 public:
  explicit PhysicalKeyboard(const std::string& display = {});
  ~PhysicalKeyboard();
  PhysicalKeyboard(const PhysicalKeyboard&) = delete;
  PhysicalKeyboard& operator=(const PhysicalKeyboard&) = delete;
  // Empty when it works; else why not.
  const std::string& error() const { return error_; }
  int id() const { return id_; }
  // Sends one key event on the device and waits until the server has it.
  void send(unsigned keycode, bool press);
  // Switches the device off (as unplugging it does) or on again; it is on again when dropped.
  void set_enabled(bool on);
  // Takes the device off its master keyboard (a floating device, as a program that reads a
  // keyboard for itself makes it) or puts it back; it is back when dropped.
  void set_attached(bool attached);

 private:
  _XDisplay* display_ = nullptr;
  int id_ = 0;
  int master_ = 0;  // the master keyboard it was attached to
  void* device_ = nullptr;  // XDevice*
  bool disabled_ = false;
  bool detached_ = false;
  std::string error_;
};

// The focus changes of the window that has the focus when it starts, as its application
// sees them.
class FocusWatch {
 public:
  explicit FocusWatch(const std::string& display = {});
  ~FocusWatch();
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;
  bool ok() const { return window_ != 0; }
  // How often the window lost the focus to a keyboard grab so far.
  int lost_to_grabs();

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  int lost_ = 0;
};

// The server's auto-repeat (delay and interval in milliseconds) while it lives; the one
// before comes back when dropped.
class RepeatRate {
 public:
  RepeatRate(unsigned delay_ms, unsigned interval_ms, const std::string& display = {});
  ~RepeatRate();
  RepeatRate(const RepeatRate&) = delete;
  RepeatRate& operator=(const RepeatRate&) = delete;

 private:
  _XDisplay* display_ = nullptr;
  unsigned delay_ = 0, interval_ = 0;
};

// X's Caps Lock modifier.
inline constexpr unsigned kLockModifier = 1u << 1;
// Locks the core keyboard's group `group` (0 the first layout); whether the server took it.
bool lock_group(int group, const std::string& display = {});
// Locks (or unlocks) the modifiers `mask` of the core keyboard.
bool lock_modifiers(unsigned mask, bool locked, const std::string& display = {});
// The core keyboard's locked modifiers now.
unsigned locked_modifiers(const std::string& display = {});

// The X server's clock now (milliseconds, as in its events): a property change's time.
unsigned long server_time(const std::string& display = {});

// Breaks the connection of the client that made the top-level window named `name` (an
// XKillClient from outside, as xkill does); whether such a window was found.
bool kill_client_of(const std::string& name, const std::string& display = {});

// An X client (one connection) as the X server knows it (X-Resource 1.2).
struct XClient {
  unsigned long base = 0;  // its resource base: every id it makes carries it
  unsigned long mask = 0;  // the part of an id that is the client's own
  long pid = 0;            // 0 when the server does not know
  // The names of the top-level windows it made ("" for one without a name).
  std::vector<std::string> windows;
};
// Every client of the X server that process `pid` opened.
std::vector<XClient> x_clients_of(long pid, const std::string& display = {});
// Breaks the connection of the client with resource base `base` (an XKillClient from
// outside); whether the server knew such a client.
bool kill_x_client(unsigned long base, const std::string& display = {});

// The keys the X server holds down now (XQueryKeymap), as X keycodes.
std::vector<unsigned> keys_down(const std::string& display = {});

}  // namespace quilnex::testing
