// Dictation as a person does it: the trigger key held in the editor, speech into the
// microphone, the key released; Esc during a recording; a double tap over selected text;
// hands-free recording; and a terminal emulator as the target.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/e2e.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quilnex::testing::e2e {
namespace {
using namespace std::chrono_literals;

// Watches the island from outside while a dictation runs, as a person glances at it: every
// change of what it shows, reduced to the phase it stands for, in order.
class IslandWatch {
 public:
  // `phase_of` names the phase a look stands for; an empty name is a look between phases.
  IslandWatch(std::function<IslandLook()> look, std::function<std::string(const IslandLook&)> phase_of)
      : thread_([this, look = std::move(look), phase_of = std::move(phase_of)] {
          while (!stop_.load()) {
            const std::string phase = phase_of(look());
            {
              std::lock_guard lock(mutex_);
              if (!phase.empty() && (phases_.empty() || phases_.back() != phase)) phases_.push_back(phase);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~IslandWatch() { stop(); }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex_);
    return phases_;
  }
  bool saw(const std::string& phase) {
    std::lock_guard lock(mutex_);
    return std::find(phases_.begin(), phases_.end(), phase) != phases_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> phases_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " → ") + p;
  return out;
}

// The elapsed-time badge ("0:03") that the island shows while it records and processes.
bool shows_time(const IslandLook& look) {
  static const std::regex time("^[0-9]+:[0-9]{2}$");
  for (const std::string& t : look.texts) {
    if (std::regex_match(t, time)) return true;
  }
  return false;
}

// Whether the island shows a recording: its hint until the first words are recognised, then
// those words and its time badge, which it shows the same way while it processes them (the
// phase label above them is not on the accessibility bus). So with words on it, it is a
// recording while the trigger key is held.
bool shows_recording(const IslandLook& look, bool trigger_held) {
  return look.shows("Listening, start speaking") || (trigger_held && shows_time(look));
}

std::string describe(const IslandLook& look) {
  std::string out = look.shown ? "\nisland shown:" : "\nisland hidden:";
  for (const std::string& t : look.texts) out += " [" + t + "]";
  return out;
}

class EndToEndDictation : public EndToEnd {
 protected:
  // The program running with the local speech server and both its pages loaded, the editor
  // focused on an empty entry, and an image on the clipboard that a paste must leave in
  // place.
  void start_with_editor(TextApp::Paste paste = TextApp::Paste::Editor,
                         const std::string& executable = TextApp::executable()) {
    write_settings();
    ASSERT_TRUE(open_editor(paste, executable));
    ASSERT_TRUE(editor().set("entry", ""));
    ASSERT_TRUE(editor().copy_image());
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
    ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
    ASSERT_TRUE(focus_editor());
  }

  // Waits until the program has started recording for the editor (and was not blocked).
  void wait_recording_started(const std::string& started = "Recording started successfully") {
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string l = log();
          return l.find(started) != std::string::npos || l.find("Recording blocked") != std::string::npos ||
                 l.find("blocked by activation policy") != std::string::npos;
        },
        10s))
        << log();
    ASSERT_EQ(log().find("blocked by activation policy"), std::string::npos) << log();
  }

  // Holds right Alt and waits until the program records.
  void begin_recording() {
    keys_->press(keycode::kRightAlt);
    ASSERT_NO_FATAL_FAILURE(wait_recording_started());
  }

  // Waits until the entry holds `want` and the paste has ended (the clipboard is put back
  // only once the paste is over); the entry as it last stood.
  std::string wait_pasted(const std::string& want) {
    wait_until([&] { return editor().get("entry") == want; }, 20s);
    wait_for_log("Text injected successfully");
    wait_for_log("Clipboard put back after the paste");
    return editor().get("entry").value_or("<no answer>");
  }

};

TEST_F(EndToEndDictation, HoldSpeakReleasePastesThePolishedTextKeepsTheClipboardAndRecordsHistory) {
  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  // The rewrite answers only once the island has been seen working on the speech (for at
  // most 15 s), so that its working phase is seen from outside however slowly a loaded
  // machine reads the island; an island that never shows it still fails below.
  auto processing_seen = std::make_shared<std::atomic<bool>>(false);
  speech_ = std::make_unique<SpeechServer>(SpeechServer::Script{}.on_rewrite([expected, processing_seen](const RecordedRequest&) {
    wait_until([&] { return processing_seen->load(); }, 15s);
    return SpeechServer::sse({expected});
  }));
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  // The phases as the island shows them: its hint while it listens and the words
  // recognised so far while the key is held, the time badge while it works on the speech,
  // the text without the badge once inserted.
  std::atomic<bool> held{true};
  IslandWatch watch([&] { return island(); }, [&](const IslandLook& look) -> std::string {
    if (!look.shown) return "hidden";
    if (shows_recording(look, held.load())) return "recording";
    if (shows_time(look)) {
      processing_seen->store(true);
      return "processing";
    }
    if (look.shows(expected)) return "done";
    return "";
  });
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(wait_until([&] { return watch.saw("recording"); }, 10s)) << join(watch.phases()) << describe(island());
  desktop_->screenshot("recording");
  ASSERT_TRUE(speak("Quilnex types what you say"));
  held.store(false);
  keys_->release(keycode::kRightAlt);

  EXPECT_EQ(wait_pasted(expected), expected);
  desktop_->screenshot("pasted");
  EXPECT_EQ(history(), std::vector<std::string>{expected});
  EXPECT_TRUE(editor().has_image()) << "the paste did not put the clipboard back";

  // The island hides itself after showing the inserted text.
  EXPECT_TRUE(wait_until([&] { return watch.phases().back() == "hidden" && watch.saw("done"); }, 10s))
      << join(watch.phases());
  watch.stop();
  EXPECT_EQ(join(watch.phases()), join({"hidden", "recording", "processing", "done", "hidden"}));
  EXPECT_TRUE(running());
}

// Recording A still waits for its final answer (the speech server holds it) when the user
// starts recording B and keeps the key down across A's end. A's text is pasted and kept,
// but the island stays with B, listening, until B's own end, and then shows B's phases.
TEST_F(EndToEndDictation, ARecordingHeldAcrossTheEndOfTheOneBeforeKeepsItsIsland) {
  const std::string first_text = "第一段";
  const std::string first = SpeechServer::polish(first_text);
  const std::string second = SpeechServer::polish(SpeechServer::kSentence);
  // The next live session to open is held: its final answer waits until the test lets go.
  auto hold_next = std::make_shared<std::atomic<bool>>(false);
  auto held_open = std::make_shared<std::atomic<bool>>(false);
  auto release_first = std::make_shared<std::promise<void>>();
  std::shared_future<void> first_may_answer = release_first->get_future().share();
  // Once B is let go, its rewrite answers only after the island has been seen working on
  // its speech (for at most 15 s), so that this phase is seen however slowly a loaded
  // machine reads the island.
  auto await_processing = std::make_shared<std::atomic<bool>>(false);
  auto processing_seen = std::make_shared<std::atomic<bool>>(false);
  speech_ = std::make_unique<SpeechServer>(SpeechServer::Script{}
      .on_rewrite([await_processing, processing_seen](const RecordedRequest& r) {
        if (await_processing->load()) wait_until([&] { return processing_seen->load(); }, 15s);
        std::string text;
        if (auto body = util::json::parse(r.body); body && body->is_object()) {
          if (const util::json::Value* t = body->find("text"); t && t->is_string()) text = t->as_string();
        }
        return SpeechServer::sse({SpeechServer::polish(text)});
      })
      .on_recognition(
      [hold_next, held_open, first_may_answer, first_text](const RecordedRequest&, WsPeer& peer) {
        if (!hold_next->exchange(false)) return SpeechServer::recognise(peer, SpeechServer::kSentence);
        held_open->store(true);
        while (auto msg = peer.read(60s)) {
          if (msg->find(R"("type":"start")") != std::string::npos) peer.send_text(R"({"type":"ready"})");
          if (msg->find(R"("type":"stop")") != std::string::npos) break;
        }
        first_may_answer.wait_for(60s);
        peer.send_text(R"({"type":"final","text":")" + first_text + R"("})");
        peer.send_text(R"({"type":"done"})");
        peer.hold();
      }));
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  // A first dictation caches the speech session, so that the next ones stream.
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(speak("warm up"));
  keys_->release(keycode::kRightAlt);
  ASSERT_EQ(wait_pasted(second), second) << log();
  ASSERT_TRUE(wait_until([&] { return !island().shown; }, 15s));
  ASSERT_TRUE(editor().set("entry", ""));
  ASSERT_TRUE(focus_editor());

  // B's words are recognised while it records, and its island shows them. A's words, raw
  // or polished, must never be on it once B has begun.
  std::atomic<bool> held{false};
  IslandWatch watch([&] { return island(); }, [&](const IslandLook& look) -> std::string {
    if (!look.shown) return "hidden";
    if (look.shows(first_text)) return "A shown";
    if (look.shows(second)) return "B done";
    if (shows_recording(look, held.load())) return "recording";
    if (shows_time(look)) {
      if (await_processing->load()) processing_seen->store(true);
      return "processing";
    }
    return "";
  });
  hold_next->store(true);
  const std::size_t before_a = log().size();
  held.store(true);
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(wait_until([&] { return held_open->load(); }, 10s)) << "A did not stream" << log().substr(before_a);
  ASSERT_TRUE(speak("first part"));
  held.store(false);
  keys_->release(keycode::kRightAlt);
  ASSERT_TRUE(wait_until(
      [&] { return log().find("[RealtimeASR] Waiting for bridge thread to finish...", before_a) != std::string::npos; },
      20s))
      << log().substr(before_a);

  // B, held from before A's end until after the moment A's delayed hide would come.
  // A press within 0.3 s of a release is taken as the key bouncing: B comes after the
  // pause a person makes between two dictations, and once more after another pause if a
  // loaded machine still saw it as a bounce (all well within A's 5 s wait for its answer).
  // The program's answer to each press is waited for, so that a press it handles late is
  // never let go as if it had been a bounce.
  std::this_thread::sleep_for(500ms);
  const std::size_t mark = log().size();
  bool b_started = false;
  for (int attempt = 0; attempt < 2 && !b_started; ++attempt) {
    const std::size_t at = log().size();
    held.store(true);
    keys_->press(keycode::kRightAlt);
    bool bounced = false;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string l = log();
          b_started = l.find("Recording started successfully", at) != std::string::npos;
          bounced = l.find("Trigger press debounced", at) != std::string::npos;
          return b_started || bounced;
        },
        10s))
        << log().substr(at);
    if (!b_started) {
      held.store(false);
      keys_->release(keycode::kRightAlt);
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(b_started) << log().substr(mark);
  // A's answer comes once B records: A waits for it at most 5 s from its release, and a
  // loaded machine can take longer than that to put a newly shown island on the
  // accessibility bus, so the answer does not wait for the island to be seen.
  release_first->set_value();
  ASSERT_TRUE(wait_until([&] { return watch.phases().back() == "recording"; }, 10s))
      << join(watch.phases()) << describe(island());
  const std::size_t b_listening = watch.phases().size();
  ASSERT_TRUE(wait_until([&] { return editor().get("entry") == first; }, 20s))
      << "A's text was not pasted; phases: " << join(watch.phases()) << log();
  EXPECT_TRUE(wait_until([&] { return log().find("Island left to the newer recording", mark) != std::string::npos; },
                         20s))
      << log().substr(mark);
  // A's hide would come 2 s after its paste: the island must still listen for B well after.
  EXPECT_FALSE(wait_until([&] { return !island().shown; }, 5s)) << join(watch.phases());
  desktop_->screenshot("b-listening-after-a");
  ASSERT_TRUE(speak("second part"));
  await_processing->store(true);
  held.store(false);
  keys_->release(keycode::kRightAlt);

  EXPECT_TRUE(wait_until([&] { return editor().get("entry") == first + second; }, 20s))
      << "entry: " << editor().get("entry").value_or("") << log().substr(mark);
  EXPECT_EQ(history(), (std::vector<std::string>{second, first, second}));
  EXPECT_TRUE(wait_until([&] { return watch.phases().back() == "hidden" && watch.saw("B done"); }, 15s))
      << join(watch.phases());
  watch.stop();
  const std::vector<std::string> phases = watch.phases();
  const std::vector<std::string> from_b(phases.begin() + static_cast<std::ptrdiff_t>(b_listening) - 1, phases.end());
  EXPECT_EQ(join(from_b), join({"recording", "processing", "B done", "hidden"})) << "all phases: " << join(phases);
  EXPECT_TRUE(running());
}

// Under openbox's stock bindings (Alt+Space opens the window menu, Alt+F4 closes a window)
// a trigger the window manager binds with Alt, held alone for 2 s, types nothing into the
// editor: neither its press nor one of its repeats.
TEST_F(EndToEndDictation, ATriggerTheWindowManagerBindsWithAltTypesNothingWhileHeld) {
  ASSERT_TRUE(desktop_->window_manager_binds_alt_space(true)) << desktop_->error();
  struct Unbind {
    DesktopSession& s;
    ~Unbind() { s.window_manager_binds_alt_space(false); }
  } unbind{*desktop_};
  struct Case {
    std::string setting, key_name;
    unsigned keycode;
  };
  const Case cases[] = {{"Space", "space", keycode::kSpace}, {"F4", "F4", 70}};
  ASSERT_TRUE(open_editor());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_NO_FATAL_FAILURE(write_settings(R"("hotkey_trigger": ")" + c.setting + R"(", "long_record_key": "F9")"));
    ASSERT_TRUE(editor().set("entry", ""));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log("Grabbed " + c.key_name + " to withhold it")) << log();
    ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
    ASSERT_TRUE(focus_editor());
    ASSERT_TRUE(editor().clear_keys());
    const std::size_t mark = log().size();
    keys_->press(c.keycode);
    std::this_thread::sleep_for(2s);
    keys_->release(c.keycode);
    // The hold recorded, and its dictation has ended.
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string since = log().substr(mark);
          return since.find("Hotkey stop: processed") != std::string::npos ||
                 since.find("Failed to stop/process from hotkey") != std::string::npos;
        },
        40s))
        << log().substr(mark);
    EXPECT_NE(log().substr(mark).find("Recording started successfully"), std::string::npos) << log().substr(mark);
    EXPECT_FALSE(editor().received(true, c.keycode));
    const std::string entry = editor().get("entry").value_or("<no answer>");
    EXPECT_EQ(entry.find(' '), std::string::npos) << "entry: \"" << entry << "\"";
    stop_program();
  }
}

TEST_F(EndToEndDictation, EscDuringARecordingPastesNothingAndKeepsNoHistory) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(speak("this is thrown away"));
  keys_->tap(keycode::kEscape);
  ASSERT_TRUE(wait_for_log("Hotkey: EscapeCancel")) << log();
  keys_->release(keycode::kRightAlt);

  // Nothing may reach the editor or the history in the time a dictation takes here, and
  // the island goes away.
  EXPECT_FALSE(wait_until([&] { return !editor().get("entry").value_or("").empty(); }, 3s))
      << "pasted: " << editor().get("entry").value_or("");
  EXPECT_FALSE(island().shown);
  EXPECT_EQ(history(), std::vector<std::string>{});
  EXPECT_TRUE(editor().has_image());
  EXPECT_TRUE(running());
}

// A double tap with text selected: the spoken instruction rewrites the selection, and the
// result takes its place.
TEST_F(EndToEndDictation, DoubleTapOverASelectionReplacesItWithTheCommandResult) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  ASSERT_TRUE(editor().set("entry", "Dear team, see you tomorrow."));
  ASSERT_TRUE(editor().select("entry", 11, 27));  // "see you tomorrow"
  // The double tap is a gesture in time (a tap under 150 ms, the next press within 350 ms);
  // a loaded machine may see the keys late and read the tap as a short hold, so the gesture
  // is made again then, after the pause a person would make.
  bool command_mode = false;
  for (int attempt = 0; attempt < 3 && !command_mode; ++attempt) {
    const std::size_t mark = log().size();
    keys_->tap(keycode::kRightAlt);
    keys_->press(keycode::kRightAlt);
    command_mode = wait_until([&] { return log().find("double-tap: entering command mode", mark) != std::string::npos; }, 5s);
    if (!command_mode) {
      keys_->release(keycode::kRightAlt);
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_TRUE(command_mode) << log();
  ASSERT_NO_FATAL_FAILURE(wait_recording_started("Command mode: target = selected text"));
  keys_->release(keycode::kRightAlt);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string l = log();
        const std::size_t at = l.rfind("Command mode: target = selected text");
        return at != std::string::npos && l.find("Recording started successfully", at) != std::string::npos;
      },
      10s))
      << log();
  ASSERT_TRUE(speak("make it formal"));
  keys_->tap(keycode::kRightAlt);  // a tap ends the instruction

  const std::string result = SpeechServer::apply_command(SpeechServer::kSentence, "see you tomorrow");
  const std::string expected = "Dear team, " + result + ".";
  EXPECT_EQ(wait_pasted(expected), expected) << log();
  desktop_->screenshot("replaced");
  EXPECT_EQ(history(), std::vector<std::string>{result});
  EXPECT_TRUE(editor().has_image()) << "the paste did not put the clipboard back";
  EXPECT_TRUE(wait_until([&] { return !island().shown; }, 10s));
  EXPECT_TRUE(running());
}

// Hands-free: right Alt and Space together start a recording that goes on after both are
// let go, until right Alt is pressed again.
TEST_F(EndToEndDictation, HandsFreeRecordingGoesOnAfterTheKeysAreReleasedUntilRightAlt) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  keys_->press(keycode::kSpace);
  ASSERT_TRUE(wait_for_log("upgrading to long-record mode")) << log();
  keys_->release(keycode::kSpace);
  keys_->release(keycode::kRightAlt);
  // However quick the chord, the recording shows once both keys are up.
  EXPECT_TRUE(wait_until([&] { return island().shown; }, 5s));
  // About ten seconds of speech with no key held.
  ASSERT_TRUE(speak("The meeting moves to Thursday at ten. Please bring the quarterly figures, "
                    "the draft of the budget and your questions for the team. Lunch is provided."));
  EXPECT_EQ(log().find("Hotkey: StopRecording"), std::string::npos) << "stopped before right Alt";
  keys_->tap(keycode::kRightAlt);

  // X11 cannot keep Space from the editor, so it may have typed a space before the text.
  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  const std::string got = wait_pasted(expected);
  EXPECT_TRUE(got == expected || got == " " + expected) << "entry: " << got;
  EXPECT_EQ(history(), std::vector<std::string>{expected});
  EXPECT_TRUE(editor().has_image()) << "the paste did not put the clipboard back";
  EXPECT_TRUE(running());
}

// A terminal emulator pastes on Ctrl+Shift+V; the editor in terminal mode pastes nothing on
// Ctrl+V, so the text arrives only by the terminal's chord.
TEST_F(EndToEndDictation, ATerminalGetsTheTextThroughCtrlShiftV) {
  TempDir bin;
  const std::filesystem::path terminal = bin.path() / "xfce4-terminal";
  std::filesystem::copy_file(TextApp::executable(), terminal);
  ASSERT_NO_FATAL_FAILURE(start_with_editor(TextApp::Paste::Terminal, terminal.string()));
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(wait_for_log("Detected context: process=xfce4-terminal")) << log();
  ASSERT_TRUE(speak("list the files"));
  keys_->release(keycode::kRightAlt);

  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  EXPECT_EQ(wait_pasted(expected), expected) << log();
  EXPECT_NE(log().find("category=Code"), std::string::npos) << log();
  EXPECT_EQ(history(), std::vector<std::string>{expected});
  EXPECT_TRUE(editor().has_image()) << "the paste did not put the clipboard back";
  EXPECT_TRUE(running());
}

// The probe processes the program `pid` has started and that still run (their pids).
std::vector<long> probe_processes(long pid) {
  std::vector<long> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/N/stat: "N (comm) state ppid ..."; the name may hold spaces and parentheses.
    const std::string stat = read_text(entry.path() / "stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    long ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == pid && stat.substr(open + 1, close - open - 1) == "quilnex-probe" && state != 'Z') {
      found.push_back(std::stol(stat.substr(0, open)));
    }
  }
  return found;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The probe process is started with the program, not by the first dictation's probe: it
// runs before the key is first pressed, and that same process answers the first probe.
TEST_F(EndToEndDictation, TheProbeProcessRunsBeforeTheFirstDictationAndAnswersItsProbe) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  std::vector<long> before;
  ASSERT_TRUE(wait_until([&] { return (before = probe_processes(program_pid())).size() == 1; }, 30s))
      << "no probe process runs before the first dictation\n" << log();
  ASSERT_EQ(count_of(log(), "Started the probe process"), 1u) << log();

  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(speak("Quilnex types what you say"));
  keys_->release(keycode::kRightAlt);
  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  EXPECT_EQ(wait_pasted(expected), expected) << log();
  EXPECT_EQ(probe_processes(program_pid()), before) << log();
  EXPECT_EQ(count_of(log(), "Started the probe process"), 1u) << log();
  EXPECT_EQ(log().find("The probe process"), std::string::npos) << log();
}

// The real xterm pastes only the primary selection, on Shift+Insert: the polished text
// reaches `cat > file` running in it.
TEST_F(EndToEndDictation, ARealXtermRunningCatWritesThePolishedTextToItsFile) {
  TempDir dir;
  const std::filesystem::path typed = dir.path() / "typed.txt";
  write_settings();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
  ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
  // Switched on at start (or on already, from an earlier scenario on the same desktop).
  EXPECT_TRUE(wait_until([&] {
    const std::string l = log();
    return l.find("INFO quilnex_lib::context::uia] Switched the session's accessibility on") != std::string::npos ||
           l.find("The session's accessibility is on") != std::string::npos;
  }, 10s)) << log();
  Child xterm({"xterm", "-T", "Quilnex E2E Terminal", "-e", "sh", "-c", "exec cat > \"$0\"", typed.string()},
              dir.path() / "xterm.log");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(typed) && active_window_pid() == xterm.pid(); }, 20s))
      << "xterm did not come up in front: " << xterm.log();
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(wait_for_log("Detected context: process=xterm")) << log();
  ASSERT_TRUE(speak("list the files"));
  keys_->release(keycode::kRightAlt);

  ASSERT_TRUE(wait_for_log("Text injected successfully")) << log();
  // cat reads whole lines: Return ends the pasted one.
  keys_->tap(keycode::kReturn);
  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  wait_until([&] { return read_text(typed) == expected + "\n"; }, 10s);
  EXPECT_EQ(read_text(typed), expected + "\n") << log();
  desktop_->screenshot("xterm");
  EXPECT_EQ(history(), std::vector<std::string>{expected});
  EXPECT_TRUE(running());
}

// A window that takes no paste chord never fetches the text: the island says the text was
// not inserted and shows it, the text stays on the clipboard for the user, and the history
// keeps it.
TEST_F(EndToEndDictation, APasteTheTargetNeverFetchesIsShownAsNotInsertedAndTheTextStaysOnTheClipboard) {
  // The editor in terminal mode, under its own name: Ctrl+V does nothing there.
  ASSERT_NO_FATAL_FAILURE(start_with_editor(TextApp::Paste::Terminal));
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(speak("this will not land"));
  keys_->release(keycode::kRightAlt);

  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  ASSERT_TRUE(wait_for_log("Text generated but injection failed: Paste not fetched")) << log();
  EXPECT_TRUE(wait_until([&] {
    const IslandLook look = island();
    return look.shows("已生成文字，但未能插入当前输入框") && look.shows(expected);
  }, 5s)) << describe(island());
  desktop_->screenshot("not-inserted");
  EXPECT_EQ(log().find("Text injected successfully"), std::string::npos) << log();
  EXPECT_EQ(editor().get("entry"), "");
  EXPECT_EQ(editor().clipboard_text(), expected);
  EXPECT_EQ(history(), std::vector<std::string>{expected});
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace quilnex::testing::e2e
