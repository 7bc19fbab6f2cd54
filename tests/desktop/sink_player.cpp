/*
 * Keeps a playback stream to the sink fed from a thread of its own, with silence or with the
 * clip's samples. play() rewinds a shared atomic position; the thread finds it at a later write,
 * copies samples from there and moves it on. For each write of the clip the thread also records,
 * under the mutex, when that write reaches the sink, and started_at() and frame_at() answer from
 * those records.
 */
#include "desktop/sink_player.h"

#include <pulse/error.h>

#include <algorithm>
#include <random>

#include "desktop/pulse_server.h"

namespace quilnex::testing {

SinkPlayer::SinkPlayer(std::vector<std::int16_t> clip, std::chrono::milliseconds latency) : clip_(std::move(clip)) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // At 48000 frames of 4 bytes a second, 50 ms comes to 9600 bytes. The fields set to -1 leave the
  // choice to the server.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(latency.count()) * 1000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  stream_ = pa_simple_new(nullptr, "Quilnex test player", PA_STREAM_PLAYBACK, PulseServer::kSink, "clip", &spec,
                          nullptr, &attr, &err);
  if (!stream_) {
    error_ = pa_strerror(err);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

SinkPlayer::~SinkPlayer() {
  stop_.store(true);
  // The thread writes to the stream, so it must have ended before the stream is freed.
  if (thread_.joinable()) thread_.join();
  if (stream_) pa_simple_free(stream_);
}

void SinkPlayer::play() {
  asked_.store(true);
  at_.store(0);
}

// The position starts out past the clip's end, so without asked_ this would be true before the
// first play().
bool SinkPlayer::written() const { return asked_.load() && at_.load() >= clip_.size(); }

std::optional<std::chrono::steady_clock::time_point> SinkPlayer::started_at() const {
  std::lock_guard l(mu_);
  return started_at_;
}

double SinkPlayer::frame_at(std::chrono::steady_clock::time_point t) const {
  std::lock_guard l(mu_);
  if (!started_at_) return -1e18;
  auto newest = std::upper_bound(written_.begin(), written_.end(), t,
                                 [](std::chrono::steady_clock::time_point x, const Written& w) { return x < w.at; });
  if (newest == written_.begin()) return std::chrono::duration<double>(t - *started_at_).count() * kRate;
  --newest;
  // If frame 480 reaches the sink at 100 ms, a `t` of 105 ms gives 480 + 240 = 720.
  return static_cast<double>(newest->frame) + std::chrono::duration<double>(t - newest->reaches).count() * kRate;
}

std::vector<float> SinkPlayer::clip_left() const {
  std::vector<float> out;
  out.reserve(clip_.size() / kChannels);
  for (std::size_t i = 0; i < clip_.size(); i += kChannels) out.push_back(static_cast<float>(clip_[i]) / 32768.0f);
  return out;
}

std::vector<std::int16_t> SinkPlayer::noise(std::chrono::milliseconds length, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-12000, 12000);
  std::vector<std::int16_t> clip(static_cast<std::size_t>(length.count()) * kRate / 1000 * kChannels);
  for (std::size_t i = 0; i < clip.size(); i += kChannels) {
    clip[i] = clip[i + 1] = static_cast<std::int16_t>(value(random));
  }
  return clip;
}

// 5 ms a write; each write waits for room in the short buffer, so the thread keeps pace
// with the sink.
void SinkPlayer::run() {
  std::vector<std::int16_t> chunk(kChannels * kRate / 200);
  while (!stop_.load()) {
    std::fill(chunk.begin(), chunk.end(), 0);
    const std::size_t at = at_.load();
    if (at < clip_.size()) {
      // The write's first sample plays once what the stream holds now has played.
      int err = 0;
      const pa_usec_t queued = pa_simple_get_latency(stream_, &err);
      const auto now = std::chrono::steady_clock::now();
      const auto reaches = now + std::chrono::microseconds(queued);
      std::lock_guard l(mu_);
      if (at == 0) {
        started_at_ = reaches;
        written_.clear();
      }
      written_.push_back({now, reaches, at / kChannels});
      // The clip's last piece may be shorter than the chunk; the rest stays silent from the fill
      // above.
      const std::size_t n = std::min(chunk.size(), clip_.size() - at);
      std::copy_n(clip_.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
      at_.store(at + n);
    }
    // The lock is released by now, so a write that waits for room does not hold up started_at() or
    // frame_at().
    int err = 0;
    if (pa_simple_write(stream_, chunk.data(), chunk.size() * sizeof(std::int16_t), &err) < 0) return;
  }
}

}  // namespace quilnex::testing
