// The desktop's default handlers: handing an address or a folder to them (browser, mail
// program, file manager; never through a shell), and making the program one of them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::platform {

// Opens `uri` in the desktop's default handler for its scheme. Which addresses may be
// opened is the caller's decision. Errors: the launcher's text.
util::Result<void, std::string> open_uri(std::string_view uri);

// Shows the folder `dir` in the desktop's file manager. Errors: the launcher's text.
util::Result<void, std::string> open_folder(const std::filesystem::path& dir);

// Makes the application of the desktop entry `desktop_file` the default handler of
// `content_type` (such as "x-scheme-handler/quilnex"). Errors: "{file}: not a valid
// desktop entry" or the desktop's text.
util::Result<void, std::string> set_default_handler(const std::filesystem::path& desktop_file,
                                                    const std::string& content_type);

}  // namespace quilnex::platform
