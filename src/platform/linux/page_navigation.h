// Where a window's web view may go: each window keeps its own page. The decision is made on
// what the web view says of the navigation alone (no toolkit call), so its rules are one
// function.
#pragma once

#include <string_view>

namespace quilnex::platform::gtk {

struct Navigation {
  std::string_view own;      // the window's page: scheme://localhost/<page>
  std::string_view uri;      // where the web view would go
  std::string_view current;  // the loaded document's address; empty when none
  bool own_load = false;     // the shell itself loads (or reloads) the page
  bool back_forward = false;  // a move within the window's history
};

enum class NavigationVerdict {
  Refused,  // another page of the scheme, a dropped address, anything outside the scheme
  OwnLoad,  // the shell's own load of the page: its permission is used up
  Allowed,  // a move within the page's own document
};

NavigationVerdict decide_navigation(const Navigation& n);

}  // namespace quilnex::platform::gtk
