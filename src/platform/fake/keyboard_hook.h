// A keyboard that tests script: key events injected into the installed hook (answered
// with the hook's verdict), key states for the poller (which, as real ones, tell their
// watches of changes only while a hook runs, and of each hook's start and end), and
// installations that fail or hooks that end late.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/keyboard_hook.h"

namespace quilnex::platform::fake {

class FakeKeyboardBackend : public KeyboardBackend,
                            public std::enable_shared_from_this<FakeKeyboardBackend> {
 public:
  util::Result<std::unique_ptr<KeyboardHook>, std::string> install(WithheldKeysFn withheld) override;
  std::unique_ptr<KeyState> open_key_state() override;

  // The next `n` installations fail with `why`.
  void fail_installs(int n, std::string why);
  // Whether the hooks answer that they are intact (false at first, as a hook that cannot tell).
  void set_hooks_intact(bool intact);
  // Hooks installed from now on end only when `release_hooks` is called, not at post_quit.
  void hold_hooks_on_quit(bool hold);
  void release_hooks();
  // Runs `fn` on the thread that installs each hook from now on (the hook's own thread).
  void on_install(std::function<void()> fn);

  int installs() const;
  // Waits (bounded, 5 s) until `n` hooks are running.
  bool wait_running(int n);
  // The keys the newest hook was asked to be ready to withhold.
  std::optional<WithheldKeys> withheld() const;

  // Delivers an event to the newest running hook and answers its verdict; none when no
  // hook runs or it does not answer within 5 s.
  std::optional<KeyVerdict> send(const KeyMessage& m);
  std::optional<KeyVerdict> press(std::uint32_t vk, std::uint32_t scan = 1);
  std::optional<KeyVerdict> release(std::uint32_t vk, std::uint32_t scan = 1);

  // A key state's change; the key states watching `vk` are told.
  void set_down(std::uint32_t vk, bool down);
  bool is_down(std::uint32_t vk) const;
  // How many times its key states were read.
  int key_reads() const;
  // How often the hooks were told that their keys to withhold changed.
  int withheld_changes() const;
  // Waits (bounded, 5 s) until every key state opened has been closed again, that is until
  // the pollers that read them have ended.
  bool wait_key_states_closed();

 private:
  friend class FakeHook;
  friend class FakeKeyState;
  // With mu_ held: how many hooks run; tells every watch (a hook started or ended).
  int hooks_running() const;
  void tell_watches();
  struct Watch {
    std::set<std::uint32_t> vks;
    util::Wakeup* wake = nullptr;
  };
  struct Pending {
    KeyMessage message;
    std::optional<KeyVerdict> verdict;
  };
  struct HookSlot {
    std::deque<std::shared_ptr<Pending>> queue;
    bool quit = false;
    bool running = false;
    WithheldKeysFn withheld;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int installs_ = 0;
  int failures_left_ = 0;
  std::string failure_;
  bool hold_on_quit_ = false;
  bool intact_ = false;
  bool released_ = false;
  std::function<void()> on_install_;
  std::deque<std::shared_ptr<HookSlot>> hooks_;
  std::map<std::uint32_t, bool> down_;
  mutable int key_reads_ = 0;
  std::map<const void*, Watch> watches_;  // by key state
  int withheld_changes_ = 0;
  int open_key_states_ = 0;
};

}  // namespace quilnex::platform::fake
