// The desktop shell for real: GTK windows with WebKitGTK web views on the private desktop
// (Xvfb, openbox, D-Bus, AT-SPI), pages served from an asset table, commands from the pages with their replies,
// events to the pages, the island shown without the focus and made click-through.
// Each case leaves a screenshot in the test artefacts.
#include <dlfcn.h>
#include <glib.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "app/assets.h"
#include "platform/desktop_shell.h"
#include "support/asset_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "desktop/session.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Every setenv of this process goes through here: the names given while the shell starts
// are kept. The environment is prepared before that, as the program does before its first
// thread; once threads run, a setenv may free the table of the environment that another
// thread's getenv is reading (the log's writer reads TZ as it formats its first line).
namespace {
std::atomic<bool> g_setenv_watched{false};
std::mutex g_setenv_mu;
std::vector<std::string> g_setenv_names;
}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  using Real = int (*)(const char*, const char*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setenv"));
  if (g_setenv_watched.load()) {
    std::lock_guard l(g_setenv_mu);
    g_setenv_names.emplace_back(name ? name : "");
  }
  return real(name, value, overwrite);
}

// Every g_object_unref of this process goes through here too: the last references to
// JavaScriptCore's script contexts let go on a thread other than the main one are counted.
namespace {
const std::thread::id g_main_thread = std::this_thread::get_id();
std::atomic<int> g_contexts_let_go_elsewhere{0};
// Worker threads of the tests' commands that have let go of their answer.
std::atomic<int> g_workers_done{0};
}  // namespace

extern "C" void g_object_unref(gpointer object) {
  using Real = void (*)(gpointer);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_object_unref"));
  if (object && std::this_thread::get_id() != g_main_thread) {
    const GType context = g_type_from_name("JSCContext");
    if (context && G_TYPE_CHECK_INSTANCE_TYPE(object, context) && G_OBJECT(object)->ref_count == 1) {
      ++g_contexts_let_go_elsewhere;
    }
  }
  real(object);
}

namespace quilnex {
namespace {

namespace json = util::json;

const char* kPageScript = R"JS(
const q = window.__quilnex;
const say = (what, data) => q.post({ kind: "command", name: "note", args: { what, data: data === undefined ? null : data } });
let bulk = 0;
let dragOnPress = false;
// The page installs its receiver only once its first command has been answered, as a page
// whose framework registers its listeners after the first render does: events that came
// before wait in the bridge.
const receiver = (name, payload) => {
  // Bulk events are only counted, so that the test's own records stay small.
  if (name === "bulk") { if (++bulk % 100 === 0) say("bulk", bulk); return; }
  if (name === "test-drag") dragOnPress = true;
  // Test requests name the one window that acts on them.
  const test = name.startsWith("test-") && name !== "test-drag" && name !== "test-barrier" ? JSON.parse(payload) : null;
  if (test && test.target === q.config.label) {
    if (name === "test-raw") {
      // A message the page builds itself, not through the bridge's post.
      window.webkit.messageHandlers.quilnex.postMessage(test.text)
        .then((answer) => say("raw-reply", JSON.parse(answer)), (e) => say("raw-reply", String(e)));
    }
    if (name === "test-nav") navigate(test.how, test.to);
    if (name === "test-hash") { location.hash = test.hash; say("hash-set", location.href); }
    if (name === "test-href") say("href", location.href);
    if (name === "test-listen") {
      q.post({ kind: "listen", name: "events", args: { names: test.names } }).then(() => say("listening", test.names));
    }
    if (name === "test-listen-late") {
      // A moment later, as a listener registered after a render is.
      say("listen-soon");
      setTimeout(() => {
        const since = Date.now();
        q.post({ kind: "listen", name: "events", args: { names: test.names } }).then(() => say("listening-late", since));
      }, test.after);
    }
    if (name === "test-field") {
      const field = document.getElementById("field");
      if (test.focus) { field.value = ""; field.focus(); }
      say("field", { value: field.value, focused: document.activeElement === field });
    }
  }
  say("event", { name, payload: JSON.parse(payload) });
};
// Ways a page can try to leave: each must be refused.
const navigate = (how, to) => {
  const away = to || "http://127.0.0.1:59999/" + how + "?token=secret#frag";
  if (how === "blank") {
    const a = document.createElement("a");
    a.href = away;
    a.target = "_blank";
    document.body.appendChild(a);
    a.click();
  } else if (how === "open") {
    say("opened", window.open(away) !== null);
  } else if (how === "form") {
    const f = document.createElement("form");
    f.method = "post";
    f.action = away;
    document.body.appendChild(f);
    f.submit();
  } else if (how === "location") {
    location.href = away;
  }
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
  .then((v) => say("echoed", v), (e) => say("echo-failed", String(e)))
  .finally(() => { q.receive = receiver; });
q.post({ kind: "command", name: "unanswered", args: {} })
  .then((v) => say("unanswered-back", v), (e) => say("unanswered-failed", String(e)));
// Answered from worker threads that keep their copy of the answer until the page has it.
for (let i = 0; i < 20; ++i) {
  q.post({ kind: "command", name: "echo-late", args: { i } })
    .then((v) => say("echo-late-back", v), (e) => say("echo-late-failed", String(e)));
}
q.post({ kind: "command", name: "fail", args: {} }).then((v) => say("fail-resolved", v), (e) => say("rejected", e));
q.post({ kind: "window", name: "set_title", args: {} }).then((v) => say("op-resolved", v), (e) => say("op-rejected", e));
)JS";

std::string page(const char* title, const char* color) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") + title +
         "</title><style>html,body{margin:0;height:100%;background:" + color +
         "}</style><script type=\"module\" src=\"/assets/t.js\"></script>"
         "<script>window.__quilnex.post({kind:'command',name:'note',args:{what:'inline-ran',data:null}})</script>"
         "</head><body><h1 style=\"font:32px sans-serif;color:#fff;margin:20px\">" +
         title + "</h1><input id=\"field\" style=\"margin:20px;font:20px sans-serif\"></body></html>";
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
      if (path == "/island.html" && !island_asked_after_) island_asked_after_ = count("loaded", "dashboard");
      auto served = app::serve_asset(assets_->table(), path);
      if (!served) return util::unexpected(served.error());
      return platform::PageResponse{served->bytes, served->content_type};
    };
    config.content_security_policy = app::content_security_policy("");
    config.page_config.set("version", "9.9.9");
    config.folded_events = {"polish-streaming"};
    config.runtime_dir = desktop_->runtime_dir().string();
    config.on_page_message = [](platform::PageMessage m, platform::PageReply reply) {
      if (m.name == "note") {
        std::lock_guard l(mu_);
        notes_.push_back(Note{m.window_label, m.args.find("what")->as_string(), *m.args.find("data")});
        notes_cv_.notify_all();
        return reply(std::string("null"));
      }
      if (m.name == "unanswered") {
        // Let go of unanswered on another thread, as a command's worker that ends without
        // answering may.
        std::thread([gone = std::move(reply)]() mutable {
          gone = nullptr;
          ++g_workers_done;
        }).detach();
        return;
      }
      if (m.name == "echo-late") {
        // Answered from another thread, which keeps its copy of the answer until the page
        // has the answer, as a command's worker may.
        std::thread([reply, label = m.window_label, i = static_cast<long>(m.args.find("i")->as_double())]() mutable {
          reply(std::to_string(i));
          {
            std::unique_lock l(mu_);
            (void)notes_cv_.wait_for(l, std::chrono::seconds(10), [&] {
              return std::any_of(notes_.begin(), notes_.end(), [&](const Note& n) {
                return n.label == label && n.what == "echo-late-back" && n.data.is_number() &&
                       n.data.as_double() == static_cast<double>(i);
              });
            });
          }
          reply = nullptr;
          ++g_workers_done;
        }).detach();
        return;
      }
      if (m.name == "echo") {
        // Answered from another thread, as the command workers do.
        std::thread([reply, text = json::write(*m.args.find("x"))] { reply(text); }).detach();
        return;
      }
      reply(util::unexpected(std::string("nope")));
    };
    // As the program makes them: the dashboard first, the island's page after the dashboard's.
    std::vector<platform::WindowSpec> windows(2);
    windows[0].label = "dashboard";
    windows[0].page = "/index.html";
    windows[0].width = 920;
    windows[0].height = 640;
    windows[0].min_size = std::pair{760.0, 520.0};
    windows[1].label = "island";
    windows[1].page = "/island.html";
    windows[1].width = 428;
    windows[1].height = 200;
    windows[1].resizable = false;
    windows[1].transparent = true;
    windows[1].visible = false;
    windows[1].decorated = false;
    windows[1].always_on_top = true;
    windows[1].skip_taskbar = true;
    windows[1].accepts_focus = false;
    windows[1].load_after = "dashboard";
    config.before_windows = [](const std::shared_ptr<platform::Shell>& sh) -> util::Result<void, std::string> {
      before_windows_saw_ = std::string(sh->has_window("dashboard") ? "dashboard " : "") +
                            (sh->has_window("island") ? "island" : "") + "(none before)";
      // What the hotkeys and the session check may send before the windows exist, while the
      // loop runs (as it does while the tray registers): it waits for them.
      sh->emit("early-0", "\"before the windows\"");
      (void)sh->run_on_main([sh] { job_before_windows_saw_ = sh->has_window("dashboard") && sh->has_window("island"); });
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return {};
    };
    // As the program does before its first thread.
    platform::prepare_toolkit_environment();
    g_setenv_watched = true;
    auto made = platform::create_desktop_shell(std::move(config), std::move(windows));
    ASSERT_TRUE(made.ok()) << made.error();
    shell_ = new std::shared_ptr<platform::Shell>(*made);
    // Before either page has loaded: both pages get these first, in this order.
    for (const char* early : {"early-1", "early-2", "early-3"}) shell().emit(early, "\"before the pages\"");
    ASSERT_TRUE(pump_until([] { return count("loaded") == 2; }, std::chrono::seconds(60)));
    g_setenv_watched = false;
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
      if (name.starts_with("window:") || name.starts_with("early-")) continue;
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

  // A click at a screen point (the left button unless told), processed by the X server
  // before this returns.
  static void click(int x, int y, unsigned button = 1) {
    Display* d = XOpenDisplay(desktop_->display().c_str());
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, button, True, 0);
    XTestFakeButtonEvent(d, button, False, 0);
    XSync(d, False);
    XCloseDisplay(d);
  }

  // A key chord, pressed in order and released in reverse.
  static void chord(std::initializer_list<KeySym> keys) {
    Display* d = XOpenDisplay(desktop_->display().c_str());
    for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, 0);
    XSync(d, False);
    XCloseDisplay(d);
  }

  // Sends a test request to one window's page.
  static void ask(const std::string& label, const std::string& what, json::Value args = json::Value::object()) {
    args.set("target", label);
    shell().emit(what, json::write(args));
  }

  // The last note `what` of the window, once one newer than `seen` notes has come.
  static std::optional<Note> next_note(const std::string& what, const std::string& label, std::size_t seen) {
    if (!pump_until([&] { return notes(what, label).size() > seen; }, std::chrono::seconds(30))) return std::nullopt;
    return notes(what, label).back();
  }

  static inline testing::DesktopSession* desktop_ = nullptr;
  static inline testing::TestAssets* assets_ = nullptr;
  static inline std::shared_ptr<platform::Shell>* shell_ = nullptr;
  static inline std::mutex mu_;
  static inline std::vector<Note> notes_;
  static inline std::condition_variable notes_cv_;
  static inline std::string before_windows_saw_;
  static inline std::optional<bool> job_before_windows_saw_;
  // How many dashboard pages had run their script when the island's page was asked for.
  static inline std::optional<std::size_t> island_asked_after_;
};

TEST_F(WebViewShell, TheIslandsPageLoadsAfterTheDashboardsAndEarlyEventsWaitForBoth) {
  EXPECT_EQ(before_windows_saw_, "(none before)");
  std::vector<std::string> loaded;
  {
    std::lock_guard l(mu_);
    for (const Note& n : notes_) {
      if (n.what == "loaded") loaded.push_back(n.label);
    }
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"dashboard", "island"}));
  EXPECT_EQ(island_asked_after_, std::optional<std::size_t>(1)) << "the island's page was asked for before the dashboard's had run";
  // Sent before either page had loaded, and before either page had its receiver.
  auto early = [](const std::string& label) {
    std::vector<std::string> out;
    for (const Note& n : notes("event", label)) {
      std::string name = n.data.find("name")->as_string();
      if (!name.starts_with("window:")) out.push_back(name);
    }
    out.resize(std::min<std::size_t>(out.size(), 4));
    return out;
  };
  const std::vector<std::string> want = {"early-0", "early-1", "early-2", "early-3"};
  EXPECT_EQ(job_before_windows_saw_, std::optional<bool>(true)) << "a job posted before the windows ran without them";
  ASSERT_TRUE(pump_until([&] { return early("island").size() == 4 && early("dashboard").size() == 4; },
                         std::chrono::seconds(30)))
      << "island: " << early("island").size() << ", dashboard: " << early("dashboard").size();
  EXPECT_EQ(early("island"), want);
  EXPECT_EQ(early("dashboard"), want);
}

// The toolkit's threads (and the log's writer) read the environment while the shell starts:
// nothing may change it then.
TEST_F(WebViewShell, TheShellStartsAndLoadsItsPagesWithoutChangingTheEnvironment) {
  std::lock_guard l(g_setenv_mu);
  std::string names;
  for (const std::string& n : g_setenv_names) names += n + " ";
  EXPECT_TRUE(g_setenv_names.empty()) << "setenv of " << names;
}

// Idle, WebKit's memory-pressure monitor would wake this process every few seconds to read
// the machine's memory figures a byte per system call.
TEST_F(WebViewShell, TheProgramsProcessRunsNoMemoryPressureMonitor) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    names.push_back(name);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "PressureMonitor"), 0);
  EXPECT_GT(names.size(), 3u) << "the toolkit's threads are not seen";
}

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

// Commands answered from worker threads that outlive their answers, as the command workers
// may, while the pages start: every answer reaches its page, and the program goes on. What
// an answer holds of WebKit and JavaScriptCore is let go on the main thread: let go on the
// worker, the last reference to a script context tore its JavaScript machine down beside
// the main thread's use of it.
TEST_F(WebViewShell, AnswersFromWorkerThreadsThatOutliveThemReachThePage) {
  for (const char* label : {"dashboard", "island"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(pump_until([&] { return count("echo-late-back", label) == 20; }, std::chrono::seconds(30)))
        << count("echo-late-back", label) << " of 20";
  }
  EXPECT_EQ(count("echo-late-failed"), 0u);
  // A command let go of unanswered on a worker thread still settles the page's promise.
  for (const char* label : {"dashboard", "island"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(pump_until([&] { return count("unanswered-back", label) + count("unanswered-failed", label) == 1; },
                           std::chrono::seconds(30)));
  }
  // Every worker has let go of its answer; what it held is let go on the main thread.
  EXPECT_TRUE(pump_until([] { return g_workers_done.load() == 2 * (20 + 1); }, std::chrono::seconds(30)))
      << g_workers_done.load();
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_contexts_let_go_elsewhere.load(), 0) << "script contexts let go on a worker thread";
  ASSERT_TRUE(barrier());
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

// A page that has said which events it listens to gets only those; a page that has said
// nothing gets them all. The pieces of a streamed text emitted at once reach it as fewer
// events, in their place between the others, and it ends with the whole text.
TEST_F(WebViewShell, APageGetsOnlyTheEventsItListensToAndStreamedPiecesFold) {
  json::Value names = json::Value::array();
  for (const char* n : {"test-barrier", "test-href", "polish-done"}) names.push_back(json::Value(std::string(n)));
  json::Value args = json::Value::object();
  args.set("names", names);
  ask("dashboard", "test-listen", args);
  ASSERT_TRUE(next_note("listening", "dashboard", 0));
  ASSERT_TRUE(barrier());
  const std::size_t island_before = events("island").size();
  std::string whole;
  std::thread([&] {
    shell().emit("processing-started", "null");
    for (int i = 0; i < 500; ++i) {
      const std::string piece = i % 2 ? "好" : "\"";
      whole += i % 2 ? "好" : "\"";
      shell().emit("polish-streaming", json::write(json::Value(piece)));
    }
    shell().emit("polish-done", json::write(json::Value(whole)));
  }).join();
  ASSERT_TRUE(barrier());
  const std::vector<std::string> all = events("island");
  const std::vector<std::string> island(all.begin() + static_cast<std::ptrdiff_t>(island_before), all.end());
  ASSERT_GE(island.size(), 3u);
  EXPECT_EQ(island.front(), "processing-started null");
  std::string shown;
  std::size_t pieces = 0;
  for (std::size_t i = 1; i + 2 < island.size(); ++i) {
    ASSERT_TRUE(island[i].starts_with("polish-streaming ")) << island[i];
    shown += json::parse(island[i].substr(std::string_view("polish-streaming ").size()))->as_string();
    ++pieces;
  }
  EXPECT_EQ(shown, whole) << "the island ends with the whole text, in order";
  EXPECT_LT(pieces, 50u) << "500 pieces emitted at once reached the page one by one";
  EXPECT_EQ(island[island.size() - 2], "polish-done " + json::write(json::Value(whole)));
  const std::vector<std::string> dashboard = events("dashboard");
  std::vector<std::string> unasked;
  for (const std::string& e : dashboard) {
    if (!e.starts_with("test-") && !e.starts_with("polish-done")) unasked.push_back(e);
  }
  EXPECT_TRUE(unasked.empty()) << unasked.size() << " events reached the dashboard that it does not listen to, first "
                               << unasked.front();
  EXPECT_EQ(std::count_if(dashboard.begin(), dashboard.end(), [](const std::string& e) { return e.starts_with("polish-done"); }), 1);
}

// A page that begins to listen to an event while the program is busy gets every one of them
// sent after it began, though the program heard of it only later, each in its place among
// the events the page listened to already.
TEST_F(WebViewShell, EventsSentWhileAPagesListenIsOnItsWayReachItInOrder) {
  json::Value names = json::Value::array();
  for (const char* n : {"test-barrier", "test-listen-late", "late-y"}) names.push_back(json::Value(std::string(n)));
  json::Value args = json::Value::object();
  args.set("names", names);
  const std::size_t listened = notes("listening", "dashboard").size();
  ask("dashboard", "test-listen", args);
  ASSERT_TRUE(next_note("listening", "dashboard", listened));
  ASSERT_TRUE(barrier());
  const std::size_t before = events("dashboard").size();

  json::Value late = json::Value::array();
  late.push_back(json::Value(std::string("late-x")));
  json::Value late_args = json::Value::object();
  late_args.set("names", late);
  late_args.set("after", 200);
  const std::size_t acknowledged = notes("listening-late", "dashboard").size();
  ask("dashboard", "test-listen-late", late_args);
  // Once the page has the request, the main loop is kept busy for a while, as a program that
  // is drawing or starting is, while the page begins to listen and events keep coming.
  ASSERT_TRUE(next_note("listen-soon", "dashboard", notes("listen-soon", "dashboard").size()));
  struct Sent {
    std::string event;
    std::chrono::system_clock::time_point at;
  };
  std::mutex sent_mu;
  std::vector<Sent> sent;
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    for (int i = 0; !stop; ++i) {
      for (const char* name : {"late-x", "late-y"}) {
        const std::string payload = std::to_string(i);
        {
          std::lock_guard l(sent_mu);
          sent.push_back({std::string(name) + " " + payload, std::chrono::system_clock::now()});
        }
        shell().emit(name, payload);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto busy_until = std::chrono::system_clock::now();
  const bool heard = pump_until([&] { return notes("listening-late", "dashboard").size() > acknowledged; },
                                std::chrono::seconds(30));
  pump_for(std::chrono::milliseconds(300));
  stop = true;
  emitter.join();
  ASSERT_TRUE(heard) << "the page did not begin to listen";
  ASSERT_TRUE(barrier());
  const auto since = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<std::int64_t>(notes("listening-late", "dashboard").back().data.as_double())));

  std::vector<std::string> got;
  const std::vector<std::string> all = events("dashboard");
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].starts_with("late-")) got.push_back(all[i]);
  }
  // In the order sent, nothing twice: what the page got is a part of what was sent, in order.
  std::size_t at = 0;
  for (const std::string& e : got) {
    while (at < sent.size() && sent[at].event != e) ++at;
    ASSERT_LT(at, sent.size()) << e << " came out of its order or twice";
    ++at;
  }
  // Every "late-y", and every "late-x" sent once the page had begun to listen.
  std::vector<std::string> missing;
  std::size_t owed_while_busy = 0;
  for (const Sent& s : sent) {
    const bool owed = s.event.starts_with("late-y") || s.at >= since + std::chrono::milliseconds(2);
    if (!owed) continue;
    owed_while_busy += s.event.starts_with("late-x") && s.at < busy_until;
    if (std::find(got.begin(), got.end(), s.event) == got.end()) missing.push_back(s.event);
  }
  EXPECT_GT(owed_while_busy, 0u) << "the page began to listen only after the program was free again";
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << sent.size() << " events did not reach the page, first "
                               << missing.front();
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

// Whether a menu of this process is up (the web view's own menu is one).
bool menu_shown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    shown |= gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_visible(GTK_WIDGET(w)) && child &&
             GTK_IS_MENU(child);
  }
  g_list_free(all);
  return shown;
}

TEST_F(WebViewShell, NoPageMenuOffersAReloadAndTextFieldsKeepTheirKeys) {
  ASSERT_TRUE(shell().show("dashboard").ok());
  ASSERT_TRUE(shell().focus("dashboard").ok());
  auto pos = shell().outer_position("dashboard");
  ASSERT_TRUE(pos.ok());
  // A right click on the page reaches it, and brings up no menu.
  const std::size_t presses = notes("mousedown", "dashboard").size();
  ASSERT_TRUE(pump_until(
      [&] {
        if (notes("mousedown", "dashboard").size() > presses) return true;
        click(static_cast<int>(pos->x) + 400, static_cast<int>(pos->y) + 300, 3);
        pump_for(std::chrono::milliseconds(300));
        return notes("mousedown", "dashboard").size() > presses;
      },
      std::chrono::seconds(30)));
  pump_for(std::chrono::milliseconds(700));
  const bool shown = menu_shown();
  screenshot("after-right-click");
  if (shown) chord({XK_Escape});
  EXPECT_FALSE(shown) << "the page's menu came up";

  // The keyboard still pastes into and cuts from a text field.
  json::Value focus = json::Value::object();
  focus.set("focus", true);
  ask("dashboard", "test-field", focus);
  auto field = next_note("field", "dashboard", notes("field", "dashboard").size());
  ASSERT_TRUE(field && field->data.find("focused")->as_bool());
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted 粘贴", -1);
  auto value = [&] {
    ask("dashboard", "test-field");
    auto note = next_note("field", "dashboard", notes("field", "dashboard").size());
    return note ? note->data.find("value")->as_string() : std::string("(no answer)");
  };
  ASSERT_TRUE(pump_until(
      [&] {
        if (value() == "pasted 粘贴") return true;
        ask("dashboard", "test-field", focus);
        pump_for(std::chrono::milliseconds(100));
        chord({XK_Control_L, XK_v});
        pump_for(std::chrono::milliseconds(200));
        return value() == "pasted 粘贴";
      },
      std::chrono::seconds(30)))
      << value();
  chord({XK_Control_L, XK_a});
  chord({XK_Control_L, XK_x});
  EXPECT_TRUE(pump_until([&] { return value().empty(); }, std::chrono::seconds(10)));
}

TEST_F(WebViewShell, APagesWindowPositionIsHeldOnTheScreenAndNonNumbersRefused) {
  ASSERT_TRUE(shell().hide("island").ok());
  ASSERT_TRUE(shell().set_position("island", {100, 100}).ok());
  struct Case {
    const char* args;
    std::optional<platform::PhysicalPosition> want;  // none: refused, the window stays
  };
  const Case cases[] = {
      {R"({"x":1e300,"y":-1e300})", platform::PhysicalPosition{32767, -32767}},
      {R"({"x":120.6,"y":-40})", platform::PhysicalPosition{120, -40}},
      {R"({"x":99999999999999999999,"y":-9223372036854775808})", platform::PhysicalPosition{32767, -32767}},
      {R"({"x":1e999,"y":0})", std::nullopt},
      {R"({"x":"1","y":0})", std::nullopt},
      {R"({"x":5})", std::nullopt},
  };
  platform::PhysicalPosition last{100, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    json::Value args = json::Value::object();
    args.set("text", std::string(R"({"kind":"window","name":"set_position","args":)") + c.args + "}");
    const std::size_t seen = notes("raw-reply", "island").size();
    ask("island", "test-raw", args);
    auto reply = next_note("raw-reply", "island", seen);
    ASSERT_TRUE(reply && reply->data.is_object());
    EXPECT_EQ(reply->data.find("ok")->as_bool(), c.want.has_value()) << json::write(reply->data);
    if (c.want) last = *c.want;
    auto pos = shell().outer_position("island");
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(*pos, last) << pos->x << "," << pos->y;
  }
  ASSERT_TRUE(shell().set_position("island", {100, 100}).ok());
}

TEST_F(WebViewShell, EveryWayOfLeavingThePageIsRefusedAndLoggedWithoutItsQuery) {
  testing::LogCapture log;
  struct Case {
    const char* how;
    const char* to;     // null: an address outside the scheme
    const char* shown;  // how the log names it
  };
  const Case cases[] = {
      {"blank", nullptr, "http://127.0.0.1:59999/blank"},
      {"open", nullptr, "http://127.0.0.1:59999/open"},
      {"form", nullptr, "http://127.0.0.1:59999/form"},
      {"location", nullptr, "http://127.0.0.1:59999/location"},
      // Each window keeps its own page: another page of the scheme (as a dropped address
      // goes there), and its own page loaded again, which would start it anew.
      {"location", "quilnex-app://localhost/island.html?token=secret", "quilnex-app://localhost/island.html"},
      {"location", "quilnex-app://localhost/index.html", "quilnex-app://localhost/index.html"},
      {"form", "quilnex-app://localhost/index.html", "quilnex-app://localhost/index.html"},
      {"blank", "quilnex-app://localhost/island.html", "quilnex-app://localhost/island.html"},
  };
  // The pages' receivers are in first, so each request runs as the page's answer to a
  // delivered event, not later from the events held for a page without one (a link with a
  // target, clicked from there, can be stopped before any navigation is asked).
  ASSERT_TRUE(barrier());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.shown);
    const std::size_t lines_before = log.text().size();
    json::Value args = json::Value::object();
    args.set("how", c.how);
    if (c.to) args.set("to", c.to);
    ask("dashboard", "test-nav", args);
    const std::string line = fmt::format("navigation of the dashboard window to {} refused", c.shown);
    if (std::string_view(c.how) == "open") {
      // A script may not open windows: the opening fails before any navigation.
      auto opened = next_note("opened", "dashboard", 0);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(!opened->data.as_bool() || log.text().find(line) != std::string::npos);
    } else {
      EXPECT_TRUE(pump_until([&] { return log.text().find(line, lines_before) != std::string::npos; },
                             std::chrono::seconds(10)))
          << log.text();
    }
    ASSERT_TRUE(barrier());
    auto href = next_note("href", "dashboard", (ask("dashboard", "test-href"), notes("href", "dashboard").size()));
    ASSERT_TRUE(href);
    EXPECT_EQ(href->data.as_string(), "quilnex-app://localhost/index.html");
  }
  // Within its own document the page moves freely (the dashboard's routes are fragments).
  json::Value hash = json::Value::object();
  hash.set("hash", "#/settings");
  const std::size_t seen = notes("hash-set", "dashboard").size();
  ask("dashboard", "test-hash", hash);
  ASSERT_TRUE(next_note("hash-set", "dashboard", seen));
  ASSERT_TRUE(barrier());
  auto href = next_note("href", "dashboard", (ask("dashboard", "test-href"), notes("href", "dashboard").size()));
  ASSERT_TRUE(href);
  EXPECT_EQ(href->data.as_string(), "quilnex-app://localhost/index.html#/settings");
  EXPECT_EQ(log.text().find("index.html#"), std::string::npos);
  EXPECT_EQ(count("loaded", "dashboard"), 1u);
  EXPECT_EQ(count("loaded", "island"), 1u);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  EXPECT_EQ(log.text().find("frag"), std::string::npos);
}

// Another X client destroys a window (xdotool windowclose does XDestroyWindow): the next
// show brings it back with its page as it was.
TEST_F(WebViewShell, AWindowDestroyedByAnotherProgramComesBackWithItsPage) {
  testing::LogCapture log;
  ASSERT_TRUE(shell().show("dashboard").ok());
  auto before = shell().native_window("dashboard");
  ASSERT_TRUE(before);
  ASSERT_TRUE(pump_until([&] { return viewable(*before); }, std::chrono::seconds(10)));
  json::Value hash = json::Value::object();
  hash.set("hash", "#/history");
  const std::size_t seen = notes("hash-set", "dashboard").size();
  ask("dashboard", "test-hash", hash);
  ASSERT_TRUE(next_note("hash-set", "dashboard", seen));

  Display* d = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(d, nullptr);
  XDestroyWindow(d, static_cast<Window>(*before));
  XSync(d, False);
  XCloseDisplay(d);
  // Before the shell has heard of it, a window operation still asks the X server about the
  // window (as the toolkit's own pointer query did once while the window was unmapped): the
  // server's error for a window that is gone must not end the program.
  (void)shell().set_click_through("dashboard", false);
  ASSERT_TRUE(pump_until([&] { return !shell().is_visible("dashboard"); }, std::chrono::seconds(10)))
      << "the shell never heard of the destruction";

  // The tray's "打开控制台": show and focus.
  ASSERT_TRUE(shell().show("dashboard").ok());
  ASSERT_TRUE(shell().focus("dashboard").ok());
  std::optional<std::uint64_t> after;
  ASSERT_TRUE(pump_until(
      [&] {
        after = shell().native_window("dashboard");
        return after && *after != *before && viewable(*after);
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(shell().is_visible("dashboard"));
  // The same page, in the same state, still hearing events and answering.
  ASSERT_TRUE(barrier());
  auto href = next_note("href", "dashboard", (ask("dashboard", "test-href"), notes("href", "dashboard").size()));
  ASSERT_TRUE(href);
  EXPECT_EQ(href->data.as_string(), "quilnex-app://localhost/index.html#/history");
  EXPECT_EQ(count("loaded", "dashboard"), 1u);
  EXPECT_NE(log.text().find("the dashboard window was destroyed by another program"), std::string::npos);
  EXPECT_NE(log.text().find("which another program destroyed, failed (X error 3): ignored"), std::string::npos);
  screenshot("dashboard-back");
}

// Every top-level window the toolkit made that is not one of the shell's (the client
// leader, hidden and unnamed windows, a tray icon's) destroyed by another program: the
// toolkit's next request about each (a property change, as GDK makes on the client leader)
// fails with BadWindow, which does not end the program; the shell's windows still work.
TEST_F(WebViewShell, TheToolkitsOtherTopLevelsDestroyedByAnotherProgramEndNothing) {
  testing::LogCapture log;
  ASSERT_TRUE(shell().show("dashboard").ok());
  auto dashboard = shell().native_window("dashboard");
  ASSERT_TRUE(dashboard);
  ASSERT_TRUE(pump_until([&] { return viewable(*dashboard); }, std::chrono::seconds(10)));
  Display* gdk = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The toolkit's windows carry its client's resource base: the dashboard's id without the
  // bits the X server leaves to each client (Xvfb's default mask).
  const XID mask = 0x1FFFFF;
  const XID base = *dashboard & ~mask;
  auto island = shell().native_window("island");
  std::vector<Window> others;
  {
    Display* d = XOpenDisplay(desktop_->display().c_str());
    ASSERT_NE(d, nullptr);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n));
    for (unsigned i = 0; i < n; ++i) {
      const Window w = children[i];
      if ((w & ~mask) != base || w == *dashboard || (island && w == *island)) continue;
      others.push_back(w);
    }
    if (children) XFree(children);
    for (Window w : others) XDestroyWindow(d, w);
    XSync(d, False);
    XCloseDisplay(d);
  }
  ASSERT_FALSE(others.empty());
  const Atom note = XInternAtom(gdk, "_QUILNEX_TEST_NOTE", False);
  for (Window w : others) {
    XChangeProperty(gdk, w, note, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
  }
  XSync(gdk, False);
  (void)pump_until([] { return false; }, std::chrono::milliseconds(500));
  // Still running, and the shell's windows still answer.
  ASSERT_TRUE(shell().hide("dashboard").ok());
  ASSERT_TRUE(shell().show("dashboard").ok());
  ASSERT_TRUE(barrier());
  EXPECT_NE(log.text().find("which another program destroyed, failed (X error 3): ignored"), std::string::npos);
  RecordProperty("destroyed", std::to_string(others.size()));
}

TEST_F(WebViewShell, TheTrayIconIsWrittenOnlyIntoAPrivateFolderAndNeverThroughALink) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path victim = tmp.path() / "victim.txt";
  { std::ofstream(victim) << "precious"; }
  auto folder = [&](const char* name, mode_t mode) {
    fs::path p = tmp.path() / name;
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const fs::path own = folder("own", 0700);
  fs::create_symlink(victim, own / "quilnex-tray.png");
  const fs::path behind_link = folder("behind-link", 0700);
  fs::create_directory_symlink(behind_link, tmp.path() / "linked");
  const fs::path open = folder("open", 0755);
  const fs::path foreign = folder("foreign", 0700);
  // Only root can give a folder away.
  const bool gave_away = ::chown(foreign.c_str(), 4242, 4242) == 0;

  struct Case {
    const char* name;
    fs::path runtime_dir;
    fs::path must_stay_empty;
    bool made;
  };
  const Case cases[] = {
      {"a folder of another user", foreign, foreign, false},
      {"a link to a folder", tmp.path() / "linked", behind_link, false},
      {"a folder open to others", open, open, false},
      {"no folder", "", "", false},
      {"the user's own folder with a link planted at the icon's name", own, "", true},
  };
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_dir == foreign && !gave_away) continue;
    platform::DesktopShellConfig config;
    config.serve = [](const std::string&) -> util::Result<platform::PageResponse, std::string> {
      return util::unexpected(std::string("no pages"));
    };
    config.runtime_dir = c.runtime_dir.string();
    auto made = platform::create_desktop_shell(std::move(config), {});
    ASSERT_TRUE(made.ok()) << made.error();
    platform::TraySpec spec;
    spec.tooltip = "test";
    spec.icon_png = png;
    spec.items = {{"show", "show"}};
    auto tray = (*made)->create_tray(std::move(spec));
    EXPECT_EQ(tray.ok(), c.made) << (tray.ok() ? "" : tray.error());
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    if (!c.must_stay_empty.empty()) {
      EXPECT_TRUE(fs::is_empty(c.must_stay_empty));
    }
  }
  struct stat st{};
  ASSERT_EQ(::lstat((own / "quilnex-tray.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream icon(own / "quilnex-tray.png", std::ios::binary);
  EXPECT_EQ(std::vector<unsigned char>(std::istreambuf_iterator<char>(icon), {}), png);
}

}  // namespace
}  // namespace quilnex
