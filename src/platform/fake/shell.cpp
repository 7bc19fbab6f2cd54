/*
 * Keeps windows, monitors, queued calls and a log of operations in memory, all guarded by mu_, and
 * answers shell calls from them. The window operations go through op, which logs the attempt,
 * looks the window up, applies scripted failures and only then changes the window. When the main
 * thread is set to be elsewhere, op and has_window queue themselves through on_main and wait until
 * another thread calls run_pending. Queries such as outer_position and is_visible read the state
 * directly and never wait. Handlers and queued calls run with mu_ released, because they may call
 * back into the shell.
 */
#include "platform/fake/shell.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>

#include <fmt/core.h>

namespace quilnex::platform::fake {

namespace {
// Set while run_pending runs the main thread's calls.
thread_local bool t_running_main = false;
}  // namespace

bool FakeShell::on_main_thread() const {
  return t_running_main || (!main_elsewhere_ && std::this_thread::get_id() == main_);
}

// A thread inside run_pending must be answered at once even when the main thread is elsewhere: if
// it queued a call and waited, it would wait for the queue it is itself emptying.
bool FakeShell::answers_at_once() const { return !main_elsewhere_ || t_running_main; }

// Must be called without mu_ held, since it takes mu_ to queue the call and run_pending needs it
// to fetch the call.
template <class T>
std::optional<T> FakeShell::on_main(const std::function<T()>& fn) {
  if (answers_at_once()) return fn();
  // The call runs under the answer's lock: a caller that gave up (and whose arguments may
  // be gone) is never called back.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool abandoned = false;
  };
  // Shared by the waiting caller and the queued call, so it outlives whichever of the two finishes
  // first.
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard l(mu_);
    pending_.push_back([fn, answer] {
      std::lock_guard al(answer->mu);
      if (answer->abandoned) return;
      answer->value.emplace(fn());
      answer->cv.notify_all();
    });
  }
  std::unique_lock al(answer->mu);
  // A timed-out wait has to take the answer's lock again before it returns. If the call is already
  // running by then, the caller waits for it to finish and gets its value; only a call that has
  // not started is abandoned.
  if (!answer->cv.wait_for(al, kMainThreadWait, [&] { return answer->value.has_value(); })) {
    answer->abandoned = true;
    return std::nullopt;
  }
  return std::move(answer->value);
}

FakeShell::FakeShell() : main_(std::this_thread::get_id()) { monitors_.push_back(Monitor{"fake-0", 0, 0, 1280, 720, 1.0}); primary_ = 0; }

void FakeShell::add_window(std::string label, FakeWindow w) {
  std::lock_guard l(mu_);
  windows_[std::move(label)] = std::move(w);
}

void FakeShell::remove_window(const std::string& label) {
  std::lock_guard l(mu_);
  windows_.erase(label);
}

// Windows refer to monitors by index, so a shorter list can leave an index past its end. Readers
// check the range and treat such an index as no monitor.
void FakeShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard l(mu_);
  monitors_ = std::move(monitors);
  primary_ = primary;
}

// Without a handler the window simply goes away. With one, the window stays until the handler
// removes it.
void FakeShell::request_close(const std::string& label) {
  std::function<void()> handler;
  {
    std::lock_guard l(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second.on_close;
    if (!handler) {
      windows_.erase(it);
      return;
    }
  }
  // The handler is a copy and mu_ is free here, so it can call remove_window for its own window
  // without deadlock or destroying the function being run.
  handler();
}

// Takes one call at a time and releases mu_ before running it. A call queued by a running call is
// therefore run in the same pass and counted in the result.
std::size_t FakeShell::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      if (pending_.empty()) return n;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
    // The earlier value is put back, not false, so a nested run_pending leaves the outer call
    // still marked as on the main thread.
    const bool was = t_running_main;
    t_running_main = true;
    fn();
    t_running_main = was;
    ++n;
  }
}

std::vector<std::string> FakeShell::ops() const {
  std::lock_guard l(mu_);
  return ops_;
}

void FakeShell::clear_ops() {
  std::lock_guard l(mu_);
  ops_.clear();
  events_.clear();
}

std::vector<FakeEvent> FakeShell::events() const {
  std::lock_guard l(mu_);
  return events_;
}

std::optional<FakeWindow> FakeShell::window(const std::string& label) const {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Expects mu_ to be held by the caller; it reads failing_ without locking.
bool FakeShell::failing(std::string_view op) const {
  return std::find(failing_.begin(), failing_.end(), op) != failing_.end();
}

// Logs the attempt before any check, so failed operations appear in ops() too, for example
// "set_click_through main on". A missing window is reported ahead of a scripted failure. `change`
// runs with mu_ held and must not call a method that locks it.
util::Result<void, Shell::Error> FakeShell::op(std::string_view name, std::string_view label,
                                               const std::function<void(FakeWindow&)>& change,
                                               std::string detail) {
  if (!answers_at_once()) {
    using R = util::Result<void, Error>;
    // On the main thread op enters itself again and takes the direct path below. The references
    // stay valid because this caller waits, and a call given up as busy never runs, so it leaves
    // no log entry.
    return on_main<R>([&]() -> R { return op(name, label, change, detail); })
        .value_or(util::unexpected(std::string("main thread busy")));
  }
  std::lock_guard l(mu_);
  ops_.push_back(fmt::format("{} {}{}", name, label, detail));
  auto it = windows_.find(label);
  if (it == windows_.end()) return util::unexpected(std::string("window not found"));
  if (failing(name)) return util::unexpected(fmt::format("{} failed", name));
  change(it->second);
  return {};
}

bool FakeShell::has_window(std::string_view label) {
  if (!answers_at_once()) return on_main<bool>([&] { return has_window(label); }).value_or(false);
  std::lock_guard l(mu_);
  return windows_.find(label) != windows_.end();
}

util::Result<void, Shell::Error> FakeShell::set_size(std::string_view label, double width, double height) {
  return op("set_size", label, [&](FakeWindow& w) { w.width = width; w.height = height; },
            fmt::format(" {}x{}", width, height));
}

util::Result<void, Shell::Error> FakeShell::set_position(std::string_view label, PhysicalPosition pos) {
  return op("set_position", label, [&](FakeWindow& w) { w.position = pos; },
            fmt::format(" {},{}", pos.x, pos.y));
}

util::Result<void, Shell::Error> FakeShell::center(std::string_view label) {
  return op("center", label, [&](FakeWindow& w) {
    // A window on no monitor keeps its position, and the operation still succeeds.
    if (!w.monitor || *w.monitor >= monitors_.size()) return;
    const Monitor& m = monitors_[*w.monitor];
    // Window sizes are scaled to the monitor's pixels first. A 400 wide window on a 1280 wide
    // monitor at x 0 lands at 440 with scale 1, and at 240 with scale 2.
    w.position.x = m.x + static_cast<std::int64_t>(std::lround((m.width - w.width * m.scale_factor) / 2));
    w.position.y = m.y + static_cast<std::int64_t>(std::lround((m.height - w.height * m.scale_factor) / 2));
  });
}

util::Result<void, Shell::Error> FakeShell::show_without_focus(std::string_view label) {
  return op("show_without_focus", label, [](FakeWindow& w) { w.visible = true; });
}

util::Result<void, Shell::Error> FakeShell::show(std::string_view label) {
  return op("show", label, [](FakeWindow& w) { w.visible = true; });
}

util::Result<void, Shell::Error> FakeShell::hide(std::string_view label) {
  return op("hide", label, [](FakeWindow& w) { w.visible = false; w.focused = false; });
}

util::Result<void, Shell::Error> FakeShell::focus(std::string_view label) {
  return op("focus", label, [](FakeWindow& w) { w.focused = true; });
}

util::Result<void, Shell::Error> FakeShell::set_click_through(std::string_view label, bool through) {
  return op("set_click_through", label, [&](FakeWindow& w) { w.click_through = through; },
            through ? " on" : " off");
}

util::Result<void, Shell::Error> FakeShell::start_dragging(std::string_view label) {
  return op("start_dragging", label, [](FakeWindow&) {});
}

util::Result<PhysicalPosition, Shell::Error> FakeShell::outer_position(std::string_view label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return util::unexpected(std::string("window not found"));
  if (failing("outer_position")) return util::unexpected(std::string("outer_position failed"));
  return it->second.position;
}

bool FakeShell::is_visible(std::string_view label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

util::Result<std::optional<Monitor>, Shell::Error> FakeShell::current_monitor(std::string_view label) {
  std::lock_guard l(mu_);
  if (failing("current_monitor")) return util::unexpected(std::string("current_monitor failed"));
  auto it = windows_.find(label);
  if (it == windows_.end()) return util::unexpected(std::string("window not found"));
  // Being on no monitor is a successful empty answer, unlike an unknown window, which is an error.
  if (!it->second.monitor || *it->second.monitor >= monitors_.size()) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitors_[*it->second.monitor]);
}

std::optional<Monitor> FakeShell::primary_monitor() {
  std::lock_guard l(mu_);
  if (failing("primary_monitor") || !primary_ || *primary_ >= monitors_.size()) return std::nullopt;
  return monitors_[*primary_];
}

util::Result<std::vector<Monitor>, Shell::Error> FakeShell::monitors() {
  std::lock_guard l(mu_);
  if (failing("monitors")) return util::unexpected(std::string("monitors failed"));
  return monitors_;
}

void FakeShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard l(mu_);
  events_.push_back(FakeEvent{std::string(event), std::move(payload_json)});
}

// The label is not checked, so events sent to a window that does not exist are recorded as well.
void FakeShell::emit_to_window(std::string_view label, std::string_view event, std::string payload_json) {
  std::lock_guard l(mu_);
  events_.push_back(FakeEvent{std::string(event), std::move(payload_json), std::string(label)});
}

void FakeShell::on_close_requested(std::string_view label, std::function<void()> handler) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.on_close = std::move(handler);
}

// A scripted failure is still logged, and leaves the tray of an earlier call in place.
util::Result<TrayVisibility, Shell::Error> FakeShell::create_tray(TraySpec spec) {
  std::lock_guard l(mu_);
  ops_.push_back("create_tray");
  if (failing("create_tray")) return util::unexpected(std::string("create_tray failed"));
  tray_ = std::move(spec);
  return TrayVisibility::Shown;
}

// Queues even when called on the main thread; `fn` waits for run_pending. False means it was
// dropped.
bool FakeShell::run_on_main(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (failing("run_on_main")) return false;
  pending_.push_back(std::move(fn));
  return true;
}

void FakeShell::quit(int code) {
  {
    std::lock_guard l(mu_);
    quit_code_ = code;
  }
  throw FakeQuit{code};
}

}  // namespace quilnex::platform::fake
