// A sound system that tests script: its devices, their formats, the buffers they deliver
// and the failures they meet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "util/clock.h"

namespace quilnex::platform::fake {

struct FakeDevice {
  std::string id;
  // nullopt: the name cannot be read.
  std::optional<std::string> name;
  StreamConfig config{48000, 1, SampleFormat::F32};
  // When set, asking for the device's configuration, building or starting its stream fails
  // with this text.
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
};

// The test's end of a stream that the code under test built. Pushing a buffer runs the
// stream's data callback on the pushing thread, as the sound system's capture thread would.
class FakeStream {
 public:
  const std::string& device_id() const { return device_id_; }
  const StreamConfig& config() const { return config_; }
  bool started() const;
  // Every fragment asked for, the one the stream was built with first.
  std::vector<std::chrono::microseconds> fragments() const;
  // Whether the code under test has said that nobody needs the stream's audio.
  bool idle() const;
  // Still owned by the code under test.
  bool alive() const;

  // Deliver one buffer of interleaved samples in the stream's format. Answers false (and
  // delivers nothing) when the stream is not running.
  bool push_f32(std::span<const float> samples);
  bool push_i16(std::span<const std::int16_t> samples);
  bool push_u16(std::span<const std::uint16_t> samples);
  // The running stream fails with `message` (the error callback runs).
  void fail(const std::string& message);
  // From now on the sound system has captured `frames` frames beyond those pushed (audio
  // it has not handed over yet), which a mark counts as captured before it.
  void set_captured_ahead(std::uint64_t frames);
  // From now on a mark is off by `frames` (a server whose count of the stream's audio is not
  // what it handed over); with `unanswered`, marks get no answer at all (a stream whose
  // answer is stuck behind audio it has not read yet).
  void set_mark_error(std::int64_t frames, bool unanswered = false);

 private:
  friend class FakeAudioBackend;
  friend class FakeHost;
  friend class FakeInputStream;
  bool push(const void* data, std::size_t count);
  // With the clock taken: records what has been captured by now.
  void note_captured();
  // With the clock taken: what had been captured by `at` (with no clock: by now).
  std::uint64_t captured_by(std::chrono::steady_clock::time_point at) const;

  std::string device_id_;
  StreamConfig config_;
  mutable std::mutex mu_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  bool started_ = false;
  bool alive_ = true;
  std::vector<std::chrono::microseconds> fragments_;
  bool idle_ = false;
  std::uint64_t pushed_frames_ = 0;
  std::uint64_t captured_ahead_ = 0;
  std::int64_t mark_error_ = 0;
  bool marks_unanswered_ = false;
  // The backend's clock when the stream was built, and what had been captured at each push.
  std::shared_ptr<const util::Clock> clock_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> captured_;
};

class FakeAudioBackend final : public AudioBackend,
                               public std::enable_shared_from_this<FakeAudioBackend> {
 public:
  // The devices in enumeration order, and which one is the default (by id). A new default
  // is told to the hosts that watch it, on this thread.
  void set_devices(std::vector<FakeDevice> devices, std::optional<std::string> default_id);
  // Enumeration fails with this text (nullopt: it works).
  void set_enumeration_error(std::optional<std::string> error);
  // What count_capture_endpoints answers; nullopt: the number of devices.
  void set_endpoint_count(std::optional<std::uint32_t> count);
  // While held, connecting (open_host) waits until released, so a test can keep the code
  // under test busy opening the device.
  void hold_open();
  void release_open();
  // Connecting throws std::runtime_error with this text (an unexpected fault).
  void throw_on_open(std::optional<std::string> message);
  // Streams built from now on date their buffers by `clock`, so that a mark of a past
  // moment answers what had been captured by then; without one, every mark answers for
  // its call.
  void set_clock(std::shared_ptr<const util::Clock> clock);

  // The newest stream built, waiting at most `timeout` for one to exist.
  std::shared_ptr<FakeStream> wait_stream(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits at most `timeout` until every built stream has been dropped.
  bool wait_streams_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int streams_built() const;

  std::uint32_t count_capture_endpoints() override;
  std::unique_ptr<AudioHost> open_host() override;

 private:
  friend class FakeHost;
  friend class FakeInputStream;
  void stream_dropped();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The hosts that watch the default device, and what they call.
  std::vector<std::pair<const void*, std::function<void()>>> default_watchers_;
  std::vector<FakeDevice> devices_;
  std::optional<std::string> default_id_;
  std::optional<std::string> enumeration_error_;
  std::optional<std::uint32_t> endpoint_count_;
  std::optional<std::string> throw_on_open_;
  std::shared_ptr<const util::Clock> clock_;
  bool held_ = false;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  int live_streams_ = 0;
};

// Installs a fresh fake as the process-wide audio backend for the life of the object.
class ScopedAudioBackend {
 public:
  ScopedAudioBackend();
  ~ScopedAudioBackend();
  ScopedAudioBackend(const ScopedAudioBackend&) = delete;
  ScopedAudioBackend& operator=(const ScopedAudioBackend&) = delete;
  FakeAudioBackend& operator*() { return *fake_; }
  FakeAudioBackend* operator->() { return fake_.get(); }
  const std::shared_ptr<FakeAudioBackend>& get() const { return fake_; }

 private:
  std::shared_ptr<FakeAudioBackend> fake_;
  std::shared_ptr<AudioBackend> previous_;
};

}  // namespace quilnex::platform::fake
