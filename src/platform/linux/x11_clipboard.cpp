// The CLIPBOARD and PRIMARY selections on X11. One owner thread with its own connection
// serves what we placed on the clipboard (TARGETS, the text forms, any saved targets, INCR
// for large ones) and fetches what other programs own; callers hand it requests and wait
// for the answer with a bound. A fetch can be made ahead of its use (prefetch): XFixes tells
// whether the selection had a new owner since. Each request names its requestor window,
// whose X client (and that client's process, through the X-Resource extension) tells which
// program asks: a paste's text can be served to its target's program alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "logging/logging.h"
#include "platform/clipboard.h"
#include "platform/linux/handles.h"
#include "platform/linux/x11.h"

namespace quilnex::platform {

namespace {

constexpr std::string_view kTarget = "quilnex_lib::platform::clipboard";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Targets that describe the selection rather than hold its content.
bool meta_target(const std::string& name) {
  return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY" || name.starts_with("_");
}

std::vector<std::uint8_t> latin1(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      out.push_back('?');
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// An INCR transfer to a requestor in progress.
struct Outgoing {
  Window requestor;
  Atom property;
  Atom type;
  std::vector<std::uint8_t> data;
  std::size_t sent = 0;
  Clock::time_point deadline;
};

// A text in the forms programs ask for.
ClipboardContents text_contents(std::string_view text) {
  ClipboardContents c;
  std::vector<std::uint8_t> utf8(text.begin(), text.end());
  c.targets.push_back({"UTF8_STRING", utf8});
  c.targets.push_back({"TEXT", utf8});
  c.targets.push_back({"text/plain;charset=utf-8", utf8});
  c.targets.push_back({"STRING", latin1(text)});
  return c;
}

// The text forms of a selection: fetched before every other form.
bool text_form(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

// The two selections we place content in, by their index.
constexpr std::size_t kClipboardIndex = 0;
constexpr std::size_t kPrimaryIndex = 1;
constexpr std::size_t index_of(Selection which) {
  return which == Selection::Primary ? kPrimaryIndex : kClipboardIndex;
}

// How long a prefetched content may wait for the save_all it is for.
constexpr auto kPrefetchFreshFor = std::chrono::seconds(60);

// Which program a window belongs to: its X client (the base of the client's resource ids)
// and that client's process, 0 when the server does not tell.
struct ClientOf {
  XID base = 0;
  std::uint32_t pid = 0;
};

// The resource ids a client gets, when no X-Resource extension tells the server's mask: the
// X server's own default (256 clients, 2^21 ids each).
constexpr XID kDefaultResourceMask = 0x1FFFFF;

// A paste's target: the program that is served `contents` instead of what every other
// program gets.
struct TargetView {
  ClientOf client;
  // The target window's process as the window says (_NET_WM_PID).
  std::uint32_t window_pid = 0;
  ClipboardContents contents;

  bool is(const ClientOf& c) const {
    if (c.base != 0 && c.base == client.base) return true;
    return c.pid != 0 && (c.pid == client.pid || c.pid == window_pid);
  }
};

class Owner {
 public:
  Owner() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  // Runs `job` on the owner thread and waits at most `limit` for it.
  template <class R>
  std::optional<R> call(std::function<R(Display*)> job, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    if (!post([job = std::move(job), done](Display* d) { done->set_value(job(d)); })) return std::nullopt;
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the owner thread ended without running the job
    }
  }

  // Runs `job` on the owner thread without waiting for it; false when the thread has ended.
  bool post(std::function<void(Display*)> job) {
    {
      std::lock_guard lock(mu_);
      if (dead_) return false;
      jobs_.push_back(std::move(job));
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return true;
  }

  bool owns(Selection which) {
    std::lock_guard lock(mu_);
    return owned_[index_of(which)];
  }

  std::uint64_t request_count() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  bool wait_fetched(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return fetched_ || (!owned_[0] && !owned_[1]); }) && fetched_;
  }

  // ---- on the owner thread ----
  Atom selection_atom(Display* d, Selection which) {
    return which == Selection::Primary ? XA_PRIMARY : atom(d, "CLIPBOARD");
  }

  util::Result<void, std::string> own(Display* d, Selection which, ClipboardContents contents,
                                      std::optional<TargetView> target = std::nullopt) {
    const std::size_t i = index_of(which);
    serving_[i] = std::move(contents);
    targets_[i] = std::move(target);
    Atom sel = selection_atom(d, which);
    owned_since_[i] = server_time(d);
    XSetSelectionOwner(d, sel, window_, owned_since_[i]);
    if (XGetSelectionOwner(d, sel) != window_) {
      return util::unexpected(std::string("the X server refused the selection"));
    }
    std::lock_guard lock(mu_);
    owned_[i] = true;
    fetched_ = false;
    return {};
  }

  // The content of `selection` as `target`, at most `max_bytes` of it; nullopt when the
  // owner has no such form. Error: nobody answered in time, or the form is too large.
  util::Result<std::optional<std::vector<std::uint8_t>>, std::string> fetch(Display* d, Atom selection, Atom target,
                                                                             Clock::time_point deadline,
                                                                             std::size_t max_bytes) {
    Atom prop = property(d);
    XDeleteProperty(d, window_, prop);
    XConvertSelection(d, selection, target, prop, window_, CurrentTime);
    XFlush(d);
    XEvent ev;
    if (!wait_event(d, deadline, [&](const XEvent& e) {
          // A late answer to a fetch given up on names that fetch's property.
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == selection && e.xselection.target == target &&
                 (e.xselection.property == prop || e.xselection.property == None);
        }, ev)) {
      abandon_property();
      return util::unexpected(std::string("the clipboard's owner did not answer"));
    }
    if (ev.xselection.property == None) return std::optional<std::vector<std::uint8_t>>();
    Atom type = None;
    // Read without deleting: for INCR, the deletion is what starts the transfer.
    std::vector<std::uint8_t> data = take_property(d, prop, &type, false);
    if (type != atom(d, "INCR")) {
      XDeleteProperty(d, window_, prop);
      if (data.size() > max_bytes) return util::unexpected(std::string("clipboard content too large"));
      return std::optional<std::vector<std::uint8_t>>(std::move(data));
    }
    // The INCR value is a lower bound of the size: a form known to be too large is not
    // transferred at all.
    if (data.size() >= sizeof(long) && static_cast<std::size_t>(*reinterpret_cast<const long*>(data.data())) > max_bytes) {
      abandon_property();
      return util::unexpected(std::string("clipboard content too large"));
    }
    // Chunks follow, each as a new value of the property, ending with an empty one.
    XDeleteProperty(d, window_, prop);
    XFlush(d);
    data.clear();
    for (;;) {
      if (!wait_event(d, deadline, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == prop &&
                   e.xproperty.state == PropertyNewValue;
          }, ev)) {
        abandon_property();
        return util::unexpected(std::string("the clipboard's owner stopped sending"));
      }
      std::vector<std::uint8_t> chunk = take_property(d, prop, &type, true);
      if (chunk.empty()) break;
      data.insert(data.end(), chunk.begin(), chunk.end());
      if (data.size() > max_bytes) {
        abandon_property();
        return util::unexpected(std::string("clipboard content too large"));
      }
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(data));
  }

  std::optional<std::string> fetch_text(Display* d, Atom selection, Clock::time_point deadline, bool& failed) {
    for (const char* t : {"UTF8_STRING", "STRING"}) {
      auto got = fetch(d, selection, atom(d, t), deadline, kClipboardBackupLimit);
      if (!got) {
        failed = true;
        return std::nullopt;
      }
      if (*got) {
        ClipboardContents c{{{t, std::move(**got)}}};
        return c.text();
      }
    }
    return std::nullopt;
  }

  // Every form the owner of `selection` offers: the text forms first, then the others; a
  // form that is too large or does not come in time is left out alone.
  util::Result<ClipboardContents, std::string> save(Display* d, Atom selection) {
    const auto overall = Clock::now() + 2s;
    auto listed = fetch(d, selection, atom(d, "TARGETS"), std::min(overall, Clock::now() + 1s), 64 * 1024);
    if (!listed) return util::unexpected(listed.error());
    ClipboardContents out;
    if (!*listed) return out;
    std::vector<std::pair<std::string, Atom>> forms;
    const auto* atoms = reinterpret_cast<const Atom*>((*listed)->data());
    const std::size_t n = (*listed)->size() / sizeof(Atom);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = atom_name(d, atoms[i]);
      if (!meta_target(name)) forms.emplace_back(std::move(name), atoms[i]);
    }
    std::stable_partition(forms.begin(), forms.end(), [](const auto& f) { return text_form(f.first); });
    std::size_t total = 0;
    for (const auto& [name, target] : forms) {
      if (Clock::now() >= overall) break;  // out of time: keep what we have
      auto got = fetch(d, selection, target, std::min(overall, Clock::now() + 1s), kClipboardBackupLimit - total);
      if (!got) {
        logging::debug(kTarget, "Clipboard backup leaves out {}: {}", name, got.error());
        continue;
      }
      if (!*got) continue;
      total += (*got)->size();
      out.targets.push_back({name, std::move(**got)});
    }
    return out;
  }

  // A prefetch: the selection's content as save() fetched it, kept for the next save_all.
  struct Prefetched {
    std::uint64_t owner_changes = 0;  // owner_changes_ when the fetch began
    Clock::time_point at;
    ClipboardContents contents;
  };

  // Every event the server has for us so far is handled: owner_changes_ counts every new
  // owner of a selection up to now.
  void catch_up(Display* d) {
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      serve(d, ev);
    }
  }

  // Fetches the selection's content into `prefetched_` (nothing while we own it: that
  // costs nothing to read later). Without XFixes no new owner could be told, so nothing is
  // fetched ahead.
  void prefetch(Display* d, Selection which) {
    const std::size_t i = index_of(which);
    prefetched_[i].reset();
    if (fixes_event_ < 0) return;
    catch_up(d);
    Atom sel = selection_atom(d, which);
    if (serving_ours(d, sel) || XGetSelectionOwner(d, sel) == None) return;
    Prefetched p{owner_changes_[i], Clock::now(), {}};
    auto saved = save(d, sel);
    if (!saved) return;
    p.contents = std::move(*saved);
    prefetched_[i] = std::move(p);
  }

  // The prefetched content, when it is still what the selection holds: no new owner since
  // its fetch began, and recent. Taken once; a stale one is dropped.
  std::optional<ClipboardContents> take_prefetched(Display* d, Selection which) {
    const std::size_t i = index_of(which);
    std::optional<Prefetched> p = std::move(prefetched_[i]);
    prefetched_[i].reset();
    if (!p) return std::nullopt;
    catch_up(d);
    if (p->owner_changes != owner_changes_[i] || Clock::now() - p->at > kPrefetchFreshFor) return std::nullopt;
    return std::move(p->contents);
  }

  const ClipboardContents& serving(Selection which) { return serving_[index_of(which)]; }

  // The program of `window`: its client's resource base and process.
  ClientOf client_of(Display* d, Window window) {
    ClientOf c;
    if (xres_) {
      XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
      long n = 0;
      XResClientIdValue* values = nullptr;
      x11::ErrorTrap trap(d);
      if (XResQueryClientIds(d, 1, &spec, &n, &values) == Success && values != nullptr) {
        for (long k = 0; k < n; ++k) {
          if (XResGetClientIdType(&values[k]) == XRES_CLIENT_ID_XID) c.base = values[k].spec.client;
          if (XResGetClientIdType(&values[k]) == XRES_CLIENT_ID_PID) {
            const pid_t pid = XResGetClientPid(&values[k]);
            if (pid > 0) c.pid = static_cast<std::uint32_t>(pid);
          }
        }
      }
      if (values != nullptr) XResClientIdsDestroy(n, values);
      (void)trap.sync();
    }
    if (c.base == 0 && window != 0) c.base = window & ~resource_mask_;
    return c;
  }

  // The target of a paste into `window` (whose process says it is `pid`), served `contents`.
  TargetView target_view(Display* d, Window window, std::uint32_t pid, ClipboardContents contents) {
    return TargetView{client_of(d, window), pid, std::move(contents)};
  }

  // The target's program is served what every other program is from now on.
  void end_target_view(Selection which) { targets_[index_of(which)].reset(); }
  bool serving_ours(Display* d, Atom selection) { return XGetSelectionOwner(d, selection) == window_; }

  Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }
  std::string atom_name(Display* d, Atom a) {
    const XFreed<char> n(XGetAtomName(d, a));
    return n ? std::string(n.get()) : std::string();
  }

  // Hands what the clipboard holds to the clipboard manager (the freedesktop protocol: the
  // CLIPBOARD_MANAGER selection converted to SAVE_TARGETS, with the forms to keep listed),
  // waiting until `deadline` for its answer while serving its requests for them.
  ClipboardHandOver hand_over(Display* d, Clock::time_point deadline) {
    const Atom clipboard = selection_atom(d, Selection::Clipboard);
    if (!serving_ours(d, clipboard) || serving_[kClipboardIndex].empty()) return ClipboardHandOver::NothingHeld;
    const Atom manager = atom(d, "CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(d, manager) == None) return ClipboardHandOver::NoManager;
    // From now on every program is served the same content, the manager included.
    targets_[kClipboardIndex].reset();
    std::vector<Atom> forms;
    for (const ClipboardTarget& t : serving_[kClipboardIndex].targets) {
      if (!meta_target(t.name)) forms.push_back(atom(d, t.name.c_str()));
    }
    const Atom list = atom(d, "_QUILNEX_SAVE_TARGETS");
    const Atom save = atom(d, "SAVE_TARGETS");
    XChangeProperty(d, window_, list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(forms.data()),
                    static_cast<int>(forms.size()));
    XConvertSelection(d, manager, save, list, window_, server_time(d));
    XFlush(d);
    XEvent ev;
    if (!wait_event(d, deadline, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == manager &&
                 e.xselection.target == save;
        }, ev)) {
      return ClipboardHandOver::NoAnswer;
    }
    return ev.xselection.property == None ? ClipboardHandOver::Refused : ClipboardHandOver::Kept;
  }

 private:
  void run() {
    Display* d = x11::open_display();
    if (!d) {
      logging::warn(kTarget, "Clipboard: cannot open the X display");
      fail_all();
      return;
    }
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                            &attrs);
    selections_[kClipboardIndex] = atom(d, "CLIPBOARD");
    selections_[kPrimaryIndex] = XA_PRIMARY;
    int xres_event = 0, xres_error = 0, xres_major = 0, xres_minor = 0;
    xres_ = XResQueryExtension(d, &xres_event, &xres_error) != 0 &&
            XResQueryVersion(d, &xres_major, &xres_minor) != 0 && (xres_major > 1 || (xres_major == 1 && xres_minor >= 2));
    if (xres_) {
      int n = 0;
      XFreed<XResClient> clients;
      if (XResQueryClients(d, &n, clients.out()) != 0 && n > 0 && clients) resource_mask_ = clients->resource_mask;
    } else {
      logging::info(kTarget, "Clipboard: no X-Resource extension 1.2; requests are told apart by their X client alone");
    }
    int fixes_error = 0;
    if (int base = 0; XFixesQueryExtension(d, &base, &fixes_error)) {
      fixes_event_ = base;
      for (Atom sel : selections_) {
        XFixesSelectSelectionInput(d, window_, sel, XFixesSetSelectionOwnerNotifyMask |
                                                        XFixesSelectionWindowDestroyNotifyMask |
                                                        XFixesSelectionClientCloseNotifyMask);
      }
    }
    XFlush(d);
    for (;;) {
      if (x11::broken(d)) {
        logging::warn(kTarget, "Clipboard: X connection lost");
        fail_all();
        return;
      }
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        serve(d, ev);
      }
      run_jobs(d);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, outgoing_.empty() ? 1000 : 50);
      std::uint64_t n;
      while (::read(wake_, &n, sizeof n) > 0) {
      }
      expire_outgoing();
    }
  }

  void run_jobs(Display* d) {
    for (;;) {
      std::function<void(Display*)> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(d);
    }
  }

  void fail_all() {
    std::lock_guard lock(mu_);
    owned_ = {false, false};
    dead_ = true;
    jobs_.clear();
    cv_.notify_all();
  }

  // The property our fetches land in. A transfer given up on may still write to its
  // property later (a late answer, the next INCR chunk once the property is deleted), so
  // the next fetch takes a fresh one.
  Atom property(Display* d) {
    if (property_ == None) {
      const std::string name = "_QUILNEX_SELECTION_" + std::to_string(property_generation_);
      property_ = atom(d, name.c_str());
    }
    return property_;
  }
  void abandon_property() {
    property_ = None;
    ++property_generation_;
  }

  std::optional<std::size_t> index_of_atom(Atom selection) const {
    for (std::size_t i = 0; i < selections_.size(); ++i) {
      if (selections_[i] == selection) return i;
    }
    return std::nullopt;
  }

  // Waits for an event that `match` accepts, serving every other event meanwhile.
  bool wait_event(Display* d, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
                  XEvent& out) {
    for (;;) {
      while (XPending(d) > 0) {
        XNextEvent(d, &out);
        if (match(out)) return true;
        serve(d, out);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || x11::broken(d)) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }

  std::vector<std::uint8_t> take_property(Display* d, Atom prop, Atom* type, bool remove) {
    Atom actual = None;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    XFreed<unsigned char> data;
    std::vector<std::uint8_t> out;
    if (XGetWindowProperty(d, window_, prop, 0, 0x7fffffff / 4, remove ? True : False, AnyPropertyType, &actual,
                           &fmt, &n, &after, data.out()) == Success &&
        data) {
      std::size_t unit = fmt == 32 ? sizeof(long) : static_cast<std::size_t>(fmt / 8);
      out.assign(data.get(), data.get() + n * unit);
    }
    *type = actual;
    return out;
  }

  Time server_time(Display* d) {
    Atom prop = atom(d, "_QUILNEX_TIMESTAMP");
    XChangeProperty(d, window_, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    XEvent ev;
    if (wait_event(d, Clock::now() + 200ms, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == prop;
        }, ev)) {
      return ev.xproperty.time;
    }
    return CurrentTime;
  }

  void serve(Display* d, const XEvent& ev) {
    if (fixes_event_ >= 0 && ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (auto i = index_of_atom(e.selection)) ++owner_changes_[*i];
      return;
    }
    if (ev.type == SelectionClear && ev.xselectionclear.window == window_) {
      if (auto i = index_of_atom(ev.xselectionclear.selection)) {
        targets_[*i].reset();
        std::lock_guard lock(mu_);
        owned_[*i] = false;
        cv_.notify_all();
      }
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      continue_outgoing(d, ev.xproperty.window, ev.xproperty.atom);
      return;
    }
    if (ev.type != SelectionRequest) return;
    const XSelectionRequestEvent& req = ev.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom prop = req.property == None ? req.target : req.property;
    x11::ErrorTrap trap(d);
    std::optional<std::size_t> which = index_of_atom(req.selection);
    if (req.owner == window_ && which) {
      // A paste's target gets the pasted text; every other program the content of the
      // selection as everyone sees it. Only the target's requests are its paste's news.
      const std::optional<TargetView>& view = targets_[*which];
      const bool from_target = !view || view->is(client_of(d, req.requestor));
      if (from_target) {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      const ClipboardContents& serving = view && from_target ? view->contents : serving_[*which];
      bool content = false;
      if (req.target == atom(d, "MULTIPLE")) {
        // A list of (target, property) pairs on the requestor's property, each converted
        // into its property; a pair that cannot be gets None (a clipboard manager saving
        // the clipboard asks so).
        if (req.property != None && convert_multiple(d, req.requestor, req.property, serving, content, *which)) {
          reply.property = req.property;
        }
      } else if (convert(d, req.requestor, prop, req.target, serving, content, *which)) {
        reply.property = prop;
      }
      if (content && from_target) {
        std::lock_guard lock(mu_);
        fetched_ = true;
        cv_.notify_all();
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    trap.sync();
  }

  // Converts `serving` as `target` into `prop` on `requestor`; whether it could. `content`
  // is set when a form of the content (not the list of forms) went out.
  bool convert(Display* d, Window requestor, Atom prop, Atom target, const ClipboardContents& serving, bool& content,
               std::size_t which) {
    const std::string name = atom_name(d, target);
    if (name == "TIMESTAMP") {
      // When we took the selection, as owners answer.
      const long since = static_cast<long>(owned_since_[which]);
      XChangeProperty(d, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&since),
                      1);
      return true;
    }
    if (name == "TARGETS") {
      std::vector<Atom> atoms = {atom(d, "TARGETS"), atom(d, "TIMESTAMP"), atom(d, "MULTIPLE")};
      for (const ClipboardTarget& t : serving.targets) {
        if (!meta_target(t.name)) atoms.push_back(atom(d, t.name.c_str()));
      }
      XChangeProperty(d, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      return true;
    }
    const ClipboardTarget* t = find(serving, name);
    if (t == nullptr) return false;
    send_data(d, requestor, prop, target, t->data);
    content = true;
    return true;
  }

  bool convert_multiple(Display* d, Window requestor, Atom prop, const ClipboardContents& serving, bool& content,
                        std::size_t which) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    XFreed<unsigned char> raw;
    if (XGetWindowProperty(d, requestor, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after,
                           raw.out()) != Success ||
        !raw || format != 32) {
      return false;
    }
    // Format 32 comes as longs, whatever their size on the wire.
    const auto* longs = reinterpret_cast<const unsigned long*>(raw.get());
    std::vector<Atom> pairs(longs, longs + n);
    raw.reset();
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i] == atom(d, "MULTIPLE") || pairs[i + 1] == None ||
          !convert(d, requestor, pairs[i + 1], pairs[i], serving, content, which)) {
        pairs[i + 1] = None;
      }
    }
    XChangeProperty(d, requestor, prop, type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  static const ClipboardTarget* find(const ClipboardContents& serving, const std::string& target) {
    for (const ClipboardTarget& t : serving.targets) {
      if (t.name == target && !meta_target(t.name)) return &t;
    }
    return nullptr;
  }

  void send_data(Display* d, Window requestor, Atom prop, Atom type, const std::vector<std::uint8_t>& data) {
    const std::size_t chunk = std::max<long>(XMaxRequestSize(d) * 4 - 1024, 4096);
    if (data.size() <= chunk) {
      XChangeProperty(d, requestor, prop, type, 8, PropModeReplace, data.data(), static_cast<int>(data.size()));
      return;
    }
    // Too large for one request: INCR, one chunk each time the requestor deletes the
    // property.
    long size = static_cast<long>(data.size());
    XSelectInput(d, requestor, PropertyChangeMask);
    XChangeProperty(d, requestor, prop, atom(d, "INCR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    outgoing_.push_back({requestor, prop, type, data, 0, Clock::now() + 5s});
  }

  void continue_outgoing(Display* d, Window w, Atom prop) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      const std::size_t chunk = std::max<long>(XMaxRequestSize(d) * 4 - 1024, 4096);
      std::size_t n = std::min(chunk, it->data.size() - it->sent);
      x11::ErrorTrap trap(d);
      XChangeProperty(d, w, prop, it->type, 8, PropModeReplace, it->data.data() + it->sent, static_cast<int>(n));
      it->sent += n;
      it->deadline = Clock::now() + 5s;
      if (n == 0) {
        XSelectInput(d, w, NoEventMask);
        outgoing_.erase(it);
      }
      trap.sync();
      return;
    }
  }

  void expire_outgoing() {
    std::erase_if(outgoing_, [](const Outgoing& o) { return Clock::now() > o.deadline; });
  }

  int wake_;
  std::thread thread_;
  Window window_ = 0;
  std::array<Atom, 2> selections_{None, None};
  std::array<ClipboardContents, 2> serving_;
  // The server time at which we took each selection.
  std::array<Time, 2> owned_since_{CurrentTime, CurrentTime};
  // A paste's target and what it is served, per selection.
  std::array<std::optional<TargetView>, 2> targets_;
  bool xres_ = false;
  XID resource_mask_ = kDefaultResourceMask;
  std::vector<Outgoing> outgoing_;
  Atom property_ = None;
  unsigned property_generation_ = 0;
  // XFixes' first event number; -1 without the extension.
  int fixes_event_ = -1;
  // How many times each selection had a new owner (or lost it) since we began watching.
  std::array<std::uint64_t, 2> owner_changes_{0, 0};
  std::array<std::optional<Prefetched>, 2> prefetched_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(Display*)>> jobs_;
  std::array<bool, 2> owned_{false, false};
  bool fetched_ = false;
  std::uint64_t requests_ = 0;
  bool dead_ = false;
};

constexpr auto kCallLimit = 3s;

class X11Clipboard final : public Clipboard {
 public:
  util::Result<std::optional<std::string>, std::string> read_text() override {
    using R = util::Result<std::optional<std::string>, std::string>;
    auto r = owner_.call<R>(
        [this](Display* d) -> R {
          Atom clip = owner_.atom(d, "CLIPBOARD");
          if (owner_.serving_ours(d, clip)) return owner_.serving(Selection::Clipboard).text();
          if (XGetSelectionOwner(d, clip) == None) return std::optional<std::string>();
          bool failed = false;
          auto text = owner_.fetch_text(d, clip, Clock::now() + 1s, failed);
          if (failed) return util::unexpected(std::string("the clipboard's owner did not answer"));
          return text;
        },
        kCallLimit);
    if (!r) return util::unexpected(std::string("the clipboard service did not answer"));
    return std::move(*r);
  }

  util::Result<void, std::string> write_text(std::string_view text, Selection which) override {
    return restore_all(text_contents(text), which);
  }

  util::Result<void, std::string> write_for_target(std::string_view text, ClipboardContents others,
                                                   const PasteProgram& target, Selection which) override {
    ClipboardContents dictated = text_contents(text);
    if (others.empty()) others = dictated;
    using R = util::Result<void, std::string>;
    auto r = owner_.call<R>(
        [this, which, target, others = std::move(others), dictated = std::move(dictated)](Display* d) mutable {
          std::optional<TargetView> view;
          if (target.window != 0 || target.pid != 0) {
            view = owner_.target_view(d, static_cast<Window>(target.window), target.pid, std::move(dictated));
          }
          return owner_.own(d, which, std::move(others), std::move(view));
        },
        kCallLimit);
    if (!r) return util::unexpected(std::string("the clipboard service did not answer"));
    return std::move(*r);
  }

  void end_target_view(Selection which) override {
    (void)owner_.call<bool>(
        [this, which](Display*) {
          owner_.end_target_view(which);
          return true;
        },
        kCallLimit);
  }

  util::Result<ClipboardContents, std::string> save_all(Selection which) override {
    using R = util::Result<ClipboardContents, std::string>;
    auto r = owner_.call<R>(
        [this, which](Display* d) -> R {
          if (auto ahead = owner_.take_prefetched(d, which)) return std::move(*ahead);
          Atom sel = owner_.selection_atom(d, which);
          if (owner_.serving_ours(d, sel)) return owner_.serving(which);
          if (XGetSelectionOwner(d, sel) == None) return ClipboardContents{};
          return owner_.save(d, sel);
        },
        kCallLimit);
    if (!r) return util::unexpected(std::string("the clipboard service did not answer"));
    return std::move(*r);
  }

  void prefetch(Selection which) override {
    (void)owner_.post([this, which](Display* d) { owner_.prefetch(d, which); });
  }

  util::Result<void, std::string> restore_all(ClipboardContents contents, Selection which) override {
    using R = util::Result<void, std::string>;
    auto r = owner_.call<R>(
        [this, which, c = std::move(contents)](Display* d) mutable { return owner_.own(d, which, std::move(c)); },
        kCallLimit);
    if (!r) return util::unexpected(std::string("the clipboard service did not answer"));
    return std::move(*r);
  }

  ClipboardHandOver hand_to_manager(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    auto r = owner_.call<ClipboardHandOver>([this, deadline](Display* d) { return owner_.hand_over(d, deadline); },
                                            limit + 500ms);
    return r.value_or(ClipboardHandOver::NoAnswer);
  }

  bool owns(Selection which) override { return owner_.owns(which); }
  bool wait_fetched(std::chrono::milliseconds limit) override { return owner_.wait_fetched(limit); }
  std::uint64_t request_count() override { return owner_.request_count(); }

  PrimarySelection primary_selection() override {
    auto r = owner_.call<PrimarySelection>(
        [this](Display* d) {
          PrimarySelection p;
          Atom primary = XA_PRIMARY;
          p.owner = XGetSelectionOwner(d, primary);
          if (p.owner == 0) return p;
          if (owner_.serving_ours(d, primary)) {
            p.text = owner_.serving(Selection::Primary).text();
            return p;
          }
          bool failed = false;
          p.text = owner_.fetch_text(d, primary, Clock::now() + 500ms, failed);
          return p;
        },
        kCallLimit);
    return r.value_or(PrimarySelection{});
  }

 private:
  Owner owner_;
};

}  // namespace

std::shared_ptr<Clipboard> x11_clipboard() {
  x11::init();
  return std::make_shared<X11Clipboard>();
}

}  // namespace quilnex::platform
