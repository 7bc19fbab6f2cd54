#include "platform/linux/page_navigation.h"

namespace quilnex::platform::gtk {

namespace {

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

}  // namespace

NavigationVerdict decide_navigation(const Navigation& n) {
  if (without_fragment(n.uri) != n.own) return NavigationVerdict::Refused;
  // The shell's own load of the page, at its start or after its web process ended.
  if (n.own_load) return NavigationVerdict::OwnLoad;
  // Back and forward move within the window's own history, which holds only its page.
  if (n.back_forward) return NavigationVerdict::Allowed;
  // A fragment change within the loaded document; a reload or a dropped address of the page
  // would start it again and lose its state.
  const bool fragment = n.uri.find('#') != std::string_view::npos;
  return fragment && without_fragment(n.current) == n.own ? NavigationVerdict::Allowed : NavigationVerdict::Refused;
}

}  // namespace quilnex::platform::gtk
