// The desktop shell for real: GTK windows with WebKitGTK web views on the private desktop
// (Xvfb, openbox, D-Bus, AT-SPI), pages served from an asset table, commands from the pages with their replies,
// events to the pages, the island shown without the focus and made click-through.
// Each case leaves a screenshot in the test artefacts.
#include <glib.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/assets.h"
#include "platform/desktop_shell.h"
#include "support/asset_fixture.h"
#include "desktop/session.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quilnex {
namespace {

namespace json = util::json;

const char* kPageScript = R"JS(
const q = window.__quilnex;
const say = (what, data) => q.post({ kind: "command", name: "note", args: { what, data: data === undefined ? null : data } });
let bulk = 0;
let dragOnPress = false;
q.receive = (name, payload) => {
  // Bulk events are only counted, so that the test's own records stay small.
  if (name === "bulk") { if (++bulk % 100 === 0) say("bulk", bulk); return; }
  if (name === "test-drag") dragOnPress = true;
  say("event", { name, payload: JSON.parse(payload) });
};
document.addEventListener("mousedown", (e) => {
  say("mousedown", { x: e.clientX, y: e.clientY });
  if (dragOnPress) {
    q.post({ kind: "window", name: "start_dragging", args: {} })
      .then(() => say("drag-started"), (err) => say("drag-refused", String(err)));
  }
});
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
    desktop_ = &testing::DesktopSession::get();
    if (!desktop_->ok()) return;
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
    config.runtime_dir = desktop_->runtime_dir().string();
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
  void SetUp() override {
    ASSERT_TRUE(desktop_ && desktop_->ok()) << (desktop_ ? desktop_->error() : "no desktop");
    ASSERT_TRUE(shell_) << "the shell did not start";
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

  // Saves the screen (build/<preset>/test-artifacts/<suite>.<test>-<name>.png) once the
  // windows have had a moment to paint.
  static void screenshot(const std::string& name) {
    pump_for(std::chrono::milliseconds(300));
    (void)desktop_->screenshot(name);
  }

  // Every event emitted so far has reached both pages and their notes have come back: events
  // and notes keep their order, so a marker event's note comes after all earlier ones.
  static bool barrier() {
    static int n = 0;
    const std::string marker = std::to_string(++n);
    shell().emit("test-barrier", marker);
    auto arrived = [&](const std::string& label) {
      for (const Note& note : notes("event", label)) {
        if (note.data.find("name")->as_string() == "test-barrier" &&
            json::write(*note.data.find("payload")) == marker) {
          return true;
        }
      }
      return false;
    };
    return pump_until([&] { return arrived("island") && arrived("dashboard"); }, std::chrono::seconds(30));
  }

  // The window that has the keyboard focus, as the X server says.
  static unsigned long input_focus() {
    Display* d = XOpenDisplay(desktop_->display().c_str());
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    XCloseDisplay(d);
    return w;
  }

  // Whether the X server shows the window (mapped, and its parents too).
  static bool viewable(std::uint64_t window) {
    Display* d = XOpenDisplay(desktop_->display().c_str());
    XWindowAttributes a{};
    bool shown = XGetWindowAttributes(d, static_cast<Window>(window), &a) && a.map_state == IsViewable;
    XCloseDisplay(d);
    return shown;
  }

  // A left click at a screen point, processed by the X server before this returns.
  static void click(int x, int y) {
    Display* d = XOpenDisplay(desktop_->display().c_str());
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    XCloseDisplay(d);
  }

  static inline testing::DesktopSession* desktop_ = nullptr;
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

// Each event is handed to both pages; nothing of it may stay behind in this process once
// the pages have it. Large payloads make a leak of any part of the hand-over plain in the
// heap's bytes in use.
TEST_F(WebViewShell, DeliveredEventsLeaveNothingBehind) {
  const std::string payload = json::write(json::Value(std::string(64 * 1024, 'x')));
  constexpr int kEvents = 300;
  auto delivered = [](int n) {
    std::lock_guard l(mu_);
    int windows = 0;
    for (const Note& note : notes_) windows += note.what == "bulk" && json::write(note.data) == std::to_string(n);
    return windows == 2;
  };
  auto send = [&](int from) {
    for (int i = 0; i < 100; ++i) shell().emit("bulk", payload);
    ASSERT_TRUE(pump_until([&] { return delivered(from + 100); }, std::chrono::seconds(60)));
  };
  // The first hundred settle the web views' own buffers.
  ASSERT_NO_FATAL_FAILURE(send(0));
  const std::size_t before = mallinfo2().uordblks;
  for (int sent = 100; sent < kEvents; sent += 100) ASSERT_NO_FATAL_FAILURE(send(sent));
  const std::size_t after = mallinfo2().uordblks;
  // 200 events to two pages would leave 25 MiB behind if each kept its payload.
  EXPECT_LT(after, before + 4 * 1024 * 1024) << "heap in use grew from " << before << " to " << after << " bytes";
}

TEST_F(WebViewShell, IslandShowsWithoutTakingTheFocusAndPassesClicksWhenAsked) {
  auto focus_events = [](const std::string& label, const char* which) {
    std::size_t n = 0;
    for (const Note& note : notes("event", label)) n += note.data.find("name")->as_string() == which;
    return n;
  };
  ASSERT_TRUE(shell().focus("dashboard").ok());
  // Wait until the focus has settled (the same window for half a second), then until the
  // pages have heard of every focus change so far.
  unsigned long focus_before = input_focus();
  for (int stable = 0, rounds = 0; stable < 5 && rounds < 200; ++rounds) {
    pump_for(std::chrono::milliseconds(100));
    unsigned long now = input_focus();
    stable = now == focus_before ? stable + 1 : 0;
    focus_before = now;
  }
  ASSERT_TRUE(barrier());
  const std::size_t blurs = focus_events("dashboard", "window:blur");

  ASSERT_TRUE(shell().set_size("island", 428, 200).ok());
  ASSERT_TRUE(shell().set_position("island", {298, 6}).ok());
  ASSERT_TRUE(shell().show_without_focus("island").ok());
  auto island = shell().native_window("island");
  ASSERT_TRUE(island.has_value());
  ASSERT_TRUE(pump_until([&] { return viewable(*island); }, std::chrono::seconds(30)));
  // A window manager that handed the focus over would do it as it maps the window.
  pump_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(barrier());
  EXPECT_EQ(focus_events("island", "window:focus"), 0u);
  EXPECT_EQ(focus_events("dashboard", "window:blur"), blurs);
  EXPECT_EQ(input_focus(), focus_before);
  auto pos = shell().outer_position("island");
  ASSERT_TRUE(pos.ok());
  auto monitor = shell().current_monitor("island");
  ASSERT_TRUE(monitor.ok() && *monitor);
  EXPECT_EQ((*monitor)->width, 1024);
  screenshot("island-shown");

  // Clicks land at three points, 30 px apart, so a late note of one is never taken for
  // another. Clicked again until one arrives: the window manager may place the island late.
  const int cx = static_cast<int>(pos->x) + 200, cy = static_cast<int>(pos->y) + 100;
  auto clicks_at = [](std::optional<double> x) {
    std::size_t n = 0;
    for (const Note& note : notes("mousedown", "island")) n += !x || note.data.find("x")->as_double() == *x;
    return n;
  };
  auto click_until_seen = [&](int x, std::optional<double> page_x) {
    return pump_until(
        [&] {
          if (clicks_at(page_x) > 0) return true;
          click(x, cy);
          pump_for(std::chrono::milliseconds(300));
          return clicks_at(page_x) > 0;
        },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(click_until_seen(cx, std::nullopt));
  const double first_x = notes("mousedown", "island").front().data.find("x")->as_double();

  ASSERT_TRUE(shell().set_click_through("island", true).ok());
  click(cx + 30, cy);
  ASSERT_TRUE(shell().set_click_through("island", false).ok());
  ASSERT_TRUE(click_until_seen(cx + 60, first_x + 60));
  // The island's clicks arrive in order: had the click-through one reached it, its note
  // would have come before this one.
  EXPECT_EQ(clicks_at(first_x + 30), 0u);
  ASSERT_TRUE(shell().hide("island").ok());
  EXPECT_FALSE(shell().is_visible("island"));
}

TEST_F(WebViewShell, TheIslandFollowsTheMouseWhenItsPageStartsADrag) {
  shell().emit("test-drag", "true");
  ASSERT_TRUE(barrier());
  ASSERT_TRUE(shell().set_position("island", {100, 100}).ok());
  ASSERT_TRUE(shell().show_without_focus("island").ok());
  auto island = shell().native_window("island");
  ASSERT_TRUE(island.has_value());
  ASSERT_TRUE(pump_until([&] { return viewable(*island); }, std::chrono::seconds(30)));
  auto start = shell().outer_position("island");
  ASSERT_TRUE(start.ok());

  // Press on the page and hold: the page asks for the drag while the button is down.
  Display* d = XOpenDisplay(desktop_->display().c_str());
  const int x = static_cast<int>(start->x) + 200, y = static_cast<int>(start->y) + 100;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XSync(d, False);
  const bool started = pump_until([] { return count("drag-started") + count("drag-refused") > 0; },
                                  std::chrono::seconds(30));
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(d, -1, x + 15 * step, y + 12 * step, 0);
    XSync(d, False);
    pump_for(std::chrono::milliseconds(30));
  }
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  ASSERT_TRUE(started);
  ASSERT_EQ(count("drag-refused"), 0u) << notes("drag-refused", "island")[0].data.as_string();

  // The window manager moves the window with the pointer: 150 px right, 120 px down.
  auto moved_by = [&]() -> std::pair<std::int64_t, std::int64_t> {
    auto now = shell().outer_position("island");
    if (!now.ok()) return {0, 0};
    return {now->x - start->x, now->y - start->y};
  };
  EXPECT_TRUE(pump_until([&] { return moved_by() == std::pair<std::int64_t, std::int64_t>{150, 120}; },
                         std::chrono::seconds(15)))
      << "moved by " << moved_by().first << "," << moved_by().second;
  screenshot("island-dragged");
}

}  // namespace
}  // namespace quilnex
