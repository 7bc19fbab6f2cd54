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

struct SoundServerOptions {
  SoundServerKind kind = SoundServerKind::PulseAudio;
  // Clients take their audio through shared memory instead of the socket (PipeWire's
  // service always hands it over the socket).
  bool shared_memory = false;
  // The microphone paced like a device (desktop/pulse_server.h).
  bool paced = false;
};

}  // namespace quilnex::testing

// On PipeWire's service a running stream loses or repeats a block when its fragment changes
// (as at every press): a sine recorded across the change breaks, the first word does not
// match the noise played sample for sample, and a reader's first words reach the recogniser
// damaged. Not mended yet: the tests that hold a press's first word skip there. For tests
// parameterised over the kind of sound server.
#define QUILNEX_SKIP_WHERE_A_NEW_FRAGMENT_LOSES_AUDIO()                                              \
  if (GetParam() == ::quilnex::testing::SoundServerKind::PipeWire) {                                \
    GTEST_SKIP() << "PipeWire's service loses or repeats a block when the stream's fragment changes"; \
  }
