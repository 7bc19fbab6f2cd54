/*
 * Plays the other programs on an X11 desktop for the tests: one that owns a selection and serves
 * its forms, and a clipboard manager that saves them. Each object opens its own X connection,
 * claims its selection in the constructor and then hands the connection to a thread running
 * serve(), which is its sole user until the destructor has joined it. State read from outside is
 * atomic or under a mutex. The static fetch() and server_time() play a requestor instead, each on
 * a connection that lives for the one call.
 */
#include "desktop/clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <map>

#include "platform/linux/handles.h"

namespace quilnex::testing {

namespace {

using platform::XFreed;

using Clock = std::chrono::steady_clock;

Atom intern(Display* d, const std::string& name) { return XInternAtom(d, name.c_str(), False); }

std::string name_of(Display* d, Atom a) {
  const XFreed<char> n(XGetAtomName(d, a));
  return n ? std::string(n.get()) : std::string();
}

// Waits for the next event on `d` at most until `deadline`.
bool next_event(Display* d, Clock::time_point deadline, XEvent& ev) {
  // XPending comes before the poll because events Xlib has already read into its queue no longer
  // make the socket readable. It also flushes pending requests. A queued event is returned even
  // when the deadline has passed.
  while (XPending(d) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
  }
  XNextEvent(d, &ev);
  return true;
}

}  // namespace

ClipboardOwner::ClipboardOwner(std::vector<Form> forms, std::string selection)
    : forms_(std::move(forms)), selection_(std::move(selection)) {
  Display* d = XOpenDisplay(nullptr);
  // Without a display no thread starts, and owns() stays false.
  if (!d) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, window_, PropertyChangeMask);
  XSetSelectionOwner(d, intern(d, selection_), window_, CurrentTime);
  // XSetSelectionOwner reports no failure, so the owner is read back from the server.
  owns_.store(XGetSelectionOwner(d, intern(d, selection_)) == window_);
  XSync(d, False);
  // Started last: from here on the connection belongs to the thread.
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the loop sees the flag within about 50 ms, the join ends its use of the
// connection, and only then is that closed. Closing destroys the window, which leaves the
// selection without an owner if it was still ours.
ClipboardOwner::~ClipboardOwner() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool ClipboardOwner::owns() { return owns_.load(); }

void ClipboardOwner::serve() {
  Display* d = static_cast<Display*>(display_);
  const Atom clipboard = intern(d, selection_);
  const Atom targets = intern(d, "TARGETS");
  const Atom incr = intern(d, "INCR");
  // The largest form sent in one property; one byte more and it goes by INCR.
  const std::size_t chunk = 256 * 1024;
  // INCR transfers under way: requestor window and property → form and bytes sent.
  struct Transfer {
    Atom type;
    // Points into forms_, which must stay unchanged while the thread runs.
    const std::vector<std::uint8_t>* data;
    std::size_t sent;
  };
  std::map<std::pair<Window, Atom>, Transfer> transfers;
  while (!stop_.load()) {
    XEvent ev;
    if (!next_event(d, Clock::now() + std::chrono::milliseconds(50), ev)) continue;
    if (ev.type == SelectionClear) {
      // Losing the selection leaves `transfers` alone, so a requestor halfway through a large form
      // still gets the rest.
      owns_.store(false);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      // The requestor deletes the property to ask for the next chunk; its first deletion, of the
      // INCR marker, brings the first one. Deletions of its other properties arrive here too and
      // match no transfer.
      auto it = transfers.find({ev.xproperty.window, ev.xproperty.atom});
      if (it == transfers.end()) continue;
      Transfer& t = it->second;
      // A form of 600 KiB goes out as 256, 256 and 88 KiB, then as 0 bytes. That empty write tells
      // the requestor the transfer is complete, so the entry is erased only after it.
      const std::size_t n = std::min(chunk, t.data->size() - t.sent);
      XChangeProperty(d, ev.xproperty.window, ev.xproperty.atom, t.type, 8, PropModeReplace,
                      t.data->data() + t.sent, static_cast<int>(n));
      t.sent += n;
      if (n == 0) transfers.erase(it);
      XFlush(d);
    } else if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      // The answer names the property when the form was served, None when refused.
      XSelectionEvent reply{SelectionNotify, 0, False, d, req.requestor, req.selection, req.target, None, req.time};
      if (req.selection == clipboard && req.property != None) {
        // Counted before the form is looked up, so asking for a form it lacks counts too, while an
        // INCR transfer counts once however many chunks it takes.
        requests_.fetch_add(1);
        if (req.target == targets) {
          std::vector<Atom> list{targets};
          for (const Form& f : forms_) list.push_back(intern(d, f.first));
          // Xlib takes format 32 data as an array of longs, which is what Atom is, whatever the
          // size of a long.
          XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = req.property;
        } else {
          const std::string want = name_of(d, req.target);
          for (const Form& f : forms_) {
            if (f.first != want) continue;
            if (f.second.size() <= chunk) {
              XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace, f.second.data(),
                              static_cast<int>(f.second.size()));
            } else {
              long size = static_cast<long>(f.second.size());
              // Selected before the marker is written, or the requestor's deletion of it could go
              // unnoticed and the transfer would never begin.
              XSelectInput(d, req.requestor, PropertyChangeMask);
              XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                              reinterpret_cast<unsigned char*>(&size), 1);
              transfers[{req.requestor, req.property}] = Transfer{req.target, &f.second, 0};
            }
            reply.property = req.property;
            break;
          }
        }
      }
      // Sent after the property is written, since the requestor reads it as soon as this event
      // arrives.
      XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
  }
}

SavingClipboardManager::SavingClipboardManager() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, intern(d, "CLIPBOARD_MANAGER"), window_, CurrentTime);
  owns_.store(XGetSelectionOwner(d, intern(d, "CLIPBOARD_MANAGER")) == window_);
  XSync(d, False);
  thread_ = std::thread([this] { serve(); });
}

SavingClipboardManager::~SavingClipboardManager() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Returns a copy under the lock, as serve() replaces the list on its own thread.
std::vector<ClipboardOwner::Form> SavingClipboardManager::saved() {
  std::lock_guard lock(mu_);
  return saved_;
}

void SavingClipboardManager::serve() {
  Display* d = static_cast<Display*>(display_);
  const Atom manager = intern(d, "CLIPBOARD_MANAGER");
  const Atom save = intern(d, "SAVE_TARGETS");
  const Atom multiple = intern(d, "MULTIPLE");
  const Atom pair_list = intern(d, "_TEST_MULTIPLE");
  // A window property's value, as bytes (format 32 comes as longs).
  auto take = [&](Window w, Atom prop, Atom* type) {
    int format = 0;
    unsigned long n = 0, after = 0;
    XFreed<unsigned char> data;
    std::vector<std::uint8_t> out;
    // The length is counted in 4-byte units, hence the division. The property is left in place,
    // and a missing one gives an empty vector.
    if (XGetWindowProperty(d, w, prop, 0, 0x7fffffff / 4, False, AnyPropertyType, type, &format, &n, &after,
                           data.out()) == Success &&
        data) {
      out.assign(data.get(), data.get() + n * (format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8)));
    }
    return out;
  };
  while (!stop_.load()) {
    XEvent ev;
    if (!next_event(d, Clock::now() + std::chrono::milliseconds(50), ev)) continue;
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent req = ev.xselectionrequest;
    XSelectionEvent reply{SelectionNotify, 0, False, d, req.requestor, req.selection, req.target, None, req.time};
    if (req.selection == manager && req.target == save && req.property != None) {
      Atom type = None;
      const std::vector<std::uint8_t> listed = take(req.requestor, req.property, &type);
      const auto* targets = reinterpret_cast<const unsigned long*>(listed.data());
      std::vector<unsigned long> pairs;
      for (std::size_t i = 0; i < listed.size() / sizeof(long); ++i) {
        pairs.push_back(targets[i]);
        // Each target gets a property of its own so that the answers don't overwrite one another:
        // targets A and B give the list A, _TEST_SAVED_0, B, _TEST_SAVED_1.
        pairs.push_back(intern(d, "_TEST_SAVED_" + std::to_string(i)));
      }
      XChangeProperty(d, window_, pair_list, intern(d, "ATOM_PAIR"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
      XConvertSelection(d, intern(d, "CLIPBOARD"), multiple, pair_list, window_, CurrentTime);
      XFlush(d);
      XEvent answer;
      bool converted = false;
      // stop_ is not looked at during this wait, so the destructor may block for up to these 2 s.
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (next_event(d, deadline, answer)) {
        if (answer.type == SelectionNotify && answer.xselection.target == multiple) {
          converted = answer.xselection.property != None;
          break;
        }
      }
      if (converted) {
        // The list is read again because the owner marks each form it could not convert by putting
        // None in its pair.
        const std::vector<std::uint8_t> done = take(window_, pair_list, &type);
        const auto* got = reinterpret_cast<const unsigned long*>(done.data());
        std::vector<ClipboardOwner::Form> kept;
        for (std::size_t i = 0; i + 1 < done.size() / sizeof(long); i += 2) {
          if (got[i + 1] == None) continue;
          kept.emplace_back(name_of(d, got[i]), take(window_, got[i + 1], &type));
        }
        // Locked only once the X round trips are over. The list is stored before the reply goes
        // out, so a requestor that has the answer finds it in saved(). A failed conversion keeps
        // the earlier list and is answered with None.
        std::lock_guard lock(mu_);
        saved_ = std::move(kept);
        reply.property = req.property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}

unsigned long ClipboardOwner::server_time() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  const Atom prop = intern(d, "_TEST_TIME");
  // Appending nothing leaves the property empty but still makes the server send a PropertyNotify,
  // which carries its time. The result stays 0 if none comes within 5 s.
  XChangeProperty(d, w, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  unsigned long time = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  XEvent ev;
  while (next_event(d, deadline, ev)) {
    if (ev.type == PropertyNotify && ev.xproperty.atom == prop) {
      time = ev.xproperty.time;
      break;
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return time;
}

std::optional<std::vector<std::uint8_t>> ClipboardOwner::fetch(const std::string& form, const std::string& selection,
                                                               unsigned long time) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = intern(d, "_TEST_FETCH");
  XConvertSelection(d, intern(d, selection), intern(d, form), prop, w, time == 0 ? CurrentTime : time);
  XFlush(d);
  std::optional<std::vector<std::uint8_t>> out;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  XEvent ev;
  while (next_event(d, deadline, ev)) {
    if (ev.type != SelectionNotify) continue;
    // The owner refused, or nobody owns the selection: the result stays nullopt.
    if (ev.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    XFreed<unsigned char> data;
    if (XGetWindowProperty(d, w, prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &n, &after,
                           data.out()) == Success &&
        data) {
      // An empty form gives an empty vector, not nullopt, because Xlib allocates a buffer even for
      // a property of zero length.
      out.emplace(data.get(), data.get() + n * (format / 8));
    }
    break;
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

}  // namespace quilnex::testing
