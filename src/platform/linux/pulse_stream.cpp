/*
 * Records from a libpulse stream and hands its audio on in whole frames, tells at which frame a
 * given moment falls, and corks the stream while it is idle and another program keeps the source
 * busy. connect() sets the stream up corked and start() lets the audio flow. on_read() takes the
 * pieces and either delivers them at once or gathers them until the loop is about to sleep; its
 * counts then decide how often the loop looks at the socket and whether a pause is worth asking
 * for. The state is shared between the callers' threads and the loop's thread under the main
 * loop's lock. An answer nobody waits for is matched by one hold_open(1) and one hold_open(-1),
 * whether it arrives or is cancelled.
 */
#include "platform/linux/pulse_stream.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "logging/logging.h"

namespace quilnex::platform::pulse {

namespace {
constexpr std::string_view kTarget = logging::targets::kPulse;
}  // namespace

// Audio still in gathered_ or carry_ is dropped, not delivered. The lock is local to the body, so
// it is released before the member conn_ lets go of the connection.
PulseStream::~PulseStream() {
  if (!stream_) return;
  MainloopLock lock(conn_->loop());
  closing_ = true;
  // A mark still on its way is answered by nobody: its callback never runs.
  for (Mark* m : marks_) {
    pa_operation_cancel(m->op.get());
    delete m;
    conn_->loop().hold_open(-1);
  }
  marks_.clear();
  conn_->unwatch(this);
  drop_awaited(pause_check_);
  drop_awaited(source_op_);
  if (quiet_timer_) conn_->loop().api()->time_free(quiet_timer_);
  // Removes the call made before sleeping, which captured this object.
  conn_->loop().forget(this);
  // The callbacks go before the disconnect, so that the state change it causes does not reach an
  // object being destroyed.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

// On failure stream_ may stay set; the destructor releases it.
util::Result<void, std::string> PulseStream::connect(const SourceInfo& source, const pa_sample_spec& spec,
                                                     std::chrono::microseconds fragment) {
  sample_bytes_ = pa_sample_size(&spec);
  frame_bytes_ = pa_frame_size(&spec);
  pa_channel_map map;
  const pa_channel_map* use_map = nullptr;
  // The source's channel map fits only a stream with as many channels; otherwise libpulse gets
  // none and picks its default.
  if (source.map.channels == spec.channels && pa_channel_map_valid(&source.map)) {
    map = source.map;
    use_map = &map;
  }
  stream_ = pa_stream_new(conn_->ctx(), "Quilnex capture", &spec, use_map);
  if (!stream_) return util::unexpected(conn_->last_error());
  pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
  pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
  // The flush comes first, so what was gathered is handed over before a pause is considered.
  conn_->loop().before_sleep(this, [this] {
    flush();
    consider_pause();
  });

  // Set before buffer_attr() and update_gate(), which work from spec_ and fragment_.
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
  // Also ends on a failed state, so false here means that the time ran out.
  bool done = conn_->wait_for([&] {
    pa_stream_state_t st = pa_stream_get_state(stream_);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (!done) return util::unexpected(std::string("timed out connecting the capture stream"));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return util::unexpected(conn_->last_error());
  // Until this is set on_state() reports nothing to on_error_: a failure while connecting is this
  // method's result instead.
  connected_ = true;
  own_index_ = pa_stream_get_index(stream_);
  source_index_ = pa_stream_get_device_index(stream_);
  conn_->watch(this,
               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                   PA_SUBSCRIPTION_MASK_SINK_INPUT),
               [this](pa_subscription_event_type_t t, std::uint32_t index) { on_server_event(t, index); });
  return {};
}

// Audio gathered under a long fragment is not lost when a short one follows: on_read() flushes it
// before it delivers newer pieces.
void PulseStream::set_fragment(std::chrono::microseconds fragment) {
  MainloopLock lock(conn_->loop());
  if (!stream_ || failed_ || closing_) return;
  // Has to be set before start_over(), which derives the gate from it.
  fragment_ = fragment;
  start_over();
  pa_buffer_attr attr = buffer_attr(fragment);
  (void)Operation(pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr));
  if (fragment < kGatedFrom) pause(false);
}

void PulseStream::set_idle(bool idle) {
  MainloopLock lock(conn_->loop());
  idle_ = idle;
  if (!stream_ || failed_ || closing_) return;
  if (idle) {
    // Pieces counted before the stream became idle say nothing about its pace now, so a pause
    // needs a full kPaceWindow of new audio.
    restart_pace();
  } else {
    pause(false);
  }
}

void PulseStream::mark_now(std::function<void(std::optional<std::uint64_t>)> done) {
  mark_at(std::chrono::steady_clock::now(), std::move(done));
}

void PulseStream::mark_at(std::chrono::steady_clock::time_point at,
                          std::function<void(std::optional<std::uint64_t>)> done) {
  // The server's clock here is the steady clock's (CLOCK_MONOTONIC), in microseconds.
  const pa_usec_t now = pa_rtclock_now();
  const auto at_usec = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // A moment in the future, or one not after the clock's zero, counts as now, so that on_timing()
  // never takes off a negative time.
  const pa_usec_t asked = at_usec > 0 && static_cast<pa_usec_t>(at_usec) < now ? static_cast<pa_usec_t>(at_usec) : now;
  MainloopLock lock(conn_->loop());
  // Here the answer comes on the caller's own thread, before this call returns and with the loop
  // locked.
  if (!stream_ || failed_ || closing_) return done(std::nullopt);
  // Created without its operation, because the request needs the mark's address. From the push
  // below on, on_timing() or the destructor deletes it, whichever comes first.
  auto* m = new Mark{this, Operation(), asked, std::move(done)};
  m->op.reset(pa_stream_update_timing_info(stream_, &PulseStream::on_timing, m));
  if (!m->op) {
    auto answer = std::move(m->done);
    delete m;
    return answer(std::nullopt);
  }
  marks_.push_back(m);
  // The answer is read as soon as it comes, whatever the gate.
  conn_->loop().hold_open(1);
}

// Needs a stream made by connect(). It waits for the server's answer, so it must not run on the
// loop's thread, which has to deliver that answer.
util::Result<void, std::string> PulseStream::start() {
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
        // Wakes the thread waiting in finish().
        o->loop->signal();
      },
      &out);
  if (!op) return util::unexpected(conn_->last_error());
  if (!conn_->finish(op)) return util::unexpected(std::string("timed out starting the capture stream"));
  if (!out.success) return util::unexpected(conn_->last_error());
  // Set once the server has agreed; consider_pause() does nothing before that.
  started_ = true;
  restart_pace();
  return {};
}

pa_buffer_attr PulseStream::buffer_attr(std::chrono::microseconds fragment) const {
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server; tlength, prebuf and minreq matter for playback
  // alone.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // For example, 100 ms of 16-bit stereo at 48000 Hz is 4800 frames of 4 bytes, so 19200.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()), &spec_));
  return attr;
}

void PulseStream::on_state(pa_stream* s, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  // Signalled before the early return below, because connect() waits for state changes while
  // connected_ is still false.
  self->conn_->loop().signal();
  pa_stream_state_t st = pa_stream_get_state(s);
  if (self->closing_ || !self->connected_ || self->failed_) return;
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
    // Set before the callback, so an error is reported at most once.
    self->failed_ = true;
    std::string why = st == PA_STREAM_FAILED ? self->conn_->last_error() : "stream terminated";
    if (self->on_error_) self->on_error_(why);
  }
}

// Turns the server's answer into a frame number and gives the mark up. When the request failed or
// there is no timing yet, the answer is nullopt; a position before the start gives frame 0.
void PulseStream::on_timing(pa_stream* s, int success, void* ud) {
  auto* m = static_cast<Mark*>(ud);
  PulseStream* self = m->self;
  std::erase(self->marks_, m);
  m->op.reset();
  self->conn_->loop().hold_open(-1);
  std::optional<std::uint64_t> frame;
  pa_usec_t now_time = 0;
  if (success && !self->failed_ && pa_stream_get_time(s, &now_time) == 0) {
    const pa_usec_t now = pa_rtclock_now();
    // Goes back from the answer to the moment asked for: a stream time of 1000 ms read 3 ms after
    // that moment gives 997 ms, or 191424 bytes at 192000 bytes a second.
    const pa_usec_t since = now > m->asked ? now - m->asked : 0;
    const pa_usec_t at = now_time > since ? now_time - since : 0;
    const auto at_bytes = static_cast<std::int64_t>(pa_usec_to_bytes(at, &self->spec_));
    // The server counts the stream's audio in its own indexes, which run ahead of what it
    // handed over wherever it dropped audio the stream did not take in time (PipeWire's
    // service does when the program was stopped or late): the press is placed from the
    // next byte the stream reads, whose index in the server's count the same answer gives.
    std::int64_t bytes = at_bytes;
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (ti && !ti->read_index_corrupt) {
      // With at_bytes 191424, a read_index of 190464 and 180464 bytes received, the moment lies
      // 960 bytes past the next byte to read, at 181424. The two counts are then 10000 bytes
      // apart, about 52 ms, which is enough to be logged.
      bytes = static_cast<std::int64_t>(self->received_) + (at_bytes - ti->read_index);
      const double apart_ms = static_cast<double>(at_bytes - bytes) * 1000 / self->byte_rate_;
      if (apart_ms > 50 || apart_ms < -50) {
        logging::debug(kTarget, "The server counts {:.0f} ms more of the stream's audio than it handed over; the press "
                                "is placed by what it handed over",
                       apart_ms);
      }
    }
    // Holes in the stream are not delivered: the frames they stand for do not count.
    bytes -= static_cast<std::int64_t>(self->hole_bytes_);
    frame = bytes > 0 ? static_cast<std::uint64_t>(bytes) / self->frame_bytes_ : 0;
  }
  // Moved out because the mark is deleted first; the callback runs last, when marks_ and the hold
  // on the gate are settled and a new mark can be asked for.
  auto done = std::move(m->done);
  delete m;
  done(frame);
}

void PulseStream::on_read(pa_stream* s, std::size_t readable, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  const bool gather = self->fragment_ >= kGatedFrom;
  // Pieces gathered before the fragment became short are older than what is read now and must go
  // out first.
  if (!gather) self->flush();
  std::size_t got = 0;
  while (got < readable) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;  // n == 0: nothing queued after all
    if (!data) {
      // A hole has a length but no data. It still counts in got and has to be dropped like any
      // piece, or the next peek would return it again.
      self->hole_bytes_ += n;  // a hole: skipped
    } else if (gather) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      self->gathered_.insert(self->gathered_.end(), bytes, bytes + n);
    } else {
      self->deliver(static_cast<const std::uint8_t*>(data), n);
    }
    got += n;
    ++self->pieces_;
    self->pace_bytes_ += n;
    // The data belongs to libpulse until this call, so it is copied or delivered before.
    pa_stream_drop(s);
  }
  // Checked once per read, not per piece, so the buffer can grow past the limit by what one read
  // brings. At 192000 bytes a second the limit is about 1.4 s of audio.
  if (self->gathered_.size() >= kGatheredAtMost) self->flush();
  if (got > 0) self->note_received(got);
}

void PulseStream::flush() {
  if (gathered_.empty()) return;
  deliver(gathered_.data(), gathered_.size());
  gathered_.clear();
}

void PulseStream::note_received(std::size_t bytes) {
  const SteadyClock::time_point now = SteadyClock::now();
  received_ += bytes;
  if (fragment_ < kGatedFrom) return;
  if (!anchored_) {
    anchored_ = true;
    anchor_at_ = now;
    // Includes the bytes just received, so the lag starts at 0.
    anchor_bytes_ = received_;
  }
  const double seconds = std::chrono::duration<double>(now - anchor_at_).count();
  const double lag = static_cast<double>(anchor_bytes_) + byte_rate_ * seconds - static_cast<double>(received_);
  // Two limits keep the state from flapping. With a fragment of 1 s at 192000 bytes a second, the
  // stream falls behind above 288000 bytes of lag and has caught up at 240000. Ten seconds after
  // the anchor, 1600000 bytes received since then are 320000 short of the expected 1920000:
  // behind.
  const auto slack = behind_ ? kCaughtUpSlack : kBehindSlack;
  const double allowed = byte_rate_ * std::chrono::duration<double>(fragment_ + slack).count();
  behind_ = lag > allowed;
  update_gate();
  // Starts the wait anew with each read while behind, so the timer fires only when audio stays
  // away for all of kQuietUsec.
  quiet_timer(behind_);
}

void PulseStream::update_gate() {
  std::chrono::microseconds period{0};
  if (fragment_ >= kGatedFrom && !paused_) period = behind_ || draining_ ? kCatchUpPeriod : fragment_;
  conn_->loop().set_gate(this, period);
}

void PulseStream::drop_awaited(Operation& op) {
  if (!op) return;
  pa_operation_cancel(op.get());
  op.reset();
  // A cancelled operation's callback does not run, so the hold it would have released is released
  // here.
  conn_->loop().hold_open(-1);
}

void PulseStream::restart_pace() {
  pieces_ = 0;
  pace_bytes_ = 0;
  drop_awaited(pause_check_);
  if (draining_) {
    draining_ = false;
    // Draining had shortened the gate period.
    update_gate();
  }
}

void PulseStream::start_over() {
  anchored_ = false;
  behind_ = false;
  quiet_timer(false);
  restart_pace();
  // Needed even after restart_pace(), which updates the gate only if the stream was draining,
  // while the fragment or the pause may have changed as well.
  update_gate();
}

void PulseStream::pause(bool on) {
  if (paused_ == on || !stream_ || failed_ || closing_) return;
  // If the request cannot be sent, the state stays as it was and a later call can try again.
  if (!Operation(pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr))) return;
  // Set before start_over(), whose gate depends on it.
  paused_ = on;
  start_over();
  if (on) {
    logging::debug(kTarget, "The capture stream pauses while idle: its source keeps a short pace for another program");
  } else {
    logging::debug(kTarget, "The capture stream goes on");
  }
}

void PulseStream::consider_pause() {
  // A pause_check_ still set means that the question is under way and must not be asked twice.
  if (!idle_ || !started_ || paused_ || !may_pause_ || failed_ || closing_ || fragment_ < kGatedFrom || pause_check_) {
    return;
  }
  const SteadyClock::time_point now = SteadyClock::now();
  if (draining_) {
    if (received_ >= drain_to_) {
      pause(true);
    } else if (now - drain_since_ > kDrainAtMost) {
      logging::debug(kTarget, "The capture stream did not catch up in time; it counts its pace again");
      restart_pace();
    }
    return;
  }
  // By the audio's own time, not the clock's: a stream catching up with the server takes
  // many seconds' pieces in one.
  const double seconds = static_cast<double>(pace_bytes_) / byte_rate_;
  if (seconds < std::chrono::duration<double>(kPaceWindow).count()) return;
  // Over 250 ms of audio, 13 pieces make 52 a second and lead to the question, while 12 make 48
  // and do not. The figure is taken before restart_pace() clears both counts.
  const double pace = static_cast<double>(pieces_) / seconds;
  restart_pace();
  if (pace < kShortPacePieces) return;
  pause_check_.reset(pa_stream_update_timing_info(stream_, &PulseStream::on_pause_check, this));
  if (pause_check_) conn_->loop().hold_open(1);
}

void PulseStream::on_pause_check(pa_stream* s, int success, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  // Released first: pause() leads to restart_pace(), which would otherwise cancel this operation
  // and release its hold a second time.
  self->pause_check_.reset();
  self->conn_->loop().hold_open(-1);
  // The stream may have changed since the question was sent.
  if (self->paused_ || !self->idle_ || self->failed_ || self->closing_) return;
  const pa_timing_info* ti = success ? pa_stream_get_timing_info(s) : nullptr;
  const auto allowed = static_cast<std::int64_t>(self->byte_rate_ *
                                                 std::chrono::duration<double>(kPausedBehindAtMost).count());
  // Stays 0 when the answer brings no usable timing, and the stream then pauses at once.
  std::int64_t behind = 0;
  if (ti && !ti->write_index_corrupt && !ti->read_index_corrupt) behind = ti->write_index - ti->read_index;
  if (behind <= allowed) {
    self->pause(true);
    return;
  }
  logging::debug(kTarget, "The capture stream catches up before it pauses: {} ms of its audio wait at the server",
                 static_cast<long long>(static_cast<double>(behind) * 1000 / self->byte_rate_));
  self->draining_ = true;
  // At 192000 bytes a second 19200 may stay behind; with 96000 waiting, the stream pauses after
  // 76800 more.
  self->drain_to_ = self->received_ + static_cast<std::uint64_t>(behind - allowed);
  self->drain_since_ = SteadyClock::now();
  self->update_gate();
}

void PulseStream::on_server_event(pa_subscription_event_type_t t, std::uint32_t index) {
  if (closing_ || failed_ || !connected_) return;
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT || facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    // The stream's own coming and going says nothing about another program.
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && index == own_index_) return;
    if (type == PA_SUBSCRIPTION_EVENT_NEW) {
      may_pause_ = true;
    } else if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      pause(false);
    }
    return;
  }
  // The source's state matters during a pause alone, and one question at a time is enough.
  if (facility != PA_SUBSCRIPTION_EVENT_SOURCE || index != source_index_ || !paused_ || source_op_) return;
  source_op_.reset(pa_context_get_source_info_by_index(conn_->ctx(), index, &PulseStream::on_source_info, this));
  if (source_op_) conn_->loop().hold_open(1);
}

void PulseStream::on_source_info(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  if (i && i->state == PA_SOURCE_SUSPENDED && self->paused_) {
    // Cleared before the stream goes on, so that its own pace cannot pause it again until a new
    // stream appears.
    self->may_pause_ = false;
    self->pause(false);
  }
  // libpulse calls once for the source with eol 0 and once more to end the list; the operation is
  // released at that last call.
  if (eol == 0 || !self->source_op_) return;
  self->source_op_.reset();
  self->conn_->loop().hold_open(-1);
}

void PulseStream::quiet_timer(bool run) {
  // PA_USEC_INVALID disarms the timer, which is kept for the next time.
  const pa_usec_t at = run ? pa_rtclock_now() + kQuietUsec : PA_USEC_INVALID;
  if (quiet_timer_) {
    pa_context_rttime_restart(conn_->ctx(), quiet_timer_, at);
  } else if (run) {
    quiet_timer_ = pa_context_rttime_new(conn_->ctx(), at, &PulseStream::on_quiet, this);
  }
}

void PulseStream::on_quiet(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  self->quiet_timer(false);
  // The next audio sets a new anchor; with the old one, the silence would count as lag.
  self->anchored_ = false;
  self->behind_ = false;
  self->update_gate();
}

// Audio that is aligned and whole goes out without a copy. Anything else passes through carry_, as
// does all that follows while bytes are left there, so the order holds. With frames of 4 bytes and
// samples of 2, 10 bytes deliver 8, passed on as 4 samples, and keep 2; the next 6 complete two
// more frames.
void PulseStream::deliver(const std::uint8_t* data, std::size_t n) {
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

}  // namespace quilnex::platform::pulse
