// The test's handle on the GTK test application (tests/apps/text_app.cpp), started on the
// private desktop: its process, and commands that set, select and read its fields.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>
#include "support/test_paths.h"

namespace quilnex::testing {

// A key event that reached the editor's window.
struct EditorKey {
  bool press;
  unsigned keycode;  // X keycode
  unsigned modifiers = 0;  // the X modifier state it came with (not compared)
  friend bool operator==(const EditorKey& a, const EditorKey& b) {
    return a.press == b.press && a.keycode == b.keycode;
  }
};

class TextApp {
 public:
  // How the application pastes: as an editor (Ctrl+V), as a terminal emulator
  // (Ctrl+Shift+V only), or on Ctrl+V through a helper process (xclip) that fetches the
  // clipboard.
  enum class Paste { Editor, Terminal, ThroughHelper };

  // Starts the application with `title` and waits (at most kStartBound) until its window is
  // shown and active. ok() tells whether that worked. `executable` is a copy of the application
  // under another name, so that its process is named like another program.
  explicit TextApp(const std::string& title = "Quilnex Test Editor", Paste paste = Paste::Editor,
                   const std::string& executable = quilnex::testing::paths::text_app());
  // The application's executable.
  static std::string executable() { return quilnex::testing::paths::text_app(); }
  ~TextApp();
  TextApp(const TextApp&) = delete;
  TextApp& operator=(const TextApp&) = delete;

  bool ok() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Stops (SIGSTOP, returning once every thread has stopped) or resumes the application, to
  // play a hung program.
  void pause();
  void resume();

  // Commands; false when the application did not answer "ok" within 10 s.
  bool focus(const std::string& field);
  bool set(const std::string& field, const std::string& text);
  bool select(const std::string& field, int start, int end);
  bool copy_image();
  bool copy_text(const std::string& text);
  // Opens (or brings back) a second window of the same process with the field entry2,
  // focused.
  bool open_second_window();
  std::optional<std::string> get(const std::string& field);
  bool has_image();
  std::optional<std::string> clipboard_text();
  // The keys the window received since the start or the last clear_keys.
  std::optional<std::vector<EditorKey>> keys();
  bool clear_keys();
  // Whether the window received a press (or release) of `keycode`.
  bool received(bool press, unsigned keycode);

 private:
  std::string command(const std::string& line, int limit_s = 10);

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
  std::string buffer_;
};

}  // namespace quilnex::testing
