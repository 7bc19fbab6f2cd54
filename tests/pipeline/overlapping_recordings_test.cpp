// A recording made while the previous one is still being processed: the local speech
// server holds its answer to the first (the live recognition's final transcript, the
// command request) while the user starts the second, and each must end as its own.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/dispatch_target.h"
#include "hotkey/dispatch.h"
#include "pipeline/pipeline_fixture.h"

namespace quilnex::pipeline::testing {
namespace {

using quilnex::testing::RecordedRequest;
using quilnex::testing::WsPeer;
using quilnex::testing::eventually;

inline constexpr platform::WindowId kEditor = 0x2b;

class OverlappingRecordings : public PipelineFixture {
 protected:
  OverlappingRecordings() {
    desk->add_window(platform::fake::FakeAppWindow(
        kEditor, platform::WindowDetails{"main.cpp - Visual Studio Code", "code", 4343, platform::WindowKind::Normal}));
  }
  bool log_has(std::string_view part) { return fx.log.text().find(part) != std::string::npos; }
  void select_in_mail(std::string text) {
    platform::fake::FakeAppWindow w = desk->window(kMail);
    w.selection = std::move(text);
    desk->add_window(w);
  }

  void double_tap_during_the_held_command(bool first_fails);

  // Opens once the test lets the server answer the first recording.
  std::promise<void> release_first;
  std::shared_future<void> first_may_answer = release_first.get_future().share();
};

TEST_F(OverlappingRecordings, ARecordingStartedDuringTheBridgeWaitKeepsItsOwnContextAndWindow) {
  std::atomic<int> connection{0};
  use_server(SpeechServer::Script{}.on_recognition([&, held = first_may_answer](const RecordedRequest&, WsPeer& peer) {
    const int n = connection.fetch_add(1);
    if (n > 0) return SpeechServer::recognise(peer, "第二段");
    // The first recording's live session gives its final transcript only when released.
    recognise_when_released(peer, held, "第一段");
  }));
  cache_session();

  speak();  // in the mail window
  ASSERT_TRUE(eventually([&] { return connection.load() == 1; })) << "its live session is the first connection";
  auto first = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  ASSERT_TRUE(eventually([&] { return log_has("[RealtimeASR] Waiting for bridge thread to finish..."); }));

  // Neither flag is set while the first stop waits: the user starts the next recording in
  // the code editor.
  desk->focus(kEditor);
  speak();
  release_first.set_value();
  auto one = first.get();
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, "第一段。");
  EXPECT_EQ(desk->window(kMail).typed, "第一段。") << "pasted where it was spoken";
  EXPECT_EQ(desk->window(kEditor).typed, "");
  EXPECT_TRUE(get_recording_status(*fx.state)) << "the second recording runs on";

  auto two = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(desk->window(kEditor).typed, "第二段。");
  EXPECT_EQ(desk->window(kMail).typed, "第一段。");

  auto rows = fx.history_rows();  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].polished_text, "第一段。");
  EXPECT_EQ(rows[1].context, "email");
  EXPECT_EQ(rows[0].polished_text, "第二段。");
  EXPECT_EQ(rows[0].context, "code");
}

// The user starts recording B while A still waits for its final answer. From then on B
// alone drives the island: A's stop still pastes A's text and stores its row, but its
// events reach the dashboard alone and it leaves the island's hiding to B.
TEST_F(OverlappingRecordings, TheIslandStaysWithTheNewestRecordingUntilItsOwnEnd) {
  std::atomic<int> connection{0};
  use_server(SpeechServer::Script{}.on_recognition([&, held = first_may_answer](const RecordedRequest&, WsPeer& peer) {
    if (connection.fetch_add(1) > 0) return SpeechServer::recognise(peer, "第二段");
    recognise_when_released(peer, held, "第一段");
  }));
  cache_session();

  speak();  // A
  ASSERT_TRUE(eventually([&] { return connection.load() == 1; }));
  auto first = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  ASSERT_TRUE(eventually([&] { return log_has("[RealtimeASR] Waiting for bridge thread to finish..."); }));
  const std::size_t before_b = fx.shell->events().size();
  speak();  // B, held across A's end
  release_first.set_value();
  auto one = first.get();
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(desk->window(kMail).typed, "第一段。") << "A's paste is unchanged";
  EXPECT_TRUE(log_has("Island left to the newer recording"));
  EXPECT_EQ(fx.ops_count("hide island"), 0);

  // What the island heard from B's start to A's end: B's start alone.
  auto island_events = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto all = fx.shell->events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].window.empty() || all[i].window == kIslandLabel) {
        if (all[i].name != "transcription-streaming") out.push_back(all[i].name);
      }
    }
    return out;
  };
  const std::size_t after_a = fx.shell->events().size();
  EXPECT_EQ(island_events(before_b), (std::vector<std::string>{"recording-started", "context-detected"}));
  std::vector<std::string> dashboard_only;
  for (const auto& e : fx.shell->events()) {
    if (e.window == kDashboardLabel) dashboard_only.push_back(e.name);
  }
  const std::vector<std::string> stop = {"recording-stopped", "processing-started", "context-detected",
                                         "transcription-done", "polish-streaming", "polish-streaming",
                                         "polish-done", "history-added", "injection-done"};
  EXPECT_EQ(dashboard_only, stop)
      << "A's stop still tells the dashboard";

  auto two = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(island_events(after_a), stop)
      << "the island shows each phase of B";
  EXPECT_EQ(hides(1), (std::vector<long long>{2000})) << "B's own end hides the island";
  fx.sleeper.release_all();
  EXPECT_TRUE(eventually([&] { return fx.ops_count("hide island") == 1; }));
  EXPECT_EQ(fx.history_rows().size(), 2u);
}

// Command 1's request is held while the user double-taps again and selects another text;
// then command 1 ends, with its result or with a failure. Either way command 2 stays a
// command with its own target, and its result replaces its own selection.
void OverlappingRecordings::double_tap_during_the_held_command(bool first_fails) {
  std::atomic<int> commands{0};
  use_server(SpeechServer::Script{}.on_command([&, held = first_may_answer, first_fails](const RecordedRequest& r) {
    // The first command's answer waits until the test releases it.
    if (commands.fetch_add(1) == 0) {
      held.wait_for(kBridgeBound);
      if (first_fails) return Reply::with_body(500, "text/plain", "upstream failed");
    }
    auto body = util::json::parse(r.body);
    return SpeechServer::command_ok(
        SpeechServer::apply_command(body->find("spoken_text")->as_string(), body->find("selected_text")->as_string()),
        "rewrite");
  }));
  cache_session();

  // The real dispatcher over the application's own target; its stops run where the test
  // can wait for them.
  std::mutex stops_mu;
  std::vector<std::future<void>> stops;
  auto target = std::make_shared<app::AppDispatchTarget>(fx.app, fx.state, fx.shell);
  hotkey::Dispatcher dispatcher(target, [&](std::function<void()> stop) {
    std::lock_guard lock(stops_mu);
    stops.push_back(std::async(std::launch::async, std::move(stop)));
  });
  auto double_tap_and_speak = [&] {
    dispatcher.handle_hotkey_action(hotkey::HotkeyAction::StartRecording);
    dispatcher.handle_hotkey_action(hotkey::HotkeyAction::StartCommandRecording);
    auto stream = fx.audio->wait_stream();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->push_f32(audio::testing::tone(440, 16000, 16000)));
  };
  auto stop = [&]() -> std::future<void> {
    dispatcher.handle_hotkey_action(hotkey::HotkeyAction::StopCommandRecording);
    std::lock_guard lock(stops_mu);
    return std::move(stops.back());
  };

  select_in_mail("第一个目标");
  double_tap_and_speak();
  auto first = stop();
  ASSERT_TRUE(eventually([&] { return commands.load() == 1; })) << "the first command's request is out";

  select_in_mail("第二个目标");
  double_tap_and_speak();
  ASSERT_TRUE(fx.state->is_command_mode.load());
  release_first.set_value();
  first.get();
  const std::string kFirst = first_fails ? "" : std::string(SpeechServer::kSentence) + "：第一个目标";
  const std::string kSecond = std::string(SpeechServer::kSentence) + "：第二个目标";
  EXPECT_EQ(typed(), kFirst);
  EXPECT_TRUE(fx.state->is_command_mode.load()) << "the first command's end left the second one alone";
  EXPECT_EQ(*fx.state->command_target_text.lock(), "第二个目标");
  EXPECT_FALSE(fx.state->pending_command_result.lock()->has_value())
      << "the first result does not wait in the second command's slot";

  stop().get();
  EXPECT_EQ(commands.load(), 2) << "the second recording was sent as a command";
  EXPECT_EQ(typed(), kFirst + kSecond) << "its result replaces the second selection";
  EXPECT_EQ(*fx.state->pending_command_result.lock(), kSecond);
  EXPECT_FALSE(fx.state->is_command_mode.load());
  auto rows = fx.history_rows();  // a failed command keeps no row
  ASSERT_EQ(rows.size(), first_fails ? 1u : 2u);
  EXPECT_EQ(rows[0].polished_text, kSecond);
}

TEST_F(OverlappingRecordings, ADoubleTapDuringTheHeldCommandRequestStaysACommand) {
  double_tap_during_the_held_command(false);
}

TEST_F(OverlappingRecordings, ACommandThatFailsAfterTheNextDoubleTapLeavesTheNextOneItsTarget) {
  double_tap_during_the_held_command(true);
}

}  // namespace
}  // namespace quilnex::pipeline::testing
