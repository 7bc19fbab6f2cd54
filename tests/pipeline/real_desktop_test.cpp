// Dictation on a real desktop: Xvfb with openbox and the accessibility bus, a private
// PulseAudio whose microphone hears espeak-ng speech or a tone, the local speech server, the
// GTK test editor as the user's application and a real history database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "../audio/audio_helpers.h"
#include "app/dispatch_target.h"
#include "app/shell_ui.h"
#include "context/context.h"
#include "context/uia.h"
#include "desktop/pulse_server.h"
#include "desktop/session.h"
#include "desktop/sink_player.h"
#include "desktop/text_app.h"
#include "history/history.h"
#include "hotkey/dispatch.h"
#include "pipeline/pipeline.h"
#include "platform/fake/data_dir.h"
#include "platform/fake/shell.h"
#include "platform/window_system.h"
#include "servers/speech_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quilnex::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quilnex::testing::Child;
using quilnex::testing::DesktopSession;
using quilnex::testing::SinkPlayer;
using quilnex::testing::SpeechServer;
using quilnex::testing::TextApp;

// The private desktop with its PulseAudio server, the log and a private data folder.
class OnDesktopDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(desktop.start_pulseaudio()) << desktop.error();
  }
  DesktopSession& desktop = DesktopSession::get();
  quilnex::testing::LogCapture log;
  quilnex::testing::TempDir tmp;
  platform::fake::ScopedDataDir data{tmp.path()};
};

TEST_F(OnDesktopDictation, SpokenWordsArriveInTheEditorAndTheHistory) {
  const fs::path speech = tmp.path() / "speech.wav";
  Child espeak({"espeak-ng", "-s", "170", "-w", speech.string(), "Quilnex types what you say"}, tmp.path() / "espeak.log");
  ASSERT_EQ(espeak.wait(10000), 0) << espeak.log();

  TextApp editor("Quilnex Dictation Editor");
  ASSERT_TRUE(editor.ok());
  ASSERT_TRUE(editor.focus("entry"));
  if (platform::windows()->foreground_window() == 0) {
    GTEST_SKIP() << "this build has no X11 window backend: nothing can be pasted";
  }

  SpeechServer server;
  settings::Settings s;
  s.quilnex_server_url = server.base_url();
  s.selected_microphone = quilnex::testing::PulseServer::kMicDescription;
  auto db = history::open_history_db();
  ASSERT_TRUE(db.ok()) << db.error();
  PipelineHooks hooks;
  hooks.capture = [](std::string_view, util::json::Value) {};
  auto state = std::make_shared<AppState>(s, nullptr, std::move(*db), std::nullopt, std::move(hooks));
  // Our own windows are not part of this run; the editor is the only one on screen.
  AppHandle app = std::make_shared<app::ShellUi>(std::make_shared<platform::fake::FakeShell>());

  auto started = start_recording(app, state);
  ASSERT_TRUE(started.ok()) << started.error() << "\n" << log.text();
  Child play({"paplay", "--device=" + std::string(quilnex::testing::PulseServer::kSink), speech.string()},
             tmp.path() / "paplay.log");
  ASSERT_EQ(play.wait(15000), 0) << play.log();
  std::this_thread::sleep_for(300ms);  // the tail of the speech still in the capture's buffers

  auto r = do_process_pipeline(app, state);
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << log.text();
  const std::string polished = std::string(SpeechServer::kSentence) + "。";
  EXPECT_EQ(*r, polished);

  // The server heard real audio: one 40 ms chunk per frame of the recording.
  int chunks = 0;
  for (const std::string& m : server.http().ws_messages()) chunks += m.find(R"("type":"audio_chunk")") != std::string::npos;
  EXPECT_GT(chunks, 10) << "the recognition got too little audio";

  std::optional<std::string> typed;
  for (int i = 0; i < 100 && typed != polished; ++i) {
    typed = editor.get("entry");
    if (typed != polished) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(typed, polished) << log.text();
  desktop.screenshot("dictated");

  // The row is in the database file on disk.
  auto reopened = history::open_history_db();
  ASSERT_TRUE(reopened.ok());
  auto page = history::get_history(**reopened, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].raw_text, SpeechServer::kSentence);
  EXPECT_EQ(page->entries[0].polished_text, polished);
  EXPECT_TRUE(fs::exists(tmp.path() / "history.db"));
  server.http().stop();
}

// The user presses the trigger in an application that has stopped answering (SIGSTOP), so
// the context probe of the start waits on it until its time runs out, and a tone begins at
// the press: the recording still begins before the tone, with all of it. The press goes
// through the dispatcher and the application's own target; the microphone is the real
// capture on the private PulseAudio server, opened before the press as the program does at
// its start.
TEST_F(OnDesktopDictation, TheFirstWordsAreKeptWhileTheStoppedApplicationKeepsTheProbeWaiting) {
  // One second of 440 Hz, stereo at the sink's rate.
  constexpr double kToneSeconds = 1.0;
  const std::vector<float> sine = audio::testing::tone(440, 48000, static_cast<std::size_t>(kToneSeconds * 48000));
  std::vector<std::int16_t> tone;
  for (float v : sine) tone.insert(tone.end(), 2, static_cast<std::int16_t>(v * 32767));
  SinkPlayer player(std::move(tone));
  ASSERT_EQ(player.error(), "");

  TextApp editor("Quilnex First Words Editor");
  ASSERT_TRUE(editor.ok());
  ASSERT_TRUE(editor.focus("entry"));
  ASSERT_TRUE(editor.set("entry", "the user's text"));
  const platform::WindowId window = platform::windows()->foreground_window();
  if (window == 0) GTEST_SKIP() << "this build has no X11 window backend";
  // The editor's tree is on the accessibility bus before it stops: the probe of the press
  // then reaches the application itself and waits for it.
  context::CONTEXT_TARGET_WINDOW.store(window);
  bool probed = false;
  for (auto deadline = std::chrono::steady_clock::now() + quilnex::testing::kStartBound;
       !probed && std::chrono::steady_clock::now() < deadline;) {
    auto r = context::uia::query_with_timeout(false);
    probed = r && r->snapshot && r->snapshot->value_text == "the user's text";
    if (!probed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(probed) << "the editor's entry never showed on the accessibility bus\n" << log.text();

  auto mic = audio::capture::AudioManager::create(std::string(quilnex::testing::PulseServer::kMicDescription));
  ASSERT_TRUE(mic.ok()) << mic.error().to_string() << "\n" << log.text();
  settings::Settings s;
  s.selected_microphone = quilnex::testing::PulseServer::kMicDescription;
  auto db = history::open_history_db();
  ASSERT_TRUE(db.ok()) << db.error();
  PipelineHooks hooks;
  hooks.capture = [](std::string_view, util::json::Value) {};
  auto state = std::make_shared<AppState>(s, nullptr, std::move(*db), std::move(*mic), std::move(hooks));
  auto shell = std::make_shared<platform::fake::FakeShell>();
  shell->add_window("island");
  shell->add_window("dashboard");
  AppHandle app = std::make_shared<app::ShellUi>(shell);
  hotkey::Dispatcher dispatcher(std::make_shared<app::AppDispatchTarget>(app, state, shell));

  // The tone once before the press, heard through the level until it has passed: the
  // fresh server's chain from the sink to the microphone is running, and the level's
  // reading keeps the stream in its short fragment, so no long fragment's latency hides
  // part of the start's wait in audio captured before the start but handed over after it.
  auto level = [&] { return (*state->audio_manager.lock())->get_level(); };
  auto until = [](auto done) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  player.play();
  ASSERT_TRUE(until([&] { return level() > 0.05f; })) << "the tone never reached the microphone";
  ASSERT_TRUE(until([&] { return player.written() && level() < 0.001f; }));

  // The application stops; whatever happens below, it runs again afterwards.
  editor.pause();
  struct Resume {
    TextApp& app;
    ~Resume() { app.resume(); }
  } resume{editor};
  const std::size_t before_press = log.text().size();
  auto press = std::async(std::launch::async,
                          [&] { dispatcher.handle_hotkey_action(hotkey::HotkeyAction::StartRecording); });
  // The tone begins once the dispatcher has the press (its first log line of the start),
  // however late a loaded machine runs the press's thread.
  ASSERT_TRUE(until([&] { return log.text().find("Hotkey: StartRecording", before_press) != std::string::npos; }));
  player.play();
  // Bounded by the probe's own limit.
  ASSERT_EQ(press.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  press.get();
  editor.resume();
  ASSERT_TRUE(get_recording_status(*state)) << log.text();
  // The probe got no answer from the stopped application: it ran out of time, or its
  // bounded call to the application did.
  const std::string pressed = log.text().substr(before_press);
  EXPECT_TRUE(pressed.find("UIAutomation query timed out") != std::string::npos ||
              pressed.find("GetFocusedElement failed") != std::string::npos)
      << "the probe read the stopped application\n" << pressed;

  // The tone's end is in the recording once it has all been written and the newest 20 ms
  // of the recording are quiet again.
  ASSERT_TRUE(until([&] {
    std::vector<float> newest = (*state->audio_manager.lock())->get_samples(2 * 960);
    return player.written() && newest.size() == 2 * 960 && audio::testing::rms(newest) < 0.001;
  })) << "the tone's end never reached the recording";
  auto wav = (*state->audio_manager.lock())->stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();

  // The WAV begins with the quiet before the tone (its 50 ms margin) and then the tone's
  // start, within its first 100 ms; a recording that began late begins inside the tone.
  const std::vector<std::int16_t> got = audio::testing::wav_samples(*wav);
  ASSERT_GT(got.size(), 1600u);
  auto magnitude = [](std::int16_t v) { return std::abs(static_cast<int>(v)); };
  const int peak = magnitude(*std::max_element(got.begin(), got.end(), [&](auto a, auto b) {
    return magnitude(a) < magnitude(b);
  }));
  auto loud = [&](std::int16_t v) { return magnitude(v) > peak / 10; };
  const auto first = static_cast<std::size_t>(std::find_if(got.begin(), got.end(), loud) - got.begin());
  const auto last = got.size() - 1 - static_cast<std::size_t>(std::find_if(got.rbegin(), got.rend(), loud) - got.rbegin());
  EXPECT_GE(first, 160u) << "the WAV begins inside the tone: its start was not kept";
  EXPECT_LT(first, 1600u) << "the tone's start is not within the WAV's first 100 ms";
  // All of the tone from its start on (a slow player only spreads it out).
  EXPECT_GE(last - first, static_cast<std::size_t>(kToneSeconds * 16000) - 320) << "the tone is cut short";
}

}  // namespace
}  // namespace quilnex::pipeline
