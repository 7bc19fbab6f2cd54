#include "platform/linux/keyboard_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "logging/logging.h"
#include "platform/linux/handles.h"
#include "platform/linux/pass_on.h"
#include "platform/linux/x11.h"
#include "platform/simulated_keys.h"
#include "util/wakeup.h"

namespace quilnex::platform::x11 {

namespace {

constexpr std::string_view kTarget = "quilnex_lib::hotkey::win_hook";

// evdev code -> Windows virtual key, by US key position; 0 where there is none.
constexpr std::array<std::uint8_t, 128> make_vk_table() {
  std::array<std::uint8_t, 128> t{};
  t[1] = 27;  // Esc
  for (int i = 0; i < 9; ++i) t[2 + i] = static_cast<std::uint8_t>('1' + i);
  t[11] = '0';
  t[12] = 189;  // minus
  t[13] = 187;  // equal
  t[14] = 8;
  t[15] = 9;
  const char* row1 = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) t[16 + i] = static_cast<std::uint8_t>(row1[i]);
  t[26] = 219;
  t[27] = 221;
  t[28] = 13;
  t[29] = 162;  // left Ctrl
  const char* row2 = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) t[30 + i] = static_cast<std::uint8_t>(row2[i]);
  t[39] = 186;
  t[40] = 222;
  t[41] = 192;  // grave
  t[42] = 160;  // left Shift
  t[43] = 220;
  const char* row3 = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) t[44 + i] = static_cast<std::uint8_t>(row3[i]);
  t[51] = 188;
  t[52] = 190;
  t[53] = 191;
  t[54] = 161;  // right Shift
  t[55] = 106;  // keypad *
  t[56] = 164;  // left Alt
  t[57] = 32;
  t[58] = 20;   // CapsLock
  for (int i = 0; i < 10; ++i) t[59 + i] = static_cast<std::uint8_t>(112 + i);  // F1..F10
  t[69] = 144;
  t[70] = 145;
  constexpr std::array<std::uint8_t, 13> pad = {103, 104, 105, 109, 100, 101, 102,
                                                107, 97,  98,  99,  96,  110};
  for (std::size_t i = 0; i < pad.size(); ++i) t[71 + i] = pad[i];
  t[86] = 226;  // the key beside left Shift
  t[87] = 122;  // F11
  t[88] = 123;  // F12
  t[96] = 13;   // keypad Enter
  t[97] = 163;  // right Ctrl
  t[98] = 111;  // keypad /
  t[99] = 44;   // Print Screen
  t[100] = 165;  // right Alt / AltGr
  t[102] = 36;
  t[103] = 38;
  t[104] = 33;
  t[105] = 37;
  t[106] = 39;
  t[107] = 35;
  t[108] = 40;
  t[109] = 34;
  t[110] = 45;
  t[111] = 46;
  t[119] = 19;   // Pause
  t[125] = 91;   // left Super
  t[126] = 92;   // right Super
  t[127] = 93;   // Menu
  return t;
}

constexpr std::array<std::uint8_t, 128> kVkByEvdev = make_vk_table();

// A private connection under the shared ground rules: its X errors are collected, its
// loss only ends the connection.
struct Connection {
  Display* display = nullptr;

  bool open(const std::string& name) {
    display = open_display(name.empty() ? nullptr : name.c_str());
    return display != nullptr;
  }
  bool broken() const { return display == nullptr || x11::broken(display); }
  ~Connection() {
    if (display != nullptr) close_display(display);
  }
};

std::string display_name_for_error(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

std::string key_name(Display* d, unsigned keycode) {
  KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0);
  const char* s = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
  return s != nullptr ? std::string(s) : "keycode " + std::to_string(keycode);
}

bool bit(const std::array<char, 32>& keys, unsigned keycode) {
  return (static_cast<unsigned char>(keys[keycode / 8]) & (1u << (keycode % 8))) != 0;
}

// The keys held down as the hook handed them to its procedure, one bit per X keycode,
// shared by the hook and the key states of one backend. A poll thus sees a key change only
// once the hook has delivered it, so the two never tell the state machine a key's
// transitions in different orders, and keys the hook sends itself never show. A key state
// may watch some keys: the hook then notifies it of their changes, and of its own start and
// end, so its reader can sleep while nothing changes.
struct DeliveredKeys {
  std::array<std::atomic<unsigned char>, 32> bits{};
  // Hooks feeding the bits now; without one a key state asks the X server.
  std::atomic<int> live{0};

  void seed(const std::array<char, 32>& now) {
    for (std::size_t i = 0; i < now.size(); ++i) bits[i].store(static_cast<unsigned char>(now[i]));
  }
  void set(unsigned keycode, bool down) {
    if (keycode >= 256) return;
    const auto b = static_cast<unsigned char>(1u << (keycode % 8));
    const unsigned char before = down ? bits[keycode / 8].fetch_or(b)
                                      : bits[keycode / 8].fetch_and(static_cast<unsigned char>(~b));
    // The bit is changed before the watch is looked at, and a watch is in place before its
    // reader samples: either the reader's sample shows the change or it is notified.
    if (((before & b) != 0) != down && watched[keycode].load() > 0) notify(keycode);
  }
  bool down(unsigned keycode) const {
    return keycode < 256 && (bits[keycode / 8].load() & (1u << (keycode % 8))) != 0;
  }

  // Sets what `owner` watches (nothing for no codes or no wakeup).
  void set_watch(const void* owner, std::vector<unsigned> codes, util::Wakeup* wake) {
    std::lock_guard l(watch_mu);
    if (auto it = watches.find(owner); it != watches.end()) {
      for (unsigned kc : it->second.codes) watched[kc].fetch_sub(1);
      watches.erase(it);
    }
    if (codes.empty() || wake == nullptr) return;
    for (unsigned kc : codes) watched[kc].fetch_add(1);
    watches[owner] = {std::move(codes), wake};
  }
  // Every watcher, when a hook starts or ends feeding the bits.
  void notify_all() {
    std::lock_guard l(watch_mu);
    for (auto& [owner, w] : watches) w.wake->notify();
  }

 private:
  struct Watch {
    std::vector<unsigned> codes;
    util::Wakeup* wake = nullptr;
  };
  void notify(unsigned keycode) {
    std::lock_guard l(watch_mu);
    for (auto& [owner, w] : watches) {
      if (std::find(w.codes.begin(), w.codes.end(), keycode) != w.codes.end()) w.wake->notify();
    }
  }
  std::array<std::atomic<unsigned short>, 256> watched{};  // watches naming each keycode
  std::mutex watch_mu;
  std::map<const void*, Watch> watches;
};

// The hook. Every key of the desktop arrives as an XInput2 raw event on one connection
// (XInput 2.2, so raw events keep coming while another client holds a grab). The keys the
// core may withhold are grabbed on a second connection with asynchronous passive grabs:
// the server hands a press to us instead of the focused window, and nothing waits for an
// answer, so a stopped or stalled program never freezes the desktop's keyboard. The hook
// ends each such grab at once; a press the procedure passes on is typed again through
// XTest on the keyboard it came from, and the hook knows those keys as its own. A taken
// press is typed again only while it is fresh, the focus is still where it was when the key
// came, and no key typed after it has reached the application already; otherwise it is
// dropped.
class X11Hook final : public KeyboardHook {
 public:
  X11Hook(KeyboardOptions options, WithheldKeysFn withheld, std::shared_ptr<DeliveredKeys> keys)
      : options_(std::move(options)), withheld_(std::move(withheld)), keys_(std::move(keys)) {}

  // The error text when the desktop cannot give what the hook needs.
  std::optional<std::string> open() {
    const std::string shown = display_name_for_error(options_.display);
    if (!raw_.open(options_.display) || !grab_.open(options_.display)) {
      return "cannot open X display \"" + shown + "\" (is DISPLAY set?)";
    }
    int event = 0, error = 0;
    if (!XQueryExtension(raw_.display, "XInputExtension", &xi_opcode_, &event, &error)) {
      return "the X server has no XInput extension";
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(raw_.display, &major, &minor) != Success || major < 2 ||
        (major == 2 && minor < 2)) {
      return "the X server's XInput is older than 2.2";
    }
    int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
    if (!XTestQueryExtension(grab_.display, &xtest_event, &xtest_error, &xtest_major, &xtest_minor)) {
      return "the X server has no XTEST extension";
    }
    // Raw keys from the master keyboards only (each arrives once; `sourceid` still names
    // the physical or XTEST device), device changes from every device.
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> keys{}, hierarchy{};
    XISetMask(keys.data(), XI_RawKeyPress);
    XISetMask(keys.data(), XI_RawKeyRelease);
    XISetMask(hierarchy.data(), XI_HierarchyChanged);
    std::array<XIEventMask, 2> em{{{XIAllMasterDevices, static_cast<int>(keys.size()), keys.data()},
                                   {XIAllDevices, static_cast<int>(hierarchy.size()), hierarchy.data()}}};
    XISelectEvents(raw_.display, DefaultRootWindow(raw_.display), em.data(), static_cast<int>(em.size()));
    watch_desktop();
    // The keymap after the selection: a change in between also arrives as an event.
    std::array<char, 32> now{};
    XQueryKeymap(raw_.display, now.data());
    if (raw_.broken() || grab_.broken()) return "cannot open X display \"" + shown + "\" (is DISPLAY set?)";
    for (unsigned kc = 0; kc < 256; ++kc) down_[kc] = bit(now, kc);
    keys_->seed(now);
    refresh_xtest_devices();
    quit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    withheld_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quit_fd_ < 0 || withheld_fd_ < 0) return std::string("eventfd failed: ") + std::strerror(errno);
    keys_->live.fetch_add(1);
    feeding_ = true;
    keys_->notify_all();
    return std::nullopt;
  }

  ~X11Hook() override {
    if (feeding_) {
      keys_->live.fetch_sub(1);
      keys_->notify_all();
    }
    if (grab_.display != nullptr && !grab_.broken()) {
      for (unsigned kc : grabbed_codes_) {
        XUngrabKey(grab_.display, static_cast<int>(kc), AnyModifier, DefaultRootWindow(grab_.display));
      }
      for (auto& [id, dev] : devices_) XCloseDevice(grab_.display, dev);
      if (clock_window_ != None) XDestroyWindow(grab_.display, clock_window_);
      for (unsigned kc : repeat_stopped_) set_repeat(kc, true);
      XSync(grab_.display, False);
    }
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    if (quit_fd_ >= 0) ::close(quit_fd_);
    if (withheld_fd_ >= 0) ::close(withheld_fd_);
  }

  void run(const KeyProc& proc) override {
    proc_ = &proc;
    update_grabs();
    for (;;) {
      read_grab_events();
      read_raw_events();
      pass_on_taken_presses();
      if (!unstick_.empty()) {
        std::vector<Typed> keys;
        keys.swap(unstick_);
        type_again(keys);
      }
      restore_locks();
      restore_repeats();
      // Every event read is answered: the threads the answers had news for are woken now
      // rather than while a key waited for its verdict.
      util::run_deferred_wakes();
      if (raw_.broken() || grab_.broken()) {
        logging::warn(kTarget, "X connection lost; the keyboard hook ends");
        break;
      }
      // Asked again only on news that they changed: a wake for a key event or any other
      // X event leaves the grabs as they are.
      if (withheld_news_) {
        withheld_news_ = false;
        update_grabs();
      }
      // Sleeps only with every request sent and no event read into a queue already (the
      // round trips above read some): the descriptors would not show those.
      if (raw_.broken() || grab_.broken() || XPending(raw_.display) > 0 || XPending(grab_.display) > 0) {
        continue;
      }
      std::array<pollfd, 4> fds{{{ConnectionNumber(raw_.display), POLLIN, 0},
                                 {ConnectionNumber(grab_.display), POLLIN, 0},
                                 {quit_fd_, POLLIN, 0},
                                 {withheld_fd_, POLLIN, 0}}};
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) break;
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t v = 0;
        (void)!::read(quit_fd_, &v, sizeof v);
        break;
      }
      if ((fds[3].revents & POLLIN) != 0) {
        // The keys to withhold changed: asked for at the top of the next round.
        std::uint64_t v = 0;
        (void)!::read(withheld_fd_, &v, sizeof v);
        withheld_news_ = true;
      }
    }
    util::run_deferred_wakes();
    proc_ = nullptr;
  }

  void post_quit() override {
    std::uint64_t one = 1;
    (void)!::write(quit_fd_, &one, sizeof one);
  }

  void withheld_keys_changed() override {
    std::uint64_t one = 1;
    (void)!::write(withheld_fd_, &one, sizeof one);
  }

  // Nothing takes a passive grab away while the connection that made it lives, and a lost
  // connection ends the hook.
  bool intact() const override { return !raw_.broken() && !grab_.broken(); }

 private:
  // A press the hook handed to its procedure, kept a moment so a press that our grab took
  // (a core event with the same key and time) finds where it came from and the verdict.
  struct Seen {
    unsigned keycode = 0;  // 0: an empty entry
    Time time = 0;
    int source = 0;
    KeyVerdict verdict = KeyVerdict::PassOn;
    bool own = false;    // one the hook typed itself
    bool taken = false;  // our grab took it from the focused window
    std::uint64_t order = 0;  // of delivery: the server's order (times repeat within a millisecond)
  };
  // A press our grab took from the focused window.
  struct Taken {
    unsigned keycode = 0;
    Time time = 0;
    unsigned state = 0;  // the modifiers and locks in effect before it
    int group = 0;       // the keyboard group in effect
    std::uint64_t focus = 0;  // the focus it came to (focus_epoch_ when it was read)
  };
  // A key event the hook sends itself through XTest.
  struct Sent {
    unsigned keycode;
    bool press;
    int source;
    std::chrono::steady_clock::time_point at;
  };
  struct Typed {
    unsigned keycode;
    int source;
    std::vector<bool> presses;
  };
  // Locked modifiers to set back once a key is up.
  struct LockRestore {
    unsigned keycode;
    unsigned mods;
    unsigned locked;
  };

  bool is_grabbed(unsigned keycode) const {
    return std::find(grabbed_codes_.begin(), grabbed_codes_.end(), keycode) != grabbed_codes_.end();
  }

  // Server time, focus changes and keymap changes, all on the grab connection, so they come
  // in order with the presses the grab takes.
  void watch_desktop() {
    Display* d = grab_.display;
    const Window root = DefaultRootWindow(d);
    clock_atom_ = XInternAtom(d, "_QUILNEX_HOOK_CLOCK", False);
    active_atom_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    clock_window_ = XCreateWindow(d, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    // Named, so the hook's connection is known among the desktop's clients (xwininfo -tree).
    XStoreName(d, clock_window_, "Quilnex keyboard hook");
    // The window manager's active window: every change of it arrives in order.
    XSelectInput(d, root, PropertyChangeMask);
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &opcode, &xkb_event_, &error, &major, &minor)) {
      constexpr unsigned kMask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(d, XkbUseCoreKbd, kMask, kMask);
      // The keyboard group (the layout) in effect: a grabbed press carries only the core
      // protocol's share of the state, without it.
      XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
      XkbStateRec state{};
      if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) group_ = state.group;
    } else {
      xkb_event_ = -1;
    }
    watch_focus();
  }

  // The top-level window (the root's child: the window manager's frame) that holds the
  // focus now: an application moving the focus among its own windows keeps it.
  Window focus_top() {
    Display* d = grab_.display;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == last_focus_) return last_focus_top_;
    const Window root = DefaultRootWindow(d);
    Window w = focus;
    for (int depth = 0; depth < 64 && w != None && w != PointerRoot && w != root; ++depth) {
      Window r = None, parent = None;
      XFreed<Window> children;
      unsigned n = 0;
      if (XQueryTree(d, w, &r, &parent, children.out(), &n) == 0) break;  // gone meanwhile
      if (parent == root || parent == None) break;
      w = parent;
    }
    last_focus_ = focus;
    last_focus_top_ = w;
    return w;
  }

  // Follows the top-level window that has the focus now with focus events, so a change of
  // focus comes in order with the presses too.
  void watch_focus() {
    Display* d = grab_.display;
    const Window focus = focus_top();
    if (focus == focus_watched_) return;
    const Window root = DefaultRootWindow(d);
    auto mask_of = [&](Window w, bool watched) {
      return (w == root ? PropertyChangeMask : NoEventMask) | (watched ? FocusChangeMask : NoEventMask);
    };
    // A window that is gone answers with an error, which the connection keeps to itself.
    if (focus_watched_ != None && focus_watched_ != PointerRoot) {
      XSelectInput(d, focus_watched_, mask_of(focus_watched_, false));
    }
    focus_watched_ = focus;
    if (focus != None && focus != PointerRoot) XSelectInput(d, focus, mask_of(focus, true));
  }

  void focus_changed(const char* how) {
    ++focus_epoch_;
    const Window before = focus_watched_;
    watch_focus();
    logging::debug(kTarget, "Focus moved ({}): window 0x{:x} -> 0x{:x}", how, before, focus_watched_);
  }

  void refresh_xtest_devices() {
    xtest_devices_.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(raw_.display, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") != nullptr) {
        xtest_devices_.insert(info[i].deviceid);
      }
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
  }

  void read_grab_events() {
    while (!grab_.broken() && XPending(grab_.display) > 0) {
      XEvent ev;
      XNextEvent(grab_.display, &ev);
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          keymap_stale_ = true;
          break;
        case KeyPress:
          // A press that came to us rather than to the focused window: a grabbed key's, or
          // one typed while that key's grab was on.
          taken_.push_back({ev.xkey.keycode, ev.xkey.time, ev.xkey.state, group_, focus_epoch_});
          break;
        case PropertyNotify:
          if (ev.xproperty.window == clock_window_) {
            server_now_ = ev.xproperty.time;
          } else if (ev.xproperty.atom == active_atom_) {
            focus_changed("active window");
          }
          break;
        case FocusOut:
          // The focus left the window and those inside it (not for a grab of the keyboard).
          if (ev.xfocus.window == focus_watched_ &&
              (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) &&
              ev.xfocus.detail <= NotifyNonlinearVirtual && ev.xfocus.detail != NotifyInferior) {
            focus_changed("focus out");
          }
          break;
        default:
          if (xkb_event_ >= 0 && ev.type == xkb_event_) {
            const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
            if (xkb.any.xkb_type == XkbStateNotify) {
              group_ = xkb.state.group;
            } else {
              keymap_stale_ = true;
            }
          }
          break;
      }
    }
  }

  void read_raw_events() {
    while (!raw_.broken() && XPending(raw_.display) > 0) {
      XEvent ev;
      XNextEvent(raw_.display, &ev);
      handle_raw(ev);
    }
  }

  void handle_raw(XEvent& ev) {
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(raw_.display, &ev.xcookie)) return;
    if (ev.xcookie.evtype == XI_HierarchyChanged) {
      release_keys_of_gone_devices(*static_cast<const XIHierarchyEvent*>(ev.xcookie.data));
      refresh_xtest_devices();
      // Devices come and go: each is opened again when next typed on.
      for (auto& [id, dev] : devices_) XCloseDevice(grab_.display, dev);
      devices_.clear();
    } else if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
      const auto* re = static_cast<const XIRawEvent*>(ev.xcookie.data);
      const bool press = ev.xcookie.evtype == XI_RawKeyPress;
      const auto keycode = static_cast<unsigned>(re->detail);
      deliver(keycode, press, re->sourceid, re->time);
    }
    XFreeEventData(raw_.display, &ev.xcookie);
  }

  // A keyboard unplugged, disabled or taken off its master keyboard while keys of it were
  // down: their releases never come, so the hook delivers them itself. (The server lets go
  // of keys it still holds down itself, and those releases come first; a withheld modifier,
  // let go for the server already, is not among them.)
  void release_keys_of_gone_devices(const XIHierarchyEvent& he) {
    std::set<int> gone;
    for (int i = 0; i < he.num_info; ++i) {
      if (counts_as_gone(he.info[i].flags)) gone.insert(he.info[i].deviceid);
    }
    if (gone.empty()) return;
    int released = 0;
    for (unsigned kc = 0; kc < down_.size(); ++kc) {
      if (!down_[kc] || gone.count(down_source_[kc]) == 0) continue;
      const int source = down_source_[kc];
      stuck_.erase({kc, source});
      deliver(kc, false, source, he.time);
      ++released;
    }
    if (released > 0) {
      logging::info(kTarget, "A keyboard went away with {} keys down; they count as let go", released);
    }
  }

  bool take_sent(unsigned keycode, bool press, int source) {
    const auto now = std::chrono::steady_clock::now();
    while (!sent_.empty() && now - sent_.front().at > std::chrono::seconds(2)) sent_.pop_front();
    auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
      return s.keycode == keycode && s.press == press && s.source == source;
    });
    if (it == sent_.end()) return false;
    sent_.erase(it);
    return true;
  }
  bool sending(unsigned keycode, bool press, int source) const {
    return std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) {
      return s.keycode == keycode && s.press == press && s.source == source;
    });
  }

  void deliver(unsigned keycode, bool press, int source, Time time) {
    const bool ours = take_sent(keycode, press, source);
    const bool synthetic = xtest_devices_.count(source) != 0;
    // A key the program simulates itself (a paste chord, a held modifier let go for it and
    // pressed again) is no key of the user's: the keys the poller reads stay as the user
    // holds them, so the trigger let go for a paste never reads as released.
    const bool simulated =
        !ours && synthetic && simulated_keys::take(vk_for_x_keycode(keycode), press, std::chrono::steady_clock::now());
    if (!ours) {
      // Released while our own press of it was on its way: the server then holds the key
      // down for nobody once that press arrives; it is let go after it.
      if (!press && sending(keycode, true, source)) stuck_.insert({keycode, source});
      if (keycode < down_.size()) {
        down_[keycode] = press;
        if (press) down_source_[keycode] = source;
      }
      if (!simulated) keys_->set(keycode, press);
    } else if (press && stuck_.erase({keycode, source}) != 0) {
      unstick_.push_back({keycode, source, {false}});
    }
    KeyMessage m;
    const unsigned evdev = keycode >= 8 ? keycode - 8 : 0;
    m.vk = vk_for_x_keycode(keycode);
    m.scan = synthetic ? 0 : evdev;
    const bool alt = m.vk == 164 || m.vk == 165;
    m.message = press ? (alt ? kWmSysKeyDown : kWmKeyDown) : (alt ? kWmSysKeyUp : kWmKeyUp);
    m.flags = (synthetic || ours ? 0x10u : 0u) | (press ? 0u : 0x80u);
    m.own = ours || simulated;
    const KeyVerdict v = (*proc_)(m);
    if (!ours && keycode < withheld_press_.size()) {
      if (press) {
        withheld_press_[keycode] = v == KeyVerdict::Withhold ? std::optional(static_cast<std::uint32_t>(time)) : std::nullopt;
      } else {
        released_at_[keycode] = static_cast<std::uint32_t>(time);
      }
    }
    // Only presses are looked up: the grab takes presses.
    if (press) {
      seen_[seen_next_] = {keycode, time, source, v, m.own, false, ++delivered_};
      seen_next_ = (seen_next_ + 1) % seen_.size();
    }
  }

  Seen* find_seen(unsigned keycode, Time time) {
    for (Seen& s : seen_) {
      if (s.keycode == keycode && s.time == time) return &s;
    }
    return nullptr;
  }

  // Whether a key of the user's typed after `t` (seen as `seen`) has reached the application
  // already, no grab taking it: `t` typed now would come after it. Only keys from before the
  // time read count: every press the grab took until then is known, while one of the same
  // millisecond may still be on its way.
  bool overtaken(const Seen& seen) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return s.keycode != 0 && !s.own && !s.taken && s.order > seen.order &&
             later(static_cast<std::uint32_t>(server_now_), static_cast<std::uint32_t>(s.time));
    });
  }

  // Presses our grab took from the focused window. Once the procedure has answered for
  // them the keyboard is given back, and the ones it let through are typed again, in the
  // order they came, before any key typed later; those that are stale, came to a window
  // that no longer has the focus, or were overtaken by a later key are dropped.
  void pass_on_taken_presses() {
    if (taken_.empty()) return;
    pass_on_batch();
    // One line for the batch, however many presses it dropped.
    if (dropped_ > 0) {
      logging::warn(kTarget, "{} keys typed while Quilnex was not answering were dropped", dropped_);
      dropped_ = 0;
    }
  }

  void pass_on_batch() {
    auto pass_any = [&] {
      return std::any_of(taken_.begin(), taken_.end(), [&](const Taken& t) {
        const Seen* seen = find_seen(t.keycode, t.time);
        return seen == nullptr || seen->verdict == KeyVerdict::PassOn;
      });
    };
    if (pass_any() && !raw_.broken() && !grab_.broken()) {
      // The server's time now (a property change's), every press the grab has taken and
      // every focus change until then, whether the focus is still where those events left
      // it, and every raw event up to then (which also tells whether each key is still
      // down): keys typed after them wait in the grab.
      XChangeProperty(grab_.display, clock_window_, clock_atom_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
      XSync(grab_.display, False);
      read_grab_events();
      if (focus_top() != focus_watched_) focus_changed("query");
      XSync(raw_.display, False);
      read_raw_events();
    }
    std::vector<Taken> taken;
    taken.swap(taken_);
    // Everything that may ask the server (the keyboards to type on, opened once; the keymap
    // that tells what each key does, read again after a change) is done before the grab
    // ends: a round trip between the grab's end and the keys typed again would let a key
    // typed meanwhile reach the application before them.
    for (const Taken& t : taken) {
      if (Seen* seen = find_seen(t.keycode, t.time)) {
        seen->taken = true;
        (void)device(seen->source);
      }
    }
    // Every press of the batch is known as taken before any is looked at: one taken later
    // never overtakes it.
    std::vector<TakenPress> facts;
    facts.reserve(taken.size());
    for (const Taken& t : taken) {
      const Seen* seen = find_seen(t.keycode, t.time);
      TakenPress f;
      f.keycode = t.keycode;
      f.time = static_cast<std::uint32_t>(t.time);
      f.grabbed = is_grabbed(t.keycode);
      f.delivered = seen != nullptr;
      f.withheld = seen != nullptr && seen->verdict == KeyVerdict::Withhold;
      f.down = t.keycode < down_.size() && down_[t.keycode];
      f.withheld_press = withheld_press_[t.keycode];
      f.same_focus = t.focus == focus_epoch_;
      f.overtaken = seen != nullptr && overtaken(*seen);
      f.action = key_action(t.keycode, t.group);
      f.state = t.state;
      facts.push_back(f);
    }
    const std::vector<PressDecision> verdicts = decide_pass_on(
        facts, {static_cast<std::uint32_t>(server_now_), options_.fresh_for}, released_at_, hold_);
    // A withheld key held down would repeat: each of the server's repeats would take the
    // keyboard for a moment (the grab begins again), so the focused window would lose and
    // regain the focus many times a second. It repeats no more until it is let go.
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const TakenPress& f = facts[i];
      if (verdicts[i].what == PassOn::Withhold && f.delivered && f.down && !repeat_stopped(f.keycode) &&
          set_repeat(f.keycode, false)) {
        repeat_stopped_.push_back(f.keycode);
      }
    }
    // Ends the grab these presses began; a newer one (a later press still unread) stays.
    XUngrabKeyboard(grab_.display, taken.back().time);
    std::vector<Typed> again;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const Taken& t = taken[i];
      const PressDecision& d = verdicts[i];
      if (d.counted) ++dropped_;
      if (d.lock) keep_lock(t.keycode, d.lock->mods, d.lock->locked, d.lock->now);
      const Seen* seen = find_seen(t.keycode, t.time);
      if (d.release == Release::LetGo) {
        // Its release by the user still arrives as a raw event.
        again.push_back({t.keycode, seen != nullptr ? seen->source : down_source_[t.keycode], {false}});
      }
      if (d.what != PassOn::Type) continue;
      // The server holds a key that is down as down: it is let go and pressed again; one
      // already let go is pressed and let go.
      again.push_back({t.keycode, seen->source, facts[i].down ? std::vector{false, true} : std::vector{true, false}});
    }
    if (!again.empty()) type_again(again);
    // Presses the grab took until the server ended it are typed again now, while the keys
    // they were typed with are still down, not at the next wake-up.
    if (!grab_.broken()) {
      XSync(grab_.display, False);
      read_grab_events();
    }
    if (!taken_.empty()) {
      read_raw_events();
      pass_on_batch();
    }
  }

  // Sets the locked `mods` to `locked` once the key is up, and at once too when `now`.
  void keep_lock(unsigned keycode, unsigned mods, unsigned locked, bool now) {
    if (now) XkbLockModifiers(grab_.display, XkbUseCoreKbd, mods, locked);
    locks_.push_back({keycode, mods, locked});
  }

  bool repeat_stopped(unsigned keycode) const {
    return std::find(repeat_stopped_.begin(), repeat_stopped_.end(), keycode) != repeat_stopped_.end();
  }

  // Switches the server's auto-repeat of `keycode` off or on again; whether it repeated
  // (and, switching it off, was switched off).
  bool set_repeat(unsigned keycode, bool on) {
    if (grab_.broken() || keycode >= 256) return false;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (desc == nullptr) return false;
    bool repeated = false;
    if (XkbGetControls(grab_.display, XkbPerKeyRepeatMask, desc) == Success && desc->ctrls != nullptr) {
      unsigned char& byte = desc->ctrls->per_key_repeat[keycode / 8];
      const auto b = static_cast<unsigned char>(1u << (keycode % 8));
      repeated = (byte & b) != 0;
      if (repeated != on) {
        byte = static_cast<unsigned char>(on ? byte | b : byte & ~b);
        XkbSetControls(grab_.display, XkbPerKeyRepeatMask, desc);
      }
    }
    XkbFreeKeyboard(desc, 0, True);
    return on || repeated;
  }

  // The keys whose repeat was switched off while withheld repeat again once let go.
  void restore_repeats() {
    for (auto it = repeat_stopped_.begin(); it != repeat_stopped_.end();) {
      if (*it < down_.size() && down_[*it]) {
        ++it;
        continue;
      }
      (void)set_repeat(*it, true);
      it = repeat_stopped_.erase(it);
    }
  }

  void restore_locks() {
    if (grab_.broken()) return;
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->keycode < down_.size() && down_[it->keycode]) {
        ++it;
        continue;
      }
      // Its release has reached the server, which acted on it already.
      XkbLockModifiers(grab_.display, XkbUseCoreKbd, it->mods, it->locked);
      it = locks_.erase(it);
    }
  }

  XDevice* device(int id) {
    if (auto it = devices_.find(id); it != devices_.end()) return it->second;
    ErrorTrap trap(grab_.display);
    XDevice* d = XOpenDevice(grab_.display, static_cast<XID>(id));
    if (trap.sync() != 0 || d == nullptr) return nullptr;
    devices_[id] = d;
    return d;
  }

  // What `keycode` does in keyboard group `group`: the same key is right Alt in one layout
  // and AltGr in another.
  KeyAction key_action(unsigned keycode, int group) {
    constexpr unsigned kShortcutMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    if (keymap_stale_) {
      keymap_stale_ = false;
      if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = XkbGetMap(grab_.display, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
    }
    if (xkb_ == nullptr || keycode < xkb_->min_key_code || keycode > xkb_->max_key_code) {
      // No keymap to read: the key's symbol in that group tells.
      switch (XkbKeycodeToKeysym(grab_.display, static_cast<KeyCode>(keycode), group, 0)) {
        case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: case XK_Super_L:
        case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R: case XK_Control_L: case XK_Control_R:
        case XK_Shift_L: case XK_Shift_R:
          return {KeyRole::Modifier, 0};
        case XK_Caps_Lock:
          return {KeyRole::Lock, LockMask};
        default:
          return {};
      }
    }
    const auto kc = static_cast<KeyCode>(keycode);
    const int groups = XkbKeyNumGroups(xkb_, kc);
    if (groups == 0 || !XkbKeyHasActions(xkb_, kc)) return {};
    int g = group;
    if (g >= groups) {
      const unsigned char info = XkbKeyGroupInfo(xkb_, kc);
      switch (XkbOutOfRangeGroupAction(info)) {
        case XkbRedirectIntoRange:
          g = XkbOutOfRangeGroupNumber(info) < groups ? XkbOutOfRangeGroupNumber(info) : 0;
          break;
        case XkbClampIntoRange:
          g = groups - 1;
          break;
        default:
          g %= groups;
          break;
      }
    }
    const XkbAction* act = XkbKeyActionEntry(xkb_, kc, 0, g);
    if (act == nullptr) return {};
    const unsigned mods = act->mods.mask;
    switch (act->type) {
      case XkbSA_LockMods:
        return mods != 0 ? KeyAction{KeyRole::Lock, mods} : KeyAction{};
      case XkbSA_SetMods:
      case XkbSA_LatchMods:
        // AltGr (the third level's modifier, Mod5) and the fifth level's (Mod3) choose
        // characters: such keys stay down.
        if ((mods & kShortcutMods) != 0 && (mods & (Mod3Mask | Mod5Mask)) == 0) return {KeyRole::Modifier, mods};
        return {};
      default:
        return {};
    }
  }

  // Types key events on the keyboards they came from through XTest, all in one go, with
  // our grabs of those keys lifted meanwhile so the presses reach the focused window.
  void type_again(const std::vector<Typed>& keys) {
    if (grab_.broken()) return;
    if (options_.before_typing_again) options_.before_typing_again();
    // A press typed during the program's own paste or copy chord would become part of it:
    // it waits for the chord's end.
    if (std::any_of(keys.begin(), keys.end(), [](const Typed& k) {
          return std::find(k.presses.begin(), k.presses.end(), true) != k.presses.end();
        })) {
      (void)simulated_keys::wait_no_chord();
    }
    Display* d = grab_.display;
    std::vector<std::pair<const Typed*, XDevice*>> sendable;
    for (const Typed& k : keys) {
      if (XDevice* dev = device(k.source)) {
        sendable.push_back({&k, dev});
      } else {
        logging::warn(kTarget, "Cannot pass {} on: its keyboard is gone", key_name(d, k.keycode));
      }
    }
    std::vector<unsigned> lifted;
    ErrorTrap trap(d);
    for (auto [k, dev] : sendable) {
      const bool presses = std::find(k->presses.begin(), k->presses.end(), true) != k->presses.end();
      if (presses && is_grabbed(k->keycode) &&
          std::find(lifted.begin(), lifted.end(), k->keycode) == lifted.end()) {
        XUngrabKey(d, static_cast<int>(k->keycode), AnyModifier, DefaultRootWindow(d));
        lifted.push_back(k->keycode);
      }
      for (bool press : k->presses) {
        sent_.push_back({k->keycode, press, k->source, std::chrono::steady_clock::now()});
        XTestFakeDeviceKeyEvent(d, dev, k->keycode, press ? True : False, nullptr, 0, CurrentTime);
      }
    }
    if (trap.sync() != 0) logging::warn(kTarget, "Passing keys on failed");
    for (unsigned kc : lifted) (void)grab_key(kc);
  }

  bool grab_key(unsigned keycode) {
    Display* d = grab_.display;
    const Window root = DefaultRootWindow(d);
    const int kc = static_cast<int>(keycode);
    {
      // BadAccess comes asynchronously: the trap's round trip brings it in.
      ErrorTrap trap(d);
      XGrabKey(d, kc, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
      if (trap.sync() != BadAccess) return true;
    }
    // Someone binds the key with some modifier: take it with the lock modifiers only.
    constexpr std::array<unsigned, 4> kLocks = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    {
      ErrorTrap trap(d);
      for (unsigned m : kLocks) XGrabKey(d, kc, m, root, False, GrabModeAsync, GrabModeAsync);
      if (trap.sync() != BadAccess) return true;
    }
    {
      ErrorTrap trap(d);
      for (unsigned m : kLocks) XUngrabKey(d, kc, m, root);
      (void)trap.sync();
    }
    logging::warn(kTarget, "Cannot withhold {}: another program has grabbed it; it is only observed",
                  key_name(d, keycode));
    return false;
  }

  void update_grabs() {
    if (grab_.broken()) return;
    const WithheldKeys want = withheld_ ? withheld_() : WithheldKeys{};
    if (want == grabbed_vks_) return;
    Display* d = grab_.display;
    for (unsigned kc : grabbed_codes_) {
      XUngrabKey(d, static_cast<int>(kc), AnyModifier, DefaultRootWindow(d));
    }
    grabbed_codes_.clear();
    for (std::uint32_t vk : want) {
      if (vk == 0) continue;
      auto kc = x_keycode_for_vk(vk);
      if (!kc || is_grabbed(*kc)) continue;
      // A key only observed stays in the list so it is not tried at every wake.
      if (grab_key(*kc)) logging::debug(kTarget, "Grabbed {} to withhold it", key_name(d, *kc));
      grabbed_codes_.push_back(*kc);
    }
    XSync(d, False);
    grabbed_vks_ = want;
  }

  KeyboardOptions options_;
  WithheldKeysFn withheld_;
  std::shared_ptr<DeliveredKeys> keys_;
  bool feeding_ = false;
  Connection raw_, grab_;
  int xi_opcode_ = 0;
  int quit_fd_ = -1;
  int withheld_fd_ = -1;  // written when the keys to withhold change
  bool withheld_news_ = false;  // withheld_fd_ was read: ask for the keys at the next round
  std::set<int> xtest_devices_;
  std::map<int, XDevice*> devices_;  // keyboards opened to type on, by device id
  const KeyProc* proc_ = nullptr;
  WithheldKeys grabbed_vks_{};
  std::vector<unsigned> grabbed_codes_;
  std::array<bool, 256> down_{};  // as delivered
  std::array<int, 256> down_source_{};  // the device each key went down on
  std::array<Seen, 64> seen_{};
  std::size_t seen_next_ = 0;
  std::uint64_t delivered_ = 0;  // presses delivered
  std::vector<Taken> taken_;
  std::deque<Sent> sent_;
  std::set<std::pair<unsigned, int>> stuck_;
  std::vector<Typed> unstick_;  // keys to let go once more
  std::vector<LockRestore> locks_;
  // The server's clock: a property of our own window, changed to read the time.
  Window clock_window_ = None;
  Atom clock_atom_ = None;
  Time server_now_ = 0;
  // The focus: the window followed, and a count of the changes seen.
  Atom active_atom_ = None;
  Window focus_watched_ = None;
  Window last_focus_ = None, last_focus_top_ = None;  // the focus last asked for, and its top level
  std::uint64_t focus_epoch_ = 0;
  int xkb_event_ = -1;
  XkbDescPtr xkb_ = nullptr;
  bool keymap_stale_ = true;
  int group_ = 0;  // the keyboard group in effect, as the events read so far tell
  std::size_t dropped_ = 0;  // presses dropped in the batch being passed on
  std::array<std::optional<std::uint32_t>, 256> withheld_press_{};  // each key's last press, when withheld
  ReleaseTimes released_at_{};  // each key's last release delivered
  HoldState hold_;  // the hold the presses taken last belong to
  std::vector<unsigned> repeat_stopped_;  // withheld keys held down, their repeat off until let go
};

// The keys held down, like the system's asynchronous key state: while a hook of the same
// backend runs, what it has delivered; otherwise the server's keymap, asked at each read.
class X11KeyState final : public KeyState {
 public:
  X11KeyState(std::string display, std::shared_ptr<DeliveredKeys> keys)
      : display_(std::move(display)), keys_(std::move(keys)) {}
  ~X11KeyState() override { keys_->set_watch(this, {}, nullptr); }

  void watch(const std::vector<std::uint32_t>& vks, util::Wakeup* wake) override {
    std::vector<unsigned> codes;
    for (std::uint32_t vk : vks) {
      if (auto kc = x_keycode_for_vk(vk); kc && *kc < 256) codes.push_back(*kc);
    }
    if (codes == watched_ && wake == wake_) return;
    watched_ = codes;
    wake_ = wake;
    keys_->set_watch(this, std::move(codes), wake);
  }
  // What a hook delivers is known at once; the X server's keymap only when asked.
  bool signals_changes() const override { return keys_->live.load() > 0; }

  bool is_down(std::uint32_t vk) override {
    auto kc = x_keycode_for_vk(vk);
    if (!kc || *kc >= 256) return false;
    if (keys_->live.load() > 0) return keys_->down(*kc);
    if (conn_.display == nullptr && !tried_) {
      tried_ = true;
      if (!conn_.open(display_)) {
        logging::warn(kTarget, "Key state: cannot open X display \"{}\"", display_name_for_error(display_));
      }
    }
    if (conn_.broken()) return false;
    std::array<char, 32> keys{};
    XQueryKeymap(conn_.display, keys.data());
    if (conn_.broken()) return false;
    return bit(keys, *kc);
  }

 private:
  std::string display_;
  std::shared_ptr<DeliveredKeys> keys_;
  Connection conn_;
  bool tried_ = false;
  std::vector<unsigned> watched_;
  util::Wakeup* wake_ = nullptr;
};

class X11Backend final : public KeyboardBackend {
 public:
  explicit X11Backend(KeyboardOptions o) : options_(std::move(o)) {}
  util::Result<std::unique_ptr<KeyboardHook>, std::string> install(WithheldKeysFn withheld) override {
    auto hook = std::make_unique<X11Hook>(options_, std::move(withheld), keys_);
    if (auto err = hook->open()) return util::unexpected(*err);
    return std::unique_ptr<KeyboardHook>(std::move(hook));
  }
  std::unique_ptr<KeyState> open_key_state() override {
    return std::make_unique<X11KeyState>(options_.display, keys_);
  }

 private:
  KeyboardOptions options_;
  std::shared_ptr<DeliveredKeys> keys_ = std::make_shared<DeliveredKeys>();
};

}  // namespace

std::optional<VkScan> from_x_keycode(unsigned keycode) {
  if (keycode < 8 || keycode - 8 >= kVkByEvdev.size()) return std::nullopt;
  const unsigned evdev = keycode - 8;
  if (kVkByEvdev[evdev] == 0) return std::nullopt;
  return VkScan{kVkByEvdev[evdev], evdev};
}

std::uint32_t vk_for_x_keycode(unsigned keycode) {
  auto vs = from_x_keycode(keycode);
  return vs ? vs->vk : 256 + keycode;
}

std::optional<unsigned> x_keycode_for_vk(std::uint32_t vk) {
  if (vk == 0 || vk > 255) return std::nullopt;
  for (unsigned evdev = 0; evdev < kVkByEvdev.size(); ++evdev) {
    if (kVkByEvdev[evdev] == vk) return evdev + 8;  // the main key where two share a vk
  }
  return std::nullopt;
}

std::shared_ptr<KeyboardBackend> make_keyboard_backend(KeyboardOptions options) {
  return std::make_shared<X11Backend>(std::move(options));
}

}  // namespace quilnex::platform::x11
