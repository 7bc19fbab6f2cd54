// GIO's launcher: the handler the desktop has registered for the scheme (x-scheme-handler
// or inode/directory), started without a shell; and GIO's list of default applications.
#include "platform/handlers.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace quilnex::platform {
namespace {

// The error's text (the error freed), or `fallback` when GIO gave none.
util::Unexpected<std::string> failure(GError* err, const char* fallback) {
  std::string msg = err ? err->message : fallback;
  if (err) g_error_free(err);
  return util::unexpected(std::move(msg));
}

}  // namespace

util::Result<void, std::string> open_uri(std::string_view uri) {
  std::string text(uri);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
    return failure(err, "no application for the address");
  }
  return {};
}

util::Result<void, std::string> open_folder(const std::filesystem::path& dir) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &err);
  if (!uri) return failure(err, "invalid folder name");
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!launched) return failure(err, "could not open the folder");
  return {};
}

util::Result<void, std::string> set_default_handler(const std::filesystem::path& desktop_file,
                                                    const std::string& content_type) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
  if (!info) return util::unexpected(desktop_file.string() + ": not a valid desktop entry");
  GError* err = nullptr;
  gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), content_type.c_str(), &err);
  g_object_unref(info);
  if (!ok) return failure(err, "could not set the default handler");
  return {};
}

}  // namespace quilnex::platform
