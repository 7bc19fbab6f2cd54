// The built island page in the real WebKitGTK window on the private desktop: the page
// renders and sizes its window to the idle card, an emitted "recording-started" turns it
// into the recording card (the window grows with it), a double click reaches the core as
// `show_dashboard`, a long failure shows as a two-line notice, and screenshots are saved.
//
// A program of its own rather than a test case: the shell's main loop owns the main thread
// and the process ends with _exit once the checks are done.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/windows.h"
#include "platform/desktop_shell.h"
#include "desktop/session.h"
#include "platform/linux/handles.h"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using quilnex::platform::PageMessage;
using quilnex::platform::PageReply;

struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// The mapped window that shows the island page, found by its title below `parent` (the
// window manager puts each top-level window into a frame of its own).
std::optional<Geometry> find_island(Display* d, Window parent) {
  Window root = 0, up = 0;
  quilnex::platform::XFreed<Window> children;
  unsigned count = 0;
  if (XQueryTree(d, parent, &root, &up, children.out(), &count) == 0) return std::nullopt;
  std::optional<Geometry> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    const Window w = children.get()[i];
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
    quilnex::platform::XFreed<char> name;
    const bool ours = XFetchName(d, w, name.out()) != 0 && name && std::string(name.get()) == "Quilnex";
    if (!ours) {
      found = find_island(d, w);
      continue;
    }
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    found = Geometry{x, y, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)};
  }
  return found;
}

std::optional<Geometry> island_geometry(Display* d) { return find_island(d, DefaultRootWindow(d)); }

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

int failures = 0;
void check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  std::fflush(stdout);
  if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path artifacts = argc > 1 ? argv[1] : "test-artifacts/pages";
  // The process ends by _exit, running no destructors: the desktop is stopped first.
  quilnex::testing::DesktopSession& desktop = quilnex::testing::DesktopSession::get();
  if (!desktop.ok()) {
    std::printf("FAIL no private desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  // As the program does, before any thread starts.
  quilnex::platform::prepare_toolkit_environment();
  XInitThreads();

  std::atomic<bool> dashboard_asked{false};
  quilnex::platform::DesktopShellConfig config;
  config.serve = [](const std::string& path) -> quilnex::util::Result<quilnex::platform::PageResponse, std::string> {
    auto served = quilnex::app::serve_asset(quilnex::app::embedded_assets(), path);
    if (!served) return quilnex::util::unexpected(served.error());
    return quilnex::platform::PageResponse{std::move(served->bytes), std::move(served->content_type)};
  };
  config.content_security_policy = quilnex::app::content_security_policy("http://127.0.0.1:9");
  config.page_config.set("backendUrl", "http://127.0.0.1:9");
  config.page_config.set("version", "0.1.0");
  config.page_config.set("platform", "linux");
  config.on_page_message = [&](PageMessage m, PageReply reply) {
    if (m.kind == "command" && m.name == "show_dashboard") dashboard_asked = true;
    reply(std::string("null"));
  };

  // The island window as the program makes it.
  std::vector<quilnex::platform::WindowSpec> windows;
  for (auto& spec : quilnex::app::window_specs()) {
    if (spec.label == "island") windows.push_back(spec);
  }

  auto created = quilnex::platform::create_desktop_shell(std::move(config), std::move(windows));
  if (!created) {
    std::printf("FAIL the shell did not start: %s\n", created.error().c_str());
    desktop.stop();
    return 1;
  }
  std::shared_ptr<quilnex::platform::Shell> shell = *created;

  std::thread([shell, &dashboard_asked, &desktop, artifacts, display = desktop.display()] {
    Display* d = XOpenDisplay(display.c_str());
    unsigned last_height = 0;
    auto height_is = [d, &last_height](unsigned h) {
      auto g = island_geometry(d);
      if (g) last_height = g->height;
      return g && g->height == h;
    };
    (void)shell->set_position("island", {106, 40});
    (void)shell->show_without_focus("island");
    check(wait_for([&] { return height_is(44); }, 30s), "the page renders and sizes its window to the idle card (44 px)");
    if (last_height != 44) std::printf("     the window is %u px high\n", last_height);

    shell->emit("recording-started", "null");
    shell->emit("context-detected", R"({"window_info":{"process_name":"gedit","title":"notes"},"category":"Document"})");
    shell->emit("transcription-streaming", R"("Hello from the real window")");
    check(wait_for([&] { return height_is(96); }, 10s), "recording-started turns it into the recording card (96 px)");

    std::this_thread::sleep_for(300ms);  // let a few frames of the waveform draw
    std::filesystem::create_directories(artifacts);
    const std::string shot = (artifacts / "island-webkit-recording.png").string();
    const std::string cmd = "import -display " + display + " -window root " + shot;
    check(std::system(cmd.c_str()) == 0, "a screenshot is saved");

    if (auto g = island_geometry(d)) {
      XTestFakeMotionEvent(d, -1, g->x + 214, g->y + 40, 0);
      for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
      }
      XFlush(d);
    }
    check(wait_for([&] { return dashboard_asked.load(); }, 10s), "a double click asks for the dashboard");

    // A failure cut to 44 Chinese characters takes a second line under the title, in
    // WebKit as in the browser tests: the notice is taller than one of a single line.
    shell->emit("recording-error",
                R"("语音服务器无法连接：连接被拒绝，请检查网络设置或代理配置后再试一次，如果问题仍然存在请联系我们的支持团队")");
    check(wait_for([&] { return island_geometry(d) && !height_is(96) && last_height > 60 && last_height < 120; }, 10s),
          "a long failure shows as a two-line notice");
    if (last_height <= 60 || last_height >= 120) std::printf("     the window is %u px high\n", last_height);
    std::this_thread::sleep_for(200ms);
    const std::string notice = (artifacts / "island-webkit-notice.png").string();
    check(std::system(("import -display " + display + " -window root " + notice).c_str()) == 0,
          "a screenshot of the notice is saved");

    XCloseDisplay(d);
    std::fflush(stdout);
    // On the main thread, so GTK never sees its X server go away.
    const int code = failures == 0 ? 0 : 1;
    shell->run_on_main([&desktop, code] {
      desktop.stop();
      _exit(code);
    });
  }).detach();

  quilnex::platform::run_main_loop();
  return 1;
}
