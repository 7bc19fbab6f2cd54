// A shell that tests script: which windows and monitors exist, where windows are, which
// operations fail; it records every operation and every event in order.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace quilnex::platform::fake {

struct FakeWindow {
  PhysicalPosition position;
  double width = 0;
  double height = 0;
  bool visible = false;
  bool focused = false;
  bool click_through = false;
  // Index into the monitor list of the monitor that holds the window; none: no monitor.
  std::optional<std::size_t> monitor = 0;
  std::function<void()> on_close;
  std::optional<std::uint64_t> native_id;
};

struct FakeEvent {
  std::string name;
  std::string payload_json;
  // The one window it was sent to; empty: every window.
  std::string window{};
  friend bool operator==(const FakeEvent&, const FakeEvent&) = default;
};

class FakeShell final : public Shell {
 public:
  FakeShell();

  // Scripting.
  void add_window(std::string label, FakeWindow w = {});
  void remove_window(const std::string& label);
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  // Operations whose name is in this set fail with "<name> failed".
  void fail(std::string op) { std::lock_guard l(mu_); failing_.push_back(std::move(op)); }
  // The window's close button.
  void request_close(const std::string& label);
  // Runs the queued main-thread calls, in order.
  std::size_t run_pending();
  // The main thread is the thread that made the shell, and any thread while it runs
  // run_pending; calls queued with run_on_main run there. While on, the main thread is one
  // that runs only in run_pending: window calls from any other thread (has_window and the
  // window operations) wait there for it, at most kMainThreadWait, as they wait for a busy
  // real main thread ("main thread busy" after). Off (the default): window calls from
  // other threads are answered at once, as by a real main thread that has nothing else to
  // do.
  void set_main_thread_elsewhere(bool on) { main_elsewhere_ = on; }

  // What happened.
  std::vector<std::string> ops() const;
  void clear_ops();
  std::vector<FakeEvent> events() const;
  std::optional<FakeWindow> window(const std::string& label) const;
  const std::optional<TraySpec>& tray() const { return tray_; }
  std::optional<int> quit_code() const { return quit_code_; }

  // Shell.
  bool has_window(std::string_view label) override;
  util::Result<void, Error> set_size(std::string_view label, double width, double height) override;
  util::Result<void, Error> set_position(std::string_view label, PhysicalPosition pos) override;
  util::Result<void, Error> center(std::string_view label) override;
  util::Result<void, Error> show_without_focus(std::string_view label) override;
  util::Result<void, Error> show(std::string_view label) override;
  util::Result<void, Error> hide(std::string_view label) override;
  util::Result<void, Error> focus(std::string_view label) override;
  util::Result<void, Error> set_click_through(std::string_view label, bool through) override;
  util::Result<void, Error> start_dragging(std::string_view label) override;
  util::Result<PhysicalPosition, Error> outer_position(std::string_view label) override;
  bool is_visible(std::string_view label) override;
  bool primary_button_down() override { return false; }
  std::optional<std::uint64_t> native_window(std::string_view label) override {
    auto w = window(std::string(label));
    return w ? w->native_id : std::nullopt;
  }
  util::Result<std::optional<Monitor>, Error> current_monitor(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  util::Result<std::vector<Monitor>, Error> monitors() override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to_window(std::string_view label, std::string_view event, std::string payload_json) override;
  void on_close_requested(std::string_view label, std::function<void()> handler) override;
  util::Result<TrayVisibility, Error> create_tray(TraySpec spec) override;
  bool run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  // Records the code and throws FakeQuit, so that tests see the end without ending.
  [[noreturn]] void quit(int code) override;

  struct FakeQuit {
    int code;
  };

 private:
  bool failing(std::string_view op) const;
  // Whether a window call on this thread is answered without waiting for run_pending.
  bool answers_at_once() const;
  // `fn`'s answer, from the main thread when it is elsewhere; nullopt when that did not
  // answer within kMainThreadWait.
  template <class T>
  std::optional<T> on_main(const std::function<T()>& fn);
  util::Result<void, Error> op(std::string_view name, std::string_view label,
                               const std::function<void(FakeWindow&)>& change,
                               std::string detail = {});

  mutable std::mutex mu_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> primary_;
  std::vector<std::string> failing_;
  std::vector<std::string> ops_;
  std::vector<FakeEvent> events_;
  std::deque<std::function<void()>> pending_;
  std::optional<TraySpec> tray_;
  std::optional<int> quit_code_;
  std::atomic<bool> main_elsewhere_{false};
  const std::thread::id main_;
};

}  // namespace quilnex::platform::fake
