#include "platform/linux/keyboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "logging/logging.h"
#include "platform/linux/handles.h"
#include "platform/linux/pass_on.h"
#include "platform/linux/sent_keys.h"
#include "platform/linux/x11_focus_watch.h"
#include "platform/linux/x11_key_grabs.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/x11_keycodes.h"
#include "platform/linux/x11_xkb.h"
#include "platform/linux/x11.h"
#include "platform/simulated_keys.h"
#include "util/fd.h"
#include "util/wakeup.h"

namespace quilnex::platform::x11 {

namespace {

constexpr std::string_view kTarget = logging::targets::kKeyboardHook;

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
    // The marks set before keys the hook types come on the raw connection in order with
    // the raw key events (the window must exist before another connection asks for them).
    XSync(grab_.display, False);
    XSelectInput(raw_.display, clock_window_, PropertyChangeMask);
    // The keymap after the selection: a change in between also arrives as an event.
    std::array<char, 32> now{};
    XQueryKeymap(raw_.display, now.data());
    if (raw_.broken() || grab_.broken()) return "cannot open X display \"" + shown + "\" (is DISPLAY set?)";
    for (unsigned kc = 0; kc < 256; ++kc) down_[kc] = keymap_bit(now, kc);
    keys_->seed(now);
    if (const std::size_t put_back = repeats_.take_over_record(grab_.display, down_); put_back > 0) {
      logging::info(kTarget, "Switched the auto-repeat of {} keys on again: a Quilnex that ended without its quit had it off",
                    put_back);
    }
    refresh_xtest_devices();
    quit_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    withheld_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!quit_fd_ || !withheld_fd_) return std::string("eventfd failed: ") + std::strerror(errno);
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
      grabs_.release_all(grab_.display);
      for (auto& [id, dev] : devices_) XCloseDevice(grab_.display, dev);
      if (clock_window_ != None) XDestroyWindow(grab_.display, clock_window_);
      repeats_.restore_all(grab_.display);
      XSync(grab_.display, False);
    }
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
      locks_.restore(grab_.display, down_);
      repeats_.restore(grab_.display, down_);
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
                                 {quit_fd_.get(), POLLIN, 0},
                                 {withheld_fd_.get(), POLLIN, 0}}};
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) break;
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t v = 0;
        (void)!::read(quit_fd_.get(), &v, sizeof v);
        break;
      }
      if ((fds[3].revents & POLLIN) != 0) {
        // The keys to withhold changed: asked for at the top of the next round.
        std::uint64_t v = 0;
        (void)!::read(withheld_fd_.get(), &v, sizeof v);
        withheld_news_ = true;
      }
    }
    util::run_deferred_wakes();
    proc_ = nullptr;
  }

  void post_quit() override {
    std::uint64_t one = 1;
    (void)!::write(quit_fd_.get(), &one, sizeof one);
  }

  void withheld_keys_changed() override {
    std::uint64_t one = 1;
    (void)!::write(withheld_fd_.get(), &one, sizeof one);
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
    std::uint64_t focus = 0;  // the focus it came to (focus_.epoch() when it was read)
  };
  struct Typed {
    unsigned keycode;
    int source;
    std::vector<bool> presses;
  };

  // Server time, focus changes and keymap changes, all on the grab connection, so they come
  // in order with the presses the grab takes.
  void watch_desktop() {
    Display* d = grab_.display;
    const Window root = DefaultRootWindow(d);
    clock_atom_ = XInternAtom(d, "_QUILNEX_HOOK_CLOCK", False);
    mark_atom_ = XInternAtom(d, "_QUILNEX_HOOK_MARK", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    clock_window_ = XCreateWindow(d, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    // Named, so the hook's connection is known among the desktop's clients (xwininfo -tree).
    XStoreName(d, clock_window_, "Quilnex keyboard hook");
    // The window manager's active window: every change of it arrives in order.
    XSelectInput(d, root, PropertyChangeMask);
    keymap_.watch(d);
    focus_.start(d);
  }

  void refresh_xtest_devices() {
    xtest_devices_.clear();
    int n = 0;
    const Owned<XIDeviceInfo, FreeWith<XIFreeDeviceInfo>> devices(XIQueryDevice(raw_.display, XIAllDevices, &n));
    const XIDeviceInfo* info = devices.get();
    for (int i = 0; i < n; ++i) {
      if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") != nullptr) {
        xtest_devices_.insert(info[i].deviceid);
      }
    }
  }

  void read_grab_events() {
    while (!grab_.broken() && XPending(grab_.display) > 0) {
      XEvent ev;
      XNextEvent(grab_.display, &ev);
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          keymap_.mark_stale();
          break;
        case KeyPress:
          // A press that came to us rather than to the focused window: a grabbed key's, or
          // one typed while that key's grab was on.
          taken_.push_back({ev.xkey.keycode, ev.xkey.time, ev.xkey.state, keymap_.group(), focus_.epoch()});
          break;
        case PropertyNotify:
          if (ev.xproperty.window == clock_window_) {
            if (ev.xproperty.atom == clock_atom_) server_now_ = ev.xproperty.time;
          } else {
            focus_.take_event(ev);
          }
          break;
        case FocusOut:
          focus_.take_event(ev);
          break;
        default:
          (void)keymap_.take_event(ev);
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
    if (ev.type == PropertyNotify) {
      if (ev.xproperty.window == clock_window_ && ev.xproperty.atom == mark_atom_) ++marks_seen_;
      return;
    }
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
    return sent_.take(keycode, press, source, marks_seen_, options_.clock->steady_now());
  }
  bool sending(unsigned keycode, bool press, int source) const { return sent_.sending(keycode, press, source); }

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
    KeyMessage m = key_message(keycode, press, synthetic, ours);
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
      focus_.check();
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
      f.grabbed = grabs_.grabbed(t.keycode);
      f.delivered = seen != nullptr;
      f.withheld = seen != nullptr && seen->verdict == KeyVerdict::Withhold;
      f.down = t.keycode < down_.size() && down_[t.keycode];
      f.withheld_press = withheld_press_[t.keycode];
      f.same_focus = t.focus == focus_.epoch();
      f.overtaken = seen != nullptr && overtaken(*seen);
      f.action = keymap_.action(t.keycode, t.group);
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
      if (verdicts[i].what == PassOn::Withhold && f.delivered && f.down) repeats_.stop(grab_.display, f.keycode);
    }
    // Ends the grab these presses began; a newer one (a later press still unread) stays.
    XUngrabKeyboard(grab_.display, taken.back().time);
    std::vector<Typed> again;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const Taken& t = taken[i];
      const PressDecision& d = verdicts[i];
      if (d.counted) ++dropped_;
      if (d.lock) locks_.keep(grab_.display, t.keycode, d.lock->mods, d.lock->locked, d.lock->now);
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

  XDevice* device(int id) {
    if (auto it = devices_.find(id); it != devices_.end()) return it->second;
    ErrorTrap trap(grab_.display);
    XDevice* d = XOpenDevice(grab_.display, static_cast<XID>(id));
    if (trap.sync() != 0 || d == nullptr) return nullptr;
    devices_[id] = d;
    return d;
  }

  // Types key events on the keyboards they came from through XTest, all in one go, with
  // our grabs of those keys lifted meanwhile so the presses reach the focused window.
  void type_again(const std::vector<Typed>& keys) {
    if (grab_.broken()) return;
    if (options_.before_typing_again) options_.before_typing_again();
    // A press typed during the program's own paste or copy chord would become part of it:
    // it waits for the chord's end.
    // The grab's end then goes out first, so that the grab does not take the chord's keys
    // meanwhile. Without a chord it waits in the buffer until the keys are typed again, so
    // a key the user types in between still comes to the grab and after them.
    if (std::any_of(keys.begin(), keys.end(), [](const Typed& k) {
          return std::find(k.presses.begin(), k.presses.end(), true) != k.presses.end();
        }) &&
        !simulated_keys::wait_no_chord(std::chrono::milliseconds(0))) {
      XFlush(grab_.display);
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
    // A mark the raw connection sees in order with the key events: those that come before
    // it are not the ones typed here.
    if (!sendable.empty()) {
      XChangeProperty(d, clock_window_, mark_atom_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
      ++marks_sent_;
    }
    const std::uint64_t mark = marks_sent_;
    for (auto [k, dev] : sendable) {
      const bool presses = std::find(k->presses.begin(), k->presses.end(), true) != k->presses.end();
      if (presses && grabs_.grabbed(k->keycode) &&
          std::find(lifted.begin(), lifted.end(), k->keycode) == lifted.end()) {
        grabs_.lift(d, k->keycode);
        lifted.push_back(k->keycode);
      }
      for (bool press : k->presses) {
        sent_.note({k->keycode, press, k->source, mark}, options_.clock->steady_now());
        XTestFakeDeviceKeyEvent(d, dev, k->keycode, press ? True : False, nullptr, 0, CurrentTime);
      }
    }
    if (trap.sync() != 0) logging::warn(kTarget, "Passing keys on failed");
    for (unsigned kc : lifted) (void)grabs_.grab(d, kc);
  }

  void update_grabs() {
    if (grab_.broken()) return;
    grabs_.set(grab_.display, withheld_ ? withheld_() : WithheldKeys{});
  }

  KeyboardOptions options_;
  WithheldKeysFn withheld_;
  std::shared_ptr<DeliveredKeys> keys_;
  bool feeding_ = false;
  Connection raw_, grab_;
  int xi_opcode_ = 0;
  util::UniqueFd quit_fd_;
  util::UniqueFd withheld_fd_;  // written when the keys to withhold change
  bool withheld_news_ = false;  // withheld_fd_ was read: ask for the keys at the next round
  std::set<int> xtest_devices_;
  std::map<int, XDevice*> devices_;  // keyboards opened to type on, by device id
  const KeyProc* proc_ = nullptr;
  KeyGrabs grabs_;
  KeysDown down_{};  // as delivered
  std::array<int, 256> down_source_{};  // the device each key went down on
  std::array<Seen, 64> seen_{};
  std::size_t seen_next_ = 0;
  std::uint64_t delivered_ = 0;  // presses delivered
  std::vector<Taken> taken_;
  SentKeys sent_;
  std::set<std::pair<unsigned, int>> stuck_;
  std::vector<Typed> unstick_;  // keys to let go once more
  LockKeeper locks_;
  // The server's clock: a property of our own window, changed to read the time.
  Window clock_window_ = None;
  Atom clock_atom_ = None;
  // Marks set on the clock window before keys typed, and those the raw connection has seen.
  Atom mark_atom_ = None;
  std::uint64_t marks_sent_ = 0, marks_seen_ = 0;
  Time server_now_ = 0;
  FocusWatch focus_;  // the window with the focus, and a count of its moves
  XkbKeymap keymap_;  // what each key does, and the keyboard group in effect
  std::size_t dropped_ = 0;  // presses dropped in the batch being passed on
  std::array<std::optional<std::uint32_t>, 256> withheld_press_{};  // each key's last press, when withheld
  ReleaseTimes released_at_{};  // each key's last release delivered
  HoldState hold_;  // the hold the presses taken last belong to
  RepeatSwitch repeats_;  // withheld keys held down, their repeat off until let go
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
    return make_key_state(options_.display, keys_);
  }

 private:
  KeyboardOptions options_;
  std::shared_ptr<DeliveredKeys> keys_ = std::make_shared<DeliveredKeys>();
};

}  // namespace

std::shared_ptr<KeyboardBackend> make_keyboard_backend(KeyboardOptions options) {
  return std::make_shared<X11Backend>(std::move(options));
}

}  // namespace quilnex::platform::x11
