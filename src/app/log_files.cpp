/*
 * Derives the log folder in log_dir(), which the other functions call afresh each time, so the
 * logger, the shown path and the opened folder follow one rule.
 */
#include "app/log_files.h"

#include <system_error>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "platform/handlers.h"
#include "util/utf.h"

namespace quilnex::app {

std::filesystem::path log_dir() {
  if (auto dir = platform::data_dir()->location()) return *dir / "logs";
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be read, cwd is empty and the result is the relative
  // quilnex/logs.
  return cwd / "quilnex" / "logs";
}

std::filesystem::path log_file_path() { return log_dir() / "quilnex.log"; }

void init_logging() { logging::init_logging(logging::LogConfig{log_dir()}); }

std::string get_log_path() { return util::to_valid_utf8(log_file_path().string()); }

util::Result<void, std::string> open_log_dir() { return platform::open_folder(log_dir()); }

}  // namespace quilnex::app
