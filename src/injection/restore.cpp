#include "injection/restore.h"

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
  std::string pasted;
  std::uint64_t generation = 0;
};

// The selection still holds the pasted text: our own, or a copy another program took.
bool holds_pasted(platform::Clipboard& clip, Selection which, const std::string& pasted) {
  if (clip.owns(which)) return true;
  if (which == Selection::Primary) return clip.primary_selection().text == pasted;
  auto text = clip.read_text();
  return text && *text == pasted;
}

// The target's program gets the user's content too, in each selection we still own; one
// that another program took over with the pasted text gets it back; one the user has
// filled anew keeps its new content.
void put_back(platform::Clipboard& clip, EarlierContent earlier, const std::string& pasted) {
  bool taken = false;
  for (Selection which : {Selection::Clipboard, Selection::Primary}) {
    platform::ClipboardContents& c = which == Selection::Clipboard ? earlier.clipboard : earlier.primary;
    if (c.empty()) continue;
    if (clip.owns(which)) {
      clip.end_target_view(which);
    } else if (holds_pasted(clip, which, pasted)) {
      (void)clip.restore_all(std::move(c), which);
    } else {
      taken = true;
    }
  }
  if (taken) logging::debug(kTarget, "Clipboard taken over by another program, not restoring");
  logging::info(kTarget, "Clipboard put back after the paste");
}

std::atomic<const util::Clock*> g_clock{nullptr};

Instant clock_now() {
  const util::Clock* c = g_clock.load();
  return c != nullptr ? c->steady_now() : std::chrono::steady_clock::now();
}

class Watcher {
 public:
  void watch(EarlierContent earlier, const RestoreWatch& w, std::string pasted) {
    std::lock_guard lock(mu_);
    pending_ = Pending{std::move(earlier), w, std::move(pasted), ++generation_};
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

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_.has_value(); });
      const std::uint64_t generation = pending_->generation;
      RestoreWatch w = pending_->watch;
      const std::string pasted_now = pending_->pasted;
      const std::array<bool, 2> kept = {!pending_->earlier.clipboard.empty(), !pending_->earlier.primary.empty()};
      lock.unlock();

      // The look itself runs without the lock: it asks the X server.
      auto clip = platform::clipboard();
      auto windows = platform::windows();
      RestoreLook look;
      look.now = clock_now();
      look.requests = clip->request_count();
      look.foreground = windows->foreground_window();
      look.target_exists = w.target != 0 && windows->window_exists(w.target);
      look.filled_anew = true;
      for (Selection which : {Selection::Clipboard, Selection::Primary}) {
        if (kept[which == Selection::Primary ? 1 : 0] && holds_pasted(*clip, which, pasted_now)) {
          look.filled_anew = false;
        }
      }
      const RestoreVerdict verdict = decide(w, look);

      lock.lock();
      if (!pending_ || pending_->generation != generation) continue;  // taken meanwhile
      pending_->watch = w;
      if (verdict == RestoreVerdict::Wait) {
        // Past the first bound the target's dialog may stay open for long: fewer looks.
        cv_.wait_for(lock, look.now - w.started < kRestoreBound ? kLookEvery : kLookEveryLater);
        continue;
      }
      EarlierContent earlier = std::move(pending_->earlier);
      const std::string pasted = std::move(pending_->pasted);
      pending_.reset();
      if (verdict == RestoreVerdict::FilledAnew) {
        logging::debug(kTarget, "Clipboard taken over by another program, not restoring");
        continue;
      }
      putting_back_ = true;
      lock.unlock();
      put_back(*clip, std::move(earlier), pasted);
      lock.lock();
      putting_back_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Pending> pending_;
  std::uint64_t generation_ = 0;
  bool putting_back_ = false;
  bool started_ = false;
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
  // The target closed: no dialog of it is left to fetch the text.
  if (!look.target_exists) return RestoreVerdict::PutBack;
  // A dialog of the target, another of its windows or another program in front: the
  // paste may not be over, and the quiet interval starts again once the target is back.
  const bool away = look.foreground != watch.target;
  if (away) watch.last_activity = look.now;
  if (!away && look.now - watch.last_activity >= kRestoreQuiet) return RestoreVerdict::PutBack;
  return RestoreVerdict::Wait;
}

void restore_when_over(EarlierContent earlier, platform::WindowId target, std::string pasted) {
  if (earlier.empty()) return;
  RestoreWatch w;
  w.target = target;
  w.requests_seen = platform::clipboard()->request_count();
  w.started = w.last_activity = clock_now();
  watcher().watch(std::move(earlier), w, std::move(pasted));
}

std::optional<EarlierContent> take_pending_restore() {
  std::optional<Pending> p = watcher().take();
  if (!p) return std::nullopt;
  // A selection the user has filled anew holds their newer content: it is backed up
  // afresh by the caller.
  auto clip = platform::clipboard();
  EarlierContent& e = p->earlier;
  if (!e.clipboard.empty() && !holds_pasted(*clip, Selection::Clipboard, p->pasted)) e.clipboard = {};
  if (!e.primary.empty() && !holds_pasted(*clip, Selection::Primary, p->pasted)) e.primary = {};
  if (e.empty()) return std::nullopt;
  return std::move(e);
}

void put_back_now() {
  std::optional<Pending> p = watcher().take();
  if (p) put_back(*platform::clipboard(), std::move(p->earlier), p->pasted);
}

bool restore_pending() { return watcher().pending(); }

void forget_pending_restore() { (void)watcher().take(); }

void set_restore_clock(const util::Clock* clock) { g_clock.store(clock); }

}  // namespace quilnex::injection
