// A recording whose dictation failed is kept where the user can find it: a WAV file in the
// "recordings" folder of the data folder, named in the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::audio::capture {

// Writes `wav` as recording-<UTC date and time>.wav (a number added when that exists) and
// logs where it went and `why`. The file's path, or the text of what failed (also logged).
util::Result<std::filesystem::path, std::string> keep_recording(std::span<const std::uint8_t> wav, std::string_view why);

}  // namespace quilnex::audio::capture
