// Where the program keeps its log: the logger writes to the folder it is given, and this
// is the folder the program gives it, shows and opens.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace quilnex::app {

// The log folder: <data folder>/logs, or quilnex/logs below the current directory when
// there is no data folder. Not created here.
std::filesystem::path log_dir();
std::filesystem::path log_file_path();

// Start-up: the log goes to log_dir() (see logging::init_logging).
void init_logging();

// Page commands: the full path of quilnex.log (invalid Unicode as U+FFFD), and opening
// the log folder in the desktop's file manager (the launcher's error text on failure).
std::string get_log_path();
util::Result<void, std::string> open_log_dir();

}  // namespace quilnex::app
