// The capture engine: opens the preferred or default microphone in its own format and
// keeps its stream running ("hot standby"; beside another program that keeps the microphone
// at a short pace, the idle stream pauses, since it then has the audio of a press within
// milliseconds). Every delivered buffer is converted to float and kept in a level ring of
// the newest 2048 samples and, while a recording is armed, in the recording buffer. Also
// the device listing behind `list_audio_devices`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/error.h"
#include "audio/sample_store.h"
#include "logging/targets.h"
#include "platform/audio.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::audio::capture {

inline constexpr std::string_view kTarget = logging::targets::kAudioCapture;

// Samples the level ring keeps.
inline constexpr std::size_t kLevelRingSamples = 2048;

// How much audio the stream gathers before it hands a buffer over: a long fragment while
// nobody listens (few wake-ups of an idle program), a short one from the moment a
// recording start is held, a recording is armed or the level is polled.
// The stream hands a long fragment over up to its length after the audio was captured, so
// the buffers that come after a press carry audio from before it: the stream's own timing
// says where the press fell (platform::InputStream::mark_at) and what came before is
// dropped.
// Between recordings nobody needs the audio at all: the stream is idle, and beside another
// program that keeps the microphone at a short pace it may pause (platform::InputStream::
// set_idle), since it then has the audio from the press on within milliseconds.
inline constexpr std::chrono::milliseconds kStandbyFragment{2000};
inline constexpr std::chrono::milliseconds kActiveFragment{10};
// How long a recording start waits for the stream to say where its press fell (a stream
// catching up with its server answers behind the audio it is reading); past it the
// recording begins where the arrivals of the audio since the press place it.
inline constexpr std::chrono::milliseconds kMarkWait{1000};
// A held start keeps at most this much audio; past it the hold lapses.
inline constexpr std::chrono::seconds kLongestHold{10};
// Between recordings the capture keeps memory for this much audio; what a longer recording
// took beyond it goes back to the system when the next one starts.
inline constexpr std::chrono::seconds kKeptRecordingMemory{180};

// The receiving side of live streaming frames: 1280-byte frames of 40 ms of 16 kHz 16-bit
// mono audio. Closing the channel ends the stream of frames.
using FrameChannel = util::Channel<std::vector<std::uint8_t>>;
using FrameSender = std::shared_ptr<FrameChannel>;

class StreamConverter;

// Streaming state, all behind one lock that a flush pass holds from taking the samples to
// sending the frames, and that starts and stops hold while they reset it.
struct StreamingState {
  // Where frames go; empty when nobody receives them.
  FrameSender frame_sender;
  // 16 kHz samples converted but not yet sent as a frame.
  std::vector<float> pending;
  // How many samples of the recording buffer streaming has taken.
  std::size_t position = 0;
  // The stream's conversion to 16 kHz, made by its first pass (streaming.h).
  std::shared_ptr<StreamConverter> converter;
};

// The samples kept for a recording start that is on its way (from the trigger press on,
// while the start checks and detects its context): the next start takes them as the
// beginning of its recording.
struct HeldSamples {
  bool held = false;
  // Begun where the keyboard hook read the press (hold_from_press): the start's own hold
  // takes it over instead of beginning anew.
  bool from_press = false;
  std::vector<float> samples;
  // Past this many samples the hold lapses (kLongestHold of the stream).
  std::size_t limit = 0;
  std::uint16_t channels = 1;
  // Frames the stream has delivered so far; the stream frame of samples[0].
  std::uint64_t delivered = 0;
  std::uint64_t first_frame = 0;
  // The first frame captured after the press, once the stream has said (its mark): frames
  // before it are dropped from the held samples and from the recording.
  std::optional<std::uint64_t> keep_from;
  // The marks asked for and the newest one answered (a newer hold asks again).
  std::uint64_t marks_asked = 0;
  std::uint64_t marks_answered = 0;
  // The press: the frames the stream had delivered by then (all captured before it), and
  // when it came by the capture's clock.
  std::uint64_t press_frame = 0;
  std::chrono::steady_clock::time_point pressed_at{};
  // Where the press fell at the latest by the arrivals since: a buffer that ends at frame E
  // and arrives t after the press holds at most t of audio captured after it. The start
  // keeps from here when the stream does not say.
  std::uint64_t arrival_floor = 0;
  std::uint32_t rate = 0;
  // The armed recording keeps the frames from this one on.
  std::uint64_t record_from = 0;
};

// Which fragment the stream has, and why.
struct FragmentControl {
  // The running stream; null once the engine is going away.
  platform::InputStream* stream = nullptr;
  bool active = false;  // the stream has the short fragment
  bool level_polled = false;
};

// What the engine, the stream's callbacks and the flush thread share.
struct CaptureShared {
  util::Guarded<SampleStore> recording_buffer{"recording_buffer"};
  std::atomic<bool> is_capturing{false};
  std::atomic<bool> stream_dead{false};
  util::Guarded<std::vector<float>> level_ring{"level_ring"};
  util::Guarded<StreamingState> streaming{"streaming"};
  // Incremented by every start: a flush thread of an older start sees the change and ends.
  std::atomic<std::uint64_t> stream_generation{0};
  // Taken before recording_buffer when both are held.
  util::Guarded<HeldSamples> held{"held_samples"};
  // Taken before held when both are held; never by the data callback.
  util::Guarded<FragmentControl> fragment{"fragment"};
  // The press's clock; null: the real one. Set before the stream delivers a held buffer.
  std::shared_ptr<const util::Clock> clock;
  // Wakes a start that waits for its press's mark (taken alone; the answer is in `held`).
  std::mutex mark_mu;
  std::condition_variable mark_cv;
};

// Keeps every sample delivered from now on for the next start (a held start), dropping
// what an earlier hold kept, unless a hold begun by the press runs (hold_from_press),
// which goes on; switches the stream to the short fragment.
void hold_samples(CaptureShared& shared);
// The same for a press at `at` (by the capture's clock), where the keyboard hook reads it:
// the samples are kept from this call on, and the next hold_samples takes the hold over.
// The stream is asked where `at` fell, and given the short fragment, once the hook has
// answered its keys (util::defer_on_this_thread): both wake the sound system's thread.
void hold_from_press(const std::shared_ptr<CaptureShared>& shared, std::chrono::steady_clock::time_point at);
// Makes sure the samples a start takes begin where its press (or, without a press held,
// this call) fell by the stream's timing: holds from now on when nothing is held, then waits
// up to kMarkWait for the stream's mark. A mark before the audio the stream had delivered
// by the press, or past what the stream can hold, is not trusted: it is clamped, or the
// recording begins at the arrival floor, and a line says so. Call before arming the
// recording.
void await_press_mark(CaptureShared& shared);
// The start was refused: the held samples go, and the stream returns to the long fragment
// unless something else still listens.
void drop_held_samples(CaptureShared& shared);
// Gives the stream the short fragment while a start is held, a recording is armed or the
// level is polled, the long one otherwise.
void refresh_fragment(CaptureShared& shared);

// One device of the listing.
struct MicrophoneInfo {
  std::string name;
  bool is_default = false;
  util::json::Value to_json() const;
  friend bool operator==(const MicrophoneInfo&, const MicrophoneInfo&) = default;
};

// Appends `count` samples in `format` as floats in -1..1: I16 x/32768, U16 (x-32768)/32768,
// F32 unchanged. Other formats are not accepted by the engine and append nothing.
void convert_samples(platform::SampleFormat format, const void* data, std::size_t count,
                     std::vector<float>& out);
// The same into `out`, which has room for `count` floats.
void convert_samples_to(platform::SampleFormat format, const void* data, std::size_t count, float* out);

// The root mean square of the newest min(n, max_samples) samples; 0 when there are none.
float rms_of_newest(std::span<const float> samples, std::size_t max_samples = 1024);

class AudioThread {
 public:
  // Opens the device and starts its stream. `preferred` is the saved microphone name.
  // Without `preferred`, `on_default_moved` is called (on the sound system's thread) each
  // time the system's default microphone changes.
  // `on_dead` is called (on the sound system's thread) when the stream fails.
  static util::Result<std::unique_ptr<AudioThread>, AudioError> open(platform::AudioBackend& backend,
                                                                     const std::optional<std::string>& preferred,
                                                                     std::function<void()> on_default_moved = {},
                                                                     std::function<void()> on_dead = {});
  ~AudioThread();
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  const std::shared_ptr<CaptureShared>& shared() const { return shared_; }
  std::uint32_t sample_rate() const { return config_.sample_rate; }
  std::uint16_t channels() const { return config_.channels; }
  // Between recordings: when the system's default microphone is another than the one the
  // stream runs on, the stream moves to it (in that device's own format). Whether it moved.
  bool follow_default();
  // After the stream failed (the sound server went away, or the microphone did): when the
  // server answers again with the microphone (the chosen one; without a choice, the
  // default), a new stream runs on it into the same shared state, so the next press finds
  // a running stream. Whether it runs again; quiet while nothing is back.
  bool reopen(platform::AudioBackend& backend, const std::optional<std::string>& preferred);

 private:
  AudioThread() = default;
  // Drops the running stream and puts `stream` (built on `device` in `config`) in its place:
  // the shared state counts frames anew. Whether the new stream started.
  bool replace_stream(std::unique_ptr<platform::InputStream> stream, const platform::AudioDevice& device,
                      const platform::StreamConfig& config);
  std::function<void()> on_default_moved_, on_dead_;
  std::unique_ptr<platform::AudioHost> host_;
  std::shared_ptr<CaptureShared> shared_;
  platform::StreamConfig config_;
  platform::AudioDevice device_;
  // Declared last, so it is dropped (and capture stops) before anything it feeds.
  std::unique_ptr<platform::InputStream> stream_;
};

// The body of `list_audio_devices`: enumerates on a worker thread and waits for it. Never
// fails: every failure gives an empty list.
std::vector<MicrophoneInfo> list_input_devices();
std::vector<MicrophoneInfo> list_input_devices(std::shared_ptr<platform::AudioBackend> backend);
util::json::Value microphones_to_json(const std::vector<MicrophoneInfo>& list);

// The number of active capture devices; 0 on any failure.
std::uint32_t count_capture_devices_native(platform::AudioBackend& backend);

}  // namespace quilnex::audio::capture
