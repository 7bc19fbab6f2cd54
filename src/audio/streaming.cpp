#include "audio/streaming.h"

#include <thread>

#include "audio/recording.h"
#include "logging/logging.h"

namespace quilnex::audio::capture {

StreamConverter::StreamConverter(std::uint32_t rate, std::uint16_t channels)
    : rate_(rate), channels_(channels == 0 ? 1 : channels), stats_(channels_) {
  // At 16 kHz the samples go as they are, as in the finished recording.
  if (rate_ != kTargetRate && rate_ != 0) {
    if (auto r = SincResampler::create(rate_, kTargetRate)) resampler_.emplace(std::move(*r));
  }
}

void StreamConverter::convert(std::span<const float> x, std::vector<float>& out) {
  const std::size_t frames = x.size() / channels_;
  if (frames == 0) return;
  x = x.first(frames * channels_);
  // The voice's channel as far as the stream has heard it; it settles within the first
  // words, and the finished recording decides the same way over the whole recording.
  stats_.add(x);
  mix_ = stats_.choice();
  mono_.resize(frames);
  mix_frames(x.data(), frames, channels_, mix_, mono_.data());
  if (resampler_) {
    resampler_->process(mono_, out);
  } else {
    out.insert(out.end(), mono_.begin(), mono_.end());
  }
}

void StreamConverter::finish(std::vector<float>& out) {
  // The filter's delay: the last input reaches the output this many inputs later.
  if (!resampler_) return;
  const std::vector<float> silence(SincResampler::kTaps / 2, 0.0f);
  resampler_->process(silence, out);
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

namespace {

// Sends every complete frame of the pending samples; a receiver that is gone loses the
// frame and the rest waits for the next pass.
void send_frames(StreamingState& state) {
  std::vector<float>& pending = state.pending;
  std::size_t taken = 0;
  while (pending.size() - taken >= kFrameSamples) {
    std::span<const float> frame(pending.data() + taken, kFrameSamples);
    taken += kFrameSamples;
    if (!state.frame_sender->send(frame_bytes(frame))) break;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace

void flush_pass(CaptureShared& shared, StreamingState& state, std::uint32_t rate, std::uint16_t channels) {
  if (channels == 0) channels = 1;
  std::vector<float> block;
  {
    auto rec = shared.recording_buffer.lock();
    // Whole frames only: a part frame waits for its other channels.
    const std::size_t whole = state.position + (rec->size() - std::min(rec->size(), state.position)) / channels * channels;
    if (state.position >= whole) return;
    rec->copy_tail(state.position, block);
    block.resize(whole - state.position);
    state.position = whole;
  }
  if (!state.frame_sender) return;  // nobody receives: discarded
  if (!state.converter) state.converter = std::make_shared<StreamConverter>(rate, channels);
  state.converter->convert(block, state.pending);
  send_frames(state);
}

void finish_stream(CaptureShared& shared, StreamingState& state, std::uint32_t rate, std::uint16_t channels) {
  flush_pass(shared, state, rate, channels);
  if (!state.frame_sender || !state.converter) return;
  state.converter->finish(state.pending);
  if (const std::size_t part = state.pending.size() % kFrameSamples; part != 0) {
    state.pending.resize(state.pending.size() + kFrameSamples - part, 0.0f);
  }
  send_frames(state);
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
