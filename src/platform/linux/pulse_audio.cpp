// Audio capture on PulseAudio (and PipeWire's PulseAudio service) through libpulse, on a
// main loop of our own thread.
//
// Devices are the server's sources except the monitors of sinks; a device's name is the
// source's description, its id the source's name. A capture stream is connected with
// PA_STREAM_DONT_MOVE: when its source goes away the server kills the stream instead of
// moving it to another source, and the stream reports the failure.
//
// The server sends a record stream's audio as soon as its source hands it over, whatever
// the stream's fragment: a source that several streams share, or that works in blocks
// smaller than the fragment, sends many pieces per fragment, and every piece would wake
// the loop. While a stream has a long fragment the loop therefore looks at the server's
// socket only once per fragment and takes everything that has come; answers it waits for
// (a mark, a request of another thread) are read at once. The socket holds only so much:
// a stream that falls behind the server looks every few milliseconds until it has caught up.
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "platform/audio.h"

namespace quilnex::platform {
namespace {

constexpr std::string_view kTarget = "quilnex_lib::platform::pulse";

// Longest wait for any one answer of the server. libpulse's own request time-out is far
// longer; the capture start must not hang on a server that stopped answering.
constexpr pa_usec_t kServerTimeoutUsec = 5 * PA_USEC_PER_SEC;

using SteadyClock = std::chrono::steady_clock;

// The name of the loop's thread, as the system shows it.
constexpr const char* kLoopThreadName = "quilnex-pulse";

// Fragments from this long on hold the server's socket back between looks.
constexpr std::chrono::microseconds kGatedFrom{100'000};
// A stream behind the server looks this often (the server fills the socket meanwhile) ...
constexpr std::chrono::microseconds kCatchUpPeriod{25'000};
// ... until it is no more than its fragment and this behind, once it was this much more.
constexpr std::chrono::milliseconds kCaughtUpSlack{250};
constexpr std::chrono::milliseconds kBehindSlack{500};
// A stream with a long fragment hands over what it has gathered at the latest at this size.
constexpr std::size_t kGatheredAtMost = 256 * 1024;
// A stream behind the server that gets nothing for this long has nothing more queued there.
constexpr pa_usec_t kQuietUsec = 100 * PA_USEC_PER_MSEC;

// A main loop of our own for libpulse (its main-loop interface: descriptors, timers and
// deferred calls) on a thread of its own, with a lock, wait and signal like the threaded
// main loop's, and a poll that can hold the server's socket back (the gate):
//   - closed: the loop sleeps on libpulse's timers and on a wake-up of ours alone;
//   - open (once a gate period): the loop takes what its descriptors have without waiting,
//     and the gate closes again as soon as they have nothing.
// The gate stays open while someone waits for an answer of the server and while an answer
// is awaited without a waiter (held open). A hang-up or error of the socket is seen through
// a closed gate.
// libpulse's own main loop writes to a pipe for every event it enables, also on its own
// thread, and reads the pipe on every round: with a source that hands its audio over every
// millisecond or two that is two system calls for every piece. Here only another thread
// wakes the loop (an eventfd), and only when it gave the loop work.
class Loop {
 public:
  Loop() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    api_.userdata = this;
    api_.io_new = &Loop::io_new;
    api_.io_enable = [](pa_io_event* e, pa_io_event_flags_t events) { io_of(e)->events = events; };
    api_.io_free = [](pa_io_event* e) { io_of(e)->dead = true; };
    api_.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { io_of(e)->destroy = cb; };
    api_.time_new = &Loop::time_new;
    api_.time_restart = [](pa_time_event* e, const struct timeval* tv) { timer_of(e)->set(tv); };
    api_.time_free = [](pa_time_event* e) { timer_of(e)->dead = true; };
    api_.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) { timer_of(e)->destroy = cb; };
    api_.defer_new = &Loop::defer_new;
    api_.defer_enable = [](pa_defer_event* e, int b) { defer_of(e)->enabled = b != 0; };
    api_.defer_free = [](pa_defer_event* e) { defer_of(e)->dead = true; };
    api_.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { defer_of(e)->destroy = cb; };
    api_.quit = [](pa_mainloop_api* a, int) { static_cast<Loop*>(a->userdata)->quit_ = true; };
  }
  ~Loop() {
    stop();
    sweep(true);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ok() const { return wake_fd_ >= 0; }
  pa_mainloop_api* api() { return &api_; }

  bool start() {
    if (!ok()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Ends the thread; idempotent.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard l(mu_);
      quit_ = true;
      wake();
    }
    thread_.join();
  }

  void lock() { mu_.lock(); }
  // Another thread may have given the loop work: it looks again.
  void unlock() {
    if (t_current != this) wake();
    mu_.unlock();
  }
  // With the lock held, on another thread: waits for signal(); meanwhile the gate is open,
  // since what is waited for is an answer of the server.
  void wait() {
    ++waiters_;
    wake();
    cv_.wait(mu_);
    --waiters_;
  }
  void signal() { cv_.notify_all(); }

  // With the lock held. `who`'s gate period (0: none); the loop holds the socket back by
  // the shortest of all, and not at all when one has none.
  void set_gate(const void* who, std::chrono::microseconds period) {
    Gate* g = nullptr;
    for (Gate& e : gates_) {
      if (e.who == who) g = &e;
    }
    if (!g) g = &gates_.emplace_back(Gate{who});
    if (g->period == period) return;
    g->period = period;
    refresh_gate();
  }
  // With the lock held: `who` is gone (its gate and its call before sleeping).
  void forget(const void* who) {
    std::erase_if(gates_, [&](const Gate& g) { return g.who == who; });
    std::erase_if(before_sleep_, [&](const auto& s) { return s.first == who; });
    refresh_gate();
  }
  // With the lock held: an answer is on its way that nobody waits for (+1), or came (-1).
  void hold_open(int delta) {
    held_open_ += delta;
    if (t_current != this) wake();
  }
  // With the lock held: `call` runs on the loop's thread, with the lock held, each time
  // before the loop sleeps.
  void before_sleep(const void* who, std::function<void()> call) { before_sleep_.emplace_back(who, std::move(call)); }

 private:
  struct Gate {
    const void* who;
    std::chrono::microseconds period{0};
  };
  struct Io {
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t cb;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  struct Timer {
    bool enabled = false;
    pa_usec_t at = 0;  // on pa_rtclock_now()'s clock
    struct timeval tv {};
    pa_time_event_cb_t cb;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
    // libpulse gives the time by the wall clock (or, flagged, by its own clock).
    void set(const struct timeval* when) {
      enabled = when != nullptr;
      if (!when) return;
      tv = *when;
      struct timeval plain = *when;
      const bool monotonic = (plain.tv_usec & kRtClockFlag) != 0;
      plain.tv_usec &= ~kRtClockFlag;
      const pa_usec_t t = pa_timeval_load(&plain);
      if (monotonic) {
        at = t;
      } else {
        struct timeval wall;
        pa_gettimeofday(&wall);
        const pa_usec_t wall_now = pa_timeval_load(&wall), now = pa_rtclock_now();
        at = t >= wall_now ? now + (t - wall_now) : now - std::min(now, wall_now - t);
      }
    }
  };
  struct Defer {
    bool enabled = true;
    pa_defer_event_cb_t cb;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  // libpulse's mark of a time on its own clock.
  static constexpr decltype(timeval::tv_usec) kRtClockFlag = 1 << 30;

  static Io* io_of(pa_io_event* e) { return reinterpret_cast<Io*>(e); }
  static Timer* timer_of(pa_time_event* e) { return reinterpret_cast<Timer*>(e); }
  static Defer* defer_of(pa_defer_event* e) { return reinterpret_cast<Defer*>(e); }

  static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb, void* ud) {
    auto* self = static_cast<Loop*>(a->userdata);
    self->ios_.push_back(std::make_unique<Io>(Io{fd, events, cb, ud}));
    return reinterpret_cast<pa_io_event*>(self->ios_.back().get());
  }
  static pa_time_event* time_new(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* ud) {
    auto* self = static_cast<Loop*>(a->userdata);
    auto t = std::make_unique<Timer>();
    t->cb = cb;
    t->userdata = ud;
    t->set(tv);
    self->timers_.push_back(std::move(t));
    return reinterpret_cast<pa_time_event*>(self->timers_.back().get());
  }
  static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* ud) {
    auto* self = static_cast<Loop*>(a->userdata);
    auto d = std::make_unique<Defer>();
    d->cb = cb;
    d->userdata = ud;
    self->defers_.push_back(std::move(d));
    return reinterpret_cast<pa_defer_event*>(self->defers_.back().get());
  }

  // Frees the events libpulse has let go (all of them with `all`), telling it first.
  void sweep(bool all) {
    auto drop = [&](auto& list, auto tell) {
      for (std::size_t i = 0; i < list.size();) {
        if (all || list[i]->dead) {
          auto e = std::move(list[i]);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          tell(*e);
        } else {
          ++i;
        }
      }
    };
    drop(ios_, [&](Io& e) {
      if (e.destroy) e.destroy(&api_, reinterpret_cast<pa_io_event*>(&e), e.userdata);
    });
    drop(timers_, [&](Timer& e) {
      if (e.destroy) e.destroy(&api_, reinterpret_cast<pa_time_event*>(&e), e.userdata);
    });
    drop(defers_, [&](Defer& e) {
      if (e.destroy) e.destroy(&api_, reinterpret_cast<pa_defer_event*>(&e), e.userdata);
    });
  }

  // The gate period now in force.
  void refresh_gate() {
    std::chrono::microseconds period{0};
    for (const Gate& g : gates_) {
      if (g.period.count() == 0) {
        period = g.period;
        break;
      }
      period = period.count() == 0 ? g.period : std::min(period, g.period);
    }
    if (period == gate_) return;
    const SteadyClock::time_point now = SteadyClock::now();
    if (gate_.count() == 0) {
      // Just gated: the socket was being read as it came, so the next look is a period away.
      open_ = false;
      next_open_ = now + period;
    } else if (period.count() > 0) {
      next_open_ = std::min(next_open_, now + period);
    }
    gate_ = period;
    if (t_current != this) wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    pthread_setname_np(pthread_self(), kLoopThreadName);
    t_current = this;
    std::lock_guard l(mu_);
    while (!quit_) iterate();
    t_current = nullptr;
  }

  // One round, with the lock held: deferred calls when there are any (libpulse's own loop
  // runs them alone), else a look at the descriptors and the timers.
  void iterate() {
    sweep(false);
    bool deferred = false;
    for (std::size_t i = 0; i < defers_.size() && !quit_; ++i) {
      Defer* d = defers_[i].get();
      if (d->dead || !d->enabled) continue;
      deferred = true;
      d->cb(&api_, reinterpret_cast<pa_defer_event*>(d), d->userdata);
    }
    if (deferred || quit_) return;

    int timeout = -1;
    const pa_usec_t now = pa_rtclock_now();
    for (const auto& t : timers_) {
      if (t->dead || !t->enabled) continue;
      const int ms = t->at <= now ? 0 : static_cast<int>(std::min<pa_usec_t>((t->at - now + 999) / 1000, 1 << 30));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    fds_.clear();
    polled_.clear();
    for (const auto& e : ios_) {
      if (e->dead) continue;
      short events = 0;
      if (e->events & PA_IO_EVENT_INPUT) events |= POLLIN;
      if (e->events & PA_IO_EVENT_OUTPUT) events |= POLLOUT;
      fds_.push_back(pollfd{e->fd, events, 0});
      polled_.push_back(e.get());
    }
    if (poll(timeout) < 0) return;

    const pa_usec_t after = pa_rtclock_now();
    for (std::size_t i = 0; i < timers_.size() && !quit_; ++i) {
      Timer* t = timers_[i].get();
      if (t->dead || !t->enabled || t->at > after) continue;
      t->enabled = false;
      const struct timeval tv = t->tv;
      t->cb(&api_, reinterpret_cast<pa_time_event*>(t), &tv, t->userdata);
    }
    for (std::size_t i = 0; i < polled_.size() && !quit_; ++i) {
      Io* e = polled_[i];
      const short r = fds_[i].revents;
      if (!r || e->dead) continue;
      int flags = 0;
      if (r & POLLIN) flags |= PA_IO_EVENT_INPUT;
      if (r & POLLOUT) flags |= PA_IO_EVENT_OUTPUT;
      if (r & POLLHUP) flags |= PA_IO_EVENT_HANGUP;
      if (r & (POLLERR | POLLNVAL)) flags |= PA_IO_EVENT_ERROR;
      e->cb(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, static_cast<pa_io_event_flags_t>(flags), e->userdata);
    }
  }

  // Polls fds_ (libpulse's descriptors) and the wake-up, with the gate; sleeps without the
  // lock. The number of libpulse's descriptors with events, or -1.
  int poll(int timeout) {
    SteadyClock::time_point now = SteadyClock::now();
    const bool gated = gate_.count() > 0 && waiters_ == 0 && held_open_ == 0;
    bool closed = false;
    if (gated) {
      if (!open_ && now >= next_open_) open_ = true;
      if (open_) {
        timeout = 0;
      } else {
        closed = true;
        timeout = cap(timeout, next_open_ - now);
      }
    }
    if (timeout != 0) {
      for (auto& [who, call] : before_sleep_) call();
    }
    const std::size_t nfds = fds_.size();
    for (pollfd& p : fds_) {
      if (closed) p.events = 0;
      p.revents = 0;
    }
    fds_.push_back(pollfd{wake_fd_, POLLIN, 0});
    mu_.unlock();
    int r = ::poll(fds_.data(), fds_.size(), timeout);
    const int saved = errno;
    mu_.lock();
    const bool woken = fds_.back().revents != 0;
    fds_.pop_back();
    if (r < 0) {
      errno = saved;
      return -1;
    }
    if (woken) {
      std::uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    int ready = 0;
    for (std::size_t i = 0; i < nfds; ++i) {
      if (fds_[i].revents) ++ready;
    }
    if (gated && open_ && ready == 0) {
      open_ = false;
      next_open_ = SteadyClock::now() + gate_;
    }
    return ready;
  }

  // The poll time-out `timeout` (ms, -1: none) cut to `left`, rounded up.
  static int cap(int timeout, SteadyClock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, SteadyClock::duration::zero()));
    const int m = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 1 << 30));
    return timeout < 0 ? m : std::min(timeout, m);
  }

  static thread_local Loop* t_current;

  pa_mainloop_api api_{};
  int wake_fd_ = -1;
  std::thread thread_;
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  // Changed and read with the lock held.
  std::vector<std::unique_ptr<Io>> ios_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Defer>> defers_;
  bool quit_ = false;
  std::vector<std::pair<const void*, std::function<void()>>> before_sleep_;
  std::vector<Gate> gates_;
  std::chrono::microseconds gate_{0};
  int waiters_ = 0;
  int held_open_ = 0;
  bool open_ = false;
  SteadyClock::time_point next_open_{};
  std::vector<pollfd> fds_;
  std::vector<Io*> polled_;
};

thread_local Loop* Loop::t_current = nullptr;

class MainloopLock {
 public:
  explicit MainloopLock(Loop& m) : m_(m) { m_.lock(); }
  ~MainloopLock() { m_.unlock(); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  Loop& m_;
};

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

SourceInfo to_source_info(const pa_source_info* i) {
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
  Connection() {
    if (!loop_.ok()) {
      error_ = "cannot create the PulseAudio main loop";
      return;
    }
    ctx_ = pa_context_new(loop_.api(), "Quilnex");
    if (!ctx_) {
      error_ = "cannot create a PulseAudio context";
      return;
    }
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error_ = pa_strerror(pa_context_errno(ctx_));
      return;
    }
    if (!loop_.start()) {
      error_ = "cannot start the PulseAudio main loop";
      return;
    }
    started_ = true;
    MainloopLock lock(loop_);
    bool done = wait_for([&] {
      pa_context_state_t st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!done) {
      error_ = "timed out connecting to the sound server";
    } else if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      error_ = pa_strerror(pa_context_errno(ctx_));
    } else {
      ready_ = true;
    }
  }

  ~Connection() {
    if (ctx_) {
      if (started_) loop_.lock();
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (started_) loop_.unlock();
    }
    loop_.stop();
  }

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
  bool finish(pa_operation* op) {
    if (!op) return false;
    bool done = wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  util::Result<std::vector<SourceInfo>, std::string> sources() {
    if (!ready_) return util::unexpected(error_);
    struct Collect {
      Connection* self;
      std::vector<SourceInfo> list;
      bool failed = false;
    } c{this, {}};
    MainloopLock lock(loop_);
    pa_operation* op = pa_context_get_source_info_list(
        ctx_,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* c = static_cast<Collect*>(ud);
          if (eol < 0) c->failed = true;
          if (eol == 0 && i) c->list.push_back(to_source_info(i));
          if (eol != 0) c->self->loop_.signal();
        },
        &c);
    if (!op) return util::unexpected(last_error());
    if (!finish(op)) return util::unexpected(std::string("timed out listing the sound server's sources"));
    if (c.failed) return util::unexpected(last_error());
    return std::move(c.list);
  }

  util::Result<SourceInfo, std::string> source(const std::string& name) {
    if (!ready_) return util::unexpected(error_);
    struct One {
      Connection* self;
      std::optional<SourceInfo> info;
      bool failed = false;
    } o{this, std::nullopt};
    MainloopLock lock(loop_);
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* o = static_cast<One*>(ud);
          if (eol < 0) o->failed = true;
          if (eol == 0 && i) o->info = to_source_info(i);
          if (eol != 0) o->self->loop_.signal();
        },
        &o);
    if (!op) return util::unexpected(last_error());
    if (!finish(op)) return util::unexpected(std::string("timed out asking the sound server about a source"));
    if (o.failed || !o.info) return util::unexpected(last_error());
    return std::move(*o.info);
  }

  // The server's default source name; nullopt when it has none or cannot say.
  std::optional<std::string> default_source_name() {
    if (!ready_) return std::nullopt;
    struct Server {
      Connection* self;
      std::optional<std::string> name;
    } s{this, std::nullopt};
    MainloopLock lock(loop_);
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* s = static_cast<Server*>(ud);
          if (i && i->default_source_name && i->default_source_name[0]) s->name = i->default_source_name;
          s->self->loop_.signal();
        },
        &s);
    if (!finish(op)) return std::nullopt;
    return s.name;
  }

 private:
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
  bool started_ = false;
  bool ready_ = false;
  std::string error_;
};

// What the server's sample format is in the core's terms. Byte order is the server's
// business (the stream asks for native order); a-law and mu-law arrive decoded to 16 bits,
// and 8-, 24- and 32-bit sources as floats, so that every microphone the server offers
// can record.
std::optional<SampleFormat> core_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_U8:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, InputDataCallback on_data, InputErrorCallback on_error)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (!stream_) return;
    MainloopLock lock(conn_->loop());
    closing_ = true;
    // A mark still on its way is answered by nobody: its callback never runs.
    for (Mark* m : marks_) {
      pa_operation_cancel(m->op);
      pa_operation_unref(m->op);
      delete m;
      conn_->loop().hold_open(-1);
    }
    marks_.clear();
    if (quiet_timer_) conn_->loop().api()->time_free(quiet_timer_);
    conn_->loop().forget(this);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // With the main loop locked.
  util::Result<void, std::string> connect(const SourceInfo& source, const pa_sample_spec& spec,
                                          std::chrono::microseconds fragment) {
    sample_bytes_ = pa_sample_size(&spec);
    frame_bytes_ = pa_frame_size(&spec);
    pa_channel_map map;
    const pa_channel_map* use_map = nullptr;
    if (source.map.channels == spec.channels && pa_channel_map_valid(&source.map)) {
      map = source.map;
      use_map = &map;
    }
    stream_ = pa_stream_new(conn_->ctx(), "Quilnex capture", &spec, use_map);
    if (!stream_) return util::unexpected(conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    conn_->loop().before_sleep(this, [this] { flush(); });

    spec_ = spec;
    byte_rate_ = static_cast<double>(pa_bytes_per_second(&spec));
    fragment_ = fragment;
    update_gate();
    pa_buffer_attr attr = buffer_attr(fragment);
    // No interpolated timing: its estimate moves towards each timing update over a second,
    // so the first marks of a stream would fall long before their moment. A mark reads the
    // update it asked for as it arrives.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return util::unexpected(conn_->last_error());
    }
    bool done = conn_->wait_for([&] {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!done) return util::unexpected(std::string("timed out connecting the capture stream"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return util::unexpected(conn_->last_error());
    connected_ = true;
    return {};
  }

  // The server changes the fragment of the running stream; what it has captured stays
  // queued and is read in order. Nothing waits for its answer.
  void set_fragment(std::chrono::microseconds fragment) override {
    MainloopLock lock(conn_->loop());
    if (!stream_ || failed_ || closing_) return;
    fragment_ = fragment;
    anchored_ = false;
    behind_ = false;
    quiet_timer(false);
    update_gate();
    pa_buffer_attr attr = buffer_attr(fragment);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
  }

  // The server's timing of the stream is brought up to date; with it the stream's time
  // as the answer arrives (for a record stream: the position of the audio being captured
  // then, the source's latency and the answer's way included) less the time since the call
  // is the position at the call.
  void mark_now(std::function<void(std::optional<std::uint64_t>)> done) override {
    const pa_usec_t asked = pa_rtclock_now();
    MainloopLock lock(conn_->loop());
    if (!stream_ || failed_ || closing_) return done(std::nullopt);
    auto* m = new Mark{this, nullptr, asked, std::move(done)};
    m->op = pa_stream_update_timing_info(stream_, &PulseStream::on_timing, m);
    if (!m->op) {
      auto answer = std::move(m->done);
      delete m;
      return answer(std::nullopt);
    }
    marks_.push_back(m);
    // The answer is read as soon as it comes, whatever the gate.
    conn_->loop().hold_open(1);
  }

  util::Result<void, std::string> start() override {
    MainloopLock lock(conn_->loop());
    if (failed_) return util::unexpected(std::string("the capture stream has failed"));
    struct Outcome {
      Loop* loop;
      int success = 0;
    } out{&conn_->loop()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* o = static_cast<Outcome*>(ud);
          o->success = success;
          o->loop->signal();
        },
        &out);
    if (!op) return util::unexpected(conn_->last_error());
    if (!conn_->finish(op)) return util::unexpected(std::string("timed out starting the capture stream"));
    if (!out.success) return util::unexpected(conn_->last_error());
    return {};
  }

 private:
  // Only the fragment is ours; with PA_STREAM_ADJUST_LATENCY the server sets the source's
  // latency to it.
  pa_buffer_attr buffer_attr(std::chrono::microseconds fragment) const {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()), &spec_));
    return attr;
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    self->conn_->loop().signal();
    pa_stream_state_t st = pa_stream_get_state(s);
    if (self->closing_ || !self->connected_ || self->failed_) return;
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      self->failed_ = true;
      std::string why = st == PA_STREAM_FAILED ? self->conn_->last_error() : "stream terminated";
      if (self->on_error_) self->on_error_(why);
    }
  }

  struct Mark {
    PulseStream* self;
    pa_operation* op;
    pa_usec_t asked;
    std::function<void(std::optional<std::uint64_t>)> done;
  };

  // Runs on the main loop's thread with the loop locked.
  static void on_timing(pa_stream* s, int success, void* ud) {
    auto* m = static_cast<Mark*>(ud);
    PulseStream* self = m->self;
    std::erase(self->marks_, m);
    pa_operation_unref(m->op);
    self->conn_->loop().hold_open(-1);
    std::optional<std::uint64_t> frame;
    pa_usec_t now_time = 0;
    if (success && !self->failed_ && pa_stream_get_time(s, &now_time) == 0) {
      const pa_usec_t now = pa_rtclock_now();
      const pa_usec_t since = now > m->asked ? now - m->asked : 0;
      const pa_usec_t at = now_time > since ? now_time - since : 0;
      const std::uint64_t frames = pa_usec_to_bytes(at, &self->spec_) / self->frame_bytes_;
      // Holes in the stream are not delivered: the frames they stand for do not count.
      const std::uint64_t holes = self->hole_bytes_ / self->frame_bytes_;
      frame = frames > holes ? frames - holes : 0;
    }
    auto done = std::move(m->done);
    delete m;
    done(frame);
  }

  // `readable` is what the stream holds now (holes included); it is taken in pieces, one
  // peek and one drop each. Every call into the stream checks for a fork with a system
  // call, and the server's audio comes in many pieces per look. With a long fragment the
  // pieces are gathered and handed over together before the loop sleeps.
  static void on_read(pa_stream* s, std::size_t readable, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const bool gather = self->fragment_ >= kGatedFrom;
    if (!gather) self->flush();
    std::size_t got = 0;
    while (got < readable) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;  // n == 0: nothing queued after all
      if (!data) {
        self->hole_bytes_ += n;  // a hole: skipped
      } else if (gather) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        self->gathered_.insert(self->gathered_.end(), bytes, bytes + n);
      } else {
        self->deliver(static_cast<const std::uint8_t*>(data), n);
      }
      got += n;
      pa_stream_drop(s);
    }
    if (self->gathered_.size() >= kGatheredAtMost) self->flush();
    if (got > 0) self->note_received(got);
  }

  // On the loop's thread: hands over what was gathered.
  void flush() {
    if (gathered_.empty()) return;
    deliver(gathered_.data(), gathered_.size());
    gathered_.clear();
  }

  // Whether the server holds audio of the stream that a gated loop has not taken yet. Since
  // the anchor the stream has been captured at its byte rate; right after a look at the
  // socket what has come lags that by no more than the source's latency (up to the
  // fragment), unless audio is still queued at the server (the socket holds only so much).
  // A stream more than kBehindSlack past its fragment behind looks every kCatchUpPeriod
  // until it is within kCaughtUpSlack. Nothing for kQuietUsec while behind means nothing
  // more is queued (a source that stopped or dropped audio): the count starts again.
  void note_received(std::size_t bytes) {
    const SteadyClock::time_point now = SteadyClock::now();
    received_ += bytes;
    if (fragment_ < kGatedFrom) return;
    if (!anchored_) {
      anchored_ = true;
      anchor_at_ = now;
      anchor_bytes_ = received_;
    }
    const double seconds = std::chrono::duration<double>(now - anchor_at_).count();
    const double lag = static_cast<double>(anchor_bytes_) + byte_rate_ * seconds - static_cast<double>(received_);
    const auto slack = behind_ ? kCaughtUpSlack : kBehindSlack;
    const double allowed = byte_rate_ * std::chrono::duration<double>(fragment_ + slack).count();
    behind_ = lag > allowed;
    update_gate();
    quiet_timer(behind_);
  }

  // With the main loop locked: the loop's gate for this stream.
  void update_gate() {
    std::chrono::microseconds period{0};
    if (fragment_ >= kGatedFrom) period = behind_ ? kCatchUpPeriod : fragment_;
    conn_->loop().set_gate(this, period);
  }

  // Runs the quiet timer from now on, or stops it.
  void quiet_timer(bool run) {
    const pa_usec_t at = run ? pa_rtclock_now() + kQuietUsec : PA_USEC_INVALID;
    if (quiet_timer_) {
      pa_context_rttime_restart(conn_->ctx(), quiet_timer_, at);
    } else if (run) {
      quiet_timer_ = pa_context_rttime_new(conn_->ctx(), at, &PulseStream::on_quiet, this);
    }
  }

  static void on_quiet(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    self->quiet_timer(false);
    self->anchored_ = false;
    self->behind_ = false;
    self->update_gate();
  }

  // Hands whole frames to the callback; a partial frame waits for the rest.
  void deliver(const std::uint8_t* data, std::size_t n) {
    bool aligned = reinterpret_cast<std::uintptr_t>(data) % sample_bytes_ == 0;
    if (carry_.empty() && aligned && n % frame_bytes_ == 0) {
      on_data_(data, n / sample_bytes_);
      return;
    }
    carry_.insert(carry_.end(), data, data + n);
    std::size_t whole = carry_.size() - carry_.size() % frame_bytes_;
    if (whole == 0) return;
    on_data_(carry_.data(), whole / sample_bytes_);
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  std::shared_ptr<Connection> conn_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  std::size_t sample_bytes_ = 1;
  std::size_t frame_bytes_ = 1;
  std::vector<std::uint8_t> carry_;
  // Pieces read with a long fragment, not yet handed over (on the loop's thread).
  std::vector<std::uint8_t> gathered_;
  // Changed and read with the main loop locked.
  std::uint64_t hole_bytes_ = 0;
  // What note_received() counts: the fragment asked for, bytes per second, bytes received
  // (holes too), and the anchor.
  std::chrono::microseconds fragment_{0};
  double byte_rate_ = 0;
  std::uint64_t received_ = 0;
  bool anchored_ = false;
  bool behind_ = false;
  SteadyClock::time_point anchor_at_{};
  std::uint64_t anchor_bytes_ = 0;
  pa_time_event* quiet_timer_ = nullptr;
  std::vector<Mark*> marks_;
  bool closing_ = false;
  bool connected_ = false;
  bool failed_ = false;
};

class PulseHost final : public AudioHost {
 public:
  PulseHost() : conn_(std::make_shared<Connection>()) {
    if (!conn_->ready()) logging::warn(kTarget, "Cannot connect to the sound server: {}", conn_->error());
  }

  ~PulseHost() override {
    if (!watching_) return;
    MainloopLock lock(conn_->loop());
    pa_context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
    if (info_op_) {
      pa_operation_cancel(info_op_);
      pa_operation_unref(info_op_);
      conn_->loop().hold_open(-1);
    }
  }

  // The server tells of its changes (a new default source among them); each one is checked
  // against the default source known so far.
  void watch_default_input(std::function<void()> changed) override {
    if (!conn_->ready()) return;
    known_default_ = conn_->default_source_name();
    MainloopLock lock(conn_->loop());
    on_default_ = std::move(changed);
    watching_ = true;
    pa_context_set_subscribe_callback(conn_->ctx(), &PulseHost::on_event, this);
    if (pa_operation* op = pa_context_subscribe(conn_->ctx(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  util::Result<std::vector<AudioDevice>, std::string> input_devices() override {
    auto sources = conn_->sources();
    if (!sources) return util::unexpected(sources.error());
    std::optional<std::string> default_name = conn_->default_source_name();
    std::vector<AudioDevice> out;
    for (const SourceInfo& s : *sources) {
      if (s.monitor) continue;
      out.push_back(AudioDevice{s.name, s.description, default_name && *default_name == s.name});
    }
    return out;
  }

  std::optional<AudioDevice> default_input_device() override {
    std::optional<std::string> name = conn_->default_source_name();
    if (!name) return std::nullopt;
    auto info = conn_->source(*name);
    if (!info || info->monitor) return std::nullopt;
    return AudioDevice{info->name, info->description, true};
  }

  util::Result<StreamConfig, std::string> default_input_config(const AudioDevice& device) override {
    auto info = conn_->source(device.id);
    if (!info) return util::unexpected(info.error());
    auto format = core_format(info->spec.format);
    if (!format) {
      return util::unexpected(std::string("unknown sample format ") +
                              pa_sample_format_to_string(info->spec.format));
    }
    return StreamConfig{info->spec.rate, static_cast<std::uint16_t>(info->spec.channels), *format};
  }

  util::Result<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, std::chrono::microseconds fragment,
      InputDataCallback on_data, InputErrorCallback on_error) override {
    auto info = conn_->source(device.id);
    if (!info) return util::unexpected(info.error());
    auto format = pulse_format(config.format);
    if (!format) {
      return util::unexpected(std::string("sample format ") + std::string(sample_format_name(config.format)) +
                              " is not available on PulseAudio");
    }
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return util::unexpected(std::string("invalid sample format, rate or channel count"));
    }
    auto stream = std::make_unique<PulseStream>(conn_, std::move(on_data), std::move(on_error));
    {
      MainloopLock lock(conn_->loop());
      auto connected = stream->connect(*info, spec, fragment);
      if (!connected) return util::unexpected(connected.error());
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // On the main loop's thread, with the loop locked. The answer is read as soon as it
  // comes, whatever the gate.
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER || self->info_op_) return;
    self->info_op_ = pa_context_get_server_info(c, &PulseHost::on_server_info, self);
    if (self->info_op_) self->conn_->loop().hold_open(1);
  }
  static void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    if (self->info_op_) {
      pa_operation_unref(self->info_op_);
      self->info_op_ = nullptr;
      self->conn_->loop().hold_open(-1);
    }
    if (!i || !i->default_source_name || !i->default_source_name[0]) return;
    if (self->known_default_ && *self->known_default_ == i->default_source_name) return;
    self->known_default_ = std::string(i->default_source_name);
    if (self->on_default_) self->on_default_();
  }

  std::shared_ptr<Connection> conn_;
  // Changed and read with the main loop locked (the known default also before watching).
  bool watching_ = false;
  std::optional<std::string> known_default_;
  std::function<void()> on_default_;
  pa_operation* info_op_ = nullptr;
};

class PulseBackend final : public AudioBackend {
 public:
  std::uint32_t count_capture_endpoints() override {
    Connection conn;
    if (!conn.ready()) {
      logging::warn(kTarget, "Cannot connect to the sound server: {}", conn.error());
      return 0;
    }
    auto sources = conn.sources();
    if (!sources) {
      logging::warn(kTarget, "Cannot list the sound server's sources: {}", sources.error());
      return 0;
    }
    return static_cast<std::uint32_t>(
        std::count_if(sources->begin(), sources->end(), [](const SourceInfo& s) { return !s.monitor; }));
  }

  std::unique_ptr<AudioHost> open_host() override { return std::make_unique<PulseHost>(); }
};

std::mutex g_mu;
std::shared_ptr<AudioBackend> g_backend;

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend() {
  static const auto backend = std::make_shared<PulseBackend>();
  return backend;
}

std::shared_ptr<AudioBackend> audio_backend() {
  std::lock_guard lock(g_mu);
  if (!g_backend) g_backend = pulse_audio_backend();
  return g_backend;
}

void set_audio_backend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard lock(g_mu);
  g_backend = std::move(backend);
}

}  // namespace quilnex::platform
