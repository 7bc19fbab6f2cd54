// Which sound server the desktop tests run, and how (desktop/pulse_server.h).
#pragma once

#include <string>
#include <string_view>

namespace quilnex::testing {

enum class SoundServerKind { PulseAudio, PipeWire };

// Both kinds, for tests that run on each (INSTANTIATE_TEST_SUITE_P(…, ValuesIn(kSoundServers),
// sound_server_test_name)).
inline constexpr SoundServerKind kSoundServers[] = {SoundServerKind::PulseAudio, SoundServerKind::PipeWire};
inline std::string_view sound_server_name(SoundServerKind kind) {
  return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}
template <class Info>
std::string sound_server_test_name(const Info& info) {
  return std::string(sound_server_name(info.param));
}

// The shortest cycle of the tests' PipeWire graph, in frames at 48 kHz (desktop/pulse_server.cpp):
// its service hands a source's audio over and counts it a cycle at a time.
inline constexpr int kPipeWireShortestCycle = 512;

struct SoundServerOptions {
  SoundServerKind kind = SoundServerKind::PulseAudio;
  // Clients take their audio through shared memory instead of the socket (PipeWire's
  // service always hands it over the socket).
  bool shared_memory = false;
  // The microphone paced like a device (desktop/pulse_server.h).
  bool paced = false;
};

}  // namespace quilnex::testing

