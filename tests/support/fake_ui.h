// A desktop shell that records what the core asked of it: every event (with its payload)
// and every island operation, in one timeline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui.h"
#include "util/json.h"

namespace quilnex::testing {

class FakeUi final : public Ui {
 public:
  struct Event {
    std::string name;
    util::json::Value payload;
  };

  void emit_event(std::string_view event, const util::json::Value& payload) override {
    {
      std::lock_guard l(mu_);
      if (throw_on_ && *throw_on_ == event) {
        throw_on_.reset();
        throw std::runtime_error("window bridge broke on " + std::string(event));
      }
      events_.push_back({std::string(event), payload});
      timeline_.push_back(std::string(event));
    }
    cv_.notify_all();
  }
  bool has_window(std::string_view label) override {
    std::lock_guard l(mu_);
    return windows_.count(std::string(label)) > 0;
  }
  void show_island_window(const settings::Settings&) override { note("island:show"); }
  void hide_island() override { note("island:hide"); }
  void set_click_through(std::string_view label, bool on) override {
    note("click-through:" + std::string(label) + (on ? ":on" : ":off"));
  }
  util::Result<void, std::string> apply_island_layout(const settings::Settings&) override {
    note("island:place");
    std::lock_guard l(mu_);
    if (layout_error_) return util::unexpected(*layout_error_);
    return {};
  }

  // ---- scripting ----
  void set_windows(std::set<std::string> labels) {
    std::lock_guard l(mu_);
    windows_ = std::move(labels);
  }
  void fail_layout(std::optional<std::string> error) {
    std::lock_guard l(mu_);
    layout_error_ = std::move(error);
  }
  // The next emission of `event` throws instead of being delivered.
  void throw_on(std::string event) {
    std::lock_guard l(mu_);
    throw_on_ = std::move(event);
  }

  // ---- reading ----
  std::vector<Event> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> event_names() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.name);
    return out;
  }
  // Event names and island operations in the order they happened.
  std::vector<std::string> timeline() const {
    std::lock_guard l(mu_);
    return timeline_;
  }
  int count(const std::string& entry) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const std::string& t : timeline_) n += t == entry;
    return n;
  }
  // The payloads of one event, in order.
  std::vector<util::json::Value> payloads(const std::string& name) const {
    std::lock_guard l(mu_);
    std::vector<util::json::Value> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits (at most 10 s) until the timeline holds `entry` at least `n` times.
  bool wait_for(const std::string& entry, int n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      int c = 0;
      for (const std::string& t : timeline_) c += t == entry;
      return c >= n;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
    timeline_.clear();
  }

 private:
  void note(std::string entry) {
    {
      std::lock_guard l(mu_);
      timeline_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> timeline_;
  std::set<std::string> windows_{"island", "dashboard"};
  std::optional<std::string> layout_error_;
  std::optional<std::string> throw_on_;
};

// Stands in for the pause of delayed hides: each sleep records its delay and waits until
// the test lets it go (at most 10 s). Its state outlives the object, so a hide thread that
// wakes after the test is safe.
class ManualSleeper {
 public:
  std::function<void(std::chrono::milliseconds)> fn() {
    return [s = state_](std::chrono::milliseconds d) { s->sleep(d); };
  }
  // Waits (at most 10 s) until `n` sleeps have begun.
  bool wait_sleeping(int n) {
    std::unique_lock l(state_->mu);
    return state_->cv.wait_for(l, std::chrono::seconds(10),
                               [&] { return static_cast<int>(state_->delays.size()) >= n; });
  }
  // Lets every sleep begun so far end.
  void release_all() {
    std::lock_guard l(state_->mu);
    state_->released = static_cast<int>(state_->delays.size());
    state_->cv.notify_all();
  }
  ~ManualSleeper() {
    std::lock_guard l(state_->mu);
    state_->released = 1 << 30;
    state_->cv.notify_all();
  }
  std::vector<long long> delays() const {
    std::lock_guard l(state_->mu);
    return state_->delays;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<long long> delays;
    int released = 0;
    void sleep(std::chrono::milliseconds d) {
      std::unique_lock l(mu);
      delays.push_back(d.count());
      cv.notify_all();
      const int ticket = static_cast<int>(delays.size());
      cv.wait_for(l, std::chrono::seconds(10), [&] { return released >= ticket; });
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quilnex::testing
