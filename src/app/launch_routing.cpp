/*
 * Sorts command-line arguments by link prefix: single_instance_callback acts on the links of a
 * second launch through the LaunchActions it is given, while auth_links_in only picks the sign-in
 * links out. describe_arguments makes the text that the callback logs first.
 */
#include "app/launch_routing.h"

#include "auth/flows.h"
#include "logging/logging.h"
#include "util/json.h"

namespace quilnex::app {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;
constexpr std::string_view kAuthPrefix = "quilnex://auth-success";
constexpr std::string_view kSchemePrefix = "quilnex://";

}  // namespace

std::string describe_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    util::json::append_string(out, auth::redact_argument(args[i]));
  }
  out += "]";
  return logging::escape_control(out);
}

void single_instance_callback(const std::vector<std::string>& args, const LaunchActions& actions) {
  logging::info(kTarget, "[auth-deeplink] single-instance callback, args count={}, args={}", args.size(),
                describe_arguments(args));
  bool any_link = false;
  for (const std::string& arg : args) {
    if (arg.starts_with(kAuthPrefix)) {
      any_link = true;
      logging::info(kTarget, "[auth-deeplink] single-instance: matched auth-success URL");
      if (actions.forward_auth_link) actions.forward_auth_link(arg);
    } else if (arg.starts_with(kSchemePrefix)) {
      any_link = true;
      if (actions.show_dashboard) actions.show_dashboard();
    }
  }
  // A matched link counts even when its action is unset, so this call is left to launches without
  // links.
  if (!any_link && actions.show_dashboard) actions.show_dashboard();
}

std::vector<std::string> auth_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.starts_with(kAuthPrefix)) out.push_back(a);
  }
  return out;
}

}  // namespace quilnex::app
