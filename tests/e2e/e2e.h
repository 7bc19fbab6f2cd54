// The whole program on the private desktop, driven only from outside as a person would:
// the real `quilnex` executable with its data folder in a temporary directory and its
// service addresses pointed at the local speech, backend and analytics servers, the GTK
// test editor as the application typed into, keys through XTEST and speech played into
// the PulseAudio sink.
//
// Test suites are named EndToEnd* (CTest label "e2e"; `ctest -L e2e` runs them alone).
// A failing test leaves, under build/<preset>/test-artifacts/e2e/<suite>.<test>/, a
// screenshot, the program's log and output, and every request the servers received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/session.h"
#include "desktop/text_app.h"
#include "servers/analytics_server.h"
#include "servers/backend_server.h"
#include "servers/speech_server.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quilnex::testing::e2e {

// X keycodes of the keys the scenarios press (the fixed evdev layout Xvfb uses).
namespace keycode {
inline constexpr unsigned kRightAlt = 108;
inline constexpr unsigned kEscape = 9;
inline constexpr unsigned kSpace = 65;
inline constexpr unsigned kReturn = 36;
inline constexpr unsigned kTab = 23;
inline constexpr unsigned kControlLeft = 37;
inline constexpr unsigned kV = 55;
}  // namespace keycode

// Key presses through XTEST, from a connection of their own.
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  bool ok() const { return display_ != nullptr; }
  void press(unsigned code);
  void release(unsigned code);
  void tap(unsigned code) {
    press(code);
    release(code);
  }
  // Types printable ASCII text key by key (Shift where the layout needs it).
  void type(std::string_view text);

 private:
  void* display_ = nullptr;  // Display*
};

// The pointer through XTEST, from a connection of its own.
class Mouse {
 public:
  Mouse();
  ~Mouse();
  Mouse(const Mouse&) = delete;
  Mouse& operator=(const Mouse&) = delete;
  bool ok() const { return display_ != nullptr; }
  void move(int x, int y);
  // Moves to (x, y) on the screen and clicks the primary button there.
  void click(int x, int y);
  // Turns the wheel at (x, y): positive steps scroll down.
  void scroll(int x, int y, int steps);

 private:
  void* display_ = nullptr;  // Display*
};

// A top-level window the window manager manages (_NET_CLIENT_LIST).
struct ManagedWindow {
  unsigned long id = 0;
  long pid = 0;  // _NET_WM_PID, 0 when unset
  int width = 0, height = 0;
  bool viewable = false;
};
std::vector<ManagedWindow> managed_windows();
// The process of the window the window manager calls active (_NET_ACTIVE_WINDOW); 0 when none.
long active_window_pid();

// The island as a person sees it: whether its window is on the screen, and the texts of the
// elements its page shows (read through the accessibility bus; none while the page is not
// on the bus).
struct IslandLook {
  bool shown = false;
  std::vector<std::string> texts;
  bool shows(std::string_view part) const;
};

// Polls `done` every 50 ms until it holds or `limit` passes; answers whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The data folder ($XDG_CONFIG_HOME/quilnex) and the files in it.
  std::filesystem::path data_dir() const { return config_home_ / "quilnex"; }
  std::filesystem::path log_path() const { return data_dir() / "logs" / "quilnex.log"; }
  // Writes settings.json before the program starts; `quilnex_server_url` points at the
  // local speech server unless the text sets it.
  void write_settings(const std::string& extra_fields = "");

  // Starts the program in the background (the running instance).
  bool start(const std::vector<std::string>& args = {});
  // Runs another `quilnex` to its end; its exit status, or -1 when it did not end in `limit`.
  int run_once(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(15),
               std::string* output = nullptr);
  bool running() { return program_.running(); }
  // Ends the running instance (TERM, then KILL), as the session's end would.
  void stop_program() { program_.stop(); }
  // The running instance's process id (-1 before start()).
  pid_t program_pid() const { return program_.pid(); }
  // The running instance's exit status once it ends within `limit`; -1 when it does not.
  int wait_for_exit(std::chrono::milliseconds limit) { return program_.wait(static_cast<int>(limit.count())); }

  // The program's log file as it stands.
  std::string log() const;
  bool wait_for_log(const std::string& line_part, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The windows the program shows.
  std::vector<ManagedWindow> program_windows();

  // The island as a person sees it.
  IslandLook island();
  // Whether the island's window is on the screen, from the X server alone: reading the
  // island's accessible tree, as island() does, keeps its web process busy answering.
  bool island_shown();
  // Waits until both pages have loaded ("The island page loaded", "The dashboard page
  // loaded") and the dashboard's page shows its first elements on the accessibility bus
  // (a hidden island is not on the bus; its page, loaded alongside in the same web
  // process, has then subscribed to the program's events too). Events the program sends
  // before a page listens do not reach it, so a person starting to dictate in that moment
  // would see a stale island.
  bool wait_for_pages(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The editor, started with its entry focused; `paste` and `executable` as TextApp takes them
  // (a terminal-like copy of it).
  bool open_editor(TextApp::Paste paste = TextApp::Paste::Editor, const std::string& executable = TextApp::executable());
  // Gives `field` of the editor the focus and waits until the editor's window is the active
  // one, as a person looks before pressing the key.
  bool focus_editor(const std::string& field = "entry");
  TextApp& editor() { return *editor_; }

  // The rows of history.db: polished texts, oldest first; nullopt when the file cannot be read.
  std::optional<std::vector<std::string>> history() const;

  // Makes `text` into speech once (espeak-ng) and plays it into the sink; blocks while it plays.
  bool speak(const std::string& text);
  // The two halves of speak(), for a test that plays the same words many times: the WAV
  // file made (empty on failure), and playing a WAV file into the sink.
  std::filesystem::path make_speech(const std::string& text, const std::string& name = "speech");
  bool play_speech(const std::filesystem::path& wav);

  DesktopSession* desktop_ = nullptr;
  // The sound server SetUp starts (a fixture that runs on each kind sets it first).
  SoundServerOptions sound_server_;
  std::unique_ptr<SpeechServer> speech_;
  std::unique_ptr<BackendServer> backend_;
  std::unique_ptr<AnalyticsServer> analytics_;
  std::unique_ptr<Keyboard> keys_;  // once the desktop is up
  // The program started: this build's unless a benchmark points at another (a release build).
  std::string executable_ = quilnex::testing::paths::program();

 private:
  void save_artifacts();

  TempDir tmp_;
  std::filesystem::path config_home_;
  std::filesystem::path artifacts_;
  Child program_;
  std::unique_ptr<TextApp> editor_;
  int launches_ = 0;
};

}  // namespace quilnex::testing::e2e
