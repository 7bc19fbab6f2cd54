#include "platform/linux/input_method.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "logging/logging.h"
#include "platform/linux/handles.h"

namespace quilnex::platform::gtk {
namespace {

constexpr std::string_view kTarget = logging::targets::kInputMethod;

}  // namespace

bool input_method_named(const char* gtk_im_module, const char* xmodifiers) {
  if (gtk_im_module && *gtk_im_module) return true;
  if (!xmodifiers) return false;
  // XMODIFIERS is "@im=<server>", possibly among other modifiers.
  const std::string_view mods(xmodifiers);
  const std::size_t at = mods.find("@im=");
  if (at == std::string_view::npos) return false;
  std::string_view server = mods.substr(at + 4);
  server = server.substr(0, server.find('@'));
  while (!server.empty() && (server.back() == ' ' || server.back() == '\t')) server.remove_suffix(1);
  return !server.empty() && server != "none";
}

void prefer_simple_input_method() {
  if (input_method_named(std::getenv("GTK_IM_MODULE"), std::getenv("XMODIFIERS"))) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  GChars chosen;
  g_object_get(settings, "gtk-im-module", chosen.out(), nullptr);
  if (chosen && *chosen.get()) return;
  g_object_set(settings, "gtk-im-module", "gtk-im-context-simple", nullptr);
  logging::debug(kTarget, "No input method named (GTK_IM_MODULE, XMODIFIERS): GTK's simple input context is used");
}

}  // namespace quilnex::platform::gtk
