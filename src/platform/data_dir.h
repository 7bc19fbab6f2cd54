// The per-user folder that holds settings, templates, history, logs and the stored session.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "util/result.h"

namespace quilnex::platform {

class DataDir {
 public:
  virtual ~DataDir() = default;
  // Where the folder is (or would be); nullopt when this user has no such place.
  virtual std::optional<std::filesystem::path> location() const = 0;
};

// The process-wide data folder: the real one unless a test replaced it.
std::shared_ptr<const DataDir> data_dir();
// Replaces the process-wide data folder (nullptr restores the real one).
void set_data_dir(std::shared_ptr<const DataDir> dir);

// The real one: $XDG_CONFIG_HOME/quilnex, else ~/.config/quilnex.
std::shared_ptr<const DataDir> linux_data_dir();

// Whether `dir` is a folder of `owner` that nobody else may enter or change: a real folder
// (not a symbolic link), owned by `owner`, with no group or other permission bits.
util::Result<void, std::error_code> check_private_dir(const std::filesystem::path& dir, uid_t owner);

// Creates `dir` (missing parents too, with mode 0700) and makes sure it is a private folder
// of `owner`: a link or another user's folder is refused; a folder of `owner` made earlier
// with a wider mode is narrowed to 0700.
util::Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir, uid_t owner);

}  // namespace quilnex::platform
