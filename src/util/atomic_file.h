// Replacing a file's content so that a crash never leaves it torn.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "util/result.h"

namespace quilnex::util {

// Writes `content` to a temporary file in the target's folder, flushes it to disk, gives
// it `mode` and renames it over `target`. On failure the target is left as it was and the
// temporary file is removed.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view content,
                                                unsigned mode = 0600);

// The most a data file may hold; anything larger is not one of ours.
inline constexpr std::size_t kMaxDataFileBytes = 16 * 1024 * 1024;

// Why a path that opened is still not read (besides the system's own errors).
enum class FileError {
  NotRegular = 1,      // a FIFO, device, socket or folder
  TooLarge,            // more than the cap
  FolderIsLink,        // a folder that must be the user's own is a symbolic link
  FolderOfAnotherUser,  // a folder that must be the user's own belongs to someone else
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

// Creates `dir` and its missing parents, new folders with mode 0700.
Result<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Reads a whole regular file of at most `cap` bytes. The file is opened without blocking,
// so a FIFO or a device in its place is refused at once instead of hanging or reading
// without end. A symbolic link to a regular file is followed. Only a missing file gives
// std::errc::no_such_file_or_directory.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                               std::size_t cap = kMaxDataFileBytes);

// Renames a file that could not be used to "<name>.bad" beside it (replacing an older
// one), so that what replaces it cannot destroy the user's data. Answers the new path.
Result<std::filesystem::path, std::error_code> keep_aside_as_bad(const std::filesystem::path& path);

}  // namespace quilnex::util

template <>
struct std::is_error_code_enum<quilnex::util::FileError> : std::true_type {};
