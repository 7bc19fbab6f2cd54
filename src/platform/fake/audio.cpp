/*
 * Plays a sound system whose devices, buffers and failures a test scripts. The backend opens
 * hosts, and a host builds streams in two halves that share one FakeStream: the code under test
 * owns the FakeInputStream, while the test pushes buffers and errors through the FakeStream, which
 * the backend keeps even after the other half is dropped. Each stream has a mutex of its own
 * beside the backend's. Callbacks for data, errors and a changed default run with a lock held, so
 * they must not call back into the object that runs them.
 */
#include "platform/fake/audio.h"

#include <algorithm>
#include <stdexcept>

namespace quilnex::platform::fake {

bool FakeStream::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::vector<std::chrono::microseconds> FakeStream::fragments() const {
  std::lock_guard lock(mu_);
  return fragments_;
}

bool FakeStream::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool FakeStream::alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

// Runs the data callback under the stream's lock, which the destructor of FakeInputStream takes
// too: once that destructor is past its locked block, no callback runs any more. A callback that
// marks, idles or drops its own stream would deadlock.
bool FakeStream::push(const void* data, std::size_t count) {
  std::lock_guard lock(mu_);
  if (!alive_ || !started_ || !on_data_) return false;
  on_data_(data, count);
  // The count is in samples, not bytes or frames: 960 samples of a stereo stream are 480 frames. A
  // configuration with no channels leaves the count as it is instead of dividing by zero.
  if (config_.channels > 0) pushed_frames_ += count / config_.channels;
  note_captured();
  return true;
}

void FakeStream::set_captured_ahead(std::uint64_t frames) {
  std::lock_guard lock(mu_);
  captured_ahead_ = frames;
  note_captured();
}

// Each entry holds the running total, not the size of one buffer, so captured_by() needs just one
// entry for its answer. Without a clock nothing is recorded.
void FakeStream::note_captured() {
  if (clock_) captured_.emplace_back(clock_->steady_now(), pushed_frames_ + captured_ahead_);
}

// The last entry dated no later than `at` wins. With 480 frames pushed at 10 ms and 480 more at 20
// ms, a mark at 15 ms answers 480, one at 25 ms answers 960 and one at 5 ms answers 0.
std::uint64_t FakeStream::captured_by(std::chrono::steady_clock::time_point at) const {
  if (!clock_) return pushed_frames_ + captured_ahead_;
  std::uint64_t by = 0;
  for (const auto& [when, captured] : captured_) {
    if (when <= at) by = captured;
  }
  return by;
}

void FakeStream::set_mark_error(std::int64_t frames, bool unanswered) {
  std::lock_guard lock(mu_);
  mark_error_ = frames;
  marks_unanswered_ = unanswered;
}

bool FakeStream::push_f32(std::span<const float> samples) { return push(samples.data(), samples.size()); }
bool FakeStream::push_i16(std::span<const std::int16_t> samples) { return push(samples.data(), samples.size()); }
bool FakeStream::push_u16(std::span<const std::uint16_t> samples) { return push(samples.data(), samples.size()); }

void FakeStream::fail(const std::string& message) {
  std::lock_guard lock(mu_);
  if (alive_ && on_error_) on_error_(message);
}

// What the code under test owns: dropping it ends the test's stream.
class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeAudioBackend> backend, std::shared_ptr<FakeStream> stream,
                  std::optional<std::string> start_error)
      : backend_(std::move(backend)), stream_(std::move(stream)), start_error_(std::move(start_error)) {}
  ~FakeInputStream() override {
    {
      // The stream is closed under its own lock, which is released before the backend's is taken
      // in stream_dropped(). By the time wait_streams_closed() sees the count fall, the callbacks
      // are already gone.
      std::lock_guard lock(stream_->mu_);
      stream_->alive_ = false;
      stream_->started_ = false;
      stream_->on_data_ = nullptr;
      stream_->on_error_ = nullptr;
    }
    backend_->stream_dropped();
  }
  util::Result<void, std::string> start() override {
    // The error was copied from the device when the stream was built, so a later set_devices()
    // does not change how this stream starts.
    if (start_error_) return util::unexpected(*start_error_);
    std::lock_guard lock(stream_->mu_);
    stream_->started_ = true;
    return {};
  }
  void set_fragment(std::chrono::microseconds fragment) override {
    std::lock_guard lock(stream_->mu_);
    stream_->fragments_.push_back(fragment);
  }
  void set_idle(bool idle) override {
    std::lock_guard lock(stream_->mu_);
    stream_->idle_ = idle;
  }
  void mark_now(std::function<void(std::optional<std::uint64_t>)> done) override {
    // The latest possible moment takes in each recorded entry, so the answer is the newest total.
    mark_at(std::chrono::steady_clock::time_point::max(), std::move(done));
  }
  void mark_at(std::chrono::steady_clock::time_point at,
               std::function<void(std::optional<std::uint64_t>)> done) override {
    std::int64_t frame;
    {
      std::lock_guard lock(stream_->mu_);
      if (stream_->marks_unanswered_) return;
      frame = static_cast<std::int64_t>(stream_->captured_by(at)) + stream_->mark_error_;
    }
    // Called after the lock is released, so `done` may use the stream again. The sum is kept
    // signed until here: 480 frames with an error of -1000 give -520, which is answered as 0
    // instead of wrapping to a huge number.
    done(static_cast<std::uint64_t>(std::max<std::int64_t>(frame, 0)));
  }

 private:
  std::shared_ptr<FakeAudioBackend> backend_;
  std::shared_ptr<FakeStream> stream_;
  std::optional<std::string> start_error_;
};

class FakeHost final : public AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeAudioBackend> backend) : backend_(std::move(backend)) {}
  ~FakeHost() override {
    std::lock_guard lock(backend_->mu_);
    // The host's address is the key of its watchers. Removing them under the backend's lock means
    // set_devices() cannot run a watcher of a host that is gone.
    std::erase_if(backend_->default_watchers_, [&](const auto& w) { return w.first == this; });
  }

  void watch_default_input(std::function<void()> changed) override {
    std::lock_guard lock(backend_->mu_);
    backend_->default_watchers_.emplace_back(this, std::move(changed));
  }

  util::Result<std::vector<AudioDevice>, std::string> input_devices() override {
    std::lock_guard lock(backend_->mu_);
    if (backend_->enumeration_error_) return util::unexpected(*backend_->enumeration_error_);
    std::vector<AudioDevice> out;
    for (const FakeDevice& d : backend_->devices_) {
      out.push_back(AudioDevice{d.id, d.name, backend_->default_id_ == d.id});
    }
    return out;
  }

  std::optional<AudioDevice> default_input_device() override {
    std::lock_guard lock(backend_->mu_);
    const FakeDevice* d = find(backend_->default_id_);
    if (!d) return std::nullopt;
    return AudioDevice{d->id, d->name, true};
  }

  util::Result<StreamConfig, std::string> default_input_config(const AudioDevice& device) override {
    std::lock_guard lock(backend_->mu_);
    const FakeDevice* d = find(device.id);
    if (!d) return util::unexpected(std::string("no such device"));
    if (d->config_error) return util::unexpected(*d->config_error);
    return d->config;
  }

  util::Result<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, std::chrono::microseconds fragment,
      InputDataCallback on_data, InputErrorCallback on_error) override {
    std::lock_guard lock(backend_->mu_);
    const FakeDevice* d = find(device.id);
    if (!d) return util::unexpected(std::string("no such device"));
    if (d->build_error) return util::unexpected(*d->build_error);
    // The failures above return before anything is recorded, so a failed build does not count in
    // streams_built() or live_streams_. The fields are set without the stream's lock because
    // nobody else can reach the stream until the backend's lock is released.
    auto stream = std::make_shared<FakeStream>();
    stream->device_id_ = d->id;
    stream->config_ = config;
    stream->fragments_.push_back(fragment);
    stream->clock_ = backend_->clock_;
    stream->on_data_ = std::move(on_data);
    stream->on_error_ = std::move(on_error);
    backend_->streams_.push_back(stream);
    ++backend_->live_streams_;
    backend_->cv_.notify_all();
    return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(backend_, stream, d->start_error));
  }

 private:
  // With the backend's lock held.
  const FakeDevice* find(const std::optional<std::string>& id) const {
    if (!id) return nullptr;
    for (const FakeDevice& d : backend_->devices_) {
      if (d.id == *id) return &d;
    }
    return nullptr;
  }

  std::shared_ptr<FakeAudioBackend> backend_;
};

void FakeAudioBackend::set_devices(std::vector<FakeDevice> devices, std::optional<std::string> default_id) {
  std::unique_lock lock(mu_);
  devices_ = std::move(devices);
  // Compared before the new id is moved in. A changed device list with the same default id tells
  // the watchers nothing.
  const bool moved = default_id != default_id_;
  default_id_ = std::move(default_id);
  if (!moved) return;
  // Called with the lock held, as a sound system's thread would while the host exists.
  for (const auto& w : default_watchers_) w.second();
}

void FakeAudioBackend::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  enumeration_error_ = std::move(error);
}

void FakeAudioBackend::set_endpoint_count(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mu_);
  endpoint_count_ = count;
}

void FakeAudioBackend::hold_open() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeAudioBackend::release_open() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeAudioBackend::throw_on_open(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  throw_on_open_ = std::move(message);
}

std::shared_ptr<FakeStream> FakeAudioBackend::wait_stream(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Satisfied by a stream built earlier, even one already dropped, since streams_ never shrinks. A
  // test that expects a second stream has to check streams_built() as well.
  cv_.wait_for(lock, timeout, [&] { return !streams_.empty(); });
  return streams_.empty() ? nullptr : streams_.back();
}

bool FakeAudioBackend::wait_streams_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return live_streams_ == 0; });
}

void FakeAudioBackend::set_clock(std::shared_ptr<const util::Clock> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

int FakeAudioBackend::streams_built() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

void FakeAudioBackend::stream_dropped() {
  {
    std::lock_guard lock(mu_);
    --live_streams_;
  }
  cv_.notify_all();
}

std::uint32_t FakeAudioBackend::count_capture_endpoints() {
  std::lock_guard lock(mu_);
  return endpoint_count_ ? *endpoint_count_ : static_cast<std::uint32_t>(devices_.size());
}

std::unique_ptr<AudioHost> FakeAudioBackend::open_host() {
  std::unique_lock lock(mu_);
  // Bounded, so that a test that forgets to release fails instead of hanging.
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
  // Checked after the wait, so a test can hold the opening, set the fault meanwhile and then
  // release it.
  if (throw_on_open_) throw std::runtime_error(*throw_on_open_);
  // The host keeps the backend alive, which requires that a shared_ptr already owns the backend.
  return std::make_unique<FakeHost>(shared_from_this());
}

ScopedAudioBackend::ScopedAudioBackend()
    : fake_(std::make_shared<FakeAudioBackend>()), previous_(audio_backend()) {
  set_audio_backend(fake_);
}

ScopedAudioBackend::~ScopedAudioBackend() { set_audio_backend(previous_); }

}  // namespace quilnex::platform::fake
