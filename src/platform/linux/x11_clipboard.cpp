// The CLIPBOARD and PRIMARY selections on X11. One owner thread with its own connection
// serves what we placed on the clipboard (TARGETS, the text forms, any saved targets, INCR
// for large ones) and fetches what other programs own; callers hand it requests and wait
// for the answer with a bound. A fetch can be made ahead of its use (prefetch): XFixes tells
// whether the selection had a new owner since. Each request names its requestor window,
// whose X client (and that client's process, through the X-Resource extension) tells which
// program asks: a paste's text can be served to its target's program alone. The answers to
// requests are x11_selection_serve's, the fetches x11_selection_fetch's, the requestor's
// program x11_xres's; this unit is the owner thread and the Clipboard on it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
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
#include <mutex>
#include <thread>

#include "logging/logging.h"
#include "platform/clipboard.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_selection.h"
#include "platform/linux/x11_selection_fetch.h"
#include "platform/linux/x11_selection_serve.h"
#include "platform/linux/x11_xres.h"
#include "util/clock.h"

namespace quilnex::platform {

namespace {

using x11::index_of;
using x11::intern;
using x11::kClipboardIndex;
using x11::kPrimaryIndex;
using x11::meta_target;
using x11::TargetView;

constexpr std::string_view kTarget = logging::targets::kClipboard;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a prefetched content may wait for the save_all it is for.
constexpr auto kPrefetchFreshFor = std::chrono::seconds(60);

class Owner final : public x11::EventWaiter {
 public:
  explicit Owner(const util::Clock& clock) : clock_(clock), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  // Runs `job` on the owner thread and waits at most `limit` for it.
  // A job that finds the connection lost under it runs once more, on the next one.
  template <class R>
  std::optional<R> call(std::function<R(Display*)> job, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    auto retried = std::make_shared<bool>(false);
    if (!post_job([job = std::move(job), done, retried](Display* d) {
          R r = job(d);
          if (x11::broken(d) && !*retried) {
            *retried = true;
            return false;
          }
          done->set_value(std::move(r));
          return true;
        })) {
      return std::nullopt;
    }
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the owner thread ended without running the job
    }
  }

  // Runs `job` on the owner thread without waiting for it.
  bool post(std::function<void(Display*)> job) {
    return post_job([job = std::move(job)](Display* d) {
      job(d);
      return true;
    });
  }
  // A job answers false when it must run again on the next connection (the one it ran on
  // was lost under it).
  bool post_job(std::function<bool(Display*)> job) {
    {
      std::lock_guard lock(mu_);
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

  bool wait_asked(std::chrono::milliseconds limit, Selection which) {
    const std::size_t i = index_of(which);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return asked_[i] || !owned_[i]; }) && asked_[i];
  }

  // Whether a request stamped `time` was made of an ownership that began at `since`
  // (CurrentTime when the server's time could not be read: then any request is): X's
  // millisecond times wrap every 49.7 days, so the two are compared as a difference.
  static bool asks_of_current(Time time, Time since) {
    return time == CurrentTime || since == CurrentTime ||
           static_cast<std::int32_t>(static_cast<std::uint32_t>(time - since)) >= 0;
  }

  // ---- on the owner thread ----
  Atom selection_atom(Display* d, Selection which) {
    return which == Selection::Primary ? XA_PRIMARY : intern(d, "CLIPBOARD");
  }

  util::Result<void, std::string> own(Display* d, Selection which, ClipboardContents contents,
                                      std::optional<TargetView> target = std::nullopt) {
    const std::size_t i = index_of(which);
    server_.serving[i] = std::move(contents);
    server_.targets[i] = std::move(target);
    Atom sel = selection_atom(d, which);
    server_.owned_since[i] = server_time(d);
    XSetSelectionOwner(d, sel, window_, server_.owned_since[i]);
    if (XGetSelectionOwner(d, sel) != window_) {
      return util::unexpected(std::string("the X server refused the selection"));
    }
    std::lock_guard lock(mu_);
    owned_[i] = true;
    asked_[i] = false;
    fetched_ = false;
    return {};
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
    Prefetched p{owner_changes_[i], clock_.steady_now(), {}};
    auto saved = fetcher_.save(d, sel);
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
    if (p->owner_changes != owner_changes_[i] || clock_.steady_now() - p->at > kPrefetchFreshFor) {
      return std::nullopt;
    }
    return std::move(p->contents);
  }

  // The paste's keys have gone out: the server's time now is the paste's mark.
  void mark_paste_sent(Display* d) {
    const Time now = server_time(d);
    for (std::size_t i = 0; i < paste_mark_.size(); ++i) {
      paste_mark_[i] = serving_ours(d, selections_[i]) ? now : CurrentTime;
    }
  }

  // Another program owns the selection with an ownership stamped after the paste's mark.
  bool taken_after_paste(Display* d, Selection which) {
    const std::size_t i = index_of(which);
    catch_up(d);
    if (serving_ours(d, selections_[i]) || paste_mark_[i] == CurrentTime || taken_at_[i] == CurrentTime) return false;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(taken_at_[i] - paste_mark_[i])) > 0;
  }

  const ClipboardContents& serving(Selection which) { return server_.serving[index_of(which)]; }
  x11::SelectionFetcher& fetcher() { return fetcher_; }

  // The target of a paste into `window` (whose process says it is `pid`), served `contents`.
  TargetView target_view(Display* d, Window window, std::uint32_t pid, ClipboardContents contents) {
    return TargetView{clients_.client_of(d, window), pid, std::move(contents)};
  }

  // The target's program is served what every other program is from now on.
  void end_target_view(Selection which) { server_.targets[index_of(which)].reset(); }
  bool serving_ours(Display* d, Atom selection) { return XGetSelectionOwner(d, selection) == window_; }

  // Hands what the clipboard holds to the clipboard manager (the freedesktop protocol: the
  // CLIPBOARD_MANAGER selection converted to SAVE_TARGETS, with the forms to keep listed),
  // waiting until `deadline` for its answer while serving its requests for them.
  ClipboardHandOver hand_over(Display* d, Clock::time_point deadline) {
    const Atom clipboard = selection_atom(d, Selection::Clipboard);
    if (!serving_ours(d, clipboard) || server_.serving[kClipboardIndex].empty()) return ClipboardHandOver::NothingHeld;
    const Atom manager = intern(d, "CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(d, manager) == None) return ClipboardHandOver::NoManager;
    // From now on every program is served the same content, the manager included.
    server_.targets[kClipboardIndex].reset();
    std::vector<Atom> forms;
    for (const ClipboardTarget& t : server_.serving[kClipboardIndex].targets) {
      if (!meta_target(t.name)) forms.push_back(intern(d, t.name.c_str()));
    }
    const Atom list = intern(d, "_QUILNEX_SAVE_TARGETS");
    const Atom save = intern(d, "SAVE_TARGETS");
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
  // Serves on a connection of its own; when it is lost (the X server restarted, or
  // another program killed it), everything it held is gone and a new one is opened, at
  // most once a second.
  void run() {
    for (bool first = true;; first = false) {
      if (!first) wait_wake(1000);
      Display* d = connect();
      if (!d) {
        if (first) logging::warn(kTarget, "Clipboard: cannot open the X display");
        drop_jobs();
        continue;
      }
      if (!first) logging::info(kTarget, "Clipboard: connected to the X server again");
      serve_connection(d);
      logging::warn(kTarget, "Clipboard: X connection lost; what Quilnex held of the clipboard is gone, connecting again");
      lose(d);
    }
  }

  Display* connect() {
    Display* d = x11::open_display();
    if (!d) return nullptr;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                            &attrs);
    selections_[kClipboardIndex] = intern(d, "CLIPBOARD");
    selections_[kPrimaryIndex] = XA_PRIMARY;
    fetcher_.set_window(window_);
    clients_.open(d);
    int fixes_error = 0;
    fixes_event_ = -1;
    if (int base = 0; XFixesQueryExtension(d, &base, &fixes_error)) {
      fixes_event_ = base;
      for (Atom sel : selections_) {
        XFixesSelectSelectionInput(d, window_, sel, XFixesSetSelectionOwnerNotifyMask |
                                                        XFixesSelectionWindowDestroyNotifyMask |
                                                        XFixesSelectionClientCloseNotifyMask);
      }
    }
    XFlush(d);
    return d;
  }

  void serve_connection(Display* d) {
    for (;;) {
      if (x11::broken(d)) return;
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        serve(d, ev);
      }
      run_jobs(d);
      if (x11::broken(d)) return;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, server_.sending() ? 50 : 1000);
      std::uint64_t n;
      while (::read(wake_, &n, sizeof n) > 0) {
      }
      server_.expire_outgoing();
    }
  }

  // Everything the lost connection held: we own nothing, serve nothing, and a fetch made
  // ahead on it is no longer known to be current.
  void lose(Display* d) {
    x11::close_display(d);
    server_ = x11::SelectionServer{};
    for (auto& p : prefetched_) p.reset();
    for (auto& n : owner_changes_) ++n;
    paste_mark_ = {CurrentTime, CurrentTime};
    taken_at_ = {CurrentTime, CurrentTime};
    std::lock_guard lock(mu_);
    owned_ = {false, false};
    asked_ = {false, false};
    fetched_ = false;
    cv_.notify_all();
  }

  // Sleeps until woken (a job posted) or `ms` passed.
  void wait_wake(int ms) {
    pollfd p{wake_, POLLIN, 0};
    ::poll(&p, 1, ms);
    std::uint64_t n;
    while (::read(wake_, &n, sizeof n) > 0) {
    }
  }

  // Without a connection the jobs waiting cannot run: their callers get no answer (each
  // waits with its bound) rather than one from a connection that is not there.
  void drop_jobs() {
    std::lock_guard lock(mu_);
    jobs_.clear();
  }

  void run_jobs(Display* d) {
    for (;;) {
      std::function<bool(Display*)> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job(d)) {
        // Lost under it: it runs first on the next connection.
        std::lock_guard lock(mu_);
        jobs_.push_front(std::move(job));
        return;
      }
    }
  }

  std::optional<std::size_t> index_of_atom(Atom selection) const {
    for (std::size_t i = 0; i < selections_.size(); ++i) {
      if (selections_[i] == selection) return i;
    }
    return std::nullopt;
  }

  bool wait_event(Display* d, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
                  XEvent& out) override {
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

  Time server_time(Display* d) {
    Atom prop = intern(d, "_QUILNEX_TIMESTAMP");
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
      if (auto i = index_of_atom(e.selection)) {
        ++owner_changes_[*i];
        taken_at_[*i] = e.owner != window_ && e.owner != None ? e.selection_timestamp : CurrentTime;
      }
      return;
    }
    if (ev.type == SelectionClear && ev.xselectionclear.window == window_) {
      if (auto i = index_of_atom(ev.xselectionclear.selection)) {
        server_.targets[*i].reset();
        std::lock_guard lock(mu_);
        owned_[*i] = false;
        cv_.notify_all();
      }
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      server_.continue_outgoing(d, ev.xproperty.window, ev.xproperty.atom);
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
    x11::ErrorTrap trap(d);
    std::optional<std::size_t> which = index_of_atom(req.selection);
    bool from_target = false;
    if (req.owner == window_ && which) {
      // A paste's target gets the pasted text; every other program the content of the
      // selection as everyone sees it. Only the target's requests are its paste's news.
      const std::optional<TargetView>& view = server_.targets[*which];
      from_target = !view || view->is(clients_.client_of(d, req.requestor));
      if (from_target) {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      const ClipboardContents& serving = view && from_target ? view->contents : server_.serving[*which];
      bool content = false;
      reply.property = server_.answer(d, req, *which, serving, content);
      if (content && from_target) {
        std::lock_guard lock(mu_);
        fetched_ = true;
        cv_.notify_all();
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    trap.sync();
    // The answer has reached the X server: whatever the asker is sent later (a paste's
    // keys) comes after it. A question timed before our latest ownership (one a busy
    // program asked of the text we held before, answered only now) is no news of this one.
    if (from_target && asks_of_current(req.time, server_.owned_since[*which])) {
      std::lock_guard lock(mu_);
      asked_[*which] = true;
      cv_.notify_all();
    }
  }

  // The prefetch's freshness is reckoned on it.
  const util::Clock& clock_;
  int wake_;
  std::thread thread_;
  Window window_ = 0;
  std::array<Atom, 2> selections_{None, None};
  x11::SelectionServer server_;
  x11::SelectionFetcher fetcher_{*this};
  x11::ClientLookup clients_;
  // XFixes' first event number; -1 without the extension.
  int fixes_event_ = -1;
  // How many times each selection had a new owner (or lost it) since we began watching.
  std::array<std::uint64_t, 2> owner_changes_{0, 0};
  std::array<std::optional<Prefetched>, 2> prefetched_;
  // The server's time when the last paste's keys had gone out, per selection we owned then.
  std::array<Time, 2> paste_mark_{CurrentTime, CurrentTime};
  // When another program last took each selection, as its ownership is stamped.
  std::array<Time, 2> taken_at_{CurrentTime, CurrentTime};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<bool(Display*)>> jobs_;
  std::array<bool, 2> owned_{false, false};
  bool fetched_ = false;
  // The target's program has asked something of each selection since we last took it.
  std::array<bool, 2> asked_{false, false};
  std::uint64_t requests_ = 0;
};

constexpr auto kCallLimit = 3s;

class X11Clipboard final : public Clipboard {
 public:
  util::Result<std::optional<std::string>, std::string> read_text() override {
    using R = util::Result<std::optional<std::string>, std::string>;
    auto r = owner_.call<R>(
        [this](Display* d) -> R {
          Atom clip = intern(d, "CLIPBOARD");
          if (owner_.serving_ours(d, clip)) return owner_.serving(Selection::Clipboard).text();
          if (XGetSelectionOwner(d, clip) == None) return std::optional<std::string>();
          bool failed = false;
          auto text = owner_.fetcher().fetch_text(d, clip, Clock::now() + 1s, failed);
          if (failed) return util::unexpected(std::string("the clipboard's owner did not answer"));
          return text;
        },
        kCallLimit);
    if (!r) return util::unexpected(std::string("the clipboard service did not answer"));
    return std::move(*r);
  }

  util::Result<void, std::string> write_text(std::string_view text, Selection which) override {
    return restore_all(x11::text_contents(text), which);
  }

  util::Result<void, std::string> write_for_target(std::string_view text, ClipboardContents others,
                                                   const PasteProgram& target, Selection which) override {
    ClipboardContents dictated = x11::text_contents(text);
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
          return owner_.fetcher().save(d, sel);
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
  bool wait_asked(std::chrono::milliseconds limit, Selection which) override { return owner_.wait_asked(limit, which); }
  std::uint64_t request_count() override { return owner_.request_count(); }

  void mark_paste_sent() override {
    (void)owner_.post([this](Display* d) { owner_.mark_paste_sent(d); });
  }

  bool taken_after_paste(Selection which) override {
    return owner_
        .call<bool>([this, which](Display* d) { return owner_.taken_after_paste(d, which); }, kCallLimit)
        .value_or(false);
  }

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
          p.text = owner_.fetcher().fetch_text(d, primary, Clock::now() + 500ms, failed);
          return p;
        },
        kCallLimit);
    return r.value_or(PrimarySelection{});
  }

  explicit X11Clipboard(const util::Clock& clock) : owner_(clock) {}

 private:
  Owner owner_;
};

}  // namespace

std::shared_ptr<Clipboard> x11_clipboard() { return x11_clipboard(util::system_clock()); }

std::shared_ptr<Clipboard> x11_clipboard(const util::Clock& clock) {
  x11::init();
  return std::make_shared<X11Clipboard>(clock);
}

}  // namespace quilnex::platform
