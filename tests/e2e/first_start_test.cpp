// First start, second start and a sign-in link nobody asked for, on the real program.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/accessible.h"
#include "e2e/e2e.h"

namespace quilnex::testing::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EndToEndFirstStart : public EndToEnd {};

bool dashboard_shown(const std::vector<ManagedWindow>& windows) {
  for (const ManagedWindow& w : windows) {
    if (w.viewable && w.width >= 700 && w.height >= 500) return true;
  }
  return false;
}

TEST_F(EndToEndFirstStart, OpensTheDashboardHandsOverASecondStartAndSignsNobodyInFromAnUnaskedLink) {
  // An empty data folder: nothing written before the start.
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_until([&] { return dashboard_shown(program_windows()); }, 30s))
      << "no dashboard window; log:\n" << log();
  // What a person sees in it, once the page has painted: the sign-in page, both ways in
  // open to a click.
  EXPECT_TRUE(wait_for_node(program_pid(), {.role = "heading", .name = "Welcome to Quilnex", .window = "Quilnex - AI Voice Input"}, 30s))
      << AccessibleTree::of_process(program_pid()).dump();
  const AccessibleTree page = AccessibleTree::of_process(program_pid());
  for (const char* way : {"Continue with Google", "Continue with Email"}) {
    const AccessibleNode* button = page.find({.role = "push button", .name = way});
    ASSERT_NE(button, nullptr) << way << "\n" << page.dump();
    EXPECT_TRUE(button->enabled) << way;
    EXPECT_GT(button->width, 100) << way;
  }
  EXPECT_TRUE(page.shows_text("Terms of Service"));
  desktop_->screenshot("dashboard");
  EXPECT_TRUE(fs::exists(data_dir() / "settings.json"));

  // A second start hands over to the running one and ends.
  std::string out;
  EXPECT_EQ(run_once({}, 15s, &out), 0) << out;
  EXPECT_TRUE(wait_for_log("single-instance callback")) << log();
  EXPECT_TRUE(running());

  // A sign-in link no sign-in of ours asked for: nobody is signed in, and the backend is
  // not even asked about its token.
  backend_->add_user("e2e@quilnex.test", "secret");
  const std::string link = BackendServer::success_link(backend_->issue_session("e2e@quilnex.test"));
  EXPECT_EQ(run_once({link}, 15s, &out), 0) << out;
  EXPECT_TRUE(wait_for_log("no browser sign-in is pending")) << log();
  EXPECT_TRUE(backend_->requests_to("/auth/v1/user").empty());
  EXPECT_FALSE(fs::exists(data_dir() / "auth" / "tokens.json"));
  EXPECT_TRUE(running());
}

// One instance per data folder, however a launch finds it: a launch without the session's
// runtime folder and a launch after the socket file was removed never run a second program.
TEST_F(EndToEndFirstStart, ALaunchWithoutTheRuntimeFolderOrAfterTheSocketWasRemovedIsNoSecondInstance) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for_log("Log file:")) << log();
  std::string lock_text;
  {
    std::ifstream in(data_dir() / "instance.lock");
    std::getline(in, lock_text);
    lock_text += "\n";
  }
  ASSERT_TRUE(lock_text.ends_with(".sock\n")) << lock_text;
  const fs::path socket = lock_text.substr(0, lock_text.size() - 1);
  EXPECT_TRUE(fs::is_socket(socket)) << socket;

  std::string out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const int handed = run_once({"quilnex://open"}, 30s, &out);
  if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(handed, 0) << out;
  EXPECT_TRUE(wait_for_log("single-instance callback, args count=2")) << log();
  EXPECT_FALSE(fs::exists(data_dir() / "run")) << "the launch made a socket folder of its own";

  ASSERT_TRUE(fs::remove(socket));
  EXPECT_EQ(run_once({}, 60s, &out), 1) << out;
  EXPECT_NE(out.find("Quilnex is already running"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(socket)) << "the launch listens in the instance's place";
  EXPECT_TRUE(running());
  const std::string text = log();
  EXPECT_EQ(text.find("Quilnex started"), text.rfind("Quilnex started")) << "a second program ran:\n" << text;
}

}  // namespace
}  // namespace quilnex::testing::e2e
