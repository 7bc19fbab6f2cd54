/*
 * Runs the microphone stream and sorts its audio. Each buffer feeds the level ring, then either
 * the held samples of a start that is on its way or the armed recording. A press opens a hold and
 * asks the stream for the frame at which it fell; the answer trims the hold, and without one the
 * arrival times of the buffers decide. Frame numbers count from the start of the current stream,
 * so they are reset when the stream is replaced. Where two locks are needed, the fragment lock is
 * taken before the hold's, and the stream pointer behind it is cleared before the stream is
 * destroyed.
 */
#include "audio/capture.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "util/wakeup.h"

namespace quilnex::audio::capture {

using platform::SampleFormat;

util::json::Value MicrophoneInfo::to_json() const {
  util::json::Value v = util::json::Value::object();
  v.set("name", name);
  v.set("is_default", is_default);
  return v;
}

util::json::Value microphones_to_json(const std::vector<MicrophoneInfo>& list) {
  util::json::Value a = util::json::Value::array();
  for (const MicrophoneInfo& m : list) a.push_back(m.to_json());
  return a;
}

// Reads `count` single samples, not frames, so stereo data needs twice the frame count. I16 maps
// -32768 to -1.0 and 32767 to just under 1.0; U16 is centred first, so 0 gives -1.0 and 32768
// gives 0. An unlisted format leaves `out` untouched.
void convert_samples_to(SampleFormat format, const void* data, std::size_t count, float* out) {
  switch (format) {
    case SampleFormat::I16: {
      const auto* p = static_cast<const std::int16_t*>(data);
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(p[i]) / 32768.0f;
      break;
    }
    case SampleFormat::U16: {
      const auto* p = static_cast<const std::uint16_t*>(data);
      for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<float>(p[i]) - 32768.0f) / 32768.0f;
      break;
    }
    case SampleFormat::F32: std::memcpy(out, data, count * sizeof(float)); break;
    default: break;
  }
}

void convert_samples(SampleFormat format, const void* data, std::size_t count, std::vector<float>& out) {
  // The format is checked before the resize; otherwise an unsupported one would leave `count`
  // zeros, heard as silence, at the end of `out`.
  if (format != SampleFormat::I16 && format != SampleFormat::U16 && format != SampleFormat::F32) return;
  const std::size_t base = out.size();
  out.resize(base + count);
  convert_samples_to(format, data, count, out.data() + base);
}

// Takes the tail of the span: of 3000 samples with a maximum of 1024 it reads the last 1024. For
// {0.3, 0.4} the result is sqrt(0.25 / 2), about 0.354. The early return keeps an empty span from
// dividing by zero.
float rms_of_newest(std::span<const float> samples, std::size_t max_samples) {
  std::size_t m = std::min(samples.size(), max_samples);
  if (m == 0) return 0.0f;
  float sum = 0.0f;
  for (float x : samples.subspan(samples.size() - m)) sum += x * x;
  return std::sqrt(sum / static_cast<float>(m));
}

std::uint32_t count_capture_devices_native(platform::AudioBackend& backend) {
  return backend.count_capture_endpoints();
}

// Works out the wanted fragment from the current state instead of being told, so callers change
// their own flag first and then call this. It takes the fragment lock and then the hold's, so it
// must not be called with the hold's lock taken.
void refresh_fragment(CaptureShared& shared) {
  auto control = shared.fragment.lock();
  bool want = control->level_polled || shared.is_capturing.load() || shared.held.lock()->held;
  // The stream is addressed just when the answer changes. `active` must therefore match what the
  // stream really has, which is why a replaced stream resets it to false.
  if (!control->stream || want == control->active) return;
  control->active = want;
  control->stream->set_fragment(want ? kActiveFragment : kStandbyFragment);
  control->stream->set_idle(!want);
}

namespace {

// Drops the held samples captured before the press, once the stream has said where it fell.
void trim_to_press(HeldSamples& held) {
  if (!held.keep_from || *held.keep_from <= held.first_frame) return;
  // Whole frames go, so the channels stay in step. With first_frame 1000, keep_from 1480 and 1000
  // stereo frames held, 480 frames or 960 samples are erased and first_frame becomes 1480. If the
  // mark lies beyond what is held, everything goes and the next buffer is trimmed in turn.
  const std::uint64_t frames = std::min<std::uint64_t>(*held.keep_from - held.first_frame,
                                                       held.samples.size() / held.channels);
  held.samples.erase(held.samples.begin(), held.samples.begin() + static_cast<std::ptrdiff_t>(frames * held.channels));
  held.first_frame += frames;
}

std::chrono::steady_clock::time_point capture_now(const CaptureShared& shared) {
  return shared.clock ? shared.clock->steady_now() : std::chrono::steady_clock::now();
}

// Raises the hold's arrival floor for a buffer that ends at frame `end` and arrives `at`.
void note_arrival(HeldSamples& held, std::uint64_t end, std::chrono::steady_clock::time_point at) {
  // At 48000 Hz a buffer that ends at frame 100000 and arrives 0.5 s after the press holds at most
  // 24000 newer frames, so the press fell no later than frame 76000. An arrival time before the
  // press counts as zero. The floor only rises, as the tightest bound is the useful one.
  const double after = std::max(0.0, std::chrono::duration<double>(at - held.pressed_at).count()) * held.rate;
  const auto floor = static_cast<double>(end) - after;
  if (floor > static_cast<double>(held.arrival_floor)) held.arrival_floor = static_cast<std::uint64_t>(floor);
}

// Runs when the stream answers a mark, or directly when there is no stream. An empty `frame` still
// counts as an answer, so the waiting start goes on at once and uses the arrival floor.
void answer_mark(CaptureShared& shared, std::uint64_t seq, std::optional<std::uint64_t> frame) {
  std::optional<std::string> untrusted;
  {
    auto held = shared.held.lock();
    // Without this check a late answer for an earlier press would cut the newer hold at the wrong
    // frame.
    if (seq != held->marks_asked) return;  // a newer hold has asked again
    // The press cannot fall before audio delivered by then, nor past what the stream can
    // hold between capturing a frame and handing it over (its longest hold). Such a mark is
    // dropped: the start places the press by the audio's arrival instead.
    const std::uint64_t beyond = held->press_frame + held->limit / held->channels;
    // The rate is zero until a format has been applied; the minimum of 1 keeps the divisions below
    // defined.
    const std::uint32_t rate = std::max<std::uint32_t>(held->rate, 1);
    if (frame && *frame < held->press_frame) {
      untrusted = fmt::format("{} ms before the audio delivered by then", (held->press_frame - *frame) * 1000 / rate);
      frame.reset();
    } else if (frame && *frame > beyond) {
      untrusted = fmt::format("{} s past the audio delivered by then", (*frame - held->press_frame) / rate);
      frame.reset();
    }
    held->marks_answered = seq;
    held->keep_from = frame;
    if (held->held) trim_to_press(*held);
  }
  if (untrusted) {
    logging::warn(kTarget, "The stream placed the press {}; the recording begins where the audio's arrival places it",
                  *untrusted);
  }
  { std::lock_guard l(shared.mark_mu); }
  shared.mark_cv.notify_all();
}

// Starts a hold at this moment: from now on every delivered buffer is kept, and the stream
// is asked where this moment falls. Called with the hold's lock taken; answers the mark's
// number.
std::uint64_t begin_hold(HeldSamples& held, std::chrono::steady_clock::time_point now) {
  held.held = true;
  held.from_press = false;
  held.samples.clear();
  held.first_frame = held.delivered;
  // With no mark set, all that arrives is kept; trimming waits until the stream or the start has
  // placed the press.
  held.keep_from.reset();
  held.press_frame = held.delivered;
  held.arrival_floor = held.delivered;
  held.pressed_at = now;
  // Numbers start at 1, so the initial marks_answered of 0 never passes for an answer.
  return ++held.marks_asked;
}

// Asks the stream where the hold's moment `at` fell.
void ask_mark(CaptureShared& shared, std::uint64_t seq, std::chrono::steady_clock::time_point at) {
  // The lock is kept during the call to the stream: whoever replaces or drops the stream clears
  // this pointer under the same lock first, so the stream cannot vanish halfway.
  auto control = shared.fragment.lock();
  if (!control->stream) {
    answer_mark(shared, seq, std::nullopt);
    return;
  }
  CaptureShared* s = &shared;  // the stream answers before it is dropped, and it goes first
  control->stream->mark_at(at, [s, seq](std::optional<std::uint64_t> frame) { answer_mark(*s, seq, frame); });
}

}  // namespace

void hold_samples(CaptureShared& shared) {
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> ask;
  {
    auto held = shared.held.lock();
    if (held->held && held->from_press) {
      // The flag is cleared on takeover, so a second call without a new press begins a fresh hold.
      held->from_press = false;  // the press's hold goes on; its mark is asked already
    } else {
      const auto now = capture_now(shared);
      ask.emplace(begin_hold(*held, now), now);
    }
  }
  // Asked after the hold's lock is released, since ask_mark takes the fragment lock first and the
  // hold's lock may follow it.
  if (ask) ask_mark(shared, ask->first, ask->second);
  refresh_fragment(shared);
}

void hold_from_press(const std::shared_ptr<CaptureShared>& shared, std::chrono::steady_clock::time_point at) {
  std::uint64_t seq;
  {
    auto held = shared->held.lock();
    seq = begin_hold(*held, at);
    held->from_press = true;
  }
  // The hold itself begins at once and only the talk with the stream is put off. The task owns a
  // share of the state, so it stays valid even if the engine goes away before the task runs.
  util::defer_on_this_thread([shared, seq, at] {
    ask_mark(*shared, seq, at);
    refresh_fragment(*shared);
  });
}

// Blocks the caller for up to kMarkWait. It takes no fragment lock while it waits, so the stream
// can still be used by others, and the hold's lock is held just for each look at the answer.
void await_press_mark(CaptureShared& shared) {
  std::uint64_t seq = 0;
  std::optional<std::chrono::steady_clock::time_point> ask;
  {
    auto held = shared.held.lock();
    if (held->held) {
      seq = held->marks_asked;
    } else {
      ask = capture_now(shared);
      seq = begin_hold(*held, *ask);
    }
  }
  if (ask) ask_mark(shared, seq, *ask);
  std::unique_lock l(shared.mark_mu);
  const bool answered =
      shared.mark_cv.wait_for(l, kMarkWait, [&] { return shared.held.lock()->marks_answered >= seq; });
  double floor_ms = 0;
  {
    auto held = shared.held.lock();
    // Either a newer hold owns the fields now, or the stream has placed the press; in both cases
    // nothing here may be overwritten. What remains is a timeout or an answer without a frame.
    if (held->marks_asked != seq || held->keep_from) return;
    held->keep_from = std::max(held->arrival_floor, held->press_frame);
    // The distance is reported in milliseconds: a floor of 76000 with the press at 52000 is 24000
    // frames, or 500 ms at 48000 Hz.
    floor_ms = static_cast<double>(*held->keep_from - held->press_frame) * 1000 / std::max<std::uint32_t>(held->rate, 1);
    if (held->held) trim_to_press(*held);
  }
  if (!answered) {
    logging::warn(kTarget,
                  "The stream did not say where the press fell; the recording begins where the audio's arrival places "
                  "it ({:.0f} ms after the audio delivered by the press)",
                  floor_ms);
  }
}

void drop_held_samples(CaptureShared& shared) {
  {
    auto held = shared.held.lock();
    held->held = false;
    held->from_press = false;
    held->samples = {};
  }
  // Called after the block has ended, because refresh_fragment locks the hold itself.
  refresh_fragment(shared);
}

namespace {

bool accepted(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

// The device to open: the first whose name equals `preferred`, else the default; without a
// preference the default, else the first device.
std::optional<platform::AudioDevice> choose_device(platform::AudioHost& host,
                                                   const std::optional<std::string>& preferred) {
  if (preferred) {
    logging::info(kTarget, "Looking for preferred device: {}", *preferred);
    if (auto devices = host.input_devices()) {
      for (const platform::AudioDevice& d : *devices) {
        if (d.name && *d.name == *preferred) return d;
      }
    }
    logging::warn(kTarget, "Preferred device '{}' not found, falling back to default", *preferred);
    // May be empty too when the system has no default; the enumeration below serves only callers
    // without a preference.
    return host.default_input_device();
  }
  if (auto d = host.default_input_device()) return d;
  logging::info(kTarget, "No default input device, trying enumeration fallback...");
  if (auto devices = host.input_devices(); devices && !devices->empty()) return devices->front();
  return std::nullopt;
}

// What the shared state knows of the stream's format.
void apply_config(CaptureShared& shared, const platform::StreamConfig& config) {
  // The products count single samples: mono at 48000 Hz gives 48000 x 180 = 8,640,000 spare
  // samples.
  shared.recording_buffer.lock()->set_spare_samples(static_cast<std::size_t>(config.sample_rate) *
                                                    std::max<std::uint16_t>(config.channels, 1) *
                                                    static_cast<std::size_t>(kKeptRecordingMemory.count()));
  auto held = shared.held.lock();
  held->limit = static_cast<std::size_t>(config.sample_rate) * config.channels *
                static_cast<std::size_t>(kLongestHold.count());
  // The data callback divides by this value, so it is kept at 1 or more whatever the device
  // reports.
  held->channels = std::max<std::uint16_t>(config.channels, 1);
  held->rate = config.sample_rate;
}

// A stream on `device` that fills `shared`, built but not started.
util::Result<std::unique_ptr<platform::InputStream>, AudioError> build_stream(platform::AudioHost& host,
                                                                            const platform::AudioDevice& device,
                                                                            const platform::StreamConfig& config,
                                                                            std::shared_ptr<CaptureShared> shared,
                                                                            std::function<void()> on_dead) {
  if (!accepted(config.format)) {
    return util::unexpected(AudioError::default_config(
        "Unsupported format: " + std::string(platform::sample_format_name(config.format))));
  }
  if (config.channels == 0) {
    return util::unexpected(AudioError::default_config("the device reports no channels"));
  }

  // The data callback: each destination converts the part of the buffer it keeps, straight
  // from the device's samples: the ring the newest 2048, the held samples or the recording
  // the buffer (between recordings, nothing more than the ring's part is converted). No two
  // of the three locks are held together. Whether the recording is armed is read under the
  // hold's lock, which a start holds while it moves the held samples into the recording and
  // arms it: every buffer goes to exactly one of the two.
  SampleFormat format = config.format;
  const std::size_t sample_bytes = format == SampleFormat::F32 ? sizeof(float) : sizeof(std::uint16_t);
  // One scratch vector is shared by successive callbacks, so its memory is reused instead of being
  // allocated for each buffer.
  auto scratch = std::make_shared<std::vector<float>>();
  platform::InputDataCallback on_data = [shared, format, sample_bytes, scratch](const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    {
      // Newest 2048 samples of ring + buffer; making room first keeps the ring in its
      // reserved 2048 places.
      std::vector<float>& newest = *scratch;
      newest.clear();
      // Of a buffer of 5000 samples only those from index 2952 on are converted for the ring.
      const std::size_t tail = std::min(count, kLevelRingSamples);
      convert_samples(format, bytes + (count - tail) * sample_bytes, tail, newest);
      auto ring = shared->level_ring.lock();
      if (newest.size() >= kLevelRingSamples) {
        ring->assign(newest.begin(), newest.end());
      } else {
        // A buffer of 480 samples leaves room for 1568 old ones, so a full ring loses its oldest
        // 480 first.
        std::size_t room = kLevelRingSamples - newest.size();
        if (ring->size() > room) ring->erase(ring->begin(), ring->end() - static_cast<std::ptrdiff_t>(room));
        ring->insert(ring->end(), newest.begin(), newest.end());
      }
    }
    bool capturing;
    std::size_t skip = 0;  // samples of this buffer captured before the recording's press
    {
      auto held = shared->held.lock();
      const std::uint64_t first = held->delivered;
      const std::uint64_t frames = count / held->channels;
      // Counted whether or not anybody listens, since presses, marks and recordings are all
      // expressed in these frame numbers.
      held->delivered += frames;
      if (held->held) {
        // The hold may be empty because it is new or because a trim took everything; either way
        // this buffer now supplies its first frame.
        if (held->samples.empty()) held->first_frame = first;
        // A hold that no start collects ends here, and its audio is discarded as a whole, not
        // shortened to the newest part.
        if (held->samples.size() + count > held->limit) {
          held->held = false;
          held->samples = {};
        } else {
          convert_samples(format, data, count, held->samples);
          // Arrival times matter only until the press has been placed.
          if (!held->keep_from) note_arrival(*held, held->delivered, capture_now(*shared));
          trim_to_press(*held);
        }
      }
      capturing = shared->is_capturing.load();
      // With record_from 1200 and a stereo buffer starting at frame 1000, 200 frames or 400
      // samples are skipped. If the whole buffer is older than the press, skip equals its length
      // and nothing is recorded.
      if (held->record_from > first) skip = std::min(held->record_from - first, frames) * held->channels;
    }
    if (capturing && skip < count) {
      auto rec = shared->recording_buffer.lock();
      rec->append_with(count - skip, [&](float* dest, std::size_t offset, std::size_t n) {
        // `offset` counts from the first sample that is kept, so the skipped ones are added before
        // it is turned into bytes.
        convert_samples_to(format, bytes + (skip + offset) * sample_bytes, n, dest);
      });
    }
  };
  platform::InputErrorCallback on_error = [shared, on_dead](const std::string& message) {
    logging::error(kTarget, "Audio stream error (device likely disconnected): {}", message);
    // The callback only raises the flag and passes the news on; replacing the stream from within
    // its own callback would destroy what is running. A later reopen clears the flag.
    shared->stream_dead.store(true);
    if (on_dead) on_dead();
  };

  auto stream = host.build_input_stream(device, config, kStandbyFragment, std::move(on_data), std::move(on_error));
  if (!stream) return util::unexpected(AudioError::build_stream(stream.error()));
  (*stream)->set_idle(true);  // as the standby fragment: nothing listens yet
  return std::move(*stream);
}

}  // namespace

// The order matters: first the shared pointer is cleared, then the old stream ends, then format
// and counters change, and only then does the new stream start. Done earlier, the reset could be
// undone by a last old buffer, or old samples could be counted with the new channel number.
bool AudioThread::replace_stream(std::unique_ptr<platform::InputStream> stream, const platform::AudioDevice& device,
                                 const platform::StreamConfig& config) {
  {
    auto control = shared_->fragment.lock();
    control->stream = nullptr;
    control->active = false;
  }
  stream_.reset();  // no callback of the old stream runs after this
  apply_config(*shared_, config);
  {
    auto held = shared_->held.lock();
    held->delivered = 0;
    held->first_frame = 0;
    held->record_from = 0;
    held->keep_from.reset();
    held->press_frame = 0;
    held->arrival_floor = 0;
  }
  config_ = config;
  device_ = device;
  stream_ = std::move(stream);
  shared_->fragment.lock()->stream = stream_.get();
  if (auto started = stream_->start(); !started) {
    logging::error(kTarget, "Audio stream error (device likely disconnected): {}", started.error());
    // The old stream is gone by now, so a failed start is reported as a dead stream and not
    // undone.
    shared_->stream_dead.store(true);
    return false;
  }
  refresh_fragment(*shared_);
  return true;
}

// Builds the new stream while the old one still runs, so a device that cannot be read or opened
// costs nothing. Call it between recordings: the new device may differ in rate and channels, and
// one recording must not mix the two.
bool AudioThread::follow_default() {
  std::optional<platform::AudioDevice> device = host_->default_input_device();
  if (!device || device->id == device_.id) return false;
  auto config = host_->default_input_config(*device);
  if (!config) {
    logging::warn(kTarget, "The default input device changed, but its configuration cannot be read: {}", config.error());
    return false;
  }
  auto stream = build_stream(*host_, *device, *config, shared_, on_dead_);
  if (!stream) {
    logging::warn(kTarget, "The default input device changed, but it cannot be opened: {}", stream.error().to_string());
    return false;
  }
  // Still true on a failed start, because the engine has already left the old device; stream_dead
  // carries the failure.
  if (!replace_stream(std::move(*stream), *device, *config)) return true;
  logging::info(kTarget, "The default input device changed: now using {} (Rate: {}, Ch: {}, Fmt: {})",
                device->name.value_or("Unknown"), config->sample_rate, config->channels,
                platform::sample_format_name(config->format));
  return true;
}

// Works on a local host and stream until both are usable, so an unsuccessful attempt leaves the
// engine as it was and can be repeated. Unlike the first opening, it does not fall back to the
// default when the chosen microphone is absent.
bool AudioThread::reopen(platform::AudioBackend& backend, const std::optional<std::string>& preferred) {
  if (count_capture_devices_native(backend) == 0) return false;
  std::unique_ptr<platform::AudioHost> host;
  try {
    host = backend.open_host();
  } catch (const std::exception&) {
    return false;
  }
  std::optional<platform::AudioDevice> device;
  if (preferred) {
    if (auto devices = host->input_devices()) {
      for (const platform::AudioDevice& d : *devices) {
        if (d.name && *d.name == *preferred) device = d;
      }
    }
  } else {
    device = host->default_input_device();
  }
  if (!device) return false;
  auto config = host->default_input_config(*device);
  if (!config) return false;
  auto stream = build_stream(*host, *device, *config, shared_, on_dead_);
  if (!stream) return false;
  // The old stream goes before the host it was built on.
  {
    auto control = shared_->fragment.lock();
    control->stream = nullptr;
    control->active = false;
  }
  stream_.reset();
  host_ = std::move(host);
  // Cleared before the new stream starts; cleared afterwards, it would wipe out a failure reported
  // by that very start.
  shared_->stream_dead.store(false);
  if (!replace_stream(std::move(*stream), *device, *config)) return false;
  // The watch belongs to the host, and this is a new one, so it has to be registered again.
  if (!preferred && on_default_moved_) host_->watch_default_input(on_default_moved_);
  logging::info(kTarget, "The microphone is back: capturing from {} again (Rate: {}, Ch: {}, Fmt: {})",
                device->name.value_or("Unknown"), config->sample_rate, config->channels,
                platform::sample_format_name(config->format));
  return true;
}

AudioThread::~AudioThread() {
  // Capture ends with the engine: stop the stream first, then tell a running flush thread
  // and the frame receiver, so that neither waits for a recording that has no source.
  if (shared_) shared_->fragment.lock()->stream = nullptr;
  stream_.reset();
  // An opening that failed before the shared state was made has nothing more to stop.
  if (!shared_) return;
  // Taking this lock waits for a flush pass in progress, so the channel is not closed while that
  // pass is sending. The new generation then tells the flush thread to end, and closing the
  // channel releases the receiver.
  auto state = shared_->streaming.lock();
  shared_->is_capturing.store(false);
  shared_->stream_generation.fetch_add(1);
  if (state->frame_sender) state->frame_sender->close();
  state->frame_sender = nullptr;
}

// Each early return destroys the half-built engine, and its destructor copes with the members that
// are not set yet. The stream is entered in the shared state before it starts.
util::Result<std::unique_ptr<AudioThread>, AudioError> AudioThread::open(
    platform::AudioBackend& backend, const std::optional<std::string>& preferred,
    std::function<void()> on_default_moved, std::function<void()> on_dead) {
  auto began = std::chrono::steady_clock::now();
  logging::info(kTarget, "Initializing audio device...");

  std::uint32_t endpoints = count_capture_devices_native(backend);
  if (endpoints == 0) {
    logging::error(kTarget, "No input device available (native pre-check)");
    return util::unexpected(AudioError::no_input_device());
  }
  logging::info(kTarget, "Native pre-check: {} capture device(s) available", endpoints);

  std::unique_ptr<AudioThread> engine(new AudioThread());
  logging::info(kTarget, "Connecting to the sound server...");
  engine->host_ = backend.open_host();
  logging::info(kTarget, "Enumerating input devices...");

  std::optional<platform::AudioDevice> device = choose_device(*engine->host_, preferred);
  if (!device) {
    logging::error(kTarget, "No input device available");
    return util::unexpected(AudioError::no_input_device());
  }
  logging::info(kTarget, "Using input device: {}", device->name.value_or("Unknown"));

  auto config = engine->host_->default_input_config(*device);
  if (!config) return util::unexpected(AudioError::default_config(config.error()));
  engine->config_ = *config;
  logging::info(kTarget, "Audio config - Rate: {}, Ch: {}, Fmt: {}", config->sample_rate, config->channels,
                platform::sample_format_name(config->format));

  engine->on_dead_ = std::move(on_dead);
  engine->shared_ = std::make_shared<CaptureShared>();
  engine->shared_->level_ring.lock()->reserve(kLevelRingSamples);
  apply_config(*engine->shared_, *config);
  auto stream = build_stream(*engine->host_, *device, *config, engine->shared_, engine->on_dead_);
  if (!stream) return util::unexpected(stream.error());
  engine->device_ = *device;
  engine->stream_ = std::move(*stream);
  engine->shared_->fragment.lock()->stream = engine->stream_.get();
  if (auto started = engine->stream_->start(); !started) {
    return util::unexpected(AudioError::build_stream(started.error()));
  }
  // Without a chosen microphone the stream follows the system's default one.
  engine->on_default_moved_ = std::move(on_default_moved);
  if (!preferred && engine->on_default_moved_) engine->host_->watch_default_input(engine->on_default_moved_);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  logging::info(kTarget, "Audio stream started in {}ms (hot standby)", ms.count());
  return engine;
}

std::vector<MicrophoneInfo> list_input_devices() { return list_input_devices(platform::audio_backend()); }

// The worker catches its own exceptions and turns them into an empty list; anything that still
// escapes is stored in the future and caught around get().
std::vector<MicrophoneInfo> list_input_devices(std::shared_ptr<platform::AudioBackend> backend) {
  logging::info(kTarget, "list_input_devices: enumerating audio input devices...");
  std::packaged_task<std::vector<MicrophoneInfo>()> task([backend]() -> std::vector<MicrophoneInfo> {
    std::uint32_t endpoints = count_capture_devices_native(*backend);
    logging::info(kTarget, "list_input_devices: native pre-check found {} capture endpoint(s)", endpoints);
    if (endpoints == 0) return {};
    try {
      std::unique_ptr<platform::AudioHost> host = backend->open_host();
      std::optional<std::string> default_name;
      if (auto d = host->default_input_device()) default_name = d->name;
      std::vector<MicrophoneInfo> out;
      auto devices = host->input_devices();
      if (!devices) return {};
      for (const platform::AudioDevice& d : *devices) {
        // A device without a name is left out, since microphones are chosen by name.
        if (!d.name) continue;
        // The default is recognised by name, so two devices that share the default's name are both
        // marked.
        out.push_back(MicrophoneInfo{*d.name, default_name && *default_name == *d.name});
      }
      return out;
    } catch (const std::exception& e) {
      logging::error(kTarget, "list_input_devices panicked: {}", e.what());
    } catch (...) {
      logging::error(kTarget, "list_input_devices panicked: {}", "Unknown panic");
    }
    return {};
  });
  std::future<std::vector<MicrophoneInfo>> result = task.get_future();
  std::thread worker(std::move(task));
  worker.join();
  try {
    std::vector<MicrophoneInfo> list = result.get();
    logging::info(kTarget, "list_input_devices: found {} device(s)", list.size());
    return list;
  } catch (...) {
    logging::error(kTarget, "list_input_devices: enumeration thread crashed");
    return {};
  }
}

}  // namespace quilnex::audio::capture
