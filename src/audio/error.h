// The failures of audio capture and their display texts.
#pragma once

#include <cstdint>
#include <string>

namespace quilnex::audio::capture {

struct AudioError {
  enum class Kind : std::uint8_t { NoInputDevice, DefaultConfig, BuildStream, WavEncode, Thread, TooShort };

  Kind kind = Kind::Thread;
  // What DefaultConfig, BuildStream, WavEncode and Thread carry.
  std::string detail;
  // What TooShort carries: the shortest accepted recording, in seconds.
  float seconds = 0.0f;

  static AudioError no_input_device() { return {Kind::NoInputDevice, {}, 0.0f}; }
  static AudioError default_config(std::string d) { return {Kind::DefaultConfig, std::move(d), 0.0f}; }
  static AudioError build_stream(std::string d) { return {Kind::BuildStream, std::move(d), 0.0f}; }
  static AudioError wav_encode(std::string d) { return {Kind::WavEncode, std::move(d), 0.0f}; }
  static AudioError thread(std::string d) { return {Kind::Thread, std::move(d), 0.0f}; }
  static AudioError too_short(float s) { return {Kind::TooShort, {}, s}; }

  // The display text, for example "No input device available" or
  // "Audio thread error: Unexpected response".
  std::string to_string() const;

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

// The shortest recording that is processed.
inline constexpr float kMinRecordingSeconds = 0.5f;

// The text of a start on a stream whose device went away.
inline constexpr const char* kDeviceDisconnectedText = "音频设备已断开，请检查麦克风连接";

}  // namespace quilnex::audio::capture
