// The two live views of the microphone for the pages: `get_audio_rms` (the input level at
// any time) and the visualiser loop, which emits "audio-visualizer-update" with the level
// and the 24-band spectrum about every 50 ms while a recording runs.
//
// Both reach the application's shared state only through ShellAccess, which the shell fills
// in from its own state.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "audio/manager.h"
#include "audio/spectrum.h"
#include "util/json.h"

namespace quilnex::audio::capture {

struct ShellAccess {
  // The shared state's `is_recording` flag, read under its lock.
  std::function<bool()> is_recording;
  // Runs `use` with the shared state's audio-manager slot locked for the whole call;
  // `use` gets nullptr when the slot is empty.
  std::function<void(const std::function<void(AudioManager*)>& use)> with_audio_manager;
  // Sends an event with its payload to every window; failures are the shell's business.
  std::function<void(std::string_view event, const util::json::Value& payload)> emit;
  // Sleeps until a recording may have been armed since the count of capture starts was
  // `seen`; answering false ends the loop (only tests do that). Empty: waits on the
  // process's capture starts.
  std::function<bool(std::uint64_t seen)> wait_for_capture;
};

inline constexpr const char* kVisualizerEvent = "audio-visualizer-update";
inline constexpr std::chrono::milliseconds kVisualizerInterval{50};
inline constexpr std::size_t kVisualizerSamples = 512;

// The payload of "audio-visualizer-update".
struct AudioLevel {
  float rms = 0.0f;
  spectrum::Bands spectrum{};
  // {"rms": …, "spectrum": [24 numbers]}, each number the shortest text of its 32-bit value.
  util::json::Value to_json() const;
};

// The command `get_audio_rms`: the current input level, 0 with no manager or no answer.
float get_audio_rms(const ShellAccess& shell);

// A 32-bit value as the JSON number with its shortest text (0.1, not 0.100000001490116),
// for answering `get_audio_rms`.
util::json::Value f32_json(float f);

// One cycle of the visualiser without its pause: while recording, the newest 512 samples,
// and an event when there were any. Answers whether it emitted.
bool visualizer_cycle(const ShellAccess& shell, spectrum::SpectrumAnalyzer& analyzer);

// How the loop pauses between cycles; answering false ends the loop (only tests do that).
using VisualizerSleep = std::function<bool(std::chrono::milliseconds)>;

// The visualiser thread's body: while a recording runs (or a capture is armed), cycles 50 ms
// apart; between recordings it sleeps until the next capture is armed.
void run_visualizer(ShellAccess shell, VisualizerSleep sleep = {});

}  // namespace quilnex::audio::capture
