/*
 * Types keys, grabs the keyboard, switches input devices and inspects or kills clients on an X
 * display. Each object and each free function opens its own connection, so the server sees it as a
 * separate client; if that fails, the handle is null and calls return early. Xlib buffers
 * requests, so changes are followed by XSync or by an ErrorTrap's sync(), and the server has
 * handled them before the test goes on. Destructors put back what their objects changed, whereas
 * locked groups and modifiers stay until another call changes them.
 */
#include "desktop/x_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

#include <cstring>

#include "platform/linux/handles.h"
#include "platform/linux/x11.h"

namespace quilnex::testing {

namespace x11 = platform::x11;

namespace {
// Null is Xlib's way of asking for the display named by DISPLAY. The pointer borrows from
// `display` and is valid only as long as that string.
const char* name_or_default(const std::string& display) { return display.empty() ? nullptr : display.c_str(); }
}  // namespace

XKeys::XKeys(const std::string& display) : display_(x11::open_display(name_or_default(display))) {}

XKeys::~XKeys() {
  if (display_ != nullptr) x11::close_display(display_);
}

void XKeys::send(unsigned keycode, bool press) {
  if (display_ == nullptr) return;
  // XTEST events pass through the server's input handling, so grabs and the keyboard state see
  // them as typed keys. The last argument is a delay in milliseconds, and CurrentTime is 0, so
  // there is none. A press keeps the key down until its release is sent.
  XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
  XSync(display_, False);
}

KeyGrabber::KeyGrabber(const std::string& display) : display_(x11::open_display(name_or_default(display))) {}

// No ungrab is needed, because the server drops a client's grabs when its connection closes.
KeyGrabber::~KeyGrabber() {
  if (display_ != nullptr) x11::close_display(display_);
}

bool KeyGrabber::grab(unsigned keycode, unsigned modifiers) {
  if (display_ == nullptr) return false;
  x11::ErrorTrap trap(display_);
  // XGrabKey reports nothing itself: if another client holds the combination, a BadAccess error
  // arrives later, and the trap's round trip collects it. Modifiers match exactly, so a grab with
  // Control alone does not fire while Caps Lock is on.
  XGrabKey(display_, static_cast<int>(keycode), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
           GrabModeAsync);
  return trap.sync() == 0;
}

bool KeyGrabber::grab_keyboard() {
  if (display_ == nullptr) return false;
  // Unlike XGrabKey this waits for a reply, so a keyboard that is already grabbed shows in the
  // status and no trap is needed.
  const int r = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                              CurrentTime);
  XSync(display_, False);
  return r == GrabSuccess;
}

SecondKeyboard::SecondKeyboard(const std::string& display)
    : display_(x11::open_display(name_or_default(display))) {
  if (display_ == nullptr) {
    error_ = "cannot open the X display";
    return;
  }
  const char* name = "quilnex-second";
  // Adds a master pointer and keyboard pair together with XTEST devices of their own, so its keys
  // are held apart from those of the first keyboard.
  XIAddMasterInfo add{XIAddMaster, const_cast<char*>(name), True, True};
  {
    x11::ErrorTrap trap(display_);
    XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    if (int err = trap.sync(); err != 0) {
      error_ = "adding a master keyboard failed: X error " + std::to_string(err);
      return;
    }
  }
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &n);
  // The server appends the kind of device to the given name, so the keyboard is listed as
  // "quilnex-second keyboard".
  const std::string master_name = std::string(name) + " keyboard";
  for (int i = 0; i < n; ++i) {
    if (info[i].use == XIMasterKeyboard && master_name == info[i].name) master_ = info[i].deviceid;
  }
  int xtest = 0;
  // A second pass, because the master's id must be known before attachments can be compared with
  // it. For a slave, attachment is the id of its master.
  for (int i = 0; i < n; ++i) {
    if (info[i].use == XISlaveKeyboard && info[i].attachment == master_ && std::strstr(info[i].name, "XTEST")) {
      xtest = info[i].deviceid;
    }
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  // No real device has id 0, which XInput2 reserves for XIAllDevices, so it can stand for "not
  // found".
  if (master_ == 0 || xtest == 0) {
    error_ = "the new master keyboard or its XTEST device is not listed";
    return;
  }
  x11::ErrorTrap trap(display_);
  // XTEST's device calls take an XInput 1 handle, so the id found through XInput 2 is opened with
  // the older call.
  device_ = XOpenDevice(display_, static_cast<XID>(xtest));
  if (trap.sync() != 0 || device_ == nullptr) error_ = "cannot open the new XTEST keyboard";
}

SecondKeyboard::~SecondKeyboard() {
  if (display_ == nullptr) return;
  // The device goes first, since its XTEST keyboard disappears together with the master.
  if (device_ != nullptr) XCloseDevice(display_, static_cast<XDevice*>(device_));
  if (master_ != 0) {
    // XIFloating leaves any other slaves of this master unattached, and the two return ids are
    // then unused.
    XIRemoveMasterInfo remove{XIRemoveMaster, master_, XIFloating, 0, 0};
    x11::ErrorTrap trap(display_);
    XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    (void)trap.sync();
  }
  x11::close_display(display_);
}

void SecondKeyboard::send(unsigned keycode, bool press) {
  if (device_ == nullptr) return;
  XTestFakeDeviceKeyEvent(display_, static_cast<XDevice*>(device_), keycode, press ? True : False, nullptr, 0,
                          CurrentTime);
  XSync(display_, False);
}

PhysicalKeyboard::PhysicalKeyboard(const std::string& display)
    : display_(x11::open_display(name_or_default(display))) {
  if (display_ == nullptr) {
    error_ = "cannot open the X display";
    return;
  }
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &n);
  // The id_ test ends the loop at the first match. A keyboard that is already detached is listed
  // as a floating slave and so is not considered.
  for (int i = 0; i < n && id_ == 0; ++i) {
    if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") == nullptr) {
      id_ = info[i].deviceid;
      master_ = info[i].attachment;
    }
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  if (id_ == 0) {
    error_ = "the X server lists no keyboard besides XTEST's";
    return;
  }
  x11::ErrorTrap trap(display_);
  device_ = XOpenDevice(display_, static_cast<XID>(id_));
  if (trap.sync() != 0 || device_ == nullptr) error_ = "cannot open the keyboard device";
}

PhysicalKeyboard::~PhysicalKeyboard() {
  if (display_ == nullptr) return;
  // Restoring comes before the device is closed, because set_enabled(true) may replace device_
  // with a newly opened one.
  if (disabled_) set_enabled(true);
  if (detached_) set_attached(true);
  if (device_ != nullptr) XCloseDevice(display_, static_cast<XDevice*>(device_));
  x11::close_display(display_);
}

void PhysicalKeyboard::send(unsigned keycode, bool press) {
  if (device_ == nullptr) return;
  XTestFakeDeviceKeyEvent(display_, static_cast<XDevice*>(device_), keycode, press ? True : False, nullptr, 0,
                          CurrentTime);
  XSync(display_, False);
}

void PhysicalKeyboard::set_enabled(bool on) {
  if (display_ == nullptr || id_ == 0) return;
  // The X input drivers' own switch, an 8-bit property of the device. It is server state and
  // outlasts this connection, hence disabled_ for the destructor.
  const Atom enabled = XInternAtom(display_, "Device Enabled", False);
  unsigned char value = on ? 1 : 0;
  XIChangeProperty(display_, id_, enabled, XA_INTEGER, 8, PropModeReplace, &value, 1);
  XSync(display_, False);
  disabled_ = !on;
  if (on && device_ != nullptr) {
    // A device switched off and on is opened again to be typed on.
    XCloseDevice(display_, static_cast<XDevice*>(device_));
    x11::ErrorTrap trap(display_);
    device_ = XOpenDevice(display_, static_cast<XID>(id_));
    // After a failed reopening the null handle turns send() into a no-op.
    if (trap.sync() != 0) device_ = nullptr;
  }
}

void PhysicalKeyboard::set_attached(bool attached) {
  if (display_ == nullptr || id_ == 0) return;
  XIAnyHierarchyChangeInfo change{};
  if (attached) {
    // Goes back to the master noted in the constructor. While detached the keyboard floats, and
    // its keys do not reach that master.
    change.attach = {XIAttachSlave, id_, master_};
  } else {
    change.detach = {XIDetachSlave, id_};
  }
  XIChangeHierarchy(display_, &change, 1);
  XSync(display_, False);
  detached_ = !attached;
}

FocusWatch::FocusWatch(const std::string& display) : display_(x11::open_display(name_or_default(display))) {
  if (display_ == nullptr) return;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // Neither value is a real window, so there is nothing to select events on.
  if (focus == None || focus == PointerRoot) return;
  // Event masks are kept per client, so the selection of the window's owner is not disturbed. Only
  // the window focused at this moment is watched, even if the focus moves later.
  XSelectInput(display_, focus, FocusChangeMask);
  XSync(display_, False);
  window_ = focus;
}

FocusWatch::~FocusWatch() {
  if (display_ != nullptr) x11::close_display(display_);
}

int FocusWatch::lost_to_grabs() {
  if (display_ == nullptr) return 0;
  // Brings in the events the server has already sent; False keeps them in the queue for the loop.
  XSync(display_, False);
  XEvent ev;
  while (XCheckTypedWindowEvent(display_, window_, FocusOut, &ev)) {
    // NotifyGrab marks a focus loss caused by a keyboard grab; ordinary focus changes are taken
    // from the queue but not counted. lost_ adds up over calls, so the result is the total since
    // construction.
    if (ev.xfocus.mode == NotifyGrab) ++lost_;
  }
  return lost_;
}

RepeatRate::RepeatRate(unsigned delay_ms, unsigned interval_ms, const std::string& display)
    : display_(x11::open_display(name_or_default(display))) {
  if (display_ == nullptr) return;
  // Read before the change so that the destructor can put the old rate back. Objects that overlap
  // have to end in reverse order, or an outer rate is restored too early.
  XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay_, &interval_);
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_ms, interval_ms);
  XSync(display_, False);
}

RepeatRate::~RepeatRate() {
  if (display_ == nullptr) return;
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_, interval_);
  XSync(display_, False);
  x11::close_display(display_);
}

bool lock_group(int group, const std::string& display) {
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return false;
  // The result says that the request was sent, not that the layout has such a group.
  const bool ok = XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group)) == True;
  XSync(d, False);
  x11::close_display(d);
  return ok;
}

bool lock_modifiers(unsigned mask, bool locked, const std::string& display) {
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return false;
  // The first mask chooses the modifiers to change and the second gives their new state: for mask
  // 2, the values are 2 to lock and 0 to unlock. Other modifiers keep their state.
  const bool ok = XkbLockModifiers(d, XkbUseCoreKbd, mask, locked ? mask : 0) == True;
  XSync(d, False);
  x11::close_display(d);
  return ok;
}

unsigned locked_modifiers(const std::string& display) {
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return ~0u;
  XkbStateRec state{};
  // locked_mods has 8 bits, at most 0xFF, so ~0u cannot be mistaken for a real state.
  const unsigned mods = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.locked_mods : ~0u;
  x11::close_display(d);
  return mods;
}

unsigned long server_time(const std::string& display) {
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return 0;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // A tiny window that is not mapped, so nothing shows. PropertyChangeMask is set at creation,
  // before the property changes, so the event cannot be missed.
  const Window w = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                 CWEventMask, &attrs);
  const Atom clock = XInternAtom(d, "_QUILNEX_TEST_CLOCK", False);
  // X has no request for the current time, but a PropertyNotify event carries it. Appending zero
  // elements leaves the property's contents alone and still causes the event.
  XChangeProperty(d, w, clock, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XSync(d, False);
  XEvent ev;
  unsigned long t = 0;
  // XSync has already brought the event in, so a check that does not block is enough; 0 means that
  // no time was obtained.
  if (XCheckTypedWindowEvent(d, w, PropertyNotify, &ev)) t = ev.xproperty.time;
  XDestroyWindow(d, w);
  x11::close_display(d);
  return t;
}

bool kill_client_of(const std::string& name, const std::string& display) {
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return false;
  Window root = None, parent = None;
  platform::XFreed<Window> children;
  unsigned n = 0;
  Window found = None;
  // Only direct children of the root are searched, and the first with exactly this name is taken.
  // A window that a window manager has put inside a frame is not among them.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, children.out(), &n) != 0) {
    for (unsigned i = 0; i < n && found == None; ++i) {
      platform::XFreed<char> window_name;
      if (XFetchName(d, children.get()[i], window_name.out()) != 0 && window_name && name == window_name.get()) {
        found = children.get()[i];
      }
    }
  }
  // Any resource identifies its client, so this ends the whole connection and takes the client's
  // other windows along.
  if (found != None) XKillClient(d, found);
  XSync(d, False);
  x11::close_display(d);
  return found != None;
}

// Works in three steps: process ids select the clients, a second query corrects their id masks,
// and each top-level window is then assigned to a client by the bits of its id. An unreachable
// display and a process without clients both give an empty list.
std::vector<XClient> x_clients_of(long pid, const std::string& display) {
  std::vector<XClient> out;
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return out;
  // Every client's process (a client of 0 asks about all of them), each named by its
  // resource base.
  XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(d, 1, &all, &n, &values) == Success && values != nullptr) {
    for (long k = 0; k < n; ++k) {
      if (XResGetClientIdType(&values[k]) == XRES_CLIENT_ID_PID && XResGetClientPid(&values[k]) == pid) {
        // The X server's own default share of ids, unless it says otherwise below.
        out.push_back({values[k].spec.client, 0x1FFFFF, pid, {}});
      }
    }
    XResClientIdsDestroy(n, values);
  }
  int count_clients = 0;
  XResClient* clients = nullptr;
  if (XResQueryClients(d, &count_clients, &clients) == Success && clients != nullptr) {
    for (XClient& c : out) {
      for (int i = 0; i < count_clients; ++i) {
        if (clients[i].resource_base == c.base && clients[i].resource_mask != 0) c.mask = clients[i].resource_mask;
      }
    }
    XFree(clients);
  }
  Window root = None, parent = None;
  platform::XFreed<Window> children;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, children.out(), &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      const Window w = children.get()[i];
      for (XClient& c : out) {
        // A window id is its client's base plus low bits covered by the mask. With base 0x400000
        // and mask 0x1FFFFF, window 0x400007 reduces to 0x400000 and matches, while 0x600007
        // reduces to 0x600000 and does not.
        if ((w & ~c.mask) != c.base) continue;
        platform::XFreed<char> name;
        // A window can vanish after the tree was read, and the trap keeps that error from ending
        // the test. Unnamed or vanished windows still get an entry, an empty string.
        x11::ErrorTrap trap(d);
        const bool named = XFetchName(d, w, name.out()) != 0 && name;
        c.windows.push_back(named && trap.sync() == 0 ? name.get() : "");
      }
    }
  }
  x11::close_display(d);
  return out;
}

bool kill_x_client(unsigned long base, const std::string& display) {
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return false;
  x11::ErrorTrap trap(d);
  XKillClient(d, base);
  // An id that belongs to no client comes back as an X error, which only this round trip reveals;
  // the result is then false.
  const bool known = trap.sync() == 0;
  x11::close_display(d);
  return known;
}

std::vector<unsigned> keys_down(const std::string& display) {
  std::vector<unsigned> down;
  Display* d = x11::open_display(name_or_default(display));
  if (d == nullptr) return down;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // X keycodes start at 8, and the map holds one bit for each: keycode 38 is bit 6 of byte 4 (38 /
  // 8 = 4, 38 % 8 = 6). The result is in ascending order.
  for (unsigned kc = 8; kc < 256; ++kc) {
    if ((static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8))) != 0) down.push_back(kc);
  }
  x11::close_display(d);
  return down;
}

}  // namespace quilnex::testing
