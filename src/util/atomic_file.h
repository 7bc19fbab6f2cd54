// Replacing a file's content so that a crash never leaves it torn.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace quilnex::util {

// Writes `content` to a temporary file in the target's folder, flushes it to disk, gives
// it `mode` and renames it over `target`. On failure the target is left as it was and the
// temporary file is removed.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view content,
                                                unsigned mode = 0600);

// Reads a whole file. Only a missing file gives std::errc::no_such_file_or_directory.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Renames a file that could not be used to "<name>.bad" beside it (replacing an older
// one), so that what replaces it cannot destroy the user's data. Answers the new path.
Result<std::filesystem::path, std::error_code> keep_aside_as_bad(const std::filesystem::path& path);

}  // namespace quilnex::util
