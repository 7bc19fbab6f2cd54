// Runs the local backend (and its sign-in web site) by hand:
//   quilnex_backend_server [--port N] [--user EMAIL PASSWORD]... [--confirm-email]
// Listens on 127.0.0.1, prints its address and one line per request until interrupted.
// Point Quilnex at it with QUILNEX_SUPABASE_URL and QUILNEX_SITE_URL set to the printed
// address. Without --user it knows one user, demo@quilnex.test with the password "demo".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "servers/stop_signals.h"
#include "servers/backend_server.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quilnex_backend_server [--port N] [--user EMAIL PASSWORD]... [--confirm-email]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  bool confirm = false;
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      port = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || port < 0 || port > 65535) return usage();
    } else if (arg == "--user" && i + 2 < argc) {
      users.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (arg == "--confirm-email") {
      confirm = true;
    } else {
      return usage();
    }
  }
  if (users.empty()) users.emplace_back("demo@quilnex.test", "demo");

  quilnex::testing::StopSignals stop_signals;

  try {
    quilnex::testing::BackendServer server(static_cast<std::uint16_t>(port));
    server.set_confirm_email(confirm);
    for (const auto& [email, password] : users) server.add_user(email, password, "Demo User");
    // Print each request as it arrives, then let the default behaviour answer it.
    server.script([](const quilnex::testing::RecordedRequest& r) -> std::optional<quilnex::testing::Reply> {
      std::string target = r.target.substr(0, r.target.find('?'));
      std::printf("%s %s\n", r.method.c_str(), target.c_str());
      std::fflush(stdout);
      return std::nullopt;
    });
    std::printf("backend server listening on %s\n", server.base_url().c_str());
    for (const auto& [email, password] : users) std::printf("  user %s, password %s\n", email.c_str(), password.c_str());
    std::fflush(stdout);
    stop_signals.wait();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backend server: %s\n", e.what());
    return 1;
  }
  return 0;
}
