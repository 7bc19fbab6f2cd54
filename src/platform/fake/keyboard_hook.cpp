/*
 * Feeds scripted key messages to a running hook and hands its verdicts back to the test. send
 * queues a message on the newest live slot and blocks, while run, which must be on another thread,
 * takes it, calls the key procedure and stores the verdict. Hooks and key states share the
 * backend's mutex and keep the backend alive through a shared_ptr, so the backend itself must be
 * owned by one. The key procedure, the install callback and the withheld function are called with
 * that mutex released.
 */
#include "platform/fake/keyboard_hook.h"

#include <chrono>

#include "util/wakeup.h"

namespace quilnex::platform::fake {

namespace {
// Limits how long wait_running, wait_key_states_closed and send block, so a stuck hook gives a
// failed answer instead of a hang.
constexpr auto kWait = std::chrono::seconds(5);
}

class FakeHook : public KeyboardHook {
 public:
  // hold is fixed when the hook is installed, while released_ is read from the backend on each
  // check.
  FakeHook(std::shared_ptr<FakeKeyboardBackend> owner,
           std::shared_ptr<FakeKeyboardBackend::HookSlot> slot, bool hold)
      : owner_(std::move(owner)), slot_(std::move(slot)), hold_(hold) {}

  void run(const KeyProc& proc) override {
    std::unique_lock l(owner_->mu_);
    slot_->running = true;
    // A hook that starts or stops can change what signals_changes answers, so the watchers are
    // woken in both cases.
    owner_->tell_watches();
    owner_->cv_.notify_all();
    for (;;) {
      // As a real hook: once the last event is answered, whom it had news for is woken
      // before the wait for the next.
      l.unlock();
      util::run_deferred_wakes();
      l.lock();
      // Queued messages come before a quit: with two waiting when quit is set, both are answered
      // before the loop ends. A held hook also stays in the loop after the quit until
      // release_hooks.
      owner_->cv_.wait(l, [&] {
        return !slot_->queue.empty() || (slot_->quit && (!hold_ || owner_->released_));
      });
      if (slot_->queue.empty()) break;
      auto p = slot_->queue.front();
      slot_->queue.pop_front();
      l.unlock();
      // Called unlocked, so the procedure may use the backend. p shares ownership of the message,
      // which stays valid even if send has stopped waiting.
      KeyVerdict v = proc(p->message);
      l.lock();
      p->verdict = v;
      owner_->cv_.notify_all();
    }
    slot_->running = false;
    owner_->tell_watches();
    owner_->cv_.notify_all();
    l.unlock();
    util::run_deferred_wakes();
  }

  void post_quit() override {
    std::lock_guard l(owner_->mu_);
    slot_->quit = true;
    owner_->cv_.notify_all();
  }

  void withheld_keys_changed() override {
    std::lock_guard l(owner_->mu_);
    ++owner_->withheld_changes_;
  }

  bool intact() const override {
    std::lock_guard l(owner_->mu_);
    return owner_->intact_;
  }

 private:
  std::shared_ptr<FakeKeyboardBackend> owner_;
  std::shared_ptr<FakeKeyboardBackend::HookSlot> slot_;
  bool hold_;
};

class FakeKeyState : public KeyState {
 public:
  explicit FakeKeyState(std::shared_ptr<FakeKeyboardBackend> owner) : owner_(std::move(owner)) {
    std::lock_guard l(owner_->mu_);
    ++owner_->open_key_states_;
  }
  ~FakeKeyState() override {
    // watch takes mu_ itself, so it must run before the lock below. It removes the entry keyed by
    // this object's address, which would otherwise outlive the object.
    watch({}, nullptr);
    std::lock_guard l(owner_->mu_);
    --owner_->open_key_states_;
    owner_->cv_.notify_all();
  }
  bool is_down(std::uint32_t vk) override { return owner_->is_down(vk); }
  void watch(const std::vector<std::uint32_t>& vks, util::Wakeup* wake) override {
    std::lock_guard l(owner_->mu_);
    // Keeps null pointers out of watches_, whose entries are notified without a check.
    if (vks.empty() || wake == nullptr) {
      owner_->watches_.erase(this);
    } else {
      owner_->watches_[this] = {{vks.begin(), vks.end()}, wake};
    }
  }
  // As a real key state: a change is told only while a hook delivers the keys.
  bool signals_changes() const override {
    std::lock_guard l(owner_->mu_);
    return owner_->hooks_running() > 0;
  }

 private:
  std::shared_ptr<FakeKeyboardBackend> owner_;
};

util::Result<std::unique_ptr<KeyboardHook>, std::string> FakeKeyboardBackend::install(
    WithheldKeysFn withheld) {
  std::unique_lock l(mu_);
  if (on_install_) {
    // Copied and called unlocked, so the callback may use the backend and even replace itself
    // through on_install.
    auto fn = on_install_;
    l.unlock();
    fn();
    l.lock();
  }
  ++installs_;
  // After fail_installs(2, ...) the next two attempts fail and the third succeeds; installs()
  // grows by 3, since failures count too.
  if (failures_left_ > 0) {
    --failures_left_;
    return util::unexpected(failure_);
  }
  auto slot = std::make_shared<HookSlot>();
  slot->withheld = std::move(withheld);
  hooks_.push_back(slot);
  return std::unique_ptr<KeyboardHook>(new FakeHook(shared_from_this(), slot, hold_on_quit_));
}

void FakeKeyboardBackend::on_install(std::function<void()> fn) {
  std::lock_guard l(mu_);
  on_install_ = std::move(fn);
}

std::unique_ptr<KeyState> FakeKeyboardBackend::open_key_state() {
  return std::make_unique<FakeKeyState>(shared_from_this());
}

void FakeKeyboardBackend::fail_installs(int n, std::string why) {
  std::lock_guard l(mu_);
  failures_left_ = n;
  failure_ = std::move(why);
}

void FakeKeyboardBackend::set_hooks_intact(bool intact) {
  std::lock_guard l(mu_);
  intact_ = intact;
}

void FakeKeyboardBackend::hold_hooks_on_quit(bool hold) {
  std::lock_guard l(mu_);
  hold_on_quit_ = hold;
  // Without this, an earlier release_hooks would let a newly held hook leave as soon as it is told
  // to quit.
  released_ = false;
}

void FakeKeyboardBackend::release_hooks() {
  std::lock_guard l(mu_);
  released_ = true;
  cv_.notify_all();
}

int FakeKeyboardBackend::installs() const {
  std::lock_guard l(mu_);
  return installs_;
}

// Takes no lock itself; signals_changes calls it with mu_ held.
int FakeKeyboardBackend::hooks_running() const {
  int n = 0;
  for (const auto& h : hooks_) n += h->running ? 1 : 0;
  return n;
}

// run calls this with mu_ held. It wakes the watchers whatever keys they watch, unlike set_down,
// which picks by key.
void FakeKeyboardBackend::tell_watches() {
  for (auto& [state, w] : watches_) w.wake->notify();
}

bool FakeKeyboardBackend::wait_running(int n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] {
    int r = 0;
    for (const auto& h : hooks_) r += h->running ? 1 : 0;
    return r == n;
  });
}

bool FakeKeyboardBackend::wait_key_states_closed() {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return open_key_states_ == 0; });
}

std::optional<WithheldKeys> FakeKeyboardBackend::withheld() const {
  WithheldKeysFn fn;
  {
    std::lock_guard l(mu_);
    if (hooks_.empty() || !hooks_.back()->withheld) return std::nullopt;
    // Copied so that the call below happens outside the lock.
    fn = hooks_.back()->withheld;
  }
  return fn();
}

std::optional<KeyVerdict> FakeKeyboardBackend::send(const KeyMessage& m) {
  std::unique_lock l(mu_);
  std::shared_ptr<HookSlot> slot;
  // Searches from the newest hook and skips one already told to quit, even if it is held running.
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if ((*it)->running && !(*it)->quit) {
      slot = *it;
      break;
    }
  }
  if (!slot) return std::nullopt;
  auto p = std::make_shared<Pending>();
  p->message = m;
  slot->queue.push_back(p);
  cv_.notify_all();
  // On a timeout the verdict is still empty, so the caller gets nullopt just as when no hook runs.
  cv_.wait_for(l, kWait, [&] { return p->verdict.has_value(); });
  return p->verdict;
}

std::optional<KeyVerdict> FakeKeyboardBackend::press(std::uint32_t vk, std::uint32_t scan) {
  // Only sends the message; down_ is untouched, so a test that wants is_down to agree must call
  // set_down too.
  return send(KeyMessage{0, kWmKeyDown, vk, scan, 0});
}

std::optional<KeyVerdict> FakeKeyboardBackend::release(std::uint32_t vk, std::uint32_t scan) {
  return send(KeyMessage{0, kWmKeyUp, vk, scan, 0});
}

void FakeKeyboardBackend::set_down(std::uint32_t vk, bool down) {
  std::lock_guard l(mu_);
  // An unknown key is created here as up, so releasing one returns early and wakes nobody.
  bool& d = down_[vk];
  if (d == down) return;
  d = down;
  for (auto& [state, w] : watches_) {
    if (w.vks.count(vk) != 0) w.wake->notify();
  }
}

int FakeKeyboardBackend::key_reads() const {
  std::lock_guard l(mu_);
  return key_reads_;
}

int FakeKeyboardBackend::withheld_changes() const {
  std::lock_guard l(mu_);
  return withheld_changes_;
}

bool FakeKeyboardBackend::is_down(std::uint32_t vk) const {
  std::lock_guard l(mu_);
  ++key_reads_;
  auto it = down_.find(vk);
  return it != down_.end() && it->second;
}

}  // namespace quilnex::platform::fake
