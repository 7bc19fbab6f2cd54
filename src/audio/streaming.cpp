#include "audio/streaming.h"

#include <thread>

#include "audio/recording.h"
#include "logging/logging.h"

namespace quilnex::audio::capture {

std::vector<float> linear_to_16k(std::span<const float> x, std::uint32_t rate) {
  const std::size_t n = x.size();
  if (n == 0 || rate == 0) return {};
  const double r = static_cast<double>(kTargetRate) / static_cast<double>(rate);
  const auto len = static_cast<std::size_t>(static_cast<double>(n) * r);
  std::vector<float> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    double p = static_cast<double>(i) / r;
    auto k = static_cast<std::size_t>(p);
    auto f = static_cast<float>(p - static_cast<double>(k));
    if (k + 1 < n) {
      out[i] = (1.0f - f) * x[k] + f * x[k + 1];
    } else if (k < n) {
      out[i] = x[k];
    } else {
      out[i] = 0.0f;
    }
  }
  return out;
}

std::vector<std::uint8_t> frame_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<std::uint16_t>(float_to_i16(samples[i]));
    out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

void flush_pass(CaptureShared& shared, StreamingState& state, std::uint32_t rate, std::uint16_t channels) {
  std::vector<float> block;
  {
    auto rec = shared.recording_buffer.lock();
    if (state.position >= rec->size()) return;
    rec->copy_tail(state.position, block);
    state.position = rec->size();
  }
  std::vector<float> converted = linear_to_16k(first_channel(block, channels), rate);
  if (!state.frame_sender) return;  // nobody receives: discarded
  std::vector<float>& pending = state.pending;
  pending.insert(pending.end(), converted.begin(), converted.end());
  std::size_t taken = 0;
  while (pending.size() - taken >= kFrameSamples) {
    std::span<const float> frame(pending.data() + taken, kFrameSamples);
    taken += kFrameSamples;
    // A receiver that is gone loses this frame; the rest waits for the next pass.
    if (!state.frame_sender->send(frame_bytes(frame))) break;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void run_flush_thread(std::shared_ptr<CaptureShared> shared, std::uint32_t rate, std::uint16_t channels,
                      std::uint64_t generation, FlushSleep sleep) {
  // One pass under the streaming lock; false when a newer start owns the stream.
  auto pass = [&]() {
    auto state = shared->streaming.lock();
    if (shared->stream_generation.load() != generation) return false;
    flush_pass(*shared, *state, rate, channels);
    return true;
  };
  bool current = true;
  while (current && shared->is_capturing.load()) {
    if (sleep) {
      sleep(kFlushInterval);
    } else {
      std::this_thread::sleep_for(kFlushInterval);
    }
    current = pass();
  }
  if (current) pass();
  logging::info(kTarget, "[Streaming] Flush thread ended");
}

}  // namespace quilnex::audio::capture
