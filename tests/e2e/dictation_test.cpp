// Dictation as a person does it: the trigger key held in the editor, speech into the
// microphone, the key released; and Esc during a recording.
#include "e2e/e2e.h"

namespace quilnex::testing::e2e {
namespace {
using namespace std::chrono_literals;

class EndToEndDictation : public EndToEnd {
 protected:
  // The program running with the local speech server, the editor focused on an empty
  // entry, and an image on the clipboard that a paste must leave in place.
  void start_with_editor() {
    write_settings();
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(editor().set("entry", ""));
    ASSERT_TRUE(editor().copy_image());
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
    ASSERT_TRUE(focus_editor());
  }

  // Holds right Alt and waits until the program has started recording for the editor.
  void begin_recording() {
    keys_->press(keycode::kRightAlt);
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string l = log();
          return l.find("Recording started successfully") != std::string::npos ||
                 l.find("StartRecording blocked") != std::string::npos;
        },
        10s))
        << log();
    ASSERT_EQ(log().find("StartRecording blocked"), std::string::npos) << log();
  }
};

TEST_F(EndToEndDictation, HoldSpeakReleasePastesThePolishedTextKeepsTheClipboardAndRecordsHistory) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(speak("Quilnex types what you say"));
  keys_->release(keycode::kRightAlt);

  const std::string expected = SpeechServer::polish(SpeechServer::kSentence);
  EXPECT_TRUE(wait_until([&] { return editor().get("entry") == expected; }, 20s))
      << "entry: " << editor().get("entry").value_or("<no answer>");
  desktop_->screenshot("pasted");
  EXPECT_EQ(history(), std::vector<std::string>{expected});
  // The old clipboard goes back once the editor has fetched the text.
  EXPECT_TRUE(wait_for_log("Text injected successfully")) << log();
  EXPECT_TRUE(editor().has_image()) << "the paste did not put the clipboard back";
  EXPECT_TRUE(running());
}

TEST_F(EndToEndDictation, EscDuringARecordingPastesNothingAndKeepsNoHistory) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  ASSERT_NO_FATAL_FAILURE(begin_recording());
  ASSERT_TRUE(speak("this is thrown away"));
  keys_->tap(keycode::kEscape);
  ASSERT_TRUE(wait_for_log("Hotkey: EscapeCancel")) << log();
  keys_->release(keycode::kRightAlt);

  // Nothing may reach the editor or the history in the time a dictation takes here.
  EXPECT_FALSE(wait_until([&] { return !editor().get("entry").value_or("").empty(); }, 3s))
      << "pasted: " << editor().get("entry").value_or("");
  EXPECT_EQ(history(), std::vector<std::string>{});
  EXPECT_TRUE(editor().has_image());
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace quilnex::testing::e2e
