/*
 * Builds the display text for an error from its kind, adding `detail` or, for TooShort, `seconds`
 * to one decimal: 0.5 shows as "< 0.5s".
 */
#include "audio/error.h"

#include <fmt/core.h>

namespace quilnex::audio::capture {

std::string AudioError::to_string() const {
  switch (kind) {
    case Kind::NoInputDevice: return "No input device available";
    case Kind::DefaultConfig: return "Failed to get default input config: " + detail;
    case Kind::BuildStream: return "Failed to build input stream: " + detail;
    case Kind::WavEncode: return "Failed to encode WAV: " + detail;
    case Kind::Thread: return "Audio thread error: " + detail;
    case Kind::TooShort:
      return fmt::format("Recording too short (< {:.1f}s), discarded to avoid ASR hallucination", seconds);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "Audio thread error: " + detail;
}

}  // namespace quilnex::audio::capture
