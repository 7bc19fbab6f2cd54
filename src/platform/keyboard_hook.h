// The system-wide keyboard: a hook that sees every key event of the desktop on its own
// thread and may withhold some of them, and the current up/down state of keys.
//
// Keys are named by Windows virtual-key codes and scan codes; scan code 0 marks a
// synthetic event (one some program simulated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace quilnex::util {
class Wakeup;
}

namespace quilnex::platform {

inline constexpr std::uint32_t kWmKeyDown = 0x100;
inline constexpr std::uint32_t kWmKeyUp = 0x101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x105;

struct KeyMessage {
  int code = 0;  // 0: an action to handle; anything else is handed on untouched
  std::uint32_t message = kWmKeyDown;
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;
  // One of the program's own simulated keys (simulated_keys.h), whenever the hook sees it.
  bool own = false;
};

enum class KeyVerdict : std::uint8_t { PassOn, Withhold };

// Called for every key event on the hook's thread; must answer within microseconds.
using KeyProc = std::function<KeyVerdict(const KeyMessage&)>;

// The virtual keys the hook should be able to withhold (0 = none): the backend can
// withhold only keys it arranged for in advance.
using WithheldKeys = std::array<std::uint32_t, 3>;
using WithheldKeysFn = std::function<WithheldKeys()>;

// One installed hook. `run` delivers events to `proc` on the calling thread until
// `post_quit` is called (from any thread) or the connection to the desktop breaks. Once it
// has answered the events it read, and before it waits for more, it runs the thread's
// deferred wakes (util/wakeup.h), so that `proc` never makes another thread runnable
// while a key waits for its verdict.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  virtual void run(const KeyProc& proc) = 0;
  virtual void post_quit() = 0;
  // Tells the hook (from any thread) that its keys to withhold changed: it asks for them
  // again at once.
  virtual void withheld_keys_changed() = 0;
  // Whether the hook still sees and withholds keys as installed (asked from any thread). A
  // hook that cannot tell answers false: a long silence then counts as a sign that the
  // system removed it.
  virtual bool intact() const { return false; }
};

// Whether keys are down now, as the desktop sees them.
class KeyState {
 public:
  virtual ~KeyState() = default;
  virtual bool is_down(std::uint32_t vk) = 0;
  // From now on `wake` is notified (from whatever thread sees it) after any of `vks` goes
  // down or up as this state reports it, and whenever `signals_changes` changes; replaces
  // the watch set before. An empty list or a null `wake` ends the watch.
  virtual void watch(const std::vector<std::uint32_t>& vks, util::Wakeup* wake) {
    (void)vks;
    (void)wake;
  }
  // Whether the watch is notified of changes now; while it is not, a reader must keep
  // asking to see them.
  virtual bool signals_changes() const { return false; }
};

class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  // Installs a hook; the error text says why it could not be.
  virtual util::Result<std::unique_ptr<KeyboardHook>, std::string> install(
      WithheldKeysFn withheld) = 0;
  // A key-state reader for one thread.
  virtual std::unique_ptr<KeyState> open_key_state() = 0;
};

// The real one: XInput2 raw key events on $DISPLAY (platform/linux/keyboard_x11.h).
std::shared_ptr<KeyboardBackend> x11_keyboard();

// For the program's end, from any thread: switches the desktop's auto-repeat back on for
// every key a hook of this program switched it off for (a withheld key held down), whether
// the hook still runs or not, and no hook switches one off from then on; how many keys.
std::size_t put_back_key_repeats();

}  // namespace quilnex::platform
