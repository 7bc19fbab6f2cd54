// The capture's connection to the sound server: a context on the capture's main loop, the
// bounded wait for the server's answers, and what the server says of its sources.
#pragma once

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/pulse_loop.h"
#include "util/result.h"

namespace quilnex::platform::pulse {

// A reference to an operation the server runs for us: given up when its owner goes.
using Operation = Owned<pa_operation, FreeWith<pa_operation_unref>>;

// Longest wait for any one answer of the server. libpulse's own request time-out is far
// longer; the capture start must not hang on a server that stopped answering.
inline constexpr pa_usec_t kServerTimeoutUsec = 5 * PA_USEC_PER_SEC;

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

inline SourceInfo to_source_info(const pa_source_info* i) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  if (i->description) s.description = std::string(i->description);
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.spec = i->sample_spec;
  s.map = i->channel_map;
  return s;
}

// A connected context on a running main loop.
class Connection {
 public:
  Connection();

  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  Loop& loop() { return loop_; }
  pa_context* ctx() const { return ctx_; }

  // The text of the context's last error.
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

  // With the main loop locked: waits until `done()` holds or the server time-out has passed.
  // Answers whether `done()` holds.
  template <class Pred>
  bool wait_for(Pred done) {
    if (done()) return true;
    Timer timer{&loop_, false};
    pa_time_event* ev =
        pa_context_rttime_new(ctx_, pa_rtclock_now() + kServerTimeoutUsec, &Connection::on_timer, &timer);
    if (!ev) return done();
    while (!done() && !timer.expired) loop_.wait();
    loop_.api()->time_free(ev);
    return done();
  }

  // With the main loop locked: runs `op` to completion (bounded). False when it did not
  // finish in time (it is then cancelled).
  bool finish(pa_operation* op);

  util::Result<std::vector<SourceInfo>, std::string> sources();

  util::Result<SourceInfo, std::string> source(const std::string& name);

  // The server's default source name; nullopt when it has none or cannot say.
  std::optional<std::string> default_source_name();

  // The server's events: `on_event` runs on the loop's thread, with the loop locked, for
  // each event in `mask` (the event's facility and type, and the index of what changed)
  // until unwatch(who). The server is told the union of what everyone watches. With the
  // main loop locked.
  using EventCallback = std::function<void(pa_subscription_event_type_t, std::uint32_t)>;
  void watch(const void* who, pa_subscription_mask_t mask, EventCallback on_event);
  void unwatch(const void* who);

 private:
  struct Watcher {
    const void* who;
    pa_subscription_mask_t mask;
    EventCallback on_event;
  };

  // Tells the server the union of the watchers' masks when it changed.
  void resubscribe();
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* ud);

  struct Timer {
    Loop* loop;
    bool expired;
  };

  static void on_state(pa_context*, void* ud) {
    static_cast<Connection*>(ud)->loop_.signal();
  }
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
    auto* t = static_cast<Timer*>(ud);
    t->expired = true;
    t->loop->signal();
  }

  Loop loop_;
  pa_context* ctx_ = nullptr;
  // Changed and read with the main loop locked.
  std::vector<Watcher> watchers_;
  std::uint32_t subscribed_ = 0;
  bool started_ = false;
  bool ready_ = false;
  std::string error_;
};

}  // namespace quilnex::platform::pulse
