// The audio thread and its handle. The thread opens the capture engine, keeps the stream
// running for its whole life and serves one request at a time; AudioManager sends the
// requests and waits a bounded time for each reply. Every request carries a sequence number
// and its reply the same one: a reply that comes after its request stopped waiting is
// dropped, never taken by a later request. Dropping the manager ends the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/error.h"
#include "audio/recording.h"
#include "audio/streaming.h"
#include "platform/audio.h"
#include "util/clock.h"
#include "util/result.h"

namespace quilnex::audio::capture {

// How long each request waits for its reply.
struct AudioTimeouts {
  std::chrono::steady_clock::duration init = std::chrono::seconds(5);
  std::chrono::steady_clock::duration start = std::chrono::seconds(2);
  // A stop is answered at once that the recording has stopped; its file then comes within
  // `stop` plus `stop_per_audio_second` for each second of the recording.
  std::chrono::steady_clock::duration stop = std::chrono::seconds(10);
  std::chrono::steady_clock::duration stop_per_audio_second = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration level = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration samples = std::chrono::milliseconds(100);
};

struct AudioManagerOptions {
  // The sound system; nullptr: the process-wide one.
  std::shared_ptr<platform::AudioBackend> backend;
  AudioTimeouts timeouts;
  // How flush threads wait between passes; empty: they sleep.
  FlushSleep flush_sleep;
  // Runs on the audio thread before it serves each request; tests hold the thread with it.
  std::function<void()> before_request;
  // Runs on the audio thread once a stop has answered that the recording stopped, before
  // its file is made; tests make the finish slow with it.
  std::function<void()> before_finish;
  // Measures how long ago the level was last asked for and when a failed stream's next
  // look for its microphone is due; nullptr: the real clock. Shared with the audio thread,
  // which may outlive the manager.
  std::shared_ptr<const util::Clock> clock;
};

// How many recordings every manager of the process has armed so far.
std::uint64_t capture_starts();
// Waits until capture_starts() passes `seen`, at most `bound`; whether it did.
bool wait_for_capture_start(std::uint64_t seen, std::chrono::steady_clock::duration bound);

// A press that starts a recording, where the keyboard hook reads it (`at`, by the managers'
// clock): the newest manager that lives keeps its samples from now on (capture::
// hold_from_press), and its next hold_samples takes the hold over. Nothing while no manager
// lives. Quick enough for the hook's thread: no request to the audio thread.
void hold_from_press(std::chrono::steady_clock::time_point at);

// After the stream failed, the audio thread looks for the microphone again this soon, then
// twice as long after each miss, up to the longest.
inline constexpr std::chrono::milliseconds kReopenFirst{250};
inline constexpr std::chrono::seconds kReopenLongest{2};

// The stream keeps the short fragment this long after the last level request.
inline constexpr std::chrono::seconds kLevelPollLinger{1};

class AudioManager {
 public:
  // Starts the audio thread, which opens `preferred` (the saved microphone name) or the
  // default device, and waits for it to be ready.
  static util::Result<AudioManager, AudioError> create(std::optional<std::string> preferred,
                                                       AudioManagerOptions options = {});

  AudioManager(AudioManager&&) noexcept;
  AudioManager& operator=(AudioManager&&) noexcept;
  // Tells the thread to shut down, without waiting for it.
  ~AudioManager();

  // Arms a recording.
  util::Result<void, AudioError> start();
  // Arms a recording whose 40 ms frames go to `sender` while it runs.
  util::Result<void, AudioError> start_streaming(FrameSender sender);
  // Ends the recording and turns it into WAV bytes. When the file does not come in time, the
  // audio thread keeps it in the data folder (kept_recording.h) once it is made.
  CaptureResult stop();
  // The input level (RMS of the newest 1024 samples); 0 on any failure.
  float get_level();
  // The newest `count` samples of the recording; empty on any failure.
  std::vector<float> get_samples(std::size_t count);
  // A recording start is on its way: every sample delivered from now on is kept and
  // becomes the beginning of the next start's recording; a hold the press began
  // (hold_from_press) goes on instead. Runs on the caller's thread, at once, whatever the
  // audio thread is doing.
  void hold_samples();
  // The held start was refused: its samples are dropped.
  void drop_held_samples();
  // A recording is armed on the audio thread.
  bool is_capturing() const;

  struct Link;

 private:
  explicit AudioManager(std::shared_ptr<Link> link);
  std::shared_ptr<Link> link_;
};

}  // namespace quilnex::audio::capture
