// Faults on the road of a dictation, each met by the real program on the private desktop:
// the speech server closing the recognition WebSocket mid-stream, going silent past the
// time-out, failing the rewrite with HTTP 500; the backend down at start; the target window
// closed before the paste; PulseAudio killed during a recording. After each the error has
// reached the island, the program still runs, the next dictation is pasted, and the data
// folder (settings.json, history.db, the stored sign-in) is whole.
//
// One program start serves several faults: each leaves the program idle, which is where
// the next one starts from.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "auth/records.h"
#include "auth/token_store.h"
#include "desktop/accessible.h"
#include "desktop/x_keys.h"
#include "e2e/e2e.h"
#include "platform/linux/x11.h"
#include "settings/settings.h"
#include "util/json.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace quilnex::testing::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the local speech server does wrong for the dictation under way.
enum class Fault {
  Working,
  // The first recognition connection is closed after 10 audio chunks; a later one right
  // after the client's "stop", without any final.
  CloseMidStream,
  // Every recognition connection answers "ready", takes the audio and then stays silent.
  Stall,
  // The rewrite answers HTTP 500.
  Rewrite500,
  // The rewrite waits until the test lets it go (the test closes the editor meanwhile).
  HoldRewrite,
};

std::string text_member(const std::string& body, std::string_view key) {
  auto v = util::json::parse(body);
  if (!v || !v->is_object()) return {};
  const util::json::Value* t = v->find(key);
  return t && t->is_string() ? t->as_string() : std::string{};
}

std::string message_type(const std::string& message) { return text_member(message, "type"); }

// Reads the client's messages until "stop" (true) or the end of the connection (false);
// `after_chunks`, when not 0, ends the read early after that many audio chunks.
bool read_until_stop(WsPeer& peer, int after_chunks = 0) {
  int chunks = 0;
  while (auto msg = peer.read(30s)) {
    std::string type = message_type(*msg);
    if (type == "start") peer.send_text(R"({"type":"ready"})");
    if (type == "audio_chunk" && ++chunks == after_chunks) return true;
    if (type == "stop") return true;
  }
  return false;
}

class EndToEndFaults : public EndToEnd {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EndToEnd::SetUp());
    SpeechServer::Script script;
    script.on_recognition([this](const RecordedRequest&, WsPeer& peer) { recognition(peer); });
    script.on_rewrite([this](const RecordedRequest& r) { return rewrite(r); });
    speech_ = std::make_unique<SpeechServer>(std::move(script));
  }

  void TearDown() override {
    let_rewrite_go();
    EndToEnd::TearDown();
  }

  void recognition(WsPeer& peer) {
    const int connection = ++recognitions_;
    switch (fault_.load()) {
      case Fault::Working:
        SpeechServer::recognise(peer, SpeechServer::kSentence, &audio_bytes_);
        return;
      case Fault::CloseMidStream:
        if (read_until_stop(peer, connection == 1 ? 10 : 0)) peer.close();
        return;
      case Fault::Stall:
        if (read_until_stop(peer)) peer.hold();
        return;
      default:
        SpeechServer::recognise(peer, SpeechServer::kSentence);
        return;
    }
  }

  Reply rewrite(const RecordedRequest& r) {
    const std::string polished = SpeechServer::polish(text_member(r.body, "text"));
    switch (fault_.load()) {
      case Fault::Rewrite500:
        return Reply::with_body(500, "text/plain", "server error");
      case Fault::HoldRewrite: {
        Reply reply = SpeechServer::sse({polished});
        reply.pieces.front().before = [this] {
          std::unique_lock lock(rewrite_mutex_);
          rewrite_waiting_ = true;
          rewrite_cv_.notify_all();
          rewrite_cv_.wait_for(lock, 60s, [this] { return rewrite_released_; });
        };
        return reply;
      }
      default:
        return SpeechServer::sse({polished});
    }
  }

  // The fault for the next dictation; the count of recognition connections starts again.
  void fault(Fault f) {
    fault_ = f;
    recognitions_ = 0;
    std::lock_guard lock(rewrite_mutex_);
    rewrite_waiting_ = false;
    rewrite_released_ = false;
  }

  bool wait_for_held_rewrite() {
    std::unique_lock lock(rewrite_mutex_);
    return rewrite_cv_.wait_for(lock, 30s, [this] { return rewrite_waiting_; });
  }

  void let_rewrite_go() {
    std::lock_guard lock(rewrite_mutex_);
    rewrite_released_ = true;
    rewrite_cv_.notify_all();
  }

  // The program running with the editor in front of it (the program's own window comes up
  // first and takes the focus; the editor then takes it back, as a person clicking into it).
  void start_program() {
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
    ASSERT_TRUE(wait_until([&] { return !program_windows().empty(); }, 20s)) << "the program shows no window";
    // The hotkeys listen before the windows are made: the dashboard, shown as it is made,
    // would take the focus from the editor during the first dictation. The island's page
    // loads last.
    ASSERT_TRUE(wait_for_log("The island page loaded", 60s)) << log();
    ASSERT_NO_FATAL_FAILURE(bring_editor_forward());
  }

  void bring_editor_forward() {
    ASSERT_TRUE(wait_until([&] { return editor().focus("entry") && active_window_pid() == editor().pid(); }, 20s))
        << "the editor does not come to the front";
  }

  // Asks the window manager to close the first window of process `pid`, as its close
  // button does, and waits until the window is gone.
  void close_window_of(long pid) {
    unsigned long window = 0;
    for (const ManagedWindow& w : managed_windows()) {
      if (w.pid == pid && window == 0) window = w.id;
    }
    ASSERT_NE(window, 0u) << "process " << pid << " has no managed window";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // a pager or similar tool: the user's direct action
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(wait_until(
        [&] {
          for (const ManagedWindow& w : managed_windows()) {
            if (w.id == window) return false;
          }
          return true;
        },
        10s))
        << "the window did not close";
  }

  // The log from `mark` (a length of the log) on.
  std::string log_since(std::size_t mark) const {
    std::string all = log();
    return mark < all.size() ? all.substr(mark) : std::string{};
  }

  bool wait_for_log_since(std::size_t mark, const std::string& part, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return log_since(mark).find(part) != std::string::npos; }, limit);
  }

  // Holds right Alt in the editor until the log shows `started`, speaks (when the
  // recording started), and answers the log's length at the press, from which the
  // dictation's own lines follow. `while_held` runs after the speech, before the key is
  // released.
  std::size_t dictate(const std::function<void()>& while_held = {},
                      const std::string& started = "Recording started successfully") {
    // As a person, only once the last dictation is over, and not within the trigger's
    // debounce after its release.
    if (stop_pending_) {
      EXPECT_TRUE(wait_until(
          [&] {
            std::string since = log_since(last_mark_);
            return since.find("Hotkey stop: processed") != std::string::npos ||
                   since.find("Failed to stop/process from hotkey") != std::string::npos;
          },
          40s))
          << log_since(last_mark_);
    }
    std::this_thread::sleep_until(last_release_ + 500ms);
    std::size_t mark = last_mark_ = log().size();
    bring_editor_forward();
    if (::testing::Test::HasFatalFailure()) return mark;
    EXPECT_TRUE(editor().set("entry", ""));
    keys_->press(keycode::kRightAlt);
    last_press_ = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_log_since(mark, started)) << log_since(mark);
    stop_pending_ = started == "Recording started successfully";
    if (stop_pending_) {
      if (speech_wav_.empty()) speech_wav_ = make_speech("Quilnex types what you say");
      EXPECT_TRUE(play_speech(speech_wav_));
    }
    if (while_held) while_held();
    keys_->release(keycode::kRightAlt);
    last_release_ = std::chrono::steady_clock::now();
    return mark;
  }

  // A dictation that works: the polished text lands in the editor and in the history.
  void dictate_and_expect_paste(const std::string& why) {
    SCOPED_TRACE(why);
    fault(Fault::Working);
    rows_.push_back(kPolished);
    std::size_t mark = dictate();
    EXPECT_TRUE(wait_until([&] { return editor().get("entry") == kPolished; }, 20s))
        << "entry: " << editor().get("entry").value_or("<no answer>") << "\n"
        << log_since(mark);
    EXPECT_TRUE(wait_until([&] { return history() == rows_; }, 5s));
    EXPECT_TRUE(running());
  }

  // The island's page, read through the accessibility bus, shows each of `texts` (any one
  // of a group: the page speaks English or Chinese) within 30 s. On a heavily loaded machine
  // the bus sometimes never lists the island's window while it is up; a page that was never
  // read is reported and left to the log's check, a page read without the texts fails.
  void expect_island_shows(const std::vector<std::vector<std::string>>& texts) {
    AccessibleTree tree;
    bool read = false;
    const bool shown = wait_until(
        [&] {
          tree = AccessibleTree::of_process(program_pid(), kIslandPage);
          const std::string on_page = island_text(tree);
          read = read || !on_page.empty();
          for (const auto& group : texts) {
            bool any = false;
            for (const std::string& t : group) any = any || on_page.find(t) != std::string::npos;
            if (!any) return false;
          }
          return true;
        },
        30s);
    if (!shown && !read) {
      std::cerr << "note: the island's page was not on the accessibility bus; \"" << texts.back().front()
                << "\" is checked in the log only\n";
      return;
    }
    EXPECT_TRUE(shown) << "the island does not show \"" << texts.back().front() << "\":\n" << tree.dump();
  }
  void expect_island_error(const std::string& message) {
    expect_island_shows({{"Processing failed", "处理失败"}, {message}});
  }

  // Whether the island's window is up (a hidden island leaves the accessibility bus).
  bool island_up() {
    const AccessibleTree tree = AccessibleTree::of_process(program_pid(), kIslandPage);
    for (const AccessibleNode& n : tree.nodes()) {
      if (n.role == "document web" && n.name == kIslandPage && n.showing) return true;
    }
    return false;
  }
  // The island goes away by itself after a fault (3,000 ms after an error, 3,200 ms after a
  // failed paste): nothing is left on the screen.
  void expect_island_hides() {
    EXPECT_TRUE(wait_until([&] { return !island_up(); }, 8s)) << "the island stays on the screen";
  }

  // The names and texts of the elements of the island's page, one a line.
  static std::string island_text(const AccessibleTree& tree) {
    std::string out;
    const auto& nodes = tree.nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].role != "document web" || nodes[i].name != kIslandPage) continue;
      for (std::size_t j = i + 1; j < nodes.size() && nodes[j].depth > nodes[i].depth; ++j) {
        out += nodes[j].name + "\n" + nodes[j].text + "\n";
      }
    }
    return out;
  }

  // A failed dictation: the stop ends with `error`, the island shows it, nothing is pasted
  // and the program goes on.
  void expect_error_shown(std::size_t mark, const std::string& error) {
    // The island shows an error for 3 s: it is read from the release on.
    expect_island_error(error);
    desktop_->screenshot("error");
    EXPECT_TRUE(wait_for_log_since(mark, "Processing pipeline failed: " + error, 10s)) << log_since(mark);
    expect_island_hides();
    EXPECT_EQ(editor().get("entry"), "") << "a failed dictation pasted something";
    EXPECT_TRUE(wait_until([&] { return history() == rows_; }, 5s));
    EXPECT_TRUE(running());
  }

  // settings.json reads as the program wrote it, nothing was set aside as unreadable, and
  // history.db is whole with every row so far.
  void expect_data_intact() {
    EXPECT_FALSE(fs::exists(data_dir() / "settings.json.bad"));
    std::ifstream in(data_dir() / "settings.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = settings::settings_from_text(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->quilnex_server_url, speech_->base_url());
    EXPECT_EQ(history(), rows_);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data_dir() / "history.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string check;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    EXPECT_EQ(check, "ok");
  }

  // The program started and its first dictation pasted; its X clients (`clients_`) and the
  // one that made its windows, GTK's (`toolkit_`).
  void start_and_find_clients() {
    ASSERT_NO_FATAL_FAILURE(write_settings());
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("first dictation"));
    const std::vector<ManagedWindow> windows = program_windows();
    ASSERT_FALSE(windows.empty());
    clients_ = x_clients_of(program_pid());
    for (const XClient& c : clients_) {
      if ((windows.front().id & ~c.mask) == c.base) toolkit_ = c;
    }
    ASSERT_NE(toolkit_.base, 0u) << "no client made the program's windows";
  }
  std::vector<XClient> clients_;
  XClient toolkit_;

  const std::string kPolished = SpeechServer::polish(SpeechServer::kSentence);
  static constexpr const char* kIslandPage = "Quilnex Island";  // the island page's title
  std::vector<std::string> rows_;  // what history.db must hold by now
  std::size_t last_mark_ = 0;      // the log's length at the last dictation's press
  std::chrono::steady_clock::time_point last_press_, last_release_;
  // The audio the speech server has received (16 kHz 16-bit mono).
  std::atomic<std::size_t> audio_bytes_{0};
  bool stop_pending_ = false;  // a stop thread runs for the last dictation
  fs::path speech_wav_;

 private:
  std::atomic<Fault> fault_{Fault::Working};
  std::atomic<int> recognitions_{0};
  std::mutex rewrite_mutex_;
  std::condition_variable rewrite_cv_;
  bool rewrite_waiting_ = false;
  bool rewrite_released_ = false;
};

TEST_F(EndToEndFaults, BackendDownAtStartThenTheSpeechServerFailsEachWayAndTheNextDictationWorks) {
  // Signed in from an earlier run, with an access token that has run out, and the backend
  // unreachable now: the start signs the user in from the stored record.
  const auth::AuthTokens tokens{"e2e-access", "e2e-refresh", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 600};
  auth::UserInfo user;
  user.id = "00000000-0000-4000-8000-00000000e2e0";
  user.email = "e2e@quilnex.test";
  // Short time-outs, so that the stall ends in seconds; onboarding done for this user.
  ASSERT_NO_FATAL_FAILURE(write_settings(R"("api_timeout_secs": 3, "onboarding_completed_users": {")" + user.id +
                                         R"(": true})"));
  ASSERT_TRUE(auth::token_store::save_tokens(tokens));
  ASSERT_TRUE(auth::token_store::save_user_info(user));
  backend_->stop();

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(wait_for_log("Transient refresh failure, trying local cache")) << log();
  ASSERT_TRUE(wait_for_log("Session restored (offline/local) for: e2e@quilnex.test")) << log();
  ASSERT_TRUE(wait_for_log("[Prewarm] Quilnex session ready")) << log();
  EXPECT_EQ(auth::token_store::load_tokens(), tokens);
  EXPECT_EQ(auth::token_store::load_user_info(), user);
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("with the backend down"));

  {
    SCOPED_TRACE("the speech server closes the recognition WebSocket mid-stream");
    fault(Fault::CloseMidStream);
    std::size_t mark = dictate();
    EXPECT_NE(log_since(mark).find("[Quilnex Stream] 连接语音流"), std::string::npos) << "not streaming";
    expect_error_shown(mark, "STT 失败: WS closed without result");
    // The close reaches the reader, or first the audio frame being sent, as the network has it.
    const std::string since = log_since(mark);
    EXPECT_TRUE(since.find("[Stream] 流式 STT 失败: WS 连接关闭") != std::string::npos ||
                since.find("[Stream] 流式 STT 失败: 发送音频帧") != std::string::npos)
        << since;
  }
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the closed WebSocket"));

  {
    SCOPED_TRACE("the speech server stalls past the time-out");
    fault(Fault::Stall);
    std::size_t mark = dictate();
    expect_error_shown(mark, "STT 失败: 等待识别结果超时 (3s)");
  }
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the stall"));

  {
    SCOPED_TRACE("the rewrite answers HTTP 500");
    fault(Fault::Rewrite500);
    // What was recognised is kept in the history even though the polish failed.
    rows_.push_back(std::string(SpeechServer::kSentence));
    std::size_t mark = dictate();
    expect_error_shown(mark, "润色失败: 润色请求失败: HTTP 500 - server error");
  }
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the failed rewrite"));

  expect_data_intact();
  EXPECT_EQ(auth::token_store::load_tokens(), tokens);
  EXPECT_EQ(auth::token_store::load_user_info(), user);
}

// The keyboard hook's own connection to the X server broken from outside (a KillClient of
// its window): the program goes on, the hook is started again, and a dictation works.
TEST_F(EndToEndFaults, TheKeyboardHooksConnectionKilledThenTheNextDictationWorks) {
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(wait_for_log("Grabbed Alt_R to withhold it")) << log();
  const std::size_t mark = log().size();
  ASSERT_TRUE(kill_client_of("Quilnex keyboard hook"));
  ASSERT_TRUE(wait_for_log_since(mark, "X connection lost; the keyboard hook ends"))
      << log_since(mark) << (running() ? "" : "\nthe program has ended");
  ASSERT_TRUE(wait_for_log_since(mark, "Restarting hotkey listener...", 30s)) << log_since(mark);
  ASSERT_TRUE(wait_for_log_since(mark, "Grabbed Alt_R to withhold it")) << log_since(mark);
  EXPECT_TRUE(running());
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the hook's connection was killed"));
  expect_data_intact();
}

// Each X connection of the program broken from outside (an XKillClient on its client, as
// xkill does) while the user holds the trigger: the dictation is pasted, or it fails with
// its reason in the log, the program goes on, and the next dictation is pasted. Last, GTK's
// own connection, which GTK cannot open again: the program ends, and the log says the
// connection was closed while the X server still runs.
TEST_F(EndToEndFaults, EachXConnectionKilledDuringADictationThenTheNextDictationWorks) {
  ASSERT_NO_FATAL_FAILURE(start_and_find_clients());
  ASSERT_GT(clients_.size(), 2u) << "the program has too few X connections";
  auto describe = [](const XClient& c) {
    std::string out = fmt::format("the client 0x{:x}", c.base);
    for (const std::string& w : c.windows) out += " \"" + w + "\"";
    return out;
  };
  for (const XClient& c : clients_) {
    if (c.base == toolkit_.base) continue;
    SCOPED_TRACE(describe(c) + " killed during a dictation");
    fault(Fault::Working);
    bool killed = false;
    const std::size_t mark = dictate([&] { killed = kill_x_client(c.base); });
    // Connections come and go (each dictation's stop has one of its own): one gone by now
    // was not the program's to lose.
    if (!killed) continue;
    const bool settled = wait_until(
        [&] {
          const std::string since = log_since(mark);
          return editor().get("entry") == kPolished ||
                 since.find("Failed to stop/process from hotkey") != std::string::npos ||
                 since.find("Text generated but injection failed") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(settled) << "entry: " << editor().get("entry").value_or("<no answer>") << "\n" << log_since(mark);
    std::cerr << "note: " << describe(c) << " killed: "
              << (editor().get("entry") == kPolished ? "the dictation was pasted" : "the dictation failed") << "\n";
    EXPECT_TRUE(running()) << log_since(mark);
    if (!running()) return;
    // A lost hook is started again: the next press needs its grab.
    if (log_since(mark).find("the keyboard hook ends") != std::string::npos) {
      EXPECT_TRUE(wait_until(
          [&] {
            const std::string since = log_since(mark);
            const auto restarted = since.find("Restarting hotkey listener...");
            return restarted != std::string::npos &&
                   since.find("Grabbed Alt_R to withhold it", restarted) != std::string::npos;
          },
          30s))
          << log_since(mark);
    }
    // Its row is in the history once its stop is over, whatever became of the paste.
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string since = log_since(mark);
          return since.find("Hotkey stop: processed") != std::string::npos ||
                 since.find("Failed to stop/process from hotkey") != std::string::npos;
        },
        30s))
        << log_since(mark);
    if (auto rows = history()) rows_ = *rows;
    ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after " + describe(c) + " was killed"));
  }
  {
    SCOPED_TRACE("GTK's connection killed");
    const std::size_t mark = log().size();
    ASSERT_TRUE(kill_x_client(toolkit_.base));
    EXPECT_NE(wait_for_exit(20s), -1) << "the program did not end\n" << log_since(mark);
    EXPECT_TRUE(wait_for_log_since(mark, "the connection was closed while the X server still runs")) << log_since(mark);
  }
  expect_data_intact();
}

// Another program destroys the program's top-level windows (xdotool windowclose does
// XDestroyWindow): those not on the screen at idle (the client leader, the hidden dashboard
// and the toolkit's unnamed ones), then those on the screen (the island, the tray's) while
// the user holds the trigger. The program goes on each time, and the next dictation is
// pasted.
TEST_F(EndToEndFaults, TheProgramsTopLevelWindowsDestroyedByAnotherProgramEndNothing) {
  ASSERT_NO_FATAL_FAILURE(start_and_find_clients());
  // Destroys the toolkit's top-level windows that are (or are not) on the screen now; how
  // many. Those the window manager manages sit in its frames, the others on the root.
  auto destroy = [&](bool shown) {
    // Errors recorded, not fatal: a window may vanish between the questions.
    Display* d = platform::x11::open_display();
    if (d == nullptr) return 0;
    std::vector<Window> tops;
    for (const ManagedWindow& w : program_windows()) tops.push_back(w.id);
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
      for (unsigned i = 0; i < n; ++i) {
        if ((children[i] & ~toolkit_.mask) == toolkit_.base) tops.push_back(children[i]);
      }
      XFree(children);
    }
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    int destroyed = 0;
    for (Window w : tops) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, w, &a) == 0 || (a.map_state == IsViewable) != shown) continue;
      XDestroyWindow(d, w);
      ++destroyed;
    }
    XSync(d, False);
    platform::x11::close_display(d);
    return destroyed;
  };
  {
    SCOPED_TRACE("the windows not on the screen destroyed at idle");
    const std::size_t mark = log().size();
    EXPECT_GT(destroy(false), 0);
    ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the hidden windows were destroyed"));
    EXPECT_TRUE(running()) << log_since(mark);
  }
  {
    SCOPED_TRACE("the windows on the screen destroyed during a dictation");
    fault(Fault::Working);
    rows_.push_back(kPolished);
    int destroyed = 0;
    const std::size_t mark = dictate([&] { destroyed = destroy(true); });
    EXPECT_GT(destroyed, 0);
    EXPECT_TRUE(wait_until([&] { return editor().get("entry") == kPolished; }, 20s))
        << "entry: " << editor().get("entry").value_or("<no answer>") << "\n"
        << log_since(mark);
    EXPECT_TRUE(running()) << log_since(mark);
    if (!running()) return;
    ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the shown windows were destroyed"));
  }
  expect_data_intact();
}

// The faults that involve the sound server, on each kind of it with the microphone paced
// like a device.
class EndToEndSoundFaults : public EndToEndFaults, public ::testing::WithParamInterface<SoundServerKind> {
 protected:
  void SetUp() override {
    sound_server_ = {.kind = GetParam(), .paced = true};
    EndToEndFaults::SetUp();
  }
};

TEST_P(EndToEndSoundFaults, TargetClosedBeforeThePasteAndTheSoundServerKilledMidRecordingThenTheNextDictationWorks) {
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("first dictation"));

  {
    SCOPED_TRACE("the target window is closed before the paste");
    fault(Fault::HoldRewrite);
    rows_.push_back(kPolished);
    std::size_t mark = dictate();
    ASSERT_TRUE(wait_for_held_rewrite()) << log_since(mark);
    ASSERT_NO_FATAL_FAILURE(close_window_of(editor().pid()));
    // The island shows the dictation under way; once the accessibility bus, busy with the
    // editor's departure, lists it again (bounded: see expect_island_shows), the paste may come.
    (void)wait_until([&] { return island_up(); }, 10s);
    let_rewrite_go();
    // Nothing is clicked or pasted elsewhere: the island reports the failed paste and the
    // text is in the history.
    expect_island_shows({{kPolished}, {"已生成文字，但未能插入当前输入框"}});
    desktop_->screenshot("injection-failed");
    EXPECT_TRUE(wait_for_log_since(mark, "Text generated but injection failed: Target window closed: ")) << log_since(mark);
    EXPECT_EQ(log_since(mark).find("Clicking at saved position"), std::string::npos) << log_since(mark);
    expect_island_hides();
    EXPECT_TRUE(wait_until([&] { return history() == rows_; }, 5s));
    EXPECT_TRUE(running());
    ASSERT_TRUE(open_editor());
  }
  ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the closed target"));

  {
    SCOPED_TRACE("the sound server is killed during a recording");
    // What was recorded before the server died is still recognised and pasted.
    rows_.push_back(kPolished);
    std::size_t mark = dictate([&] { desktop_->kill_sound_server(); });
    EXPECT_TRUE(wait_for_log_since(mark, "Audio stream error (device likely disconnected)")) << log_since(mark);
    EXPECT_TRUE(wait_until([&] { return editor().get("entry") == kPolished; }, 20s)) << log_since(mark);
    EXPECT_TRUE(wait_until([&] { return history() == rows_; }, 5s));
    EXPECT_TRUE(running());
    ASSERT_TRUE(desktop_->start_sound_server(sound_server_)) << desktop_->error();
    // The capture looks for the sound server again by itself and runs a new stream once it
    // answers, before anyone presses.
    EXPECT_TRUE(wait_for_log_since(mark, "The microphone is back: capturing from")) << log_since(mark);
  }
  {
    // The first recording after the sound server came back finds the stream running and
    // keeps the whole hold, as every later one does.
    audio_bytes_ = 0;
    ASSERT_NO_FATAL_FAILURE(dictate_and_expect_paste("after the sound server came back"));
    const double held = std::chrono::duration<double>(last_release_ - last_press_).count();
    const double sent = static_cast<double>(audio_bytes_.load()) / 32000;
    EXPECT_GT(sent, held - 0.3) << "a hold of " << held << " s sent " << sent << " s of audio";
  }

  expect_data_intact();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndToEndSoundFaults, ::testing::ValuesIn(kSoundServers),
                         sound_server_test_name<::testing::TestParamInfo<SoundServerKind>>);

}  // namespace
}  // namespace quilnex::testing::e2e
