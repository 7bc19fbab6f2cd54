// GIO's launcher: the handler the desktop has registered for the scheme (x-scheme-handler
// or inode/directory), started without a shell; and GIO's list of default applications.
#include "platform/handlers.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/linux/handles.h"
#include "platform/linux/input_method.h"

namespace quilnex::platform {
namespace {

// The error's text, or `fallback` when GIO gave none.
util::Unexpected<std::string> failure(const GErrorHolder& err, const char* fallback) {
  return util::unexpected(err ? err.message() : std::string(fallback));
}

// The programs started get the session's own input method, where this process's GTK uses
// its simple context instead (input_method.h).
GRef<GAppLaunchContext> launch_context() {
  const std::optional<std::optional<std::string>>& replaced = gtk::replaced_input_method();
  if (!replaced) return {};
  GRef<GAppLaunchContext> context(g_app_launch_context_new());
  if (*replaced) g_app_launch_context_setenv(context.get(), "GTK_IM_MODULE", (*replaced)->c_str());
  else g_app_launch_context_unsetenv(context.get(), "GTK_IM_MODULE");
  return context;
}

}  // namespace

util::Result<void, std::string> open_uri(std::string_view uri) {
  const std::string text(uri);
  GErrorHolder err;
  if (!g_app_info_launch_default_for_uri(text.c_str(), launch_context().get(), err.out())) {
    return failure(err, "no application for the address");
  }
  return {};
}

util::Result<void, std::string> open_folder(const std::filesystem::path& dir) {
  GErrorHolder err;
  GChars uri(g_filename_to_uri(dir.c_str(), nullptr, err.out()));
  if (!uri) return failure(err, "invalid folder name");
  if (!g_app_info_launch_default_for_uri(uri.get(), launch_context().get(), err.out())) {
    return failure(err, "could not open the folder");
  }
  return {};
}

util::Result<void, std::string> set_default_handler(const std::filesystem::path& desktop_file,
                                                    const std::string& content_type) {
  GRef<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(desktop_file.c_str()));
  if (!info) return util::unexpected(desktop_file.string() + ": not a valid desktop entry");
  GErrorHolder err;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), content_type.c_str(), err.out())) {
    return failure(err, "could not set the default handler");
  }
  return {};
}

}  // namespace quilnex::platform
