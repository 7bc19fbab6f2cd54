/*
 * Serves libpulse's main-loop interface from one thread. libpulse creates events through the
 * function table in api_, and each round of iterate() runs either the deferred calls alone or a
 * poll followed by the due timers and the ready descriptors. The loop's thread keeps mu_
 * throughout, callbacks included, and gives it up just for the system poll. Events are freed in
 * two steps: the table's free functions mark them dead, and sweep() destroys them at the start of
 * a later round. Other threads change state under the lock and write to the eventfd so that a
 * sleeping loop looks again.
 */
#include "platform/linux/pulse_loop.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/rtclock.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quilnex::platform::pulse {

thread_local Loop* Loop::t_current = nullptr;

Loop::Loop() {
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  api_.userdata = this;
  api_.io_new = &Loop::io_new;
  api_.io_enable = [](pa_io_event* e, pa_io_event_flags_t events) { io_of(e)->events = events; };
  // Marks the event, no more: it may be freed from its own callback, or while polled_ still points
  // to it in this round.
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

// The thread has to end before the events go, since sweep(true) runs here without the lock.
Loop::~Loop() {
  stop();
  sweep(true);
}

bool Loop::start() {
  if (!ok()) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The lock is released before the join because the thread needs it to come out of its poll and see
// quit_. For the same reason the caller must not hold it.
void Loop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard l(mu_);
    quit_ = true;
    wake();
  }
  thread_.join();
}

void Loop::wait() {
  // Counted before the wake-up, so that the round it causes already sees a waiter when it decides
  // on the gate.
  ++waiters_;
  wake();
  // The wait releases one level of the recursive mutex, so the caller must hold it exactly once or
  // the loop stays locked out. It can also return without a signal: the caller checks its
  // condition again.
  cv_.wait(mu_);
  --waiters_;
}

void Loop::set_gate(const void* who, std::chrono::microseconds period) {
  Gate* g = nullptr;
  for (Gate& e : gates_) {
    if (e.who == who) g = &e;
  }
  if (!g) g = &gates_.emplace_back(Gate{who});
  if (g->period == period) return;
  g->period = period;
  refresh_gate();
}

void Loop::forget(const void* who) {
  std::erase_if(gates_, [&](const Gate& g) { return g.who == who; });
  std::erase_if(before_sleep_, [&](const auto& s) { return s.first == who; });
  refresh_gate();
}

pa_io_event* Loop::io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb, void* ud) {
  auto* self = static_cast<Loop*>(a->userdata);
  // Each event has its own allocation, so the pointer libpulse keeps as its handle stays valid
  // when the vector grows.
  self->ios_.push_back(std::make_unique<Io>(Io{fd, events, cb, ud}));
  return reinterpret_cast<pa_io_event*>(self->ios_.back().get());
}

pa_time_event* Loop::time_new(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* ud) {
  auto* self = static_cast<Loop*>(a->userdata);
  auto t = std::make_unique<Timer>();
  t->cb = cb;
  t->userdata = ud;
  t->set(tv);
  self->timers_.push_back(std::move(t));
  return reinterpret_cast<pa_time_event*>(self->timers_.back().get());
}

pa_defer_event* Loop::defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* ud) {
  auto* self = static_cast<Loop*>(a->userdata);
  auto d = std::make_unique<Defer>();
  d->cb = cb;
  d->userdata = ud;
  self->defers_.push_back(std::move(d));
  return reinterpret_cast<pa_defer_event*>(self->defers_.back().get());
}

void Loop::sweep(bool all) {
  auto drop = [&](auto& list, auto tell) {
    for (std::size_t i = 0; i < list.size();) {
      if (all || list[i]->dead) {
        // Taken out of the list before the destroy callback runs, so a callback that creates
        // events cannot disturb the erase; the event itself lives until the end of this pass.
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

void Loop::refresh_gate() {
  std::vector<std::chrono::microseconds> asked;
  asked.reserve(gates_.size());
  for (const Gate& g : gates_) asked.push_back(g.period);
  const std::chrono::microseconds period = gate_period(asked);
  if (period == gate_.period) return;
  gate_ = gate_changed(gate_, period, SteadyClock::now());
  // On the loop's own thread no wake-up is needed: poll() reads gate_ again before it sleeps.
  if (t_current != this) wake();
}

void Loop::run() {
  pthread_setname_np(pthread_self(), kLoopThreadName);
  t_current = this;
  std::lock_guard l(mu_);
  while (!quit_) iterate();
  t_current = nullptr;
}

void Loop::iterate() {
  // The one point of a round where no raw pointer to an event is in use.
  sweep(false);
  bool deferred = false;
  // Goes by index and reads the size again on each pass, since a callback may append events and
  // move the vector's storage.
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
    // Rounded up to whole milliseconds, or the loop would wake early and spin with a timeout of 0:
    // 1500 µs left gives 2 ms, 1 µs gives 1. The cap of 1 << 30 ms, about 12 days, keeps the value
    // within an int.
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
  // An interrupted poll ends up here too; the next round builds its lists anew.
  if (poll(timeout) < 0) return;

  const pa_usec_t after = pa_rtclock_now();
  for (std::size_t i = 0; i < timers_.size() && !quit_; ++i) {
    Timer* t = timers_[i].get();
    if (t->dead || !t->enabled || t->at > after) continue;
    // A timer fires once. It is disabled before the call, because disabling it afterwards would
    // undo a restart made by the callback.
    t->enabled = false;
    // A copy, since a restart from the callback overwrites t->tv while the callback may still read
    // its argument.
    const struct timeval tv = t->tv;
    t->cb(&api_, reinterpret_cast<pa_time_event*>(t), &tv, t->userdata);
  }
  for (std::size_t i = 0; i < polled_.size() && !quit_; ++i) {
    Io* e = polled_[i];
    const short r = fds_[i].revents;
    // A timer or an earlier descriptor of this same round may have freed the event.
    if (!r || e->dead) continue;
    int flags = 0;
    if (r & POLLIN) flags |= PA_IO_EVENT_INPUT;
    if (r & POLLOUT) flags |= PA_IO_EVENT_OUTPUT;
    if (r & POLLHUP) flags |= PA_IO_EVENT_HANGUP;
    if (r & (POLLERR | POLLNVAL)) flags |= PA_IO_EVENT_ERROR;
    e->cb(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, static_cast<pa_io_event_flags_t>(flags), e->userdata);
  }
}

int Loop::poll(int timeout) {
  GateRound round = gate_round(gate_, waiters_, held_open_, SteadyClock::now(), timeout);
  if (round.timeout_ms != 0 && !before_sleep_.empty()) {
    for (auto& [who, call] : before_sleep_) call();
    // A call may have changed the gate (a stream that pauses lifts it): the round is
    // decided again, or the loop would sleep a whole gate period with the socket held back.
    round = gate_round(gate_, waiters_, held_open_, SteadyClock::now(), timeout);
  }
  gate_ = round.state;
  timeout = round.timeout_ms;
  const bool closed = round.hold_back;
  const std::size_t nfds = fds_.size();
  for (pollfd& p : fds_) {
    // With no events asked for, the system's poll still reports hang-ups and errors.
    if (closed) p.events = 0;
    p.revents = 0;
  }
  // Added last and taken off again below, so that fds_[i] keeps matching polled_[i].
  fds_.push_back(pollfd{wake_fd_.get(), POLLIN, 0});
  mu_.unlock();
  int r = ::poll(fds_.data(), fds_.size(), timeout);
  // Taking the lock may change errno.
  const int saved = errno;
  mu_.lock();
  const bool woken = fds_.back().revents != 0;
  fds_.pop_back();
  if (r < 0) {
    errno = saved;
    return -1;
  }
  if (woken) {
    // One read sets the eventfd's counter back to zero, however many wake-ups were written.
    std::uint64_t n;
    (void)!::read(wake_fd_.get(), &n, sizeof n);
  }
  // Counted again because r includes the wake-up: with that and one socket ready r is 2, but ready
  // is 1.
  int ready = 0;
  for (std::size_t i = 0; i < nfds; ++i) {
    if (fds_[i].revents) ++ready;
  }
  // The state as another thread may have left it meanwhile.
  GateRound polled = round;
  polled.state = gate_;
  gate_ = gate_after_poll(polled, ready, SteadyClock::now());
  return ready;
}

}  // namespace quilnex::platform::pulse
