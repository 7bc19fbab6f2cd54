// Plays into the sound server's sink from this process at a short latency: silence, and a
// clip from its beginning each time it is asked. Silence keeps the microphone delivering
// steadily; the small buffer brings the clip to the sink within tens of milliseconds of
// being asked for, and the player knows when it got there: the moment it handed the clip's
// first sample over plus what the stream still had to play then (its latency). A test
// compares what the microphone recorded with the clip, sample against sample, and knows
// from that moment which sample of the clip was playing at a press.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilnex::testing {

class SinkPlayer {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint32_t kChannels = 2;

  // `clip`: interleaved 16-bit stereo at kRate.
  explicit SinkPlayer(std::vector<std::int16_t> clip, std::chrono::milliseconds latency = std::chrono::milliseconds(50));
  ~SinkPlayer();
  SinkPlayer(const SinkPlayer&) = delete;
  SinkPlayer& operator=(const SinkPlayer&) = delete;

  const std::string& error() const { return error_; }
  // Plays the clip from its beginning, from the next write on.
  void play();
  // The whole clip has been handed to the server.
  bool written() const;
  // When the clip's first sample reached the sink, the last time it was played; nullopt
  // until its first write.
  std::optional<std::chrono::steady_clock::time_point> started_at() const;
  // The clip's frame that was reaching the sink at `t` (negative before it began), from the
  // newest write before `t`: a player kept waiting on a loaded machine leaves a gap, and the
  // clip's later frames reach the sink that much later.
  double frame_at(std::chrono::steady_clock::time_point t) const;
  const std::vector<std::int16_t>& clip() const { return clip_; }
  // The clip's first channel as floats, as a capture of it hands them over.
  std::vector<float> clip_left() const;

  // `length` of white noise in both channels, which matches itself at one place only.
  static std::vector<std::int16_t> noise(std::chrono::milliseconds length, unsigned seed = 51);

 private:
  void run();

  std::vector<std::int16_t> clip_;
  // Where the clip is being written; past its end while only silence plays.
  std::atomic<std::size_t> at_{static_cast<std::size_t>(-1)};
  std::atomic<bool> asked_{false}, stop_{false};
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  // For each write of the clip, when it was made and when its first frame reached the sink.
  struct Written {
    std::chrono::steady_clock::time_point at, reaches;
    std::size_t frame;
  };
  std::vector<Written> written_;
  pa_simple* stream_ = nullptr;
  std::string error_;
  std::thread thread_;
};

}  // namespace quilnex::testing
