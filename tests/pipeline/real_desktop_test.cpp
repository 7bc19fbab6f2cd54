// One dictation on a real desktop: Xvfb with openbox and the accessibility bus, a private
// PulseAudio whose microphone hears espeak-ng speech, the local speech server, the GTK test
// editor as the user's application and a real history database.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/shell_ui.h"
#include "desktop/pulse_server.h"
#include "desktop/session.h"
#include "desktop/text_app.h"
#include "history/history.h"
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
using quilnex::testing::SpeechServer;
using quilnex::testing::TextApp;

TEST(OnDesktopDictation, SpokenWordsArriveInTheEditorAndTheHistory) {
  DesktopSession& desktop = DesktopSession::get();
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  ASSERT_TRUE(desktop.start_pulseaudio()) << desktop.error();
  quilnex::testing::LogCapture log;
  quilnex::testing::TempDir tmp;
  platform::fake::ScopedDataDir data(tmp.path());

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

}  // namespace
}  // namespace quilnex::pipeline
