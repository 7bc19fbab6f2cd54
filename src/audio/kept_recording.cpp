/*
 * Saves a recording's bytes under a time-stamped name in the data folder. Each step that can
 * report a failure returns through one helper, so the log and the caller get the same text.
 */
#include "audio/kept_recording.h"

#include <chrono>
#include <ctime>

#include "audio/capture.h"
#include "logging/logging.h"
#include "platform/data_dir.h"
#include "util/atomic_file.h"

namespace quilnex::audio::capture {

util::Result<std::filesystem::path, std::string> keep_recording(std::span<const std::uint8_t> wav, std::string_view why) {
  auto fail = [&](std::string text) -> util::Result<std::filesystem::path, std::string> {
    // Logged before the move below, which may leave `text` empty.
    logging::error(kTarget, "Could not keep the recording ({}): {}", why, text);
    return util::unexpected(std::move(text));
  };
  const std::shared_ptr<const platform::DataDir> data = platform::data_dir();
  // A missing data object and a missing location both become nullopt and end in the same failure.
  std::optional<std::filesystem::path> base = data ? data->location() : std::nullopt;
  if (!base) return fail("no data folder");
  const std::filesystem::path dir = *base / "recordings";
  if (auto made = util::create_private_dirs(dir); !made) return fail(made.error().message());
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::filesystem::path path = dir / ("recording-" + std::string(stamp) + ".wav");
  // The stamp is exact only to the second, so a second recording within it gets "-2", the next
  // "-3".
  for (int n = 2; std::filesystem::exists(path) && n < 1000; ++n) {
    path = dir / ("recording-" + std::string(stamp) + "-" + std::to_string(n) + ".wav");
  }
  const std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  if (auto written = util::write_file_atomic(path, bytes); !written) return fail(written.error().message());
  logging::warn(kTarget, "Recording kept as {} ({})", path.string(), why);
  return path;
}

}  // namespace quilnex::audio::capture
