/*
 * Turns each keyboard message into a verdict: pass it on to applications or withhold it. The
 * procedure hands the message to decide, which lets simulated keys through early, checks the rest
 * against the atomics in HookGlobals and gives them to the callback. Whatever the verdict, the
 * poller is then woken if a deferred show is flagged.
 */
#include "hotkey/win_hook.h"

#include "logging/logging.h"

namespace quilnex::hotkey::win_hook {

namespace {

constexpr std::string_view kTarget = logging::targets::kKeyboardHook;

bool diagnostic_key(std::uint32_t vk) {
  return vk == 21 || vk == 25 || (vk >= 160 && vk <= 169) || vk == 229;
}

platform::KeyVerdict decide(const platform::KeyMessage& msg, HookProcContext& ctx) {
  using platform::KeyVerdict;
  const bool down = msg.message == platform::kWmKeyDown || msg.message == platform::kWmSysKeyDown;
  const bool up = msg.message == platform::kWmKeyUp || msg.message == platform::kWmSysKeyUp;
  if (msg.code != 0 || !(down || up)) return KeyVerdict::PassOn;

  const std::uint32_t vk = msg.vk;
  const char* dir = down ? "DOWN" : "UP";
  if (diagnostic_key(vk)) {
    logging::debug(kTarget, "LL_RAW: vk={} flags=0x{:X} scan=0x{:X} {}", vk, msg.flags, msg.scan, dir);
  }
  // The program's own simulated Control key carries no scan code.
  if (vk == kVkControlLeft && msg.scan == 0) return KeyVerdict::PassOn;
  // Any other key the program simulated itself (its paste and copy keystrokes), even one
  // seen after its keystroke ended: it is not the user's.
  if (msg.own) return KeyVerdict::PassOn;

  HookGlobals& g = *ctx.globals;
  const std::uint32_t trigger_vk = g.trigger_vk.load(std::memory_order_relaxed);
  const std::uint32_t trigger_vk2 = g.trigger_vk2.load(std::memory_order_relaxed);
  const std::uint32_t command_vk = g.command_vk.load(std::memory_order_relaxed);
  // A second trigger of 0 means none is set, so it must not match a key whose code is 0.
  const bool is_trigger = vk == trigger_vk || (trigger_vk2 != 0 && vk == trigger_vk2);
  // Taken before the callback runs, so it reflects the mode the event arrived in: a trigger press
  // in Idle is not fast, and only the callback can withhold it.
  const bool fast =
      (command_vk != 0 && vk == command_vk && g.command_active.load(std::memory_order_relaxed)) ||
      (g.mode.load(std::memory_order_relaxed) != static_cast<std::uint8_t>(HotkeyMode::Idle) &&
       is_trigger);

  const KeyEvent event{down ? KeyEventKind::Press : KeyEventKind::Release, key_code_from_vk(vk)};
  g.stamp_key_event(ctx.clock->steady_now());

  const bool pass_everything =
      ctx.pass_everything != nullptr && ctx.pass_everything->load(std::memory_order_relaxed);
  // The callback gets the event even under pass_everything, which changes the verdict alone.
  // Either vote withholds: cb=false with fast=true still does.
  if (ctx.callback != nullptr) {
    const bool cb = ctx.callback->call_from_hook(event);
    if (!(cb || fast) || pass_everything) return KeyVerdict::PassOn;
    logging::debug(kTarget, "LL_SUPPRESS: vk={} {} (fast={}, cb={})", vk, dir, fast, cb);
    return KeyVerdict::Withhold;
  }
  if (!fast || pass_everything) return KeyVerdict::PassOn;
  logging::debug(kTarget, "LL_SUPPRESS(fast-only): vk={} {}", vk, dir);
  return KeyVerdict::Withhold;
}

}  // namespace

platform::KeyVerdict low_level_keyboard_proc(const platform::KeyMessage& msg, HookProcContext& ctx) {
  const platform::KeyVerdict v = decide(msg, ctx);
  // Read after decide, so a deferral raised while handling this very event wakes the poller too.
  if (ctx.poller_wake != nullptr && ctx.globals->deferred_show.load(std::memory_order_relaxed)) {
    ctx.poller_wake->notify();
  }
  return v;
}

}  // namespace quilnex::hotkey::win_hook
