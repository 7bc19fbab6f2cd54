#include "audio/visualizer.h"

#include <fmt/core.h>

#include <charconv>
#include <string>
#include <thread>

namespace quilnex::audio::capture {
util::json::Value f32_json(float f) {
  // fmt and from_chars ignore the locale (GTK sets LC_NUMERIC from the environment).
  std::string text = fmt::format("{}", f);
  double d = static_cast<double>(f);
  std::from_chars(text.data(), text.data() + text.size(), d);
  return util::json::Value(d);
}

util::json::Value AudioLevel::to_json() const {
  util::json::Value bands = util::json::Value::array();
  for (float b : spectrum) bands.push_back(f32_json(b));
  util::json::Value v = util::json::Value::object();
  v.set("rms", f32_json(rms));
  v.set("spectrum", std::move(bands));
  return v;
}

float get_audio_rms(const ShellAccess& shell) {
  float level = 0.0f;
  shell.with_audio_manager([&](AudioManager* m) {
    if (m) level = m->get_level();
  });
  return level;
}

bool visualizer_cycle(const ShellAccess& shell, spectrum::SpectrumAnalyzer& analyzer) {
  if (!shell.is_recording()) return false;
  std::vector<float> samples;
  shell.with_audio_manager([&](AudioManager* m) {
    if (m) samples = m->get_samples(kVisualizerSamples);
  });
  if (samples.empty()) return false;
  AudioLevel level;
  level.spectrum = analyzer.compute(samples);
  level.rms = rms_of_newest(samples, 1024);
  try {
    shell.emit(kVisualizerEvent, level.to_json());
  } catch (...) {
    // A window that cannot take the event misses this frame; the loop goes on.
  }
  return true;
}

namespace {

bool capture_armed(const ShellAccess& shell) {
  bool armed = false;
  shell.with_audio_manager([&](AudioManager* m) { armed = m && m->is_capturing(); });
  return armed;
}

}  // namespace

void run_visualizer(ShellAccess shell, VisualizerSleep sleep) {
  spectrum::SpectrumAnalyzer analyzer;
  for (;;) {
    // Read before looking, so that a capture armed in between ends the wait at once.
    const std::uint64_t seen = capture_starts();
    if (!shell.is_recording() && !capture_armed(shell)) {
      if (shell.wait_for_capture) {
        if (!shell.wait_for_capture(seen)) return;
      } else {
        wait_for_capture_start(seen, std::chrono::hours(1));
      }
      continue;
    }
    visualizer_cycle(shell, analyzer);
    if (sleep) {
      if (!sleep(kVisualizerInterval)) return;
    } else {
      std::this_thread::sleep_for(kVisualizerInterval);
    }
  }
}

}  // namespace quilnex::audio::capture
