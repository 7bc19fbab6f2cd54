#include "injection/restore.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/logging.h"

namespace quilnex::injection {

namespace {

constexpr std::string_view kTarget = logging::targets::kInjection;
using namespace std::chrono_literals;
using platform::Selection;

// How often the watch looks at the desktop while an earlier content waits, and after the
// first bound.
constexpr auto kLookEvery = 100ms;
constexpr auto kLookEveryLater = 1s;
// Longest wait for a put-back in progress (the clipboard's own calls are bounded at 3 s).
constexpr auto kPutBackWait = 10s;

struct Pending {
  EarlierContent earlier;
  RestoreWatch watch;
  PasteScene scene;
  std::string pasted;
  // Called once when the target fetches after its verdict.
  std::function<void()> landed_late;
  // Each selection the user has copied into since the paste: theirs, never put back over.
  std::array<bool, 2> users{false, false};
  std::uint64_t generation = 0;
};

constexpr std::size_t index_of(Selection which) { return which == Selection::Primary ? 1 : 0; }

// The selection still holds the pasted text: our own, or a copy the target's program took
// in answer to the paste (xfce4-terminal's confirmation takes the clipboard with the text
// it pastes). A copy of the same text the user made after the paste is theirs.
bool holds_pasted(platform::Clipboard& clip, Selection which, const std::string& pasted) {
  if (clip.owns(which)) return true;
  std::optional<std::string> text;
  if (which == Selection::Primary) {
    text = clip.primary_selection().text;
  } else if (auto read = clip.read_text(); read) {
    text = std::move(*read);
  }
  return text == pasted && !clip.taken_after_paste(which);
}

// Which window is in front, for the paste of `scene`.
FrontWindow front_of(platform::WindowSystem& windows, platform::WindowId front, const PasteScene& scene) {
  if (front == scene.target) return FrontWindow::Target;
  if (front == 0 || scene.target_pid == 0 || windows.window_pid(front) != scene.target_pid) return FrontWindow::Elsewhere;
  const bool before = std::find(scene.windows_before.begin(), scene.windows_before.end(), front) !=
                      scene.windows_before.end();
  return before ? FrontWindow::TargetsOtherWindow : FrontWindow::TargetsDialog;
}

// The target's program gets the user's content too, in each selection we still own; one
// that the target's program took over with the pasted text gets it back; one the user has
// filled anew keeps its new content.
void put_back(platform::Clipboard& clip, EarlierContent earlier, const std::string& pasted,
              const std::array<bool, 2>& users) {
  bool taken = false;
  for (Selection which : {Selection::Clipboard, Selection::Primary}) {
    platform::ClipboardContents& c = which == Selection::Clipboard ? earlier.clipboard : earlier.primary;
    if (c.empty()) continue;
    if (clip.owns(which)) {
      clip.end_target_view(which);
    } else if (!users[index_of(which)] && holds_pasted(clip, which, pasted)) {
      (void)clip.restore_all(std::move(c), which);
    } else {
      taken = true;
    }
  }
  if (taken) logging::debug(kTarget, "Clipboard taken over by another program, not restoring");
  logging::info(kTarget, "Clipboard put back after the paste");
}

// A paste that never landed leaves its text in the selections it filled for every
// program, for the user to paste by hand.
void leave_for_everyone(platform::Clipboard& clip, const Pending& p) {
  for (Selection which : {Selection::Clipboard, Selection::Primary}) {
    if (which == Selection::Primary && !p.scene.filled_primary) continue;
    if (clip.owns(which)) (void)clip.write_text(p.pasted, which);
  }
  logging::warn(kTarget, "No application fetched the pasted text; it stays on the clipboard");
}

std::atomic<const util::Clock*> g_clock{nullptr};

Instant clock_now() {
  const util::Clock* c = g_clock.load();
  return c != nullptr ? c->steady_now() : std::chrono::steady_clock::now();
}

class Watcher {
 public:
  void watch(Pending p) {
    std::lock_guard lock(mu_);
    p.generation = ++generation_;
    pending_ = std::move(p);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
  }

  std::optional<Pending> take() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPutBackWait, [&] { return !putting_back_; });
    std::optional<Pending> p = std::move(pending_);
    pending_.reset();
    ++generation_;
    return p;
  }

  bool pending() {
    std::lock_guard lock(mu_);
    return pending_.has_value() || putting_back_;
  }

  // Wakes the watch and waits until it has made one whole look begun after this call (or
  // nothing waits any longer); whether that came within `limit`.
  bool look_now(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const std::uint64_t after = looks_begun_ + 1;  // a look under way may have read the desktop before
    look_asked_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return looks_ended_ >= after || (!pending_ && !putting_back_); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_.has_value(); });
      ++looks_begun_;
      look_asked_ = false;  // this look answers it
      const std::uint64_t generation = pending_->generation;
      RestoreWatch w = pending_->watch;
      const PasteScene scene = pending_->scene;
      const std::string pasted_now = pending_->pasted;
      std::array<bool, 2> users = pending_->users;
      const std::array<bool, 2> kept = {!pending_->earlier.clipboard.empty(), !pending_->earlier.primary.empty()};
      lock.unlock();

      // The look itself runs without the lock: it asks the X server.
      auto clip = platform::clipboard();
      auto windows = platform::windows();
      RestoreLook look;
      look.now = clock_now();
      look.requests = clip->request_count();
      look.front = front_of(*windows, windows->foreground_window(), scene);
      look.target_exists = w.target != 0 && windows->window_exists(w.target);
      look.filled_anew = true;
      for (Selection which : {Selection::Clipboard, Selection::Primary}) {
        const std::size_t i = index_of(which);
        // A paste still waiting for its fetch watches the clipboard even without a backup.
        if (!kept[i] && !(w.awaiting_fetch && which == Selection::Clipboard)) continue;
        if (!users[i] && holds_pasted(*clip, which, pasted_now)) {
          look.filled_anew = false;
        } else {
          users[i] = true;
        }
      }
      if (w.awaiting_fetch) look.fetched = clip->wait_fetched(std::chrono::milliseconds(0));
      const RestoreVerdict verdict = decide(w, look);

      lock.lock();
      if (!pending_ || pending_->generation != generation) {  // taken meanwhile
        look_ended();
        continue;
      }
      pending_->watch = w;
      pending_->users = users;
      if (verdict == RestoreVerdict::LandedLate) {
        std::function<void()> landed = std::move(pending_->landed_late);
        pending_->landed_late = nullptr;
        lock.unlock();
        logging::info(kTarget, "The target fetched the pasted text after the paste's verdict: the paste landed");
        if (landed) landed();
        lock.lock();
        look_ended();
        continue;
      }
      if (verdict == RestoreVerdict::Wait) {
        look_ended();
        // Past the first bound the target's dialog may stay open for long: fewer looks.
        if (!look_asked_) cv_.wait_for(lock, look.now - w.started < kRestoreBound ? kLookEvery : kLookEveryLater);
        continue;
      }
      Pending p = std::move(*pending_);
      pending_.reset();
      if (verdict == RestoreVerdict::FilledAnew) {
        logging::debug(kTarget, "Clipboard taken over by another program, not restoring");
        look_ended();
        continue;
      }
      putting_back_ = true;
      lock.unlock();
      if (verdict == RestoreVerdict::NotLanded) {
        leave_for_everyone(*clip, p);
      } else {
        put_back(*clip, std::move(p.earlier), p.pasted, p.users);
      }
      lock.lock();
      putting_back_ = false;
      look_ended();
    }
  }

  // Under the lock: one look, with what it decided done.
  void look_ended() {
    looks_ended_ = looks_begun_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Pending> pending_;
  std::uint64_t generation_ = 0;
  bool putting_back_ = false;
  bool started_ = false;
  // Looks begun and ended so far (one at a time), and a look asked for before the next wait.
  std::uint64_t looks_begun_ = 0;
  std::uint64_t looks_ended_ = 0;
  bool look_asked_ = false;
};

Watcher& watcher() {
  static auto* w = new Watcher();  // its detached thread outlives static destruction
  return *w;
}

}  // namespace

RestoreVerdict decide(RestoreWatch& watch, const RestoreLook& look) {
  if (look.requests != watch.requests_seen) {
    watch.requests_seen = look.requests;
    watch.last_activity = look.now;
  }
  // The user has copied something else since: nothing of the paste is left to end.
  if (look.filled_anew) return RestoreVerdict::FilledAnew;
  if (watch.awaiting_fetch) {
    if (look.fetched) {
      watch.awaiting_fetch = false;
      watch.started = watch.last_activity = look.now;
      return RestoreVerdict::LandedLate;
    }
    // The target can no longer fetch, the user works with another window (to paste by
    // hand, most likely), or the bound has passed.
    const bool gone = !look.target_exists || look.front == FrontWindow::TargetsOtherWindow ||
                      look.front == FrontWindow::Elsewhere;
    if (gone || look.now - watch.started >= kLateFetchBound) return RestoreVerdict::NotLanded;
    return RestoreVerdict::Wait;
  }
  // The target closed: no dialog of it is left to fetch the text.
  if (!look.target_exists) return RestoreVerdict::PutBack;
  // Another window of the target's program that was there before the paste: what it
  // pastes now is the user's.
  if (look.front == FrontWindow::TargetsOtherWindow) return RestoreVerdict::PutBack;
  // A dialog of the target or another program in front: the paste may not be over, and
  // the quiet interval starts again once the target is back.
  const bool away = look.front != FrontWindow::Target;
  if (away) watch.last_activity = look.now;
  if (!away && look.now - watch.last_activity >= kRestoreQuiet) return RestoreVerdict::PutBack;
  return RestoreVerdict::Wait;
}

namespace {

Pending pending_for(EarlierContent earlier, PasteScene scene, std::string pasted) {
  Pending p;
  p.earlier = std::move(earlier);
  p.watch.target = scene.target;
  p.watch.requests_seen = platform::clipboard()->request_count();
  p.watch.started = p.watch.last_activity = clock_now();
  p.scene = std::move(scene);
  p.pasted = std::move(pasted);
  return p;
}

}  // namespace

void restore_when_over(EarlierContent earlier, PasteScene scene, std::string pasted) {
  if (earlier.empty()) return;
  watcher().watch(pending_for(std::move(earlier), std::move(scene), std::move(pasted)));
}

void await_late_fetch(EarlierContent earlier, PasteScene scene, std::string pasted,
                      std::function<void()> landed_late) {
  Pending p = pending_for(std::move(earlier), std::move(scene), std::move(pasted));
  p.watch.awaiting_fetch = true;
  p.landed_late = std::move(landed_late);
  watcher().watch(std::move(p));
}

std::optional<EarlierContent> take_pending_restore() {
  std::optional<Pending> p = watcher().take();
  if (!p) return std::nullopt;
  // A selection the user has filled anew holds their newer content: it is backed up
  // afresh by the caller.
  auto clip = platform::clipboard();
  EarlierContent& e = p->earlier;
  if (!e.clipboard.empty() && (p->users[0] || !holds_pasted(*clip, Selection::Clipboard, p->pasted))) e.clipboard = {};
  if (!e.primary.empty() && (p->users[1] || !holds_pasted(*clip, Selection::Primary, p->pasted))) e.primary = {};
  if (e.empty()) return std::nullopt;
  return std::move(e);
}

void put_back_now() {
  std::optional<Pending> p = watcher().take();
  if (!p) return;
  if (p->watch.awaiting_fetch) {
    // Nobody fetched the text yet: it stays for the user, as a paste that did not land.
    leave_for_everyone(*platform::clipboard(), *p);
    return;
  }
  put_back(*platform::clipboard(), std::move(p->earlier), p->pasted, p->users);
}

bool restore_pending() { return watcher().pending(); }

void forget_pending_restore() { (void)watcher().take(); }

void set_restore_clock(const util::Clock* clock) { g_clock.store(clock); }

bool restore_look_now(std::chrono::milliseconds limit) { return watcher().look_now(limit); }

}  // namespace quilnex::injection
