/*
 * Keeps a context on the sound server and turns libpulse's asynchronous queries into blocking
 * calls. A query takes the loop's lock, starts an operation whose callback fills a struct on the
 * caller's stack and signals the loop, and waits in finish() until the operation ends or the
 * time-out passes. Events take the other direction: one subscription serves the whole list of
 * watchers, and on_event hands each event to those whose mask matches.
 */
#include "platform/linux/pulse_connection.h"

#include <pulse/pulseaudio.h>

namespace quilnex::platform::pulse {

Connection::Connection() {
  if (!loop_.ok()) {
    error_ = "cannot create the PulseAudio main loop";
    return;
  }
  ctx_ = pa_context_new(loop_.api(), "Quilnex");
  if (!ctx_) {
    error_ = "cannot create a PulseAudio context";
    return;
  }
  // Set before connecting, so that each change of state signals the loop and makes the wait below
  // look at the state again. The lock is not needed until the loop has been started.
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
    // A failed or terminated context ends the wait too, so a refused connection is reported at
    // once instead of after the whole time-out.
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

Connection::~Connection() {
  if (ctx_) {
    // The loop's thread may be running callbacks once started, so the context is taken down under
    // the lock. The state callback is removed first: disconnecting changes the state and would
    // otherwise call into an object being destroyed.
    if (started_) loop_.lock();
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    if (started_) loop_.unlock();
  }
  loop_.stop();
}

// Takes over the caller's reference, and a null operation counts as not finished. Cancelling after
// a time-out matters because the callback's data lies on the stack of the caller, which is about
// to return; a late answer must not write there.
bool Connection::finish(pa_operation* asked) {
  const Operation op(asked);
  if (!op) return false;
  bool done = wait_for([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(op.get());
  return done;
}

util::Result<std::vector<SourceInfo>, std::string> Connection::sources() {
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
        // The callback runs once per source with eol 0, then once more with eol positive at the
        // end of the list or negative on an error. The entry belongs to libpulse and lasts only
        // for the call, hence the copy.
        if (eol == 0 && i) c->list.push_back(to_source_info(i));
        if (eol != 0) c->self->loop_.signal();
      },
      &c);
  if (!op) return util::unexpected(last_error());
  if (!finish(op)) return util::unexpected(std::string("timed out listing the sound server's sources"));
  if (c.failed) return util::unexpected(last_error());
  return std::move(c.list);
}

util::Result<SourceInfo, std::string> Connection::source(const std::string& name) {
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
  // An answer that ends without an entry is an error as well, so the dereference below always has
  // a value.
  if (o.failed || !o.info) return util::unexpected(last_error());
  return std::move(*o.info);
}

std::optional<std::string> Connection::default_source_name() {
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

void Connection::watch(const void* who, pa_subscription_mask_t mask, EventCallback on_event) {
  if (!ready_) return;
  // Replaces an earlier registration of the same owner, so an owner has at most one entry and gets
  // an event once.
  unwatch(who);
  watchers_.push_back(Watcher{who, mask, std::move(on_event)});
  pa_context_set_subscribe_callback(ctx_, &Connection::on_event, this);
  resubscribe();
}

void Connection::unwatch(const void* who) {
  const auto before = watchers_.size();
  std::erase_if(watchers_, [&](const Watcher& w) { return w.who == who; });
  if (watchers_.size() != before) resubscribe();
}

void Connection::resubscribe() {
  std::uint32_t mask = 0;
  for (const Watcher& w : watchers_) mask |= w.mask;
  // Masks 2 and 128 make 130; a further watcher with mask 2 leaves it at 130 and sends no request.
  if (mask == subscribed_) return;
  subscribed_ = mask;
  (void)Operation(pa_context_subscribe(ctx_, static_cast<pa_subscription_mask_t>(mask), nullptr, nullptr));
}

void Connection::on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  // A callback may watch or unwatch: the list is read anew for each watcher, and the
  // callback runs from a copy.
  for (std::size_t i = 0; i < self->watchers_.size(); ++i) {
    if (!pa_subscription_match_flags(self->watchers_[i].mask, t)) continue;
    EventCallback call = self->watchers_[i].on_event;
    call(t, index);
  }
}

}  // namespace quilnex::platform::pulse
