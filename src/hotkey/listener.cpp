#include "hotkey/listener.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "hotkey/win_hook.h"
#include "logging/logging.h"
#include "util/guarded.h"
#include "util/wakeup.h"

namespace quilnex::hotkey {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = logging::targets::kHotkey;
constexpr std::string_view kHookTarget = logging::targets::kKeyboardHook;

constexpr auto kWatchInterval = 5s;
constexpr auto kRestartPause = 2s;
constexpr auto kSilenceLimit = 300s;
constexpr auto kPollPeriod = 10ms;

template <class F>
void spawn_detached(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error&) {
    util::fatal("failed to spawn thread");
  }
}

// The keys the hook must be ready to withhold, straight from the configuration, so a
// changed key is ready before its first press.
platform::WithheldKeys withheld_keys(HotkeyConfig& config) {
  const HotkeyConfigSnapshot c = snapshot(config);
  auto trigger = win_hook::trigger_key_vks(c.hotkey_trigger);
  platform::WithheldKeys keys{trigger[0], trigger.size() > 1 ? trigger[1] : 0, 0};
  if (c.dedicated_key_active()) keys[2] = win_hook::trigger_key_vks(c.command_key)[0];
  return keys;
}

}  // namespace

// Everything one start of the hook thread and the poller owns. Nothing is shared with
// another generation, so an old hook thread that ends late touches only its own values.
struct Generation {
  std::shared_ptr<SharedHotkeyState> state;
  std::atomic<bool> hook_exited{false};
  std::atomic<bool> poller_stop{false};
  // What the poller waits on while it rests: a sampled key's change, a deferred start, a
  // changed configuration or `poller_stop`.
  util::Wakeup poller_wake;

  std::mutex mu;
  std::condition_variable done_cv;
  bool hook_done = false;
  bool poller_done = false;
  bool quit_requested = false;
  std::shared_ptr<platform::KeyboardHook> hook;  // the quit handle while installed
  std::shared_ptr<util::Wakeup> supervisor_wake;  // told when the hook thread ends
};

namespace {

void run_hook_thread(std::shared_ptr<Generation> gen, std::shared_ptr<ActionChannel> actions,
                     std::shared_ptr<HotkeyConfig> config, ListenerDeps deps) {
  begin_hook_thread();
  HotkeyCallback callback(actions, gen->state, config, *deps.globals, *deps.clock, deps.press_hold);
  auto installed = deps.backend->install([config] { return withheld_keys(*config); });
  if (!installed) {
    logging::error(kTarget, "Custom keyboard hook exited with error: {}",
                   "keyboard hook install failed: " + installed.error());
  } else {
    std::shared_ptr<platform::KeyboardHook> hook = std::move(*installed);
    {
      std::lock_guard l(gen->mu);
      gen->hook = hook;
      if (gen->quit_requested) hook->post_quit();
    }
    logging::debug(kHookTarget, "Custom WH_KEYBOARD_LL hook installed (tid={})",
                   static_cast<long>(::gettid()));
    // The hook is told when the keys to withhold change, rather than asking now and then.
    std::shared_ptr<void> config_watch =
        config->watch([&cfg = *config, &h = *hook, last = withheld_keys(*config)]() mutable {
          const platform::WithheldKeys now = withheld_keys(cfg);
          if (now == last) return;
          last = now;
          h.withheld_keys_changed();
        });
    win_hook::HookProcContext ctx{deps.globals, &callback, deps.clock, deps.pass_everything, &gen->poller_wake};
    hook->run([&ctx](const platform::KeyMessage& m) { return win_hook::low_level_keyboard_proc(m, ctx); });
    config_watch.reset();
    {
      std::lock_guard l(gen->mu);
      gen->hook.reset();
    }
    hook.reset();
    logging::debug(kHookTarget, "Custom keyboard hook listener exited");
    logging::info(kTarget, "Custom keyboard hook listener exited normally");
  }
  gen->hook_exited.store(true);
  gen->supervisor_wake->notify();
  // The generation (whose poller wake-up the relay may still have to wake) can end once
  // the supervisor hears of this thread's end.
  util::finish_deferred_wakes();
  {
    std::lock_guard l(gen->mu);
    gen->hook_done = true;
  }
  gen->done_cv.notify_all();
}

void run_key_poller(std::shared_ptr<Generation> gen, std::shared_ptr<ActionChannel> actions,
                    std::shared_ptr<HotkeyConfig> config, ListenerDeps deps) {
  std::unique_ptr<platform::KeyState> keys = deps.backend->open_key_state();
  KeyPoller poller(config, HotkeyCallback(actions, gen->state, config, *deps.globals, *deps.clock, deps.press_hold),
                   *keys, *deps.globals, *deps.clock);
  util::Wakeup& wake = gen->poller_wake;
  std::shared_ptr<void> config_watch = config->watch([&wake] { wake.notify(); });
  logging::info(kHookTarget, "GetAsyncKeyState trigger-key poller started");
  for (;;) {
    if (gen->poller_stop.load()) {
      logging::info(kHookTarget, "GetAsyncKeyState trigger-key poller stopped");
      keys->watch({}, nullptr);
      config_watch.reset();
      std::lock_guard l(gen->mu);
      gen->poller_done = true;
      gen->done_cv.notify_all();
      return;
    }
    deps.sleeper->sleep_for(kPollPeriod);
    // The count before anything is looked at, so news after it ends the rest below; the
    // keys are watched before they are sampled.
    const std::uint64_t seen = wake.count();
    keys->watch(KeyPoller::watched_vks(snapshot(*config)), &wake);
    poller.poll_once();
    // With nothing held and nothing to confirm, the next poll waits for news; polls come
    // every period again from the first change of a sampled key.
    if (poller.at_rest() && keys->signals_changes() && !gen->poller_stop.load()) {
      deps.sleeper->wait(wake, seen);
    }
  }
}

}  // namespace

void begin_hook_thread() {
  // Every key of the desktop waits for this thread's verdict: its log lines never wait,
  // and the threads it has news for (the log's writer, the dispatcher, the poller) are
  // woken once the key is answered, when the hook is about to wait for the next one, by
  // one wake-up of a relay that wakes them all without taking the processor from the hook.
  logging::set_time_critical_thread();
  util::defer_wakes_on_this_thread();
}

KeyPoller::KeyPoller(std::shared_ptr<HotkeyConfig> config, HotkeyCallback callback,
                     platform::KeyState& keys, HookGlobals& globals, const util::Clock& clock)
    : config_(std::move(config)),
      callback_(std::move(callback)),
      keys_(&keys),
      globals_(&globals),
      clock_(&clock) {}

bool KeyPoller::sample(settings::TriggerKey key, std::vector<std::uint32_t>& vks) {
  vks = win_hook::trigger_key_vks(key);
  bool down = false;
  for (std::uint32_t vk : vks) down = keys_->is_down(vk) || down;
  return down;
}

std::vector<std::uint32_t> KeyPoller::watched_vks(const HotkeyConfigSnapshot& c) {
  std::vector<std::uint32_t> vks = win_hook::trigger_key_vks(c.hotkey_trigger);
  if (c.dedicated_key_active()) {
    for (std::uint32_t vk : win_hook::trigger_key_vks(c.command_key)) vks.push_back(vk);
  }
  return vks;
}

bool KeyPoller::at_rest() const {
  // A command key remembered down while it is not sampled sends nothing until the
  // configuration changes, which ends a rest too.
  return !trigger_down_ && !(command_sampled_ && command_down_) &&
         !globals_->deferred_show.load(std::memory_order_relaxed);
}

void KeyPoller::poll_once() {
  const HotkeyConfigSnapshot c = snapshot(*config_);
  std::vector<std::uint32_t> vks;
  // Samples `key` and reports its change since the previous sample, taken at `last` (the
  // release only when `releases`).
  auto sample_key = [&](settings::TriggerKey key, bool& was_down, Instant& last, const char* name,
                        bool releases) {
    const Instant at = clock_->steady_now();
    const bool down = sample(key, vks);
    if (down != was_down && (down || releases)) {
      logging::debug(kHookTarget, "Poller: {} key {} (via GetAsyncKeyState)", name, down ? "DOWN" : "UP");
      KeyEvent ev{down ? KeyEventKind::Press : KeyEventKind::Release, trigger_key_codes(key).front()};
      (void)callback_.call_from_poller(ev, std::min(last, at), vks);
    }
    was_down = down;
    last = at;
    return down;
  };

  command_sampled_ = c.dedicated_key_active();
  if (command_sampled_) sample_key(c.command_key, command_down_, command_at_, "command", true);
  if (sample_key(c.hotkey_trigger, trigger_down_, trigger_at_, "trigger", true)) {
    // The long-record key is sampled only while the trigger is down, and a key held since
    // before the trigger counts as pressed now: only a hook event during this very sample
    // makes its report stale.
    Instant now = Instant::max();
    sample_key(c.long_record_key, long_record_down_, now, "long-record", false);
  } else {
    long_record_down_ = false;
  }

  if (globals_->deferred_show.load(std::memory_order_relaxed)) {
    (void)callback_.call(KeyEvent{KeyEventKind::Tick, {}});
  }
}

Supervisor::Supervisor(std::shared_ptr<ActionChannel> actions,
                       std::shared_ptr<HotkeyConfig> config, ListenerDeps deps)
    : actions_(std::move(actions)),
      config_(std::move(config)),
      deps_(std::move(deps)),
      wake_(std::make_shared<util::Wakeup>()) {}

void Supervisor::stop() {
  stop_.store(true);
  wake_->notify();
}

Supervisor::~Supervisor() {
  if (gen_) end_generation();
}

std::shared_ptr<SharedHotkeyState> Supervisor::current_state() const {
  return gen_ ? gen_->state : nullptr;
}

void Supervisor::start_generation() {
  const HotkeyConfigSnapshot c = snapshot(*config_);
  std::string command_part;
  if (c.double_tap_active()) {
    command_part = " | double-tap " + std::string(settings::label(c.hotkey_trigger)) + " = command";
  } else if (c.dedicated_key_active()) {
    command_part = " | hold " + std::string(settings::label(c.command_key)) + " = command";
  }
  const std::string_view trigger = settings::label(c.hotkey_trigger);
  logging::info(kTarget, "Hotkey listener started (hold {} = press-to-talk | {}+{} = long record{})",
                trigger, trigger, settings::label(c.long_record_key), command_part);

  const Instant now = deps_.clock->steady_now();
  gen_ = std::make_shared<Generation>();
  intact_at_.reset();
  gen_->supervisor_wake = wake_;
  gen_->state = std::make_shared<SharedHotkeyState>(now);
  deps_.globals->stamp_key_event(now);
  // The new state starts idle; so does what the hook's fast rule reads.
  HookGlobals& g = *deps_.globals;
  g.mode.store(static_cast<std::uint8_t>(HotkeyMode::Idle));
  g.command_active.store(false);
  g.deferred_show.store(false);
  win_hook::set_hook_keys(g, c.hotkey_trigger,
                          c.dedicated_key_active() ? std::optional(c.command_key) : std::nullopt);

  spawn_detached([gen = gen_, a = actions_, cfg = config_, d = deps_] {
    run_key_poller(gen, a, cfg, d);
  });
  spawn_detached([gen = gen_, a = actions_, cfg = config_, d = deps_] {
    run_hook_thread(gen, a, cfg, d);
  });
}

std::optional<Instant> Supervisor::silence_since() const {
  std::optional<Instant> last = deps_.globals->last_key_event_at();
  if (intact_at_ && (!last || *last < *intact_at_)) last = intact_at_;
  return last;
}

bool Supervisor::hook_intact() const {
  std::lock_guard l(gen_->mu);
  return gen_->hook && gen_->hook->intact();
}

Supervisor::Watch Supervisor::check() {
  if (gen_->hook_exited.load()) {
    logging::warn(kTarget, "Keyboard hook thread exited, restarting in 2s...");
    return Watch::HookExited;
  }
  const std::optional<Instant> last = silence_since();
  if (!last) return Watch::Continue;
  const Instant now = deps_.clock->steady_now();
  const auto elapsed = now - *last;
  if (elapsed <= kSilenceLimit) return Watch::Continue;
  {
    // A hands-free recording can run long without a key: a restart would end it.
    std::lock_guard l(gen_->state->mu);
    if (gen_->state->state.mode != HotkeyMode::Idle || gen_->state->state.command_active) {
      return Watch::Continue;
    }
  }
  if (hook_intact()) {
    // The silence is a user who types nothing: a restart would only leave the trigger deaf
    // for its pause. The next check that can find something is a full silence later.
    intact_at_ = now;
    return Watch::Continue;
  }
  logging::warn(kTarget, "No keyboard events for {:.0f}s — hook likely removed by OS, restarting...",
                std::chrono::duration<double>(elapsed).count());
  return Watch::Silent;
}

void Supervisor::end_generation() {
  std::shared_ptr<Generation> gen = std::move(gen_);
  if (!gen) return;
  gen->poller_stop.store(true);
  gen->poller_wake.notify();
  std::unique_lock l(gen->mu);
  gen->quit_requested = true;
  if (gen->hook) gen->hook->post_quit();
  const auto deadline = std::chrono::steady_clock::now() + deps_.hook_join_timeout;
  // The poller ends within one poll period, resting or not.
  gen->done_cv.wait_until(l, deadline, [&] { return gen->poller_done; });
  if (!gen->done_cv.wait_until(l, deadline, [&] { return gen->hook_done; })) {
    logging::warn(kTarget, "Keyboard hook thread did not end within {}ms; starting a new one",
                  deps_.hook_join_timeout.count());
  }
}

// A check can find something only once the hook thread has ended, or at the first check
// more than the silence limit after the last key event (or after the last check that found
// the hook intact, which restarts nothing). The supervisor sleeps until that
// check; the end of the hook thread wakes it, and the check that follows the end is made at
// its time as before. A key event meanwhile makes that check find nothing, and the next
// one is reckoned from the new stamp. Idle, the supervisor wakes once per silence limit
// rather than at every check.
void Supervisor::watch() {
  const Instant start = deps_.clock->steady_now();
  // The index of the first check at or after `t` (check k falls at start + k * interval).
  auto check_at_or_after = [&](Instant t) -> std::int64_t {
    if (t <= start) return 0;
    return (t - start + kWatchInterval - std::chrono::nanoseconds(1)) / kWatchInterval;
  };
  std::int64_t made = 0;  // checks made; the next one is made + 1 or later
  while (!stop_.load()) {
    const std::uint64_t seen = wake_->count();
    const Instant now = deps_.clock->steady_now();
    std::int64_t due = std::max(made + 1, check_at_or_after(now));
    if (!gen_->hook_exited.load()) {
      // The first check whose time is past the silence limit of the last stamp (or of now
      // when there is none).
      const Instant last = silence_since().value_or(now);
      due = std::max(due, check_at_or_after(last + kSilenceLimit + std::chrono::nanoseconds(1)));
    }
    const Instant at = start + due * kWatchInterval;
    if (at > now && deps_.sleeper->wait_for(*wake_, seen, at - now)) continue;  // news: reckon again
    made = due;
    if (stop_.load()) return;
    if (check() != Watch::Continue) return;
  }
}

void Supervisor::run() {
  while (!stop_.load()) {
    start_generation();
    watch();
    end_generation();
    if (stop_.load()) return;
    deps_.sleeper->sleep_for(kRestartPause);
    logging::info(kTarget, "Restarting hotkey listener...");
  }
}

HotkeyListener::HotkeyListener() : actions_(std::make_shared<ActionChannel>()) {}

void HotkeyListener::start(std::shared_ptr<HotkeyConfig> config, ListenerDeps deps) {
  auto supervisor = std::make_shared<Supervisor>(actions_, std::move(config), std::move(deps));
  spawn_detached([supervisor] { supervisor->run(); });
}

std::optional<HotkeyAction> HotkeyListener::recv_action_for(std::chrono::nanoseconds timeout) {
  auto r = actions_->recv_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace quilnex::hotkey
