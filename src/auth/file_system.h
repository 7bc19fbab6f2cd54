// The file operations of the token store, behind an interface so that tests can make a
// single one fail (a folder that cannot be made, a file that will not go away).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace quilnex::auth {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `dir` with its missing parents (new folders 0700) and gives `dir` itself
  // mode 0700. Fails when `dir` is a symbolic link, not a folder, or another user's.
  virtual util::Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir) = 0;
  // Replaces the file atomically (temporary file, flush, rename) with mode 0600.
  virtual util::Result<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                                 std::string_view bytes) = 0;
  // The whole file; only a missing file gives std::errc::no_such_file_or_directory.
  virtual util::Result<std::string, std::error_code> read_file(const std::filesystem::path& path) = 0;
  // Whether the file's metadata can be read.
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual util::Result<void, std::error_code> remove_file(const std::filesystem::path& path) = 0;
  // Cuts the file to nothing in place (a symbolic link is not followed).
  virtual util::Result<void, std::error_code> truncate_file(const std::filesystem::path& path) = 0;
};

// The real file system.
std::shared_ptr<FileSystem> real_file_system();

}  // namespace quilnex::auth
