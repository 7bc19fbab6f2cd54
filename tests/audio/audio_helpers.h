// Signals, WAV reading and thread gates shared by the audio tests.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <vector>

namespace quilnex::audio::testing {

inline std::vector<float> tone(double freq, double rate, std::size_t n, double amp = 0.5, double phase = 0.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate + phase));
  }
  return out;
}

// Interleaves channel vectors of equal length.
inline std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < channels.front().size(); ++i) {
    for (const auto& c : channels) out.push_back(c[i]);
  }
  return out;
}

inline double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// The 16-bit samples after a 44-byte WAV header.
inline std::vector<std::int16_t> wav_samples(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
  }
  return out;
}

// Holds the next thread that calls hold() after arm(), until release(); every wait is
// bounded.
class Gate {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    entered_ = false;
  }
  void hold() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    released_ = false;
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// Stands in for the flush thread's 40 ms pause: each tick lets one pause end; open() lets
// every pause end at once from then on.
class Ticks {
 public:
  void sleep() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_ || allowed_ > 0; });
    if (!open_ && allowed_ > 0) --allowed_;
  }
  void tick(int n = 1) {
    {
      std::lock_guard lock(mu_);
      allowed_ += n;
    }
    cv_.notify_all();
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0;
  bool open_ = false;
};

}  // namespace quilnex::audio::testing
