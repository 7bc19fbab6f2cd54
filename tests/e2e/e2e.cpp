/*
 * Drives the program from outside for the end-to-end tests and reads back what it did. SetUp
 * brings up the desktop, the sound server and the local servers, then exports their addresses
 * through the environment, which programs started later inherit. A test writes settings, starts
 * the program and waits for its pages, then acts through keys, pointer, speech or the editor.
 * Results come from the log, the X window list, the accessibility tree and history.db, mostly by
 * polling. The launch counter names each run's output file, and a failed test copies those files
 * before anything is stopped.
 */
#include "e2e/e2e.h"

#include "app/island.h"
#include "desktop/accessible.h"

// Before Xlib, whose macros (Bool, Status) clash with these headers' names.
#include "platform/linux/handles.h"
#include "platform/linux/x11.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/poll.h"
#include "util/json.h"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace quilnex::testing::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened raises no error: the stream drops the text.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// GoogleTest has no current test info outside a running test, hence the fallback. Inside one the
// result has the form "Suite.Test" and names the artefact folder.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "session";
}

std::string describe(const std::vector<RecordedRequest>& requests) {
  std::string out;
  for (const RecordedRequest& r : requests) {
    out += "=== " + r.method + " " + r.target + "\n" + r.raw + "\n";
  }
  return out;
}

}  // namespace

// A null name makes Xlib read DISPLAY, so the object must be built after the desktop is up. A
// failed open leaves display_ null, which ok() reports and the methods treat as nothing to do.
Keyboard::Keyboard() { display_ = XOpenDisplay(nullptr); }

Keyboard::~Keyboard() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// The key stays down until release() is called with the same code, so a test can hold it. XSync
// returns only once the server has handled the request.
void Keyboard::press(unsigned code) {
  if (!display_) return;
  XTestFakeKeyEvent(static_cast<Display*>(display_), code, True, CurrentTime);
  XSync(static_cast<Display*>(display_), False);
}

void Keyboard::release(unsigned code) {
  if (!display_) return;
  XTestFakeKeyEvent(static_cast<Display*>(display_), code, False, CurrentTime);
  XSync(static_cast<Display*>(display_), False);
}

void Keyboard::type(std::string_view text) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (char c : text) {
    // Printable ASCII characters are their own keysyms.
    const KeySym sym = c == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(d, sym);
    // A character no key of the layout produces is skipped, so the typed text can be shorter than
    // `text`.
    if (code == 0) continue;
    // Column 0 is what the key gives without Shift. For 'A' the key gives 'a', which differs, so
    // Shift is held around the tap; for 'a' they match and no Shift is sent.
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
  }
}

Mouse::Mouse() { display_ = XOpenDisplay(nullptr); }

Mouse::~Mouse() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void Mouse::move(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  // Screen -1 means the screen the pointer is already on.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

void Mouse::click(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  move(x, y);
  // The page sees the pointer arrive before the press, as with a hand on the mouse.
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void Mouse::scroll(int x, int y, int steps) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  move(x, y);
  // The X core protocol reports the wheel as buttons, 4 for up and 5 for down, one press and
  // release per notch. Steps of -3 give three taps of button 4; 0 only moves the pointer.
  const unsigned button = steps > 0 ? 5 : 4;
  for (int i = 0; i < (steps > 0 ? steps : -steps); ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
  }
}

std::vector<ManagedWindow> managed_windows() {
  std::vector<ManagedWindow> out;
  Display* d = platform::x11::open_display();  // a window closing meanwhile is no exit
  if (!d) return out;
  Atom list_atom = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  platform::XFreed<unsigned char> data;
  // The length counts 32-bit units, so at most 4096 window ids are read.
  if (XGetWindowProperty(d, DefaultRootWindow(d), list_atom, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                         &after, data.out()) == Success &&
      data) {
    // Xlib returns format-32 items as an array of long, which is 8 bytes wide on 64-bit Linux, so
    // a cast to a 32-bit type would misread the ids.
    const auto* ids = reinterpret_cast<const unsigned long*>(data.get());
    for (unsigned long i = 0; i < count; ++i) {
      // A window that closes after the list was read fails the queries below and stays in the
      // result with size 0, pid 0 and not viewable.
      ManagedWindow w;
      w.id = ids[i];
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w.id, &a)) {
        w.width = a.width;
        w.height = a.height;
        w.viewable = a.map_state == IsViewable;
      }
      platform::XFreed<unsigned char> pid;
      unsigned long n = 0;
      // A window without the property still yields Success, with zero items, so the test of n is
      // what tells them apart.
      if (XGetWindowProperty(d, w.id, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, pid.out()) ==
              Success &&
          pid && n == 1) {
        w.pid = static_cast<long>(*reinterpret_cast<const unsigned long*>(pid.get()));
      }
      out.push_back(w);
    }
  }
  platform::x11::close_display(d);
  return out;
}

long active_window_pid() {
  Display* d = platform::x11::open_display();  // a window closing meanwhile is no exit
  if (!d) return 0;
  long pid = 0;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  platform::XFreed<unsigned char> data;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &n, &after, data.out()) == Success &&
      data && n == 1) {
    const unsigned long active = *reinterpret_cast<const unsigned long*>(data.get());
    // The active window's id is looked up in the managed list to get its process; an id that is
    // not listed leaves the answer 0.
    for (const ManagedWindow& w : managed_windows()) {
      if (w.id == active) pid = w.pid;
    }
  }
  platform::x11::close_display(d);
  return pid;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return poll_until(done, limit, 50ms);
}

// A failed ASSERT returns from here at once, and GoogleTest still calls TearDown, so the members
// created further down may be null there.
void EndToEnd::SetUp() {
  desktop_ = &DesktopSession::get();
  ASSERT_TRUE(desktop_->ok()) << desktop_->error();
  ASSERT_TRUE(desktop_->start_sound_server(sound_server_)) << desktop_->error();
  keys_ = std::make_unique<Keyboard>();
  ASSERT_TRUE(keys_->ok());
  speech_ = std::make_unique<SpeechServer>();
  backend_ = std::make_unique<BackendServer>();
  analytics_ = std::make_unique<AnalyticsServer>();
  config_home_ = tmp_.path() / "config";
  artifacts_ = DesktopSession::artifact_dir() / "e2e" / test_name();
  // The program inherits the desktop's variables (DISPLAY, the buses, PULSE_SERVER) from
  // this process; these point it at its own data folder and the local services.
  setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
  // The variables outlive the fixture in this process, so they must be overwritten (last argument
  // 1): each test has its own servers and data folder.
  setenv("QUILNEX_SUPABASE_URL", backend_->base_url().c_str(), 1);
  setenv("QUILNEX_SITE_URL", backend_->base_url().c_str(), 1);
  setenv("QUILNEX_SUPABASE_ANON_KEY", "local", 1);
  setenv("QUILNEX_ANALYTICS_HOST", analytics_->base_url().c_str(), 1);
  setenv("QUILNEX_ANALYTICS_KEY", "e2e", 1);
  // Where a person watching the run looks (import -display :N -window root shot.png).
  std::cerr << "e2e desktop " << desktop_->display() << ", data folder " << data_dir().string() << "\n";
}

void EndToEnd::TearDown() {
  // Comes before the stops, so that the screenshot still shows the program and the editor.
  if (HasFailure()) save_artifacts();
  // The program ends before the servers it talks to.
  program_.stop();
  editor_.reset();
  if (speech_) speech_->http().stop();
  if (backend_) backend_->stop();
  if (analytics_) analytics_->stop();
}

void EndToEnd::save_artifacts() {
  // Takes the errors of the create, rename and copy calls, so a file that does not exist, such as
  // the log of a program that never started, is passed over without an exception and the rest is
  // still saved.
  std::error_code ec;
  fs::create_directories(artifacts_, ec);
  if (desktop_ && desktop_->ok()) {
    fs::path shot = desktop_->screenshot("failure");
    if (!shot.empty()) fs::rename(shot, artifacts_ / "screen.png", ec);
  }
  fs::copy_file(log_path(), artifacts_ / "quilnex.log", fs::copy_options::overwrite_existing, ec);
  fs::copy_file(data_dir() / "settings.json", artifacts_ / "settings.json", fs::copy_options::overwrite_existing, ec);
  // Both start() and run_once() raise launches_ before naming their file, so numbering begins at
  // 1: one call of each leaves quilnex-1.out and quilnex-2.out.
  for (int i = 1; i <= launches_; ++i) {
    std::string name = "quilnex-" + std::to_string(i) + ".out";
    fs::copy_file(tmp_.path() / name, artifacts_ / name, fs::copy_options::overwrite_existing, ec);
  }
  if (speech_) {
    std::string ws;
    // A message over 200 bytes is replaced by its size, so one of 640 bytes appears as "<640
    // bytes>".
    for (const std::string& m : speech_->http().ws_messages()) ws += (m.size() > 200 ? "<" + std::to_string(m.size()) + " bytes>" : m) + "\n";
    write_text(artifacts_ / "speech-requests.txt", describe(speech_->http().requests()) + "=== WebSocket messages\n" + ws);
  }
  if (backend_) write_text(artifacts_ / "backend-requests.txt", describe(backend_->requests()));
  if (analytics_) write_text(artifacts_ / "analytics-requests.txt", describe(analytics_->requests()));
  std::cerr << "artefacts of the failure: " << artifacts_ << "\n";
}

// `extra_fields` holds object members without the braces, such as "a": 1, "b": true. A failed
// assertion returns from this function only, with settings.json not written; the calling test runs
// on unless it checks for the failure.
void EndToEnd::write_settings(const std::string& extra_fields) {
  fs::create_directories(data_dir());
  // Sets the folder's mode to exactly 0700, whatever the umask left.
  fs::permissions(config_home_ / "quilnex", fs::perms::owner_all, fs::perm_options::replace);
  // The program reads only a complete file: every field of the defaults, the local speech
  // server, then the test's own fields laid over them.
  settings::Settings defaults;
  defaults.quilnex_server_url = speech_->base_url();
  util::json::Value fields = settings::to_json(defaults);
  if (!extra_fields.empty()) {
    auto extra = util::json::parse("{" + extra_fields + "}");
    ASSERT_TRUE(extra && extra->is_object()) << "not JSON object members: " << extra_fields;
    for (const util::json::Member& m : extra->as_object()) fields.set(m.key, m.value);
  }
  auto checked = settings::settings_from_value(fields);
  ASSERT_TRUE(checked) << "the program would refuse these settings: " << util::json::write(fields);
  // Written from the checked value, not from `fields`, so the file holds what the settings reader
  // accepted.
  write_text(data_dir() / "settings.json", settings::settings_to_file_text(*checked));
}

bool EndToEnd::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{executable_};
  argv.insert(argv.end(), args.begin(), args.end());
  program_ = Child(argv, tmp_.path() / ("quilnex-" + std::to_string(++launches_) + ".out"));
  // True means only that a process exists; its pages are not ready until wait_for_pages() says so.
  return program_.pid() > 0;
}

int EndToEnd::run_once(const std::vector<std::string>& args, std::chrono::milliseconds limit, std::string* output) {
  std::vector<std::string> argv{executable_};
  argv.insert(argv.end(), args.begin(), args.end());
  // A Child of its own, so program_ and the calls built on it keep referring to the running
  // instance.
  Child other(argv, tmp_.path() / ("quilnex-" + std::to_string(++launches_) + ".out"));
  int status = other.wait(static_cast<int>(limit.count()));
  // Filled after a timeout too, with what the process had printed by then.
  if (output) *output = other.log();
  return status;
}

std::string EndToEnd::log() const { return read_text(log_path()); }

// Searches the whole log on each poll, so a line written before the call satisfies it at once. It
// cannot wait for a second occurrence of the same text.
bool EndToEnd::wait_for_log(const std::string& line_part, std::chrono::milliseconds limit) {
  return wait_until([&] { return log().find(line_part) != std::string::npos; }, limit);
}

std::vector<ManagedWindow> EndToEnd::program_windows() {
  std::vector<ManagedWindow> out;
  // Windows that state no process carry pid 0, so a pid that is not positive must not reach the
  // comparison.
  if (program_.pid() <= 0) return out;
  for (const ManagedWindow& w : managed_windows()) {
    if (w.pid == program_.pid()) out.push_back(w);
  }
  return out;
}

// The part must lie within one element's text: with texts "Listen" and "ing", shows("Listening")
// is false.
bool IslandLook::shows(std::string_view part) const {
  for (const std::string& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

namespace {
// Compared for equality with the document's accessible name, so a page whose title differs at all
// counts as absent.
constexpr std::string_view kIslandDocument = "Quilnex Island";
constexpr std::string_view kDashboardDocument = "Quilnex - AI Voice Input";

// The showing elements inside the document named `title`; nullopt when it is not there.
std::optional<std::vector<const AccessibleNode*>> document_nodes(const AccessibleTree& tree, std::string_view title) {
  std::optional<std::vector<const AccessibleNode*>> out;
  // Stays -1 until the document is found, then holds its depth. The loop relies on parents being
  // listed before their descendants: with depths 0, 1 (the document), 2, 3, 1 it collects the
  // nodes at 2 and 3 and stops at the second 1.
  int depth = -1;
  for (const AccessibleNode& n : tree.nodes()) {
    if (depth >= 0 && n.depth <= depth) break;
    if (depth >= 0 && n.showing) out->push_back(&n);
    if (depth < 0 && n.role == "document web" && n.name == title) {
      depth = n.depth;
      // Set before any child is seen, so a document with nothing showing gives an empty list and
      // not nullopt.
      out.emplace();
    }
  }
  return out;
}
}  // namespace

bool EndToEnd::island_shown() {
  for (const ManagedWindow& w : program_windows()) {
    // The program's windows share one pid, so the island is recognised by its exact width.
    if (w.width == static_cast<int>(app::kIslandWidth) && w.viewable) return true;
  }
  return false;
}

IslandLook EndToEnd::island() {
  IslandLook look;
  // The window state and the texts come from separate queries moments apart, so they can disagree
  // while the island is appearing or closing.
  look.shown = island_shown();
  const AccessibleTree tree = AccessibleTree::of_process(program_pid(), kIslandDocument);
  if (auto nodes = document_nodes(tree, kIslandDocument)) {
    for (const AccessibleNode* n : *nodes) {
      if (!n->label().empty()) look.texts.push_back(n->label());
    }
  }
  return look;
}

bool EndToEnd::wait_for_pages(std::chrono::milliseconds limit) {
  // `limit` applies to each of the three waits in turn, so the default of 30 s can add up to 90 s.
  if (!wait_for_log("The island page loaded", limit) || !wait_for_log("The dashboard page loaded", limit)) return false;
  return wait_until(
      [&] {
        auto dashboard = document_nodes(AccessibleTree::of_process(program_pid()), kDashboardDocument);
        return dashboard && !dashboard->empty();
      },
      limit);
}

bool EndToEnd::open_editor(TextApp::Paste paste, const std::string& executable) {
  editor_ = std::make_unique<TextApp>("Quilnex E2E Editor", paste, executable);
  // Does not wait for the window to become active; focus_editor() does.
  return editor_->ok() && editor_->focus("entry");
}

bool EndToEnd::focus_editor(const std::string& field) {
  if (!editor_ || !editor_->focus(field)) return false;
  // Compares processes, so any managed window of the editor's process counts.
  return wait_until([&] { return active_window_pid() == editor_->pid(); }, 10s);
}

std::optional<std::vector<std::string>> EndToEnd::history() const {
  const fs::path db = data_dir() / "history.db";
  // A database not created yet means no history, which differs from one that cannot be read.
  if (!fs::exists(db)) return std::vector<std::string>{};
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close(h);
    return std::nullopt;
  }
  // The program may hold a lock on the database, so a read retries for up to 2 s before it gives
  // up as busy.
  sqlite3_busy_timeout(h, 2000);
  std::optional<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT polished_text FROM history ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
    rows.emplace();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      rows->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    // Any end but SQLITE_DONE is an error midway, and the rows read so far are dropped so that a
    // partial list does not pass for the whole.
    if (rc != SQLITE_DONE) rows.reset();
  } else if (std::string(sqlite3_errmsg(h)).find("no such table") != std::string::npos) {
    // The file can exist before its table does, which also counts as an empty history.
    rows.emplace();
  }
  // The statement goes first, because sqlite3_close refuses a connection with statements still
  // open.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

bool EndToEnd::speak(const std::string& text) {
  const fs::path wav = make_speech(text);
  return !wav.empty() && play_speech(wav);
}

// The same `name` reuses the same file, so clips to be kept side by side need different names. A
// synthesis that fails or takes over 15 s gives an empty path.
fs::path EndToEnd::make_speech(const std::string& text, const std::string& name) {
  const fs::path wav = tmp_.path() / (name + ".wav");
  Child make({"espeak-ng", "-s", "190", "-w", wav.string(), text}, tmp_.path() / "espeak.log");
  return make.wait(15000) == 0 ? wav : fs::path();
}

bool EndToEnd::play_speech(const fs::path& wav) {
  Child play({"paplay", "--device=quilnex_sink", wav.string()}, tmp_.path() / "paplay.log");
  // A clip that needs more than 30 s to play counts as a failure.
  return play.wait(30000) == 0;
}

}  // namespace quilnex::testing::e2e
