#include "platform/linux/x11_key_grabs.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "logging/logging.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_keycodes.h"

namespace quilnex::platform::x11 {

namespace {
constexpr std::string_view kTarget = logging::targets::kKeyboardHook;

// How many hooks of this process grab each key (a test may run two side by side).
std::array<std::atomic<int>, 256>& grab_counts() {
  static auto* counts = new std::array<std::atomic<int>, 256>();
  return *counts;
}

void count(const std::vector<unsigned>& codes, int by) {
  for (unsigned kc : codes) {
    if (kc < grab_counts().size()) grab_counts()[kc].fetch_add(by);
  }
}
}  // namespace

bool hook_grabs(unsigned keycode) {
  return keycode < grab_counts().size() && grab_counts()[keycode].load() > 0;
}

KeyGrabs::~KeyGrabs() { count(held_, -1); }

bool KeyGrabs::grabbed(unsigned keycode) const {
  return std::find(codes_.begin(), codes_.end(), keycode) != codes_.end();
}

bool KeyGrabs::grab(Display* d, unsigned keycode) {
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

void KeyGrabs::lift(Display* d, unsigned keycode) {
  XUngrabKey(d, static_cast<int>(keycode), AnyModifier, DefaultRootWindow(d));
}

void KeyGrabs::release_all(Display* d) {
  for (unsigned kc : codes_) lift(d, kc);
}

void KeyGrabs::set(Display* d, const WithheldKeys& want) {
  if (want == vks_) return;
  release_all(d);
  codes_.clear();
  count(held_, -1);
  held_.clear();
  for (std::uint32_t vk : want) {
    if (vk == 0) continue;
    auto kc = x_keycode_for_vk(vk);
    if (!kc || grabbed(*kc)) continue;
    // A key only observed stays in the list so it is not tried at every wake.
    if (grab(d, *kc)) {
      logging::debug(kTarget, "Grabbed {} to withhold it", key_name(d, *kc));
      held_.push_back(*kc);
    }
    codes_.push_back(*kc);
  }
  XSync(d, False);
  count(held_, 1);
  vks_ = want;
}

}  // namespace quilnex::platform::x11
