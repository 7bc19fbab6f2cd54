#include "platform/linux/x11_xkb.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>

#include "platform/linux/x11.h"

namespace quilnex::platform::x11 {

namespace {

// Switches the server's auto-repeat of `keycode` off or on again; whether it repeated
// (and, switching it off, was switched off). `before` runs right before the switch is sent.
template <class Before>
bool set_repeat(Display* d, unsigned keycode, bool on, Before&& before) {
  if (d == nullptr || broken(d) || keycode >= 256) return false;
  const KeyboardDesc owned(XkbAllocKeyboard());
  XkbDescPtr desc = owned.get();
  if (desc == nullptr) return false;
  bool repeated = false;
  if (XkbGetControls(d, XkbPerKeyRepeatMask, desc) == Success && desc->ctrls != nullptr) {
    unsigned char& byte = desc->ctrls->per_key_repeat[keycode / 8];
    const auto b = static_cast<unsigned char>(1u << (keycode % 8));
    repeated = (byte & b) != 0;
    if (repeated != on) {
      byte = static_cast<unsigned char>(on ? byte | b : byte & ~b);
      before();
      XkbSetControls(d, XkbPerKeyRepeatMask, desc);
    }
  }
  return on || repeated;
}

bool set_repeat(Display* d, unsigned keycode, bool on) {
  return set_repeat(d, keycode, on, [] {});
}

// Set once the program's end has put back the repeats: no hook switches one off after it.
std::atomic<bool> g_repeats_ending{false};

// The record of the keys whose repeat this program switched off: a property of the root
// window, one byte per key code. It lives on the server beside the setting it tells of, so
// it outlives a program that dies (SIGKILL, a crash) and ends with the server, whose
// repeats start afresh too; a record kept in a file could outlive the server and would
// switch on, after a restart, a repeat the user had switched off.
Atom record_atom(Display* d) { return XInternAtom(d, "_QUILNEX_REPEAT_OFF", False); }

std::vector<unsigned> read_record(Display* d) {
  std::vector<unsigned> codes;
  if (d == nullptr || broken(d)) return codes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), record_atom(d), 0, 64, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      type == XA_CARDINAL && format == 8 && data != nullptr) {
    for (unsigned long i = 0; i < count; ++i) {
      if (std::find(codes.begin(), codes.end(), data[i]) == codes.end()) codes.push_back(data[i]);
    }
  }
  if (data != nullptr) XFree(data);
  return codes;
}

// Queued, not sent: the next request that goes out takes it along, ahead of itself.
void write_record(Display* d, const std::vector<unsigned>& codes) {
  if (d == nullptr || broken(d)) return;
  if (codes.empty()) {
    XDeleteProperty(d, DefaultRootWindow(d), record_atom(d));
    return;
  }
  std::vector<unsigned char> bytes(codes.begin(), codes.end());
  XChangeProperty(d, DefaultRootWindow(d), record_atom(d), XA_CARDINAL, 8, PropModeReplace, bytes.data(),
                  static_cast<int>(bytes.size()));
}

}  // namespace

void XkbFreeKeyboardFn::operator()(_XkbDesc* desc) const noexcept { XkbFreeKeyboard(desc, 0, True); }

XkbKeymap::~XkbKeymap() = default;

void XkbKeymap::watch(Display* d) {
  d_ = d;
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &opcode, &event_, &error, &major, &minor)) {
    constexpr unsigned kMask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, kMask, kMask);
    // The keyboard group (the layout) in effect: a grabbed press carries only the core
    // protocol's share of the state, without it.
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) group_ = state.group;
  } else {
    event_ = -1;
  }
}

bool XkbKeymap::take_event(const XEvent& ev) {
  if (event_ < 0 || ev.type != event_) return false;
  const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
  if (xkb.any.xkb_type == XkbStateNotify) {
    group_ = xkb.state.group;
  } else {
    stale_ = true;
  }
  return true;
}

KeyAction XkbKeymap::action(unsigned keycode, int group) {
  constexpr unsigned kShortcutMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  if (stale_) {
    stale_ = false;
    xkb_.reset(XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd));
  }
  _XkbDesc* const xkb = xkb_.get();
  if (xkb == nullptr || keycode < xkb->min_key_code || keycode > xkb->max_key_code) {
    // No keymap to read: the key's symbol in that group tells.
    switch (XkbKeycodeToKeysym(d_, static_cast<KeyCode>(keycode), group, 0)) {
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
  const int groups = XkbKeyNumGroups(xkb, kc);
  if (groups == 0 || !XkbKeyHasActions(xkb, kc)) return {};
  int g = group;
  if (g >= groups) {
    const unsigned char info = XkbKeyGroupInfo(xkb, kc);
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
  const XkbAction* act = XkbKeyActionEntry(xkb, kc, 0, g);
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

void LockKeeper::keep(Display* d, unsigned keycode, unsigned mods, unsigned locked, bool now) {
  if (now) XkbLockModifiers(d, XkbUseCoreKbd, mods, locked);
  locks_.push_back({keycode, mods, locked});
}

void LockKeeper::restore(Display* d, const KeysDown& down) {
  if (d == nullptr || broken(d)) return;
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->keycode < down.size() && down[it->keycode]) {
      ++it;
      continue;
    }
    // Its release has reached the server, which acted on it already.
    XkbLockModifiers(d, XkbUseCoreKbd, it->mods, it->locked);
    it = locks_.erase(it);
  }
}

bool RepeatSwitch::stopped(unsigned keycode) const {
  return std::find(stopped_.begin(), stopped_.end(), keycode) != stopped_.end();
}

void RepeatSwitch::stop(Display* d, unsigned keycode) {
  if (stopped(keycode) || g_repeats_ending.load()) return;
  // Recorded ahead of the switch, in the same flush: the server never holds the switch
  // without the record.
  std::vector<unsigned> recorded = stopped_;
  recorded.push_back(keycode);
  if (!set_repeat(d, keycode, false, [&] { write_record(d, recorded); })) return;
  stopped_ = std::move(recorded);
  // The end puts back what the record names when it begins: once the server has both, a
  // switch the end may not have seen is undone here.
  XSync(d, False);
  if (g_repeats_ending.load()) restore_all(d);
}

void RepeatSwitch::restore(Display* d, const KeysDown& down) {
  bool changed = false;
  for (auto it = stopped_.begin(); it != stopped_.end();) {
    if (*it < down.size() && down[*it]) {
      ++it;
      continue;
    }
    (void)set_repeat(d, *it, true);
    it = stopped_.erase(it);
    changed = true;
  }
  if (changed) write_record(d, stopped_);
}

void RepeatSwitch::restore_all(Display* d) {
  for (unsigned kc : stopped_) (void)set_repeat(d, kc, true);
  if (!stopped_.empty()) write_record(d, {});
  stopped_.clear();
}

std::size_t RepeatSwitch::take_over_record(Display* d, const KeysDown& down) {
  std::size_t put_back = 0;
  const std::vector<unsigned> recorded = read_record(d);
  if (recorded.empty()) return 0;
  for (unsigned kc : recorded) {
    if (kc < down.size() && down[kc]) {
      // Still held: switched on again at its release, as this hook's own.
      if (!stopped(kc)) stopped_.push_back(kc);
    } else {
      (void)set_repeat(d, kc, true);
      ++put_back;
    }
  }
  write_record(d, stopped_);
  XSync(d, False);
  return put_back;
}

std::size_t put_back_recorded_repeats(Display* d) {
  g_repeats_ending.store(true);
  if (d == nullptr || broken(d)) return 0;
  const std::vector<unsigned> recorded = read_record(d);
  for (unsigned kc : recorded) (void)set_repeat(d, kc, true);
  if (!recorded.empty()) write_record(d, {});
  XSync(d, False);
  return recorded.size();
}

}  // namespace quilnex::platform::x11
