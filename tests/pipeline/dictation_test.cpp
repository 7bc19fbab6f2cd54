// A dictation from start to paste against the scripted desktop and the local speech
// server: the outcomes of the stop, with their events, island delays, history rows and
// usage events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "pipeline/pipeline_fixture.h"
#include "pipeline/realtime_bridge.h"
#include "support/log_capture.h"

namespace quilnex::pipeline::testing {
namespace {

using quilnex::testing::RecordedRequest;
using quilnex::testing::WsPeer;
using Strings = std::vector<std::string>;

// Both strings are built at start-up in the order they stand here, so kPolished must stay below
// kSentence. The sentence is 14 characters, or 42 bytes in UTF-8; the added full stop makes the
// polished text 15 characters and 45 bytes. The expected lengths further down use one count or the
// other.
const std::string kSentence(SpeechServer::kSentence);
const std::string kPolished = kSentence + "。";

// Wraps the text in quotes without escaping anything, so it gives a valid JSON string only for
// text that has no quotes, backslashes or control characters.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Adds nothing to the fixture; it exists so that these tests run under a suite name of their own.
class Dictation : public PipelineFixture {};

// The complete successful run, checked as whole sequences: a new event, analytics line or island
// operation on this path makes it fail until it is listed here.
TEST_F(Dictation, PastedIntoTheSavedWindow) {
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kPolished);
  EXPECT_EQ(typed(), kPolished);

  auto rows = fx.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, kSentence);
  EXPECT_EQ(rows[0].polished_text, kPolished);
  EXPECT_EQ(rows[0].context, "email");
  // The expected payload of "history-added" is made from the row as read back from the database,
  // so the event has to carry exactly what was stored.
  const std::string row = util::json::write(history::to_json(rows[0]));

  // The polished text arrives in three pieces of five characters, 15 in all, and "polish-done"
  // then repeats it whole. The context is announced twice, once at the start of the recording and
  // once when the stop begins processing.
  EXPECT_EQ(events(), (Strings{"recording-started null", std::string("context-detected ") + kMailContext,
                               "recording-stopped null", "processing-started null",
                               std::string("context-detected ") + kMailContext, "transcription-done " + quoted(kSentence),
                               "polish-streaming \"今天天气很\"", "polish-streaming \"好我们去公\"",
                               "polish-streaming \"园散步吧。\"", "polish-done " + quoted(kPolished), "history-added " + row,
                               R"(injection-done {"success":true,"message":null})"}));
  EXPECT_EQ(hides(1), (std::vector<long long>{2000}));
  // The analytics carry lengths and not the words. text_length counts UTF-8 bytes: 14 characters
  // give 42 for the recognised sentence, and the full stop brings the pasted text to 45.
  EXPECT_EQ(fx.analytics.lines(),
            (Strings{R"(voice_input_started {"trigger_method":"hotkey","app_category":"email"})",
                     R"(stt_completed {"stt_engine":"quilnex_ws","text_length":42})",
                     R"(text_injected {"text_length":45,"app_category":"email"})"}));
  // The island lets the mouse through for exactly the paste.
  Strings island_ops;
  // The shell records other operations too; only those that show the island or change how it takes
  // the mouse are compared. The show belongs to the start, the two click-through changes to the
  // paste.
  for (const std::string& op : fx.shell->ops()) {
    if (op.starts_with("set_click_through") || op.starts_with("show_without_focus")) island_ops.push_back(op);
  }
  EXPECT_EQ(island_ops, (Strings{"show_without_focus island", "set_click_through island on",
                                 "set_click_through island off"}));
  EXPECT_EQ(*fx.state->last_injected_text.lock(), kPolished);
  EXPECT_FALSE(*fx.state->is_processing.lock());
  EXPECT_FALSE(get_recording_status(*fx.state));
  EXPECT_TRUE(get_app_context(*fx.state).is_null()) << "the stage took the context";
  // No session was cached: the stage bootstrapped one, and keeps it for the next recording.
  EXPECT_EQ(requests_to("/v1/bootstrap"), 1);
  EXPECT_TRUE(fx.state->stream_session.lock()->has_value());
}

// Onboarding's demonstration dictated into the program's own dashboard: the page shows the
// result, nothing is pasted and the user's clipboard is not touched, and the island ends as
// for a paste. Into another program's window, onboarding or not, the text is pasted.
TEST_F(Dictation, OnboardingsDemonstrationIntoTheDashboardIsShownNotPasted) {
  constexpr platform::WindowId kDashboard = 0x51;
  // The window carries this test process's own pid, which is what makes it a window of the program
  // itself.
  desk->add_window(platform::fake::FakeAppWindow(
      kDashboard, platform::WindowDetails{"Quilnex", "quilnex", static_cast<std::uint32_t>(::getpid()),
                                          platform::WindowKind::Normal}));
  desk->set_clipboard_text("the user's own text");
  fx.state->onboarding_active.store(true);
  desk->focus(kDashboard);
  quilnex::testing::LogCapture log;
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(desk->window(kDashboard).typed, "");
  // Looking at the clipboard's final text alone would miss a paste that borrowed the clipboard and
  // then put the text back, so the timeline is searched for clipboard steps as well.
  for (const std::string& step : desk->timeline()) EXPECT_FALSE(step.starts_with("clipboard")) << step;
  EXPECT_EQ(desk->clipboard_contents().text(), "the user's own text");
  const Strings seen = events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 3], "polish-done " + quoted(kPolished));
  EXPECT_EQ(seen.back(), R"(injection-done {"success":true,"message":null})");
  EXPECT_EQ(hides(1), (std::vector<long long>{2000}));
  EXPECT_EQ(fx.history_rows().size(), 1u);
  EXPECT_NE(log.text().find("[onboarding] polish-done emitted, skipping injection"), std::string::npos);

  // Onboarding is still active here; only the focused window has changed. The mail window must
  // hold the text exactly once, which also shows that the first dictation did not land there.
  desk->focus(kMail);
  speak();
  ASSERT_TRUE(do_process_pipeline(fx.app, fx.state).ok());
  EXPECT_EQ(typed(), kPolished);
}

// The island's operations, in order.
Strings island_ops(const platform::fake::FakeShell& shell) {
  // Keeps only the click-through changes, so a test can compare them without listing the shows and
  // hides around them.
  Strings out;
  for (const std::string& op : shell.ops()) {
    if (op.starts_with("set_click_through")) out.push_back(op);
  }
  return out;
}

// The order matters as much as the two entries: were the island let through last, it would stay
// unable to take the mouse after the paste.
const Strings kThroughForThePaste = {"set_click_through island on", "set_click_through island off"};

// The shell's main thread is busy (a page's script, a loaded machine) all through the
// paste: the paste does not wait for it. The island's click-through is asked for all the
// same and made, in order, once the main thread runs.
TEST_F(Dictation, ThePasteDoesNotWaitForABusyMainThread) {
  speak();
  // Cleared after the recording has started, so that what is compared below comes from the stop
  // alone.
  fx.shell->clear_ops();
  // From here on, work meant for the main thread is queued and runs only when the test calls
  // run_pending.
  fx.shell->set_main_thread_elsewhere(true);
  auto stop = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  // The result is stored and not asserted yet. The future of std::async blocks in its destructor
  // until its task ends, so leaving the test here with a stop that waits for the main thread would
  // hang it; the queue has to run first.
  const bool ended = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Taken before run_pending, to tell operations made too early from those made on the main
  // thread.
  const Strings before_main_thread = island_ops(*fx.shell);
  fx.shell->run_pending();
  fx.shell->set_main_thread_elsewhere(false);
  ASSERT_TRUE(ended);
  auto r = stop.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed(), kPolished);
  EXPECT_EQ(fx.log.text().find("for the main thread and gave up"), std::string::npos) << "the paste waited";
  EXPECT_EQ(before_main_thread, Strings{}) << "made without the main thread";
  EXPECT_EQ(island_ops(*fx.shell), kThroughForThePaste);
}

// The history's write is slow (a slow disk, say: here the writer's connection is held):
// the text is pasted meanwhile, and "history-added" still comes before "injection-done",
// once the row exists.
TEST_F(Dictation, ThePasteDoesNotWaitForTheHistoryWrite) {
  speak();
  // Two signals in opposite directions: "held" tells the test that the writer has the lock,
  // "release" tells the writer to let it go.
  std::promise<void> held, release;
  std::thread writer([&] {
    auto lock = fx.state->history_db->lock();
    held.set_value();
    release.get_future().wait();
  });
  // The stop may begin only once the lock is really held; otherwise it could write its row first
  // and the test would prove nothing.
  held.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  const bool pasted = quilnex::testing::eventually([&] { return typed() == kPolished; });
  // A snapshot of the events while the row still cannot be written. It is examined after the
  // release, when a failed check can no longer leave the lock held.
  const Strings while_writing = event_names();
  // A wait of zero only asks whether the stop has ended, without giving it more time.
  const bool ended_while_writing = stop.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  // The writer is released and joined before the first ASSERT: an early return with the thread
  // still joinable would end the whole test program through std::terminate.
  release.set_value();
  writer.join();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = stop.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(pasted) << "the paste waited for the history's write";
  EXPECT_FALSE(ended_while_writing) << "the stop's outcome did not wait for the row";
  EXPECT_EQ(std::count(while_writing.begin(), while_writing.end(), "history-added"), 0);
  EXPECT_EQ(std::count(while_writing.begin(), while_writing.end(), "injection-done"), 0);
  auto names = event_names();
  ASSERT_GE(names.size(), 2u);
  // Only the last two events are compared, because their order is the point: the row first, then
  // the paste's outcome, although the paste itself was done earlier.
  EXPECT_EQ((Strings{names.end() - 2, names.end()}), (Strings{"history-added", "injection-done"}));
  EXPECT_EQ(fx.history_rows().size(), 1u);
}

// The window manager refuses to bring the target back, so the paste clicks at the saved
// mouse position: that click waits until the island lets it through, even while the main
// thread is busy.
TEST_F(Dictation, AClickThatBringsTheTargetBackWaitsForTheIslandToLetItThrough) {
  constexpr platform::WindowId kOther = 0x3b;
  desk->add_window(platform::fake::FakeAppWindow(
      kOther, platform::WindowDetails{"Notes", "xed", 4343, platform::WindowKind::Normal}));
  // The pointer is placed before the recording starts, since the position that the paste clicks at
  // later is the one saved then.
  desk->set_cursor(platform::Point{40, 50});
  speak();
  // Focus leaves the mail window after the start, so the paste has to bring the saved window back,
  // and the refusal set next pushes it on to the click.
  desk->focus(kOther);
  desk->set_focus_answer(platform::fake::FocusAnswer::Refuses);
  desk->clear_timeline();
  fx.shell->clear_ops();
  fx.shell->set_main_thread_elsewhere(true);
  auto stop = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  // The log line shows that the paste has reached the click while the island's change is still
  // queued. Only at that moment does the length of the timeline, taken next, separate what came
  // before the island let the mouse through from what came after.
  const bool clicking = quilnex::testing::eventually(
      [&] { return fx.log.text().find("Clicking at saved position: (40, 50)") != std::string::npos; });
  // Everything the desktop saw before the main thread made the island click-through.
  const std::size_t before_through = desk->timeline().size();
  // Runs the queued change that lets the mouse through, which the click is waiting for.
  fx.shell->run_pending();
  const bool ended = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The change back is asked for only after the click, so it was not yet queued at the first run
  // and needs a second one.
  fx.shell->run_pending();
  fx.shell->set_main_thread_elsewhere(false);
  ASSERT_TRUE(clicking) << fx.log.text();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(stop.get().ok());
  const Strings timeline = desk->timeline();
  const auto move = std::find(timeline.begin(), timeline.end(), "move (40,50)");
  ASSERT_NE(move, timeline.end()) << "no click";
  // The steps already seen have the indices below before_through. Had the desktop recorded 3 steps
  // by then, they would be 0 to 2, and the move would have to stand at 3 or later.
  EXPECT_GE(static_cast<std::size_t>(move - timeline.begin()), before_through)
      << "the click came before the island let it through";
  EXPECT_EQ(island_ops(*fx.shell), kThroughForThePaste);
}

// Start-up opens the history database and prewarms the microphone beside the desktop's
// start. A dictation that comes meanwhile waits for both: it records on the prewarmed
// stream (no second one is opened) and its row is kept.
TEST_F(Dictation, ADictationDuringTheStartUpsOpeningsWaitsForThemAndIsKept) {
  // Puts the state back to the middle of start-up: the database is taken out and both steps are
  // marked as begun, with their results still to come.
  auto db = std::move(fx.state->history_db);
  fx.state->history_opening.begin();
  fx.state->audio_prewarm.begin();
  // Polls until some thread waits on the step, and gives up after 20 seconds, so a dictation that
  // does not wait shows as a failed check and not as an endless loop.
  auto waited_for = [](StartupStep& step) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (step.waiters() == 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // Starts as an error, so that it cannot pass for a success unless the dictation's thread has
  // assigned it. It is read only after the join.
  util::Result<std::string, std::string> r = util::unexpected(std::string("not run"));
  // Needs a thread of its own: speak() blocks on the prewarm, and this thread is the one that
  // finishes it.
  std::thread dictation([&] {
    speak();
    r = do_process_pipeline(fx.app, fx.state);
  });
  const bool start_waited = waited_for(fx.state->audio_prewarm);
  auto prewarmed = audio::capture::AudioManager::create(std::nullopt);
  ASSERT_TRUE(prewarmed.ok());
  // The manager is stored before the step ends, because the waiting start goes on as soon as it
  // ends and must find the microphone there.
  fx.state->audio_manager.lock()->emplace(std::move(prewarmed).value());
  fx.state->audio_prewarm.end();
  const bool row_waited = waited_for(fx.state->history_opening);
  // The same order as for the microphone: the database is back in place before the step ends and
  // the waiting stop uses it.
  fx.state->history_db = std::move(db);
  fx.state->history_opening.end();
  dictation.join();
  EXPECT_TRUE(start_waited) << "the recording's start did not wait for the prewarm";
  EXPECT_TRUE(row_waited) << "the history row did not wait for the opening";
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed(), kPolished);
  // The single stream is the one built by the prewarm above. A start that had not waited for it
  // would have opened a second.
  EXPECT_EQ(fx.audio->streams_built(), 1);
  auto rows = fx.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].polished_text, kPolished);
}

// The ends of a stop that did not paste.
TEST_F(Dictation, OutcomeTable) {
  // One row of the table: what the speech server does and how long the recording is, then what the
  // stop must leave behind. 16000 samples are long enough to be processed; 3200 fall below the
  // half-second minimum.
  struct Case {
    const char* name;
    SpeechServer::Script script;
    std::size_t samples;
    std::string error;  // the pipeline's failure text; empty: it succeeds
    Strings events;     // from the stop on
    std::vector<long long> hides;
    Strings analytics;  // after voice_input_started
    std::size_t rows;  // history rows the stop adds
    bool island_hidden_at_once = false;
    bool recording_kept = false;  // the WAV is kept in the data folder
  };
  // Builds a recognition handler that accepts the session and then fails it with the given
  // message. The message is captured by value because the handler runs long after this call has
  // returned. It is put into the JSON as it is, so it must not contain quotes.
  auto error_then_close = [](std::string message) {
    return [message](const RecordedRequest&, WsPeer& peer) {
      peer.read(std::chrono::seconds(10));  // start
      peer.send_text(R"({"type":"ready"})");
      peer.send_text(R"({"type":"error","message":")" + message + R"("})");
      peer.close();
    };
  };
  // The first two cases fail the recognition in the same way and differ only in the message: "No
  // speech in audio" ends quietly after 2000 and keeps nothing, while "engine down" is shown as an
  // error for 3000 and keeps the WAV. In the two rewrite failures the words are already known, so
  // a history row saves them and no WAV is needed. The second of these has a body that sounds like
  // silence, so the outcome must follow the stage that failed and not the text. Too short a
  // recording does not reach processing.
  Case cases[] = {
      {"no speech",
       SpeechServer::Script{}.on_recognition(error_then_close("No speech in audio")),
       16000,
       "STT 失败: STT 服务端关闭/错误: No speech in audio",
       {"recording-stopped null", "processing-started null", std::string("context-detected ") + kMailContext,
        "no-speech-detected null"},
       {2000},
       {R"(voice_input_silent {"error_code":"no_speech"})"},
       0},
      {"recognition error",
       SpeechServer::Script{}.on_recognition(error_then_close("engine down")),
       16000,
       "STT 失败: STT 服务端关闭/错误: engine down",
       {"recording-stopped null", "processing-started null", std::string("context-detected ") + kMailContext,
        R"(recording-error "STT 失败: STT 服务端关闭/错误: engine down")"},
       {3000},
       {R"(voice_input_failed {"error_code":"pipeline_error","fail_stage":"processing"})"},
       0,
       false,
       true},
      {"rewrite error keeps the words",
       SpeechServer::Script{}.on_rewrite([](const RecordedRequest&) { return Reply::json(503, "busy"); }),
       16000,
       "润色失败: 润色请求失败: HTTP 503 - busy",
       {"recording-stopped null", "processing-started null", std::string("context-detected ") + kMailContext,
        "transcription-done " + quoted(kSentence), "history-added", R"(recording-error "润色失败: 润色请求失败: HTTP 503 - busy")"},
       {3000},
       {R"(stt_completed {"stt_engine":"quilnex_ws","text_length":42})",
        R"(voice_input_failed {"error_code":"pipeline_error","fail_stage":"processing"})"},
       1},
      {"a rewrite failure that reads like no speech still keeps the words",
       SpeechServer::Script{}.on_rewrite(
           [](const RecordedRequest&) { return Reply::with_body(502, "text/plain", "Empty response from upstream"); }),
       16000,
       "润色失败: 润色请求失败: HTTP 502 - Empty response from upstream",
       {"recording-stopped null", "processing-started null", std::string("context-detected ") + kMailContext,
        "transcription-done " + quoted(kSentence), "history-added",
        R"(recording-error "润色失败: 润色请求失败: HTTP 502 - Empty response from upstream")"},
       {3000},
       {R"(stt_completed {"stt_engine":"quilnex_ws","text_length":42})",
        R"(voice_input_failed {"error_code":"pipeline_error","fail_stage":"processing"})"},
       1},
      {"too short",
       {},
       3200,
       "Recording too short (< 0.5s)",
       {"recording-cancelled null"},
       {},
       {R"(audio_rejected {"reason":"too_short"})"},
       0,
       true},
  };
  // The cases share one fixture, so events, delays, analytics and rows pile up from case to case.
  // The loop notes their counts first and compares only what each stop adds. The elements are not
  // const because the script is moved out.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.shell->clear_ops();
    use_server(std::move(c.script));
    // A session left by an earlier case would turn the next recording into a streaming one.
    // Without it, each case takes the one-shot recognition and gets its session from the server
    // just installed.
    fx.state->stream_session.lock()->reset();
    speak(c.samples);
    // The counts are taken after speak(), so what the start itself reports is not mistaken for
    // part of the stop's outcome.
    const std::size_t before = fx.shell->events().size();
    const std::size_t hides_before = fx.sleeper.delays().size();
    const std::size_t analytics_before = fx.analytics.lines().size();
    const std::size_t rows_before = fx.history_rows().size();
    auto r = do_process_pipeline(fx.app, fx.state);
    ASSERT_FALSE(r.ok());
    if (c.name == std::string("too short")) {
      EXPECT_TRUE(r.error().starts_with("Recording too short")) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    Strings got;
    auto all = fx.events();
    for (std::size_t i = before; i < all.size(); ++i) {
      // The partial transcripts are left out of the comparison, and "history-added" is cut to its
      // name, because its payload is the whole stored row, which the table does not spell out.
      if (all[i].starts_with("transcription-streaming ")) continue;
      got.push_back(all[i].starts_with("history-added ") ? "history-added" : all[i]);
    }
    EXPECT_EQ(got, c.events);
    // hides() returns the delays from the beginning of the test. In the second case the first
    // one's 2000 is already there, so hides(2) gives {2000, 3000}, and cutting off the first entry
    // leaves the {3000} that the table expects.
    auto h = hides(hides_before + c.hides.size());
    EXPECT_EQ(std::vector<long long>(h.begin() + static_cast<long>(hides_before), h.end()), c.hides);
    auto a = fx.analytics.lines();
    EXPECT_EQ(Strings(a.begin() + static_cast<long>(analytics_before), a.end()), c.analytics);
    EXPECT_EQ(fx.ops_count("hide island"), c.island_hidden_at_once ? 1 : 0);
    // Holds for the whole table: whether the words were lost, saved or too short, nothing reaches
    // the target window.
    EXPECT_EQ(typed(), "");
    EXPECT_FALSE(*fx.state->is_processing.lock());
    EXPECT_FALSE(get_recording_status(*fx.state));
    auto rows = fx.history_rows();
    ASSERT_EQ(rows.size(), rows_before + c.rows);
    if (c.rows) {
      EXPECT_EQ(rows[0].raw_text, kSentence);
      EXPECT_EQ(rows[0].context, "email");
    }
    // A recording whose words were lost is kept as its WAV, named in the log.
    std::vector<std::filesystem::path> kept;
    // The folder is missing until a recording has been kept, and a directory_iterator on a missing
    // folder throws.
    if (std::filesystem::exists(fx.dir.path() / "recordings")) {
      for (const auto& e : std::filesystem::directory_iterator(fx.dir.path() / "recordings")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), c.recording_kept ? 1u : 0u);
    if (c.recording_kept) {
      // A WAV header of 44 bytes and two bytes for each sample: 16000 samples make 32044 bytes. A
      // smaller file would mean that part of the recording was lost.
      EXPECT_EQ(std::filesystem::file_size(kept[0]), 44u + 2 * c.samples);
      EXPECT_NE(fx.log.text().find("Recording kept as " + kept[0].string()), std::string::npos);
      // The number of files is checked as a total and not as an increase, so the file must be gone
      // before the next case looks.
      std::filesystem::remove(kept[0]);
    }
  }
}

// A long recording whose file takes longer than the stop's fixed bound to make is still
// recognised and pasted: the wait follows the recording's length.
TEST_F(Dictation, ALongRecordingWhoseFinishOutlastsTheFixedBoundIsPasted) {
  // The gate is shared with the hook, which stays in the state and may be called after this
  // function's own variables are gone.
  auto finish = std::make_shared<audio::testing::Gate>();
  // The fixed bound is cut to one second so that the test can outlast it quickly. Both options are
  // set before speak(), ahead of the recording they are meant for.
  fx.state->hooks.audio_options.timeouts.stop = std::chrono::seconds(1);
  fx.state->hooks.audio_options.before_finish = [finish] { finish->hold(); };
  speak(16000 * 20);
  // Armed only once the recording runs, so it is the finish belonging to this stop that is held.
  finish->arm();
  auto processed = std::async(std::launch::async, [&] { return do_process_pipeline(fx.app, fx.state); });
  // The sleep that follows counts only from here, when the finish has really been entered; started
  // earlier, part of it could pass before the stop began to wait.
  ASSERT_TRUE(finish->wait_entered());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // twice the fixed bound
  finish->release();
  auto r = processed.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed(), kPolished);
}

TEST_F(Dictation, PasteFailureStillSucceedsAfterTheHistoryRow) {
  // Key events fail from the very first one, so no part of the paste's shortcut gets through.
  desk->fail_key_events_from(0, "XTest refused");
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  // The paste's failure is not the pipeline's: the text was made and its row is stored, so the
  // call succeeds and only "injection-done" tells of the failure.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kPolished);
  auto names = event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "history-added");
  EXPECT_EQ(fx.events().back(), R"(injection-done {"success":false,"message":"已生成文字，但未能插入当前输入框"})");
  // A failed paste has a delay of its own, 3200, next to the 2000 of a success and the 3000 of a
  // processing error.
  EXPECT_EQ(hides(1), (std::vector<long long>{3200}));
  EXPECT_EQ(fx.analytics.lines().back(),
            R"(voice_input_failed {"error_code":"injection_failed","fail_stage":"injection"})");
  EXPECT_EQ(fx.history_rows().size(), 1u);
  EXPECT_EQ(*fx.state->last_injected_text.lock(), kPolished) << "kept whatever the paste's outcome";
  EXPECT_EQ(fx.ops_count("set_click_through island off"), 1);
}

TEST_F(Dictation, APasteWorkerThatCrashesIsAFailedPasteAndTheWordsAreKept) {
  speak();
  crash_pastes(true);
  auto r = do_process_pipeline(fx.app, fx.state);
  // Switched off before the first ASSERT, so an early return cannot leave the crash switched on.
  crash_pastes(false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kPolished);
  EXPECT_EQ(fx.events().back(), R"(injection-done {"success":false,"message":"已生成文字，但未能插入当前输入框"})");
  EXPECT_EQ(hides(1), (std::vector<long long>{3200}));
  // The reason appears only in the log; the event carries the same message as a paste whose key
  // events were refused.
  EXPECT_NE(fx.log.text().find("Text generated but injection failed: paste worker crashed"), std::string::npos);
  EXPECT_EQ(fx.history_rows().size(), 1u);
  EXPECT_EQ(fx.ops_count("set_click_through island off"), 1) << "the island takes the mouse again";
}

// A start whose capture cannot begin drops the microphone, so the next start opens it anew.
// The start looks for the microphone once more before it gives up, so the microphone is
// really gone for it, and back for the next start.
TEST_F(Dictation, AFailedStartDropsTheMicrophone) {
  struct Case {
    const char* name;
    bool streaming;
    const char* logged;
  };
  // Whether a session is cached decides which way the recording starts, and the two ways log
  // different texts, so both have to be tried.
  const Case cases[] = {
      {"batch", false, "Failed to start recording: "},
      {"streaming", true, "Failed to start streaming recording: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speak();
    fx.state->cancel_recording(fx.app);
    // The recording above was started and cancelled only to have the microphone open; the count
    // taken here is the base for the check at the end of the round.
    const int built = fx.audio->streams_built();
    // The microphone went away: gone first, so no look for it finds it again.
    fx.audio->set_devices({}, std::nullopt);
    fx.audio->wait_stream()->fail("device unplugged");
    if (c.streaming) {
      cache_session();
    } else {
      fx.state->stream_session.lock()->reset();
    }
    auto r = start_recording(fx.app, fx.state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("Failed to build input stream: ") + audio::capture::kDeviceDisconnectedText);
    EXPECT_NE(fx.log.text().find(c.logged), std::string::npos);
    // Dropping the manager is what makes the next start recover: kept, it would still hold the
    // stream that has failed.
    EXPECT_FALSE(fx.state->audio_manager.lock()->has_value());
    EXPECT_FALSE(get_recording_status(*fx.state));
    fx.audio->set_devices({quilnex::testing::AppFixture::test_mic()}, "mic");
    speak();
    EXPECT_EQ(fx.audio->streams_built(), built + 1) << "a new manager opened the microphone";
    fx.state->cancel_recording(fx.app);
  }
}

TEST_F(Dictation, CancelledRecording) {
  speak();
  cancel_all(fx.app, *fx.state);
  EXPECT_EQ(event_names(), (Strings{"recording-started", "context-detected", "recording-cancelled"}));
  EXPECT_EQ(fx.ops_count("hide island"), 2) << "the cancel and cancel_all both hide";
  EXPECT_EQ(fx.analytics.lines().back(), R"(voice_input_cancelled {"cancel_stage":"recording"})");
  EXPECT_TRUE(get_app_context(*fx.state).is_null());
  // The cancel has already ended the recording, so a late stop, as when a key is released after
  // the cancel, is refused without a new event.
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not recording");
  EXPECT_EQ(fx.shell->events().size(), 3u) << "a stop without a recording says nothing";
}

TEST_F(Dictation, WithoutAMicrophoneTheStartFailsAndTheStopShowsAudioFailures) {
  fx.audio->set_devices({}, std::nullopt);
  auto r = start_recording(fx.app, fx.state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "无法初始化麦克风: No input device available");
  EXPECT_FALSE(get_recording_status(*fx.state));

  // A recording whose microphone was taken away under it (a settings save that could
  // not reopen it): the stop tells the user instead of leaving the island up.
  *fx.state->is_recording.lock() = true;
  // The flag says that a recording runs, yet there is no microphone behind it. Unlike a stop
  // without a recording, which is silent, this one sends an error event and hides the island after
  // 3000.
  auto stopped = do_process_pipeline(fx.app, fx.state);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "No audio capture");
  EXPECT_EQ(fx.events().back(), R"(recording-error "No audio capture")");
  EXPECT_EQ(hides(1), (std::vector<long long>{3000}));
}

TEST_F(Dictation, StillProcessingRefusesAPageStart) {
  *fx.state->is_processing.lock() = true;
  auto r = start_recording(fx.app, fx.state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Still processing previous recording");
  EXPECT_EQ(event_names(), (Strings{"still-processing"}));
  // The refusal has to be seen, so the island is shown for it even though no recording begins.
  EXPECT_EQ(fx.ops_count("show_without_focus island"), 1);
}

TEST_F(Dictation, OfTwoStartsAtOnceExactlyOneRecords) {
  // A race may happen to go well once, so it is run five times.
  for (int round = 0; round < 5; ++round) {
    std::promise<void> go;
    // Both threads wait on the same shared future, so a single set_value lets them go at nearly
    // the same moment.
    std::shared_future<void> ready = go.get_future().share();
    auto start = [&] {
      ready.wait();
      return do_start_recording(fx.app, fx.state, true);
    };
    auto a = std::async(std::launch::async, start);
    auto b = std::async(std::launch::async, start);
    go.set_value();
    auto ra = a.get();
    auto rb = b.get();
    // Two booleans that differ mean that exactly one start succeeded; which of them it was is left
    // open, and the next checks pick out the loser.
    EXPECT_NE(ra.ok(), rb.ok());
    EXPECT_EQ((ra.ok() ? rb : ra).error().text(), "Already recording");
    // The hotkey's double tap tells a running recording by its kind.
    EXPECT_EQ((ra.ok() ? rb : ra).error().kind(), util::ErrorKind::Busy);
    // The count runs over all the rounds: a cancel leaves the microphone open, so later rounds use
    // the first round's stream and the number stays at 1.
    EXPECT_EQ(fx.audio->streams_built(), 1) << "one microphone for both";
    fx.state->cancel_recording(fx.app);
  }
}

TEST_F(Dictation, AFaultInsideTheStageIsReportedAndNothingStaysStuck) {
  auto capture = fx.analytics.fn();
  // Passes events on as before, except that it throws at "stt_completed", in the middle of
  // processing, when the recognition has finished and the paste is still ahead.
  fx.state->hooks.capture = [capture](std::string_view e, util::json::Value p) {
    if (e == "stt_completed") throw std::runtime_error("queue exploded");
    capture(e, std::move(p));
  };
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_FALSE(r.ok());
  // The exception does not leave the pipeline. The caller and the page get a general text, and
  // what was thrown goes to the log only.
  EXPECT_EQ(r.error(), "Internal error: processing pipeline panicked");
  EXPECT_EQ(fx.events().back(), R"(recording-error "Internal error: processing pipeline panicked")");
  EXPECT_EQ(hides(1), (std::vector<long long>{3000}));
  EXPECT_NE(fx.log.text().find("do_process_pipeline panicked! detail: queue exploded"), std::string::npos);
  // Left set, this flag would make later starts answer "Still processing previous recording".
  EXPECT_FALSE(*fx.state->is_processing.lock());
  // The next dictation works.
  fx.state->hooks.capture = capture;
  speak();
  EXPECT_TRUE(do_process_pipeline(fx.app, fx.state).ok());
}

TEST_F(Dictation, HotkeyStopThreadLogsTheOutcome) {
  speak();
  // Called directly and not on a new thread, so its log line can be checked as soon as it returns.
  // The 15 it reports counts characters, unlike the 45 bytes in the analytics.
  hotkey_stop_thread(fx.app, fx.state);
  EXPECT_NE(fx.log.text().find("Hotkey stop: processed successfully, 15 chars"), std::string::npos);
  // The recording is used up, so the same call now takes the failing way, which is only logged.
  hotkey_stop_thread(fx.app, fx.state);
  EXPECT_NE(fx.log.text().find("Failed to stop/process from hotkey: Not recording"), std::string::npos);
}

// ---- streaming recordings ----

class StreamingDictation : public PipelineFixture {};

TEST_F(StreamingDictation, TheLiveTranscriptIsUsedWithoutAOneShotRecognition) {
  // The session has to be cached before speak(): the start looks for it to decide whether the
  // recording is streamed.
  cache_session();
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed(), kPolished);
  EXPECT_EQ(server->http().requests().size(), 2u) << "the bridge's WebSocket and the rewrite";
  EXPECT_EQ(requests_to("/v1/bootstrap"), 0);
  const std::string log = fx.log.text();
  EXPECT_NE(log.find("[Stream] 流式录音已启动"), std::string::npos);
  EXPECT_NE(log.find("[Pipeline] Using realtime transcript, skipping batch STT"), std::string::npos);
  EXPECT_NE(log.find("[RealtimeASR] Using realtime transcript (14 chars): " + kSentence), std::string::npos);
}

TEST_F(StreamingDictation, ABridgeThatEndedBeforeTheStopLeadsToAOneShotRecognition) {
  std::atomic<int> connection{0};
  use_server(SpeechServer::Script{}.on_recognition([&](const RecordedRequest&, WsPeer& peer) {
    // fetch_add returns the value before the addition, so 0 marks the first connection, the live
    // session. The second one is the stop's one-shot recognition and gets the full sentence.
    if (connection.fetch_add(1) == 0) {
      // The live session ends early with a result of its own.
      peer.read(std::chrono::seconds(10));
      peer.send_text(R"({"type":"ready"})");
      peer.send_text(R"({"type":"final","text":"早到的句子"})");
      peer.send_text(R"({"type":"done"})");
      peer.close();
      return;
    }
    SpeechServer::recognise(peer, SpeechServer::kSentence);
  }));
  cache_session();
  speak();
  // The test keeps its own reference to the slot, so it can still look at this recording's bridge
  // whatever the state does with its pointer.
  std::shared_ptr<RealtimeSlot> bridge = *fx.state->realtime_slot.lock();
  ASSERT_NE(bridge, nullptr);
  ASSERT_TRUE(quilnex::testing::eventually([&] { return bridge->is_done(); }));
  // The early text did arrive, so the one-shot recognition below is chosen in spite of it: a
  // session that ended before the stop cannot have covered the recording to its end.
  EXPECT_EQ(*bridge->transcript.lock(), "早到的句子");
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kPolished) << "recognised again in one shot";
  EXPECT_EQ(connection.load(), 2);
  // The bridge had already ended, so the stop has nothing to wait for and goes straight to the
  // one-shot recognition.
  EXPECT_EQ(fx.log.text().find("Waiting for bridge thread"), std::string::npos);
}

TEST_F(StreamingDictation, ASlowBridgeOfOneRecordingCannotReachTheNext) {
  std::atomic<int> connection{0};
  std::promise<void> release_first;
  std::shared_future<void> first_may_answer = release_first.get_future().share();
  use_server(SpeechServer::Script{}.on_recognition([&, first_may_answer](const RecordedRequest&, WsPeer& peer) {
    // The connections come in a fixed order: 0 is recording 1's live session, held back; 1 is its
    // one-shot recognition, which returns the sentence; 2 is recording 2's live session, which
    // returns the second text.
    const int n = connection.fetch_add(1);
    // Recording 1's live session answers its stop only when the test says so.
    if (n == 0) return recognise_when_released(peer, first_may_answer, "旧录音的句子");
    SpeechServer::recognise(peer, n == 1 ? SpeechServer::kSentence : "第二段录音");
  }));
  cache_session();
  // A short bound lets the first stop give up on the held bridge quickly; the bridge itself goes
  // on running.
  fx.state->hooks.bridge_wait = std::chrono::milliseconds(50);

  speak();
  // Recording 1's live session is the server's first connection.
  ASSERT_TRUE(quilnex::testing::eventually([&] { return connection.load() == 1; }));
  auto first = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, kPolished) << "the wait ran out and the recording was recognised in one shot";
  EXPECT_NE(fx.log.text().find("[RealtimeASR] Condvar wait timed out (5s)"), std::string::npos);

  // Back to the normal bound, so that recording 2's stop has time to receive its own live
  // transcript. The cached session is still there, which makes this recording a streaming one too.
  fx.state->hooks.bridge_wait = kBridgeBound;
  speak();
  // Recording 1's bridge ends now, in the middle of recording 2.
  release_first.set_value();
  ASSERT_TRUE(quilnex::testing::eventually(
      [&] { return fx.log.text().find("[Stream] 流式 STT 完成: 6 字") != std::string::npos; }));
  // By now the old bridge has logged its 6 characters, the length of "旧录音的句子". If it wrote into a
  // shared place, this stop would pick up that old text.
  auto second = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "第二段录音。");
  auto rows = fx.history_rows();
  ASSERT_EQ(rows.size(), 2u);
  // The newest row comes first, so index 0 is recording 2.
  EXPECT_EQ(rows[0].raw_text, "第二段录音");
  // Two connections for recording 1 and one for recording 2. A fourth would mean that recording
  // 2's live transcript was not used and its sound was sent again.
  EXPECT_EQ(connection.load(), 3);
}

TEST_F(StreamingDictation, ABatchRecordingAfterAStreamingOneHasNoBridgeToWaitFor) {
  std::promise<void> release_first;
  std::atomic<int> connection{0};
  use_server(SpeechServer::Script{}.on_recognition(
      [&, held = release_first.get_future().share()](const RecordedRequest&, WsPeer& peer) {
        // The first recording's live session does not answer in time.
        if (connection.fetch_add(1) == 0) return recognise_when_released(peer, held, "旧录音的句子");
        SpeechServer::recognise(peer, SpeechServer::kSentence);
      }));
  cache_session();
  // Keeps the first stop's vain wait short. It then falls back to a one-shot recognition, which is
  // the second connection.
  fx.state->hooks.bridge_wait = std::chrono::milliseconds(50);
  speak();
  // The live session is the server's first connection.
  ASSERT_TRUE(quilnex::testing::eventually([&] { return connection.load() == 1; }));
  ASSERT_TRUE(do_process_pipeline(fx.app, fx.state).ok());

  // No session is cached now: the next recording is a batch one.
  fx.state->stream_session.lock()->reset();
  speak();
  EXPECT_EQ(*fx.state->realtime_slot.lock(), nullptr) << "the still running bridge is not this recording's";
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string log = fx.log.text();
  std::size_t waits = 0;
  // Counts the line over the log of both stops. The first stop wrote it once, so a second
  // occurrence could come only from the batch recording waiting for a bridge that is not its own.
  for (std::size_t at = log.find("Waiting for bridge thread"); at != std::string::npos;
       at = log.find("Waiting for bridge thread", at + 1)) {
    ++waits;
  }
  EXPECT_EQ(waits, 1u) << "only the streaming recording's stop waited";
  // The old bridge ends now, writing only into its own slot.
  release_first.set_value();
  EXPECT_TRUE(quilnex::testing::eventually(
      [&] { return fx.log.text().find("[Stream] 流式 STT 完成: 6 字") != std::string::npos; }));
  // The bridge has finished and the state's pointer is still null: ending does not put its slot
  // back where the next stop would look.
  EXPECT_EQ(*fx.state->realtime_slot.lock(), nullptr);
}

TEST_F(StreamingDictation, ACancelledStreamingRecordingLetsItsBridgeFinishAlone) {
  cache_session();
  speak();
  std::shared_ptr<RealtimeSlot> bridge = *fx.state->realtime_slot.lock();
  ASSERT_NE(bridge, nullptr);
  fx.state->cancel_recording(fx.app);
  // The cancel marks the slot inactive before it returns, but the bridge ends later in its own
  // time, which is why the next check polls.
  EXPECT_FALSE(bridge->active.load());
  EXPECT_TRUE(quilnex::testing::eventually([&] { return bridge->is_done(); }));
}

}  // namespace
}  // namespace quilnex::pipeline::testing
