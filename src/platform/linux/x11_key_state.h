// The keys held down on an X11 desktop, as the keyboard hook delivered them, and the key
// state that reads them (the system's asynchronous key state), with what the hook and the
// key state share: a private connection and the keymap's bits.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard_hook.h"
#include "platform/linux/x11.h"

namespace quilnex::util {
class Wakeup;
}

namespace quilnex::platform::x11 {

// A private connection under the shared ground rules: its X errors are collected, its
// loss only ends the connection.
struct Connection {
  _XDisplay* display = nullptr;

  bool open(const std::string& name) {
    display = open_display(name.empty() ? nullptr : name.c_str());
    return display != nullptr;
  }
  bool broken() const { return display == nullptr || x11::broken(display); }
  ~Connection() {
    if (display != nullptr) close_display(display);
  }
};

// The display's name as an error names it: `name`, or $DISPLAY when it is empty.
std::string display_name_for_error(const std::string& name);

// Whether `keycode` is down in a keymap as XQueryKeymap gives it (one bit per keycode).
bool keymap_bit(const std::array<char, 32>& keys, unsigned keycode);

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

  void seed(const std::array<char, 32>& now);
  void set(unsigned keycode, bool down);
  bool down(unsigned keycode) const {
    return keycode < 256 && (bits[keycode / 8].load() & (1u << (keycode % 8))) != 0;
  }

  // Sets what `owner` watches (nothing for no codes or no wakeup).
  void set_watch(const void* owner, std::vector<unsigned> codes, util::Wakeup* wake);
  // Every watcher, when a hook starts or ends feeding the bits.
  void notify_all();

 private:
  struct Watch {
    std::vector<unsigned> codes;
    util::Wakeup* wake = nullptr;
  };
  void notify(unsigned keycode);
  std::array<std::atomic<unsigned short>, 256> watched{};  // watches naming each keycode
  std::mutex watch_mu;
  std::map<const void*, Watch> watches;
};

// The keys held down, like the system's asynchronous key state: while a hook feeding
// `keys` runs, what it has delivered; otherwise the keymap of `display` (empty: $DISPLAY),
// asked at each read.
std::unique_ptr<KeyState> make_key_state(std::string display, std::shared_ptr<DeliveredKeys> keys);

}  // namespace quilnex::platform::x11
