// Simulated keys and mouse input through XTest, and the keys held now.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/input_simulator.h"
#include "platform/linux/x11_key_grabs.h"
#include "platform/linux/x11_keycodes.h"
#include "platform/linux/x11.h"
#include "platform/simulated_keys.h"

namespace quilnex::platform {

namespace {

const std::string kNoDisplay = "cannot open the X display";

constexpr std::uint16_t kModifierKeys[] = {vk::kLShift,   vk::kRShift, vk::kLControl, vk::kRControl,
                                           vk::kLMenu,    vk::kRMenu,  vk::kLWin,     vk::kRWin};

bool is_modifier(std::uint16_t k) {
  return std::find(std::begin(kModifierKeys), std::end(kModifierKeys), k) != std::end(kModifierKeys);
}

// The same modifier on the other side of the keyboard; any other key is its own.
std::uint16_t twin_of(std::uint16_t k) {
  constexpr std::pair<std::uint16_t, std::uint16_t> kTwins[] = {
      {vk::kLShift, vk::kRShift}, {vk::kLControl, vk::kRControl}, {vk::kLMenu, vk::kRMenu}, {vk::kLWin, vk::kRWin}};
  for (auto [left, right] : kTwins) {
    if (k == left) return right;
    if (k == right) return left;
  }
  return k;
}

// The raw key events of every master keyboard, read on a connection of its own from
// before held modifiers are let go until they are pressed again. Raw events come from
// each device as it reports, whatever the X server's state of the key: a modifier the user
// lets go meanwhile shows as a release that is not one of ours, and is not pressed again.
class RawKeyWatch {
 public:
  ~RawKeyWatch() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  bool open(const char* display_name) {
    d_ = x11::open_display(display_name);
    if (d_ == nullptr) return false;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(d_, &major, &minor) != Success) {
      return false;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
    XISetMask(mask.data(), XI_RawKeyPress);
    XISetMask(mask.data(), XI_RawKeyRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(mask.size()), mask.data()};
    XISelectEvents(d_, DefaultRootWindow(d_), &em, 1);
    // The selection is in force before the first key we send.
    XSync(d_, False);
    return true;
  }

  // A key event we send: not the user's.
  void ours(unsigned keycode, bool press) { ours_.emplace_back(keycode, press); }

  // Whether the user still holds `keycode`: the last of its raw events since the watch
  // began that is not one of ours, a press when there is none.
  bool still_held(unsigned keycode) {
    read_all();
    bool held = true;
    std::vector<std::pair<unsigned, bool>> ours = ours_;
    for (const auto& [code, press] : seen_) {
      if (code != keycode) continue;
      auto it = std::find(ours.begin(), ours.end(), std::make_pair(code, press));
      if (it != ours.end()) {
        ours.erase(it);
        continue;
      }
      held = press;
    }
    return held;
  }

 private:
  // Every raw event the server generated until now (the round trip brings them in).
  void read_all() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(d_, &ev.xcookie)) {
        continue;
      }
      if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        seen_.emplace_back(static_cast<unsigned>(raw->detail), ev.xcookie.evtype == XI_RawKeyPress);
      }
      XFreeEventData(d_, &ev.xcookie);
    }
  }

  Display* d_ = nullptr;
  int opcode_ = 0;
  std::vector<std::pair<unsigned, bool>> ours_;
  std::vector<std::pair<unsigned, bool>> seen_;
};

// The keys this process pressed through XTest and has not let go, whatever thread's
// connection pressed them. Each press and release is sent and handled by the server under
// the lock, so the end's let-go (let_go_of_pressed_keys) comes after every press it may
// follow, and no press comes after it.
struct PressedKeys {
  std::mutex mu;
  std::vector<unsigned> codes;
  bool ending = false;
};
PressedKeys& pressed_keys() {
  static auto* p = new PressedKeys();
  return *p;
}

const std::string kEnding = "the program is ending: no more keys are pressed";

// The watch of the chord this thread is typing, which notes our keys.
thread_local RawKeyWatch* t_watch = nullptr;
// The connection of this thread on which XTest was found.
thread_local Display* t_xtest_known = nullptr;

class XTestInput final : public InputSimulator {
 public:
  util::Result<void, std::string> key(std::uint16_t virtual_key, bool down) override {
    PressedKeys& p = pressed_keys();
    std::lock_guard lock(p.mu);
    if (down && p.ending) return util::unexpected(kEnding);
    Display* d = nullptr;
    auto code = noted(d, virtual_key, {down});
    if (!code) return util::unexpected(code.error());
    auto event = [&] { return XTestFakeKeyEvent(d, *code, down ? True : False, CurrentTime); };
    auto sent = send(d, event);
    // The lost request may have reached the server before the loss: the event goes out again
    // only when the key is not where it would have put it.
    if (!sent && reconnected(d)) sent = key_down_on(d, *code) == down ? util::Result<void, std::string>{} : send(d, event);
    // A press the server may have taken counts as down until it is let go.
    std::erase(p.codes, *code);
    if (down) p.codes.push_back(*code);
    return sent;
  }

  util::Result<void, std::string> tap(std::uint16_t virtual_key, std::chrono::milliseconds hold) override {
    PressedKeys& p = pressed_keys();
    std::lock_guard lock(p.mu);
    if (p.ending) return util::unexpected(kEnding);
    Display* d = nullptr;
    auto code = noted(d, virtual_key, {true, false});
    if (!code) return util::unexpected(code.error());
    // Both go out in one flush; XTest's delay has the server wait `hold` before the release.
    auto both = [&] {
      return XTestFakeKeyEvent(d, *code, True, CurrentTime) != 0 &&
             XTestFakeKeyEvent(d, *code, False, static_cast<unsigned long>(hold.count())) != 0;
    };
    auto sent = send(d, both);
    if (!sent && reconnected(d)) {
      // Down now: the press went out and its timed release was lost with the connection
      // (the server drops a lost client's waiting requests), so only the release is sent.
      // Up: the tap never reached the server, and goes out whole. (Lost only after the
      // server had handled the release too, within the moment before it answered the
      // round trip, the tap would be typed twice.)
      sent = key_down_on(d, *code)
                 ? send(d, [&] { return XTestFakeKeyEvent(d, *code, False, CurrentTime); })
                 : send(d, both);
    }
    return sent;
  }

  void release_held_modifiers(ReleasedModifiers& released, std::span<const std::uint16_t> keep) override {
    const std::array<char, 32> keys = keymap();
    Display* d = x11::thread_display();
    if (!d) return;
    auto is_down = [&](unsigned code) { return (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0; };
    auto wanted = [&](std::uint16_t k) {
      return std::find(keep.begin(), keep.end(), k) == keep.end() &&
             std::find(released.keys.begin(), released.keys.end(), k) == released.keys.end();
    };
    std::vector<std::uint16_t> held;
    for (std::uint16_t k : kModifierKeys) {
      auto code = x11::x_keycode_for_vk(k);
      if (wanted(k) && code && is_down(*code)) held.push_back(k);
    }
    // The keys the hook grabs: a press of one gives the hook the keyboard, and the grab ends
    // on the X server once the key is up, whether or not the hook has read of it yet.
    for (unsigned code = 0; code < 256; ++code) {
      if (!x11::hook_grabs(code) || !is_down(code)) continue;
      auto as_seen = x11::from_x_keycode(code);
      if (!as_seen) continue;
      const auto k = static_cast<std::uint16_t>(as_seen->vk);
      if (x11::x_keycode_for_vk(k) != code) continue;
      if (wanted(k) && std::find(held.begin(), held.end(), k) == held.end()) held.push_back(k);
    }
    if (held.empty()) return;
    if (!released.watch) {
      auto watch = std::make_shared<RawKeyWatch>();
      // Without the watch nobody could tell a key the user let go meanwhile, and pressing
      // it again would leave it down for nobody: the keys are let go all the same, and stay
      // so.
      if (watch->open(DisplayString(d))) {
        t_watch = watch.get();
        released.watch = std::move(watch);
      }
    }
    for (std::uint16_t k : held) {
      if (key(k, false)) released.keys.push_back(k);
    }
  }

  std::vector<std::uint16_t> press_again_still_held(ReleasedModifiers released) override {
    auto watch = std::static_pointer_cast<RawKeyWatch>(released.watch);
    std::vector<std::uint16_t> pressed;
    if (watch) {
      for (std::uint16_t k : released.keys) {
        if (!is_modifier(k)) continue;
        auto code = x11::x_keycode_for_vk(k);
        if (code && watch->still_held(*code) && key(k, true)) pressed.push_back(k);
      }
    }
    if (t_watch == watch.get()) t_watch = nullptr;
    return pressed;
  }

  std::uint16_t chord_key(std::uint16_t virtual_key) override {
    const std::uint16_t twin = twin_of(virtual_key);
    auto code = x11::x_keycode_for_vk(virtual_key);
    auto twin_code = x11::x_keycode_for_vk(twin);
    if (twin == virtual_key || !code || !twin_code || !x11::hook_grabs(*code) || x11::hook_grabs(*twin_code)) {
      return virtual_key;
    }
    return twin;
  }

  util::Result<void, std::string> move_pointer(Point to) override {
    Display* d = nullptr;
    if (auto err = ready(d)) return util::unexpected(*err);
    auto motion = [&] { return XTestFakeMotionEvent(d, -1, to.x, to.y, CurrentTime); };
    auto sent = send(d, motion);
    // A move to the same place twice is one move.
    if (!sent && reconnected(d)) sent = send(d, motion);
    return sent;
  }

  util::Result<void, std::string> left_button(bool down) override {
    Display* d = nullptr;
    if (auto err = ready(d)) return util::unexpected(*err);
    auto event = [&] { return XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime); };
    auto sent = send(d, event);
    if (!sent && reconnected(d)) {
      sent = button_down_on(d) == down ? util::Result<void, std::string>{} : send(d, event);
    }
    return sent;
  }

  void warm_up() override {
    x11::add_display_preparation(&query_extension);
    if (x11::adopt_ready_display()) {
      // Asked while the connection was made ready.
      t_xtest_known = x11::thread_display();
      return;
    }
    Display* d = nullptr;
    (void)ready(d);
  }

  std::size_t let_go_of_pressed_keys() override {
    PressedKeys& p = pressed_keys();
    std::lock_guard lock(p.mu);
    p.ending = true;
    if (p.codes.empty()) return 0;
    std::size_t let_go = 0;
    const auto now = std::chrono::steady_clock::now();
    for (unsigned code : p.codes) {
      if (auto as_seen = x11::from_x_keycode(code)) simulated_keys::note(as_seen->vk, false, now);
    }
    // Another connection's key: XTest's keys belong to the server's XTest device, not to
    // the connection that pressed them. A release sent twice lets go once.
    for (int attempt = 0; attempt < 2 && let_go == 0; ++attempt) {
      Display* d = x11::thread_display();
      if (!d) return 0;
      x11::ErrorTrap trap(d);
      std::size_t sent = 0;
      for (unsigned code : p.codes) sent += XTestFakeKeyEvent(d, code, False, CurrentTime) != 0;
      if (trap.sync() == 0 || !x11::broken(d)) let_go = sent;
    }
    p.codes.clear();
    return let_go;
  }

  bool is_key_down(std::uint16_t virtual_key) override {
    auto code = x11::x_keycode_for_vk(virtual_key);
    if (!code) return false;
    const std::array<char, 32> keys = keymap();
    return (static_cast<unsigned char>(keys[*code / 8]) & (1u << (*code % 8))) != 0;
  }

 private:
  // Xlib learns the extension's numbers on the connection's first query.
  static void query_extension(Display* d) {
    int event = 0, error = 0, major = 0, minor = 0;
    (void)XTestQueryExtension(d, &event, &error, &major, &minor);
  }

  // The key code of `virtual_key` on this thread's ready connection `d`, with its `moves`
  // (down or up, in order) noted before they are sent, as the keyboard hook and the chord's
  // watch will see them.
  static util::Result<unsigned, std::string> noted(Display*& d, std::uint16_t virtual_key,
                                                   std::initializer_list<bool> moves) {
    if (auto err = ready(d)) return util::unexpected(*err);
    auto code = x11::x_keycode_for_vk(virtual_key);
    if (!code) return util::unexpected(fmt::format("no key for virtual key {:#04x}", virtual_key));
    if (auto as_seen = x11::from_x_keycode(*code)) {
      const auto now = std::chrono::steady_clock::now();
      for (bool down : moves) simulated_keys::note(as_seen->vk, down, now);
    }
    if (t_watch != nullptr) {
      for (bool down : moves) t_watch->ours(*code, down);
    }
    return *code;
  }

  static std::optional<std::string> ready(Display*& d) {
    // A connection found lost by the question is opened again, and asked once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      d = x11::thread_display();
      if (!d) return kNoDisplay;
      // A connection's server keeps its extensions: asked once per connection, not per key.
      if (d == t_xtest_known) return std::nullopt;
      int event = 0, error = 0, major = 0, minor = 0;
      if (XTestQueryExtension(d, &event, &error, &major, &minor)) {
        t_xtest_known = d;
        return std::nullopt;
      }
      if (!x11::broken(d)) return std::string("the XTEST extension is missing");
    }
    return std::string("the connection to the X server was lost twice");
  }

  // Whether the connection `d` was lost under the last request and the calling thread has a
  // new one, ready for XTest, in `d` now. A connection lost that way (the X server
  // restarted, another program killed it) costs no key: the event goes out once more on
  // the new connection.
  static bool reconnected(Display*& d) {
    if (d == nullptr || !x11::broken(d)) return false;
    return !ready(d);
  }

  // The keys the X server holds down, asked on the calling thread's connection (once more
  // on a new one when that was lost); none when there is no X server.
  static std::array<char, 32> keymap() {
    std::array<char, 32> keys{};
    for (int attempt = 0; attempt < 2; ++attempt) {
      Display* d = x11::thread_display();
      if (!d) break;
      keys.fill(0);
      if (XQueryKeymap(d, keys.data()) != 0 && !x11::broken(d)) break;
    }
    return keys;
  }

  static bool key_down_on(Display* d, unsigned code) {
    std::array<char, 32> keys{};
    XQueryKeymap(d, keys.data());
    return (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0;
  }

  static bool button_down_on(Display* d) {
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  }

  // Makes the request under a trap, so an error of the request itself is reported.
  template <class Request>
  static util::Result<void, std::string> send(Display* d, Request request) {
    x11::ErrorTrap trap(d);
    const int status = request();
    if (status == 0) return util::unexpected(std::string("the X server refused the simulated event"));
    if (int err = trap.sync(); err != 0) return util::unexpected(fmt::format("X error {}", err));
    return {};
  }
};

}  // namespace

std::shared_ptr<InputSimulator> xtest_input() { return std::make_shared<XTestInput>(); }

}  // namespace quilnex::platform
