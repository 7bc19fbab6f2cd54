// The desktop shell for real: GTK windows with WebKitGTK web views on a private Xvfb with
// openbox, pages served from an asset table, commands from the pages with their replies,
// events to the pages, the island shown without the focus and made click-through.
// Each case leaves a screenshot in the test artefacts.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/assets.h"
#include "platform/desktop_shell.h"
#include "support/asset_fixture.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quilnex {
namespace {

namespace json = util::json;

const char* kPageScript = R"JS(
const q = window.__quilnex;
const say = (what, data) => q.post({ kind: "command", name: "note", args: { what, data: data === undefined ? null : data } });
q.receive = (name, payload) => { say("event", { name, payload: JSON.parse(payload) }); };
document.addEventListener("mousedown", () => say("mousedown"));
say("loaded", { label: q.config.label, href: location.href, frozen: Object.isFrozen(q.config), version: q.config.version,
                labelClaimed: "island" });
q.post({ kind: "command", name: "echo", args: { x: [1, true, "é", null] } })
  .then((v) => say("echoed", v), (e) => say("echo-failed", String(e)));
q.post({ kind: "command", name: "fail", args: {} }).then((v) => say("fail-resolved", v), (e) => say("rejected", e));
q.post({ kind: "window", name: "set_title", args: {} }).then((v) => say("op-resolved", v), (e) => say("op-rejected", e));
)JS";

std::string page(const char* title, const char* color) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") + title +
         "</title><style>html,body{margin:0;height:100%;background:" + color +
         "}</style><script type=\"module\" src=\"/assets/t.js\"></script>"
         "<script>window.__quilnex.post({kind:'command',name:'note',args:{what:'inline-ran',data:null}})</script>"
         "</head><body><h1 style=\"font:32px sans-serif;color:#fff;margin:20px\">" +
         title + "</h1></body></html>";
}

struct Note {
  std::string label;
  std::string what;
  json::Value data;
};

class WebViewShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new testing::XServer("1280x800x24");
    if (x_->display().empty()) return;
    setenv("DISPLAY", x_->display().c_str(), 1);
    tmp_ = new testing::TempDir();
    setenv("XDG_RUNTIME_DIR", tmp_->path().c_str(), 1);
    setenv("HOME", tmp_->path().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    wm_ = fork();
    if (wm_ == 0) {
      execlp("openbox", "openbox", static_cast<char*>(nullptr));
      _exit(127);
    }
    assets_ = new testing::TestAssets({{"/index.html", page("Dashboard", "#334")},
                                       {"/island.html", page("Island", "#c33")},
                                       {"/assets/t.js", kPageScript}});
    platform::DesktopShellConfig config;
    config.serve = [](const std::string& path) -> util::Result<platform::PageResponse, std::string> {
      auto served = app::serve_asset(assets_->table(), path);
      if (!served) return util::unexpected(served.error());
      return platform::PageResponse{served->bytes, served->content_type};
    };
    config.content_security_policy = app::content_security_policy("");
    config.page_config.set("version", "9.9.9");
    config.runtime_dir = tmp_->path().string();
    config.on_page_message = [](platform::PageMessage m, platform::PageReply reply) {
      if (m.name == "note") {
        std::lock_guard l(mu_);
        notes_.push_back(Note{m.window_label, m.args.find("what")->as_string(), *m.args.find("data")});
        return reply(std::string("null"));
      }
      if (m.name == "echo") {
        // Answered from another thread, as the command workers do.
        std::thread([reply, text = json::write(*m.args.find("x"))] { reply(text); }).detach();
        return;
      }
      reply(util::unexpected(std::string("nope")));
    };
    std::vector<platform::WindowSpec> windows(2);
    windows[0].label = "island";
    windows[0].page = "/island.html";
    windows[0].width = 428;
    windows[0].height = 200;
    windows[0].resizable = false;
    windows[0].transparent = true;
    windows[0].visible = false;
    windows[0].decorated = false;
    windows[0].always_on_top = true;
    windows[0].skip_taskbar = true;
    windows[0].accepts_focus = false;
    windows[1].label = "dashboard";
    windows[1].page = "/index.html";
    windows[1].width = 920;
    windows[1].height = 640;
    windows[1].min_size = std::pair{760.0, 520.0};
    auto made = platform::create_desktop_shell(std::move(config), std::move(windows));
    ASSERT_TRUE(made.ok()) << made.error();
    shell_ = new std::shared_ptr<platform::Shell>(*made);
    ASSERT_TRUE(pump_until([] { return count("loaded") == 2; }, std::chrono::seconds(60)));
  }
  static void TearDownTestSuite() {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
    delete x_;  // ends Xvfb
    x_ = nullptr;
  }
  void SetUp() override {
    if (!x_ || x_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
  }

  static platform::Shell& shell() { return **shell_; }

  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Lets the loop run for a while (for "nothing arrives" checks).
  static void pump_for(std::chrono::milliseconds d) { (void)pump_until([] { return false; }, d); }

  static std::size_t count(const std::string& what, const std::string& label = "") {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const Note& note : notes_) n += note.what == what && (label.empty() || note.label == label);
    return n;
  }
  static std::vector<Note> notes(const std::string& what, const std::string& label) {
    std::lock_guard l(mu_);
    std::vector<Note> out;
    for (const Note& note : notes_) {
      if (note.what == what && note.label == label) out.push_back(note);
    }
    return out;
  }
  static std::vector<std::string> events(const std::string& label) {
    std::vector<std::string> out;
    for (const Note& n : notes("event", label)) {
      std::string name = n.data.find("name")->as_string();
      if (name.starts_with("window:")) continue;
      out.push_back(name + " " + json::write(*n.data.find("payload")));
    }
    return out;
  }

  static void screenshot(const std::string& name) {
    std::filesystem::create_directories(QUILNEX_TEST_ARTIFACTS);
    std::string cmd = "import -window root '" + std::string(QUILNEX_TEST_ARTIFACTS) + "/webview-" + name +
                      ".png' >/dev/null 2>&1";
    pump_for(std::chrono::milliseconds(300));
    (void)!std::system(cmd.c_str());
  }

  // The window that has the keyboard focus, as the X server says.
  static unsigned long input_focus() {
    Display* d = XOpenDisplay(x_->display().c_str());
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    XCloseDisplay(d);
    return w;
  }

  static void click(int x, int y) {
    Display* d = XOpenDisplay(x_->display().c_str());
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    XCloseDisplay(d);
  }

  static inline testing::XServer* x_ = nullptr;
  static inline testing::TempDir* tmp_ = nullptr;
  static inline pid_t wm_ = -1;
  static inline testing::TestAssets* assets_ = nullptr;
  static inline std::shared_ptr<platform::Shell>* shell_ = nullptr;
  static inline std::mutex mu_;
  static inline std::vector<Note> notes_;
};

TEST_F(WebViewShell, BothWindowsLoadTheirPagesFromTheTableUnderThePolicy) {
  auto island = notes("loaded", "island");
  auto dashboard = notes("loaded", "dashboard");
  ASSERT_EQ(island.size(), 1u);
  ASSERT_EQ(dashboard.size(), 1u);
  EXPECT_EQ(island[0].data.find("href")->as_string(), "quilnex-app://localhost/island.html");
  EXPECT_EQ(dashboard[0].data.find("href")->as_string(), "quilnex-app://localhost/index.html");
  // The configuration is the core's, with each window's own label.
  EXPECT_EQ(island[0].data.find("label")->as_string(), "island");
  EXPECT_EQ(dashboard[0].data.find("label")->as_string(), "dashboard");
  EXPECT_EQ(dashboard[0].data.find("version")->as_string(), "9.9.9");
  EXPECT_TRUE(dashboard[0].data.find("frozen")->as_bool());
  // The inline script is refused by the content security policy.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count("inline-ran"), 0u);
  EXPECT_TRUE(shell().is_visible("dashboard"));
  EXPECT_FALSE(shell().is_visible("island"));
  screenshot("dashboard");
}

TEST_F(WebViewShell, CommandsRoundTripWithTheirReplies) {
  ASSERT_TRUE(pump_until([] { return count("echoed") == 2 && count("rejected") == 2 && count("op-rejected") == 2; },
                         std::chrono::seconds(30)));
  auto echoed = notes("echoed", "dashboard");
  EXPECT_EQ(json::write(echoed[0].data), R"([1,true,"é",null])");
  auto rejected = notes("rejected", "island");
  EXPECT_EQ(rejected[0].data.as_string(), "nope");
  EXPECT_EQ(notes("op-rejected", "dashboard")[0].data.as_string(), "window operation not allowed: set_title");
  EXPECT_EQ(count("fail-resolved"), 0u);
}

TEST_F(WebViewShell, EventsReachEveryPageInOrder) {
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"recording-started", "null"},
      {"transcription-streaming", "\"你好\""},
      {"audio-visualizer-update", R"({"rms":0.5,"spectrum":[1,0.25,0]})"},
      {"injection-done", R"({"success":false,"message":"已生成文字，但未能插入当前输入框"})"},
      {"command-mode-started", R"({"has_target_text":true,"target_text_preview":null,"target_source":"uia"})"},
  };
  // From a worker thread, as the pipeline emits.
  std::thread([&] {
    for (const auto& [name, payload] : sent) shell().emit(name, payload);
  }).join();
  std::vector<std::string> want;
  for (const auto& [name, payload] : sent) want.push_back(name + " " + json::write(*json::parse(payload)));
  ASSERT_TRUE(pump_until([&] { return events("island").size() >= sent.size() && events("dashboard").size() >= sent.size(); },
                         std::chrono::seconds(30)));
  EXPECT_EQ(events("island"), want);
  EXPECT_EQ(events("dashboard"), want);
}

TEST_F(WebViewShell, IslandShowsWithoutTakingTheFocusAndPassesClicksWhenAsked) {
  auto focus_events = [](const std::string& label, const char* which) {
    std::size_t n = 0;
    for (const Note& note : notes("event", label)) n += note.data.find("name")->as_string() == which;
    return n;
  };
  ASSERT_TRUE(shell().focus("dashboard").ok());
  // Wait until the focus has settled (the same window for half a second).
  unsigned long focus_before = input_focus();
  for (int stable = 0, rounds = 0; stable < 5 && rounds < 200; ++rounds) {
    pump_for(std::chrono::milliseconds(100));
    unsigned long now = input_focus();
    stable = now == focus_before ? stable + 1 : 0;
    focus_before = now;
  }
  const std::size_t blurs = focus_events("dashboard", "window:blur");

  ASSERT_TRUE(shell().set_size("island", 428, 200).ok());
  ASSERT_TRUE(shell().set_position("island", {426, 6}).ok());
  ASSERT_TRUE(shell().show_without_focus("island").ok());
  ASSERT_TRUE(pump_until([] { return shell().is_visible("island"); }, std::chrono::seconds(30)));
  pump_for(std::chrono::milliseconds(700));
  EXPECT_EQ(focus_events("island", "window:focus"), 0u);
  EXPECT_EQ(focus_events("dashboard", "window:blur"), blurs);
  EXPECT_EQ(input_focus(), focus_before);
  auto pos = shell().outer_position("island");
  ASSERT_TRUE(pos.ok());
  auto monitor = shell().current_monitor("island");
  ASSERT_TRUE(monitor.ok() && *monitor);
  EXPECT_EQ((*monitor)->width, 1280);
  screenshot("island-shown");

  // Clicked again until one arrives: the window manager may map the island late.
  const int cx = static_cast<int>(pos->x) + 200, cy = static_cast<int>(pos->y) + 100;
  auto click_until = [&](std::size_t n) {
    return pump_until(
        [&] {
          if (count("mousedown", "island") >= n) return true;
          click(cx, cy);
          pump_for(std::chrono::milliseconds(300));
          return count("mousedown", "island") >= n;
        },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(click_until(1));
  const std::size_t before_through = count("mousedown", "island");
  ASSERT_TRUE(shell().set_click_through("island", true).ok());
  pump_for(std::chrono::milliseconds(100));
  click(cx, cy);
  pump_for(std::chrono::milliseconds(700));
  EXPECT_EQ(count("mousedown", "island"), before_through);
  ASSERT_TRUE(shell().set_click_through("island", false).ok());
  pump_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(click_until(before_through + 1));
  ASSERT_TRUE(shell().hide("island").ok());
  EXPECT_FALSE(shell().is_visible("island"));
}

}  // namespace
}  // namespace quilnex
