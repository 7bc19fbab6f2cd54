#include "platform/linux/keyboard_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/linux/x11.h"
#include "platform/simulated_keys.h"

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

class X11Hook final : public KeyboardHook {
 public:
  X11Hook(KeyboardOptions options, WithheldKeysFn withheld)
      : options_(std::move(options)), withheld_(std::move(withheld)) {}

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
        (major == 2 && minor < 1)) {
      return "the X server's XInput is older than 2.1";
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
    XSync(raw_.display, False);
    refresh_xtest_devices();
    quit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quit_fd_ < 0) return std::string("eventfd failed: ") + std::strerror(errno);
    guard_ = std::thread([this] { run_guard(); });
    return std::nullopt;
  }

  ~X11Hook() override {
    {
      std::lock_guard l(guard_mu_);
      guard_stop_ = true;
    }
    guard_cv_.notify_all();
    if (guard_.joinable()) guard_.join();
    if (grab_.display != nullptr && !grab_.broken()) {
      for (unsigned kc : grabbed_codes_) {
        XUngrabKey(grab_.display, static_cast<int>(kc), AnyModifier, DefaultRootWindow(grab_.display));
      }
      XSync(grab_.display, False);
    }
    if (quit_fd_ >= 0) ::close(quit_fd_);
  }

  void run(const KeyProc& proc) override {
    proc_ = &proc;
    update_grabs();
    for (;;) {
      while (!raw_.broken() && XPending(raw_.display) > 0) {
        XEvent ev;
        XNextEvent(raw_.display, &ev);
        handle_raw(ev);
      }
      while (!grab_.broken() && XPending(grab_.display) > 0) {
        XEvent ev;
        XNextEvent(grab_.display, &ev);
        if (ev.type == KeyPress) handle_grabbed_press(ev.xkey);
      }
      if (raw_.broken() || grab_.broken()) {
        logging::warn(kTarget, "X connection lost; the keyboard hook ends");
        break;
      }
      update_grabs();
      std::array<pollfd, 3> fds{{{ConnectionNumber(raw_.display), POLLIN, 0},
                                 {ConnectionNumber(grab_.display), POLLIN, 0},
                                 {quit_fd_, POLLIN, 0}}};
      // Wakes now and then to pick up changed keys to withhold.
      int n = ::poll(fds.data(), fds.size(), 100);
      if (n < 0 && errno != EINTR) break;
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t v = 0;
        (void)!::read(quit_fd_, &v, sizeof v);
        break;
      }
    }
    proc_ = nullptr;
  }

  void post_quit() override {
    std::uint64_t one = 1;
    (void)!::write(quit_fd_, &one, sizeof one);
  }

 private:
  // An event handled from one connection, waiting for its twin from the other: a grabbed
  // press arrives both as a raw event and as a core event; each is handled once.
  struct Seen {
    unsigned keycode = 0;
    bool press = false;
    Time time = 0;
    KeyVerdict verdict = KeyVerdict::PassOn;
    bool from_raw = false;
    bool matched = true;  // empty slots match nothing
  };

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

  // Takes the unmatched twin of an event, handled from the other connection.
  const Seen* take_twin(unsigned keycode, bool press, Time time, bool twin_from_raw) {
    for (Seen& s : seen_) {
      if (!s.matched && s.from_raw == twin_from_raw && s.time == time && s.keycode == keycode &&
          s.press == press) {
        s.matched = true;
        return &s;
      }
    }
    return nullptr;
  }

  KeyVerdict deliver(unsigned keycode, bool press, bool synthetic, Time time, bool from_raw) {
    KeyMessage m;
    const unsigned evdev = keycode >= 8 ? keycode - 8 : 0;
    auto vs = from_x_keycode(keycode);
    m.vk = vs ? vs->vk : 255;
    m.scan = synthetic ? 0 : evdev;
    const bool alt = m.vk == 164 || m.vk == 165;
    m.message = press ? (alt ? kWmSysKeyDown : kWmKeyDown) : (alt ? kWmSysKeyUp : kWmKeyUp);
    m.flags = (synthetic ? 0x10u : 0u) | (press ? 0u : 0x80u);
    m.own = synthetic && simulated_keys::take(m.vk, press, std::chrono::steady_clock::now());
    const KeyVerdict v = (*proc_)(m);
    // Only a grabbed press has a twin to wait for.
    const bool grabbed = press && std::find(grabbed_codes_.begin(), grabbed_codes_.end(), keycode) !=
                                      grabbed_codes_.end();
    seen_[seen_next_] = {keycode, press, time, v, from_raw, !grabbed};
    seen_next_ = (seen_next_ + 1) % seen_.size();
    return v;
  }

  void handle_raw(XEvent& ev) {
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(raw_.display, &ev.xcookie)) return;
    if (ev.xcookie.evtype == XI_HierarchyChanged) {
      refresh_xtest_devices();
    } else if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
      const auto* re = static_cast<const XIRawEvent*>(ev.xcookie.data);
      const bool press = ev.xcookie.evtype == XI_RawKeyPress;
      const auto keycode = static_cast<unsigned>(re->detail);
      if (take_twin(keycode, press, re->time, false) == nullptr) {
        // A grabbed key's press froze the keyboard: the guard watches from now on, even
        // while the procedure below runs.
        if (press && std::find(grabbed_codes_.begin(), grabbed_codes_.end(), keycode) !=
                         grabbed_codes_.end()) {
          arm_guard(re->time);
        }
        const bool synthetic =
            xtest_devices_.count(re->sourceid) != 0 || xtest_devices_.count(re->deviceid) != 0;
        deliver(keycode, press, synthetic, re->time, true);
      }
    }
    XFreeEventData(raw_.display, &ev.xcookie);
  }

  // A press of a grabbed key: the keyboard is frozen until it is answered.
  void arm_guard(Time time) {
    {
      std::lock_guard l(guard_mu_);
      if (frozen_ == time || replayed_ == time) return;
      frozen_ = time;
      frozen_deadline_ = std::chrono::steady_clock::now() + options_.freeze_guard;
    }
    guard_cv_.notify_all();
  }

  void handle_grabbed_press(const XKeyEvent& key) {
    arm_guard(key.time);
    const Seen* seen = take_twin(key.keycode, true, key.time, true);
    if (seen == nullptr && !raw_.broken()) {
      // Its raw event was sent first; a round trip brings it in.
      XSync(raw_.display, False);
      while (seen == nullptr && !raw_.broken() && XPending(raw_.display) > 0) {
        XEvent ev;
        XNextEvent(raw_.display, &ev);
        handle_raw(ev);
        seen = take_twin(key.keycode, true, key.time, true);
      }
    }
    const KeyVerdict v =
        seen != nullptr ? seen->verdict : deliver(key.keycode, true, false, key.time, false);
    answer(key.time, v);
  }

  void answer(Time time, KeyVerdict v) {
    std::lock_guard l(guard_mu_);
    if (!frozen_ || *frozen_ != time) return;  // the guard has replayed it already
    frozen_.reset();
    if (v == KeyVerdict::Withhold) {
      // Ending the grab consumes the press and thaws the keyboard; keys queued behind it,
      // and every key typed during the hold, go to the focused application.
      XUngrabKeyboard(grab_.display, time);
    } else {
      XAllowEvents(grab_.display, ReplayKeyboard, time);
    }
    XFlush(grab_.display);
  }

  void run_guard() {
    std::unique_lock l(guard_mu_);
    while (!guard_stop_) {
      if (!frozen_) {
        guard_cv_.wait(l);
        continue;
      }
      if (std::chrono::steady_clock::now() < frozen_deadline_) {
        guard_cv_.wait_until(l, frozen_deadline_);
        continue;
      }
      logging::warn(kTarget, "Keyboard grab still frozen after {}ms; passing the key on",
                    options_.freeze_guard.count());
      XAllowEvents(grab_.display, ReplayKeyboard, *frozen_);
      XFlush(grab_.display);
      replayed_ = frozen_;
      frozen_.reset();
    }
  }

  bool grab_key(unsigned keycode) {
    Display* d = grab_.display;
    const Window root = DefaultRootWindow(d);
    const int kc = static_cast<int>(keycode);
    {
      // BadAccess comes asynchronously: the trap's round trip brings it in.
      ErrorTrap trap(d);
      XGrabKey(d, kc, AnyModifier, root, False, GrabModeAsync, GrabModeSync);
      if (trap.sync() != BadAccess) return true;
    }
    // Someone binds the key with some modifier: take it with the lock modifiers only.
    constexpr std::array<unsigned, 4> kLocks = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    {
      ErrorTrap trap(d);
      for (unsigned m : kLocks) XGrabKey(d, kc, m, root, False, GrabModeAsync, GrabModeSync);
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
      if (!kc || std::find(grabbed_codes_.begin(), grabbed_codes_.end(), *kc) != grabbed_codes_.end()) {
        continue;
      }
      // A key only observed stays in the list so it is not tried at every wake.
      if (grab_key(*kc)) logging::debug(kTarget, "Grabbed {} to withhold it", key_name(d, *kc));
      grabbed_codes_.push_back(*kc);
    }
    XSync(d, False);
    grabbed_vks_ = want;
  }

  KeyboardOptions options_;
  WithheldKeysFn withheld_;
  Connection raw_, grab_;
  int xi_opcode_ = 0;
  int quit_fd_ = -1;
  std::set<int> xtest_devices_;
  const KeyProc* proc_ = nullptr;
  WithheldKeys grabbed_vks_{};
  std::vector<unsigned> grabbed_codes_;
  std::array<Seen, 32> seen_{};
  std::size_t seen_next_ = 0;

  std::mutex guard_mu_;
  std::condition_variable guard_cv_;
  std::optional<Time> frozen_;
  std::optional<Time> replayed_;  // the last press the guard passed on
  std::chrono::steady_clock::time_point frozen_deadline_;
  bool guard_stop_ = false;
  std::thread guard_;
};

// The keys held down, like the system's asynchronous key state: seeded from the keymap,
// then kept up to date by the master keyboards' raw key events, read on a connection and a
// thread of its own. A poll reads memory instead of asking the X server (the keymap is one
// round trip each time); without XInput 2 each poll asks for the keymap.
class X11KeyState final : public KeyState {
 public:
  explicit X11KeyState(const std::string& display) {
    if (!conn_.open(display)) {
      logging::warn(kTarget, "Key state: cannot open X display \"{}\"", display_name_for_error(display));
      return;
    }
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(conn_.display, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(conn_.display, &major, &minor) != Success || major < 2) {
      return;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> keys{};
    XISetMask(keys.data(), XI_RawKeyPress);
    XISetMask(keys.data(), XI_RawKeyRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(keys.size()), keys.data()};
    XISelectEvents(conn_.display, DefaultRootWindow(conn_.display), &em, 1);
    // The keymap after the selection: a change in between also arrives as an event.
    std::array<char, 32> now{};
    XQueryKeymap(conn_.display, now.data());
    if (conn_.broken()) return;
    for (std::size_t i = 0; i < now.size(); ++i) bits_[i].store(static_cast<unsigned char>(now[i]));
    quit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quit_fd_ < 0) return;
    try {
      reader_ = std::thread([this] { read_events(); });
    } catch (const std::system_error&) {
      return;
    }
    live_ = true;
  }

  ~X11KeyState() override {
    if (reader_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(quit_fd_, &one, sizeof one);
      reader_.join();
    }
    if (quit_fd_ >= 0) ::close(quit_fd_);
  }

  bool is_down(std::uint32_t vk) override {
    if (conn_.display == nullptr) return false;
    auto kc = x_keycode_for_vk(vk);
    if (!kc || *kc >= 256) return false;
    if (live_) {
      if (lost_.load()) return false;
      return (bits_[*kc / 8].load() & (1u << (*kc % 8))) != 0;
    }
    if (conn_.broken()) return false;
    std::array<char, 32> keys{};
    XQueryKeymap(conn_.display, keys.data());
    if (conn_.broken()) return false;
    return (static_cast<unsigned char>(keys[*kc / 8]) & (1u << (*kc % 8))) != 0;
  }

 private:
  void read_events() {
    Display* d = conn_.display;
    for (;;) {
      while (!conn_.broken() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_ || !XGetEventData(d, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
          if (raw->detail >= 0 && raw->detail < 256) {
            const auto bit = static_cast<unsigned char>(1u << (raw->detail % 8));
            auto& byte = bits_[static_cast<std::size_t>(raw->detail) / 8];
            if (ev.xcookie.evtype == XI_RawKeyPress) {
              byte.fetch_or(bit);
            } else {
              byte.fetch_and(static_cast<unsigned char>(~bit));
            }
          }
        }
        XFreeEventData(d, &ev.xcookie);
      }
      if (conn_.broken()) {
        logging::warn(kTarget, "Key state: X connection lost");
        lost_.store(true);
        return;
      }
      std::array<pollfd, 2> fds{{{ConnectionNumber(d), POLLIN, 0}, {quit_fd_, POLLIN, 0}}};
      // Key events, the connection's end or the quit signal wake it; the bound only keeps
      // the wait finite.
      int n = ::poll(fds.data(), fds.size(), 60'000);
      if (n < 0 && errno != EINTR) {
        lost_.store(true);
        return;
      }
      if (fds[1].revents != 0) return;
    }
  }

  Connection conn_;
  int xi_opcode_ = 0;
  bool live_ = false;
  std::atomic<bool> lost_{false};
  std::array<std::atomic<unsigned char>, 32> bits_{};
  int quit_fd_ = -1;
  std::thread reader_;
};

class X11Backend final : public KeyboardBackend {
 public:
  explicit X11Backend(KeyboardOptions o) : options_(std::move(o)) {}
  util::Result<std::unique_ptr<KeyboardHook>, std::string> install(WithheldKeysFn withheld) override {
    auto hook = std::make_unique<X11Hook>(options_, std::move(withheld));
    if (auto err = hook->open()) return util::unexpected(*err);
    return std::unique_ptr<KeyboardHook>(std::move(hook));
  }
  std::unique_ptr<KeyState> open_key_state() override {
    return std::make_unique<X11KeyState>(options_.display);
  }

 private:
  KeyboardOptions options_;
};

}  // namespace

std::optional<VkScan> from_x_keycode(unsigned keycode) {
  if (keycode < 8 || keycode - 8 >= kVkByEvdev.size()) return std::nullopt;
  const unsigned evdev = keycode - 8;
  if (kVkByEvdev[evdev] == 0) return std::nullopt;
  return VkScan{kVkByEvdev[evdev], evdev};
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
