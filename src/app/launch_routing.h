// What the running instance does with a second launch's arguments (they come from the
// instance socket, platform/instance.h), and the sign-in links among the program's own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quilnex::app {

// ["a", "b"] with each argument redacted (auth::redact_argument) and escaped.
std::string describe_arguments(const std::vector<std::string>& args);

struct LaunchActions {
  // A "quilnex://auth-success" link, to be handed to the account on the main thread.
  std::function<void(std::string link)> forward_auth_link;
  std::function<void()> show_dashboard;
};

// What the running instance does with a second launch's arguments (the program's own path
// first): a sign-in link goes to the account, another quilnex:// link shows the dashboard,
// and a launch without any quilnex:// link shows the dashboard too (desktops without a tray
// leave no other way back to a closed dashboard).
void single_instance_callback(const std::vector<std::string>& args, const LaunchActions& actions);

// The program's own arguments at start: sign-in links among them take the deep-link route.
std::vector<std::string> auth_links_in(const std::vector<std::string>& args);

}  // namespace quilnex::app
