// Command mode from the stop on: the request to /v1/command, the result's paste or
// preview, the history row, and the session commands around a pending result.
#include <gtest/gtest.h>

#include "pipeline/pipeline_fixture.h"

namespace quilnex::pipeline::testing {
namespace {

using quilnex::testing::RecordedRequest;
using Strings = std::vector<std::string>;

// The recognised sentence without its full stop. The command gets this raw text, while the
// polished text that the pipeline returns ends in "。".
const std::string kSentence(SpeechServer::kSentence);
// The test server's answer for the target "hello world": the instruction, a full-width colon, then
// the target. With no target the answer is the instruction alone.
const std::string kResult = kSentence + "：hello world";

class CommandMode : public PipelineFixture {
 protected:
  // Sets the three fields that the stop reads for a command. A missing target still enters command
  // mode, but with an empty source, and the command then runs as "generate" on "new_content". Call
  // it before do_process_pipeline.
  void enter(std::optional<std::string> target) {
    fx.state->is_command_mode.store(true);
    *fx.state->command_target_text.lock() = target;
    *fx.state->command_target_source.lock() = target ? "selected_text" : "";
  }
  // Events from "transcription-done" of the spoken command on.
  Strings branch_events() const {
    Strings all = events();
    Strings out;
    // A command run emits "transcription-done" twice, first for the recognition and then for the
    // command branch. The first one just sets this flag; collecting starts at the second, and the
    // non-empty list then lets the later events in. A run that never reaches the branch gives an
    // empty list.
    bool seen_stage = false;
    for (const std::string& e : all) {
      if (e.starts_with("transcription-done ")) {
        if (seen_stage) out.push_back(e);
        seen_stage = true;
      } else if (!out.empty()) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Gives the first match in the server's request list, so after several runs on one server it
  // would still return the oldest command. BranchTable calls use_server between its cases.
  std::optional<RecordedRequest> command_request() const {
    for (const auto& r : server->http().requests()) {
      if (r.target.ends_with("/v1/command")) return r;
    }
    return std::nullopt;
  }
};

// The spaces around the target are deliberate: they must reach the request, the result and the
// paste untrimmed. Only the preview in command_target_state trims.
TEST_F(CommandMode, TheResultIsPastedStoredAndStaysPending) {
  enter("  hello world ");
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kSentence + "。") << "the pipeline still answers the polished text";
  const std::string result = kSentence + "：  hello world ";
  EXPECT_EQ(typed(), result);

  auto req = command_request();
  ASSERT_TRUE(req);
  auto body = util::json::parse(req->body);
  ASSERT_TRUE(body.ok());
  // The id is read back from the body because the test can't know it beforehand; the rest of the
  // request is then compared as exact text, key order included.
  const std::string id = body->find("request_id")->as_string();
  EXPECT_EQ(req->body, R"({"client_hints":{"local_confidence":0.0},)"
                       R"("context":{"history":[],"host_app_package":"","locale":"zh-CN","scene_hint":"email"},)"
                       R"("request_id":")" + id + R"(","selected_text":"  hello world ","session_token":"test-session-token",)"
                       R"("spoken_text":")" + kSentence + R"("})");

  // "command-accepted" belongs to a paste that worked: the failed paste in BranchTable has
  // "injection-done" without it.
  EXPECT_EQ(branch_events(),
            (Strings{"transcription-done \"" + kSentence + "\"", "command-executing null",
                     R"(command-result {"result_text":")" + result + R"(","raw_command":")" + kSentence +
                         R"(","intent":"rewrite","target_type":"selected_text"})",
                     "command-accepted null", R"(injection-done {"success":true,"message":null})"}));
  // Polishing does run and stream its pieces, but its closing "polish-done" is held back because
  // the command result takes its place. The history row is stored too, yet without a
  // "history-added" event.
  Strings names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "polish-done"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "polish-streaming"), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "history-added"), 0);
  EXPECT_EQ(hides(1), (std::vector<long long>{2000}));
  // The length is that of a std::string, so it counts UTF-8 bytes, not characters: the full-width
  // colon alone adds 3.
  EXPECT_EQ(fx.analytics.lines().back(),
            R"(command_executed {"intent":"rewrite","target_type":"selected_text","result_length":)" +
                std::to_string(result.size()) + "}");
  auto rows = fx.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, kSentence);
  EXPECT_EQ(rows[0].polished_text, result);
  EXPECT_EQ(rows[0].context, "email");

  // Command mode is over after the paste, but the result and its target stay in the state so that
  // command_accept can still use them.
  EXPECT_FALSE(fx.state->is_command_mode.load());
  EXPECT_EQ(util::json::write(command_get_state(*fx.state)),
            R"({"has_pending_result":true,"has_target_text":true,"is_command_mode":false,"target_source":"selected_text"})");

  // The pending result can be pasted again, once.
  ASSERT_TRUE(command_accept(fx.app, *fx.state).ok());
  // typed() gathers all text since the start of the test, so the second paste shows as the result
  // twice in a row.
  EXPECT_EQ(typed(), result + result);
  EXPECT_EQ(fx.analytics.lines().back(), R"(command_accepted {"text_length":)" + std::to_string(result.size()) + "}");
  // The accept above took the pending result out of the state, so a second one finds nothing and
  // answers an error instead of pasting again.
  auto again = command_accept(fx.app, *fx.state);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No pending command result");
}

// The ends of the branch.
TEST_F(CommandMode, BranchTable) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> target;
    Strings tail;  // the events after "command-executing"
    // Delays in milliseconds before the island hides: 2000 after a paste, 3000 for a preview or an
    // error, 3200 when the paste failed.
    std::vector<long long> hides;
    bool history_row;
    // What this case adds to the typed text; empty for a preview and for the failed ends.
    std::string typed;
    std::string spoken;
    bool target_kept;  // a result keeps the target; a failed end forgets it with command mode
  };
  const std::string onboarding = "把这句话翻译成英文";
  Case cases[] = {
      {"nothing selected", [] {}, std::nullopt,
       {R"(command-result {"result_text":")" + kSentence + R"(","raw_command":")" + kSentence +
            R"(","intent":"generate","target_type":"new_content"})",
        "command-accepted null", R"(injection-done {"success":true,"message":null})"},
       {2000}, true, kSentence, kSentence, true},
      {"onboarding previews without pasting",
       [&] {
         // During onboarding the stored instruction goes in front of the spoken sentence, joined
         // by "：", and the joined text is both the spoken_text of the request and the raw text of
         // the row. The result stops at "command-result", with nothing typed.
         fx.state->onboarding_active.store(true);
         *fx.state->onboarding_command_instruction.lock() = onboarding;
       },
       std::string("hello world"),
       {R"(command-result {"result_text":")" + onboarding + "：" + kSentence + R"(：hello world","raw_command":")" +
        onboarding + "：" + kSentence + R"(","intent":"rewrite","target_type":"selected_text"})"},
       {3000}, true, "", onboarding + "：" + kSentence, true},
      {"server error",
       [&] {
         use_server(SpeechServer::Script{}.on_command(
             [](const RecordedRequest&) { return Reply::with_body(500, "text/plain", "boom"); }));
       },
       std::string("hello world"), {R"(recording-error "命令请求失败: HTTP 500 - boom")"}, {3000}, false, "", kSentence,
       false},
      {"empty result",
       [&] {
         // The reply is a valid 200 with an empty text. That counts as a failure, and the message
         // quotes the whole reply body.
         use_server(SpeechServer::Script{}.on_command(
             [](const RecordedRequest&) { return Reply::json(200, R"({"result":{"text":""}})"); }));
       },
       std::string("hello world"), {R"(recording-error "命令结果为空: {\"result\":{\"text\":\"\"}}")"}, {3000}, false,
       "", kSentence, false},
      {"paste failed", [&] { desk->fail_key_events_from(0, "XTest refused"); }, std::string("hello world"),
       {R"(command-result {"result_text":")" + kResult + R"(","raw_command":")" + kSentence +
            R"(","intent":"rewrite","target_type":"selected_text"})",
        R"(injection-done {"success":false,"message":"命令结果已生成，但未能插入当前输入框"})"},
       {3200}, true, "", kSentence, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.shell->clear_ops();
    c.setup();
    // Comes after setup, which may have put another server in place.
    cache_session();
    enter(c.target);
    speak();
    // Events, hide delays, rows and typed text pile up over the cases, so their sizes are noted
    // here and only what comes after is compared. Taking them after speak() also leaves out the
    // events of the recording's start.
    const std::size_t events_before = fx.shell->events().size();
    const std::size_t hides_before = fx.sleeper.delays().size();
    const std::size_t rows_before = fx.history_rows().size();
    const std::size_t typed_before = typed().size();
    ASSERT_TRUE(do_process_pipeline(fx.app, fx.state).ok());
    Strings got;
    auto all = fx.events();
    bool after = false;
    for (std::size_t i = events_before; i < all.size(); ++i) {
      // Tested before the flag is set, so "command-executing" itself stays out of the list.
      if (after) got.push_back(all[i]);
      if (all[i] == "command-executing null") after = true;
    }
    EXPECT_EQ(got, c.tail);
    // hides() is given the total expected so far, earlier cases included; the earlier delays are
    // then cut off the front.
    auto h = hides(hides_before + c.hides.size());
    EXPECT_EQ(std::vector<long long>(h.begin() + static_cast<long>(hides_before), h.end()), c.hides);
    auto rows = fx.history_rows();
    EXPECT_EQ(rows.size(), rows_before + (c.history_row ? 1 : 0));
    if (c.history_row) {
      // Rows of earlier cases are still stored, so index 0 relies on the newest row coming first.
      EXPECT_EQ(rows[0].raw_text, c.spoken);
    }
    EXPECT_EQ(typed().substr(typed_before), c.typed);
    EXPECT_FALSE(fx.state->is_command_mode.load()) << "every end leaves command mode";
    // Both conditions matter: "nothing selected" has target_kept true but no target, so the state
    // must hold none, while "server error" had a target and must have lost it.
    EXPECT_EQ(fx.state->command_target_text.lock()->has_value(), c.target.has_value() && c.target_kept);
    EXPECT_EQ(fx.state->command_target_source.lock()->empty(), !(c.target.has_value() && c.target_kept));
    auto req = command_request();
    ASSERT_TRUE(req);
    auto body = util::json::parse(req->body);
    EXPECT_EQ(body->find("spoken_text")->as_string(), c.spoken);
    EXPECT_EQ(body->find("selected_text")->as_string(), c.target.value_or(""));
    // Undoes what a setup may have changed, so that the next case starts from the defaults. The
    // key event threshold moves from 0 to 1048576, far beyond what a case sends, which makes
    // pastes work again.
    fx.state->onboarding_active.store(false);
    fx.state->onboarding_command_instruction.lock()->clear();
    desk->fail_key_events_from(1 << 20, "unused");
    use_server({});
  }
}

TEST_F(CommandMode, EscDuringProcessingCannotTurnTheCommandIntoAPaste) {
  // The handler runs while the stop is waiting for the polish, so cancel_all clears the command
  // flag and the target in the middle of processing. The pipeline must work from what it took at
  // the stop; reading the state again here would paste the polished sentence instead.
  use_server(SpeechServer::Script{}.on_rewrite([&](const RecordedRequest& r) {
    // The user presses Esc on the island while the recording is being polished.
    cancel_all(fx.app, *fx.state);
    // Echoes the text back as its own polish, so the rewrite succeeds and the cancel is the one
    // thing out of the ordinary.
    auto body = util::json::parse(r.body);
    return SpeechServer::sse({SpeechServer::polish(body->find("text")->as_string())});
  }));
  cache_session();
  enter(std::string("hello world"));
  speak();
  ASSERT_TRUE(do_process_pipeline(fx.app, fx.state).ok());
  EXPECT_EQ(typed(), kResult) << "the command ran on the target it had at the stop";
  EXPECT_TRUE(command_request());
}

// The command needs the recognised text, not the polished one, so a 502 from the rewrite must
// neither end the run nor show as "recording-error".
TEST_F(CommandMode, AFailedPolishDoesNotStopTheCommand) {
  use_server(SpeechServer::Script{}.on_rewrite([](const RecordedRequest&) { return Reply::json(502, "down"); }));
  cache_session();
  enter(std::string("hello world"));
  speak();
  auto r = do_process_pipeline(fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed(), kResult);
  Strings names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-error"), 0);
}

TEST_F(CommandMode, ARecordingThatEndsWithoutAnInstructionLeavesCommandModeAndForgetsTheTarget) {
  // Builds a server script whose recognition reads one client message, reports ready and then
  // fails with m. The text is put into the JSON unescaped, so it must hold no quotes or
  // backslashes. The handler copies m because it runs after this call has returned.
  auto recognition_error = [](std::string m) {
    return SpeechServer::Script{}.on_recognition([m](const RecordedRequest&, quilnex::testing::WsPeer& peer) {
      peer.read(std::chrono::seconds(10));
      peer.send_text(R"({"type":"ready"})");
      peer.send_text(R"({"type":"error","message":")" + m + R"("})");
      peer.close();
    });
  };
  struct Case {
    const char* name;
    SpeechServer::Script script;
    std::size_t samples;
  };
  // The first two cases fail at the recogniser with 16000 samples; the third keeps the default
  // script and fails on its 3200 samples alone.
  Case cases[] = {
      {"no speech", recognition_error("No speech"), 16000},
      {"recognition error", recognition_error("engine down"), 16000},
      {"too short", {}, 3200},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_server(std::move(c.script));
    // Drops the stream session left by the case before, which belonged to the previous server.
    fx.state->stream_session.lock()->reset();
    enter(std::string("hello world"));
    speak(c.samples);
    ASSERT_FALSE(do_process_pipeline(fx.app, fx.state).ok());
    EXPECT_FALSE(fx.state->is_command_mode.load());
    EXPECT_FALSE(fx.state->command_target_text.lock()->has_value());
    EXPECT_EQ(*fx.state->command_target_source.lock(), "");
    EXPECT_FALSE(command_request());
  }
}

// Trimming removes the outer spaces and the line break but keeps the space between the words.
// Without a selection the preview is null, not an empty string.
TEST(CommandTargetState, PreviewIsTheTrimmedSelection) {
  EXPECT_EQ(util::json::write(to_json(command_target_state(std::string("  选中的 文字 \n")))),
            R"({"has_target_text":true,"target_text_preview":"选中的 文字","target_source":"selected_text"})");
  EXPECT_EQ(util::json::write(to_json(command_target_state(std::nullopt))),
            R"({"has_target_text":false,"target_text_preview":null,"target_source":""})");
}

class SessionCommands : public PipelineFixture {};

TEST_F(SessionCommands, DiscardCancelAndStateWhileIdle) {
  // With nothing to cancel, cancel_all still hides the island but emits no event, whereas
  // command_discard below emits its event even when idle.
  cancel_all(fx.app, *fx.state);
  EXPECT_TRUE(fx.shell->events().empty());
  EXPECT_EQ(fx.ops_count("hide island"), 1);

  command_discard(fx.app, *fx.state);
  EXPECT_EQ(event_names(), (Strings{"command-discarded"}));
  EXPECT_EQ(fx.ops_count("hide island"), 2);

  // Both end command mode with its result and its target.
  struct Case {
    const char* event;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"command-mode-cancelled", [&] { cancel_all(fx.app, *fx.state); }},
      {"command-discarded", [&] { command_discard(fx.app, *fx.state); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    *fx.state->pending_command_result.lock() = "x";
    *fx.state->command_target_text.lock() = "t";
    *fx.state->command_target_source.lock() = "selected_text";
    fx.state->is_command_mode.store(true);
    c.run();
    EXPECT_EQ(event_names().back(), c.event);
    EXPECT_EQ(util::json::write(command_get_state(*fx.state)),
              R"({"has_pending_result":false,"has_target_text":false,"is_command_mode":false,"target_source":""})");
  }
  // Both commands hide the island at once, so no delayed hide was ever asked for.
  EXPECT_EQ(hides(0), (std::vector<long long>{}));
}

TEST_F(SessionCommands, AFailedAcceptPasteReportsAndTheResultIsGone) {
  *fx.state->pending_command_result.lock() = "结果";
  desk->fail_key_events_from(0, "XTest refused");
  // A paste that fails still answers ok: the failure reaches the page through "injection-done" and
  // the log, and the result is used up.
  ASSERT_TRUE(command_accept(fx.app, *fx.state).ok());
  EXPECT_EQ(fx.events().back(), R"(injection-done {"success":false,"message":"命令结果已生成，但未能插入当前输入框"})");
  EXPECT_EQ(hides(1), (std::vector<long long>{3200}));
  EXPECT_NE(fx.log.text().find("Command inject failed: "), std::string::npos);
  EXPECT_FALSE(fx.state->pending_command_result.lock()->has_value());
  EXPECT_EQ(fx.ops_count("set_click_through island off"), 1);
}

// Unlike an ordinary paste failure, a crash of the worker comes back as an error and the result
// stays pending. The event and the hide delay are the same in both.
TEST_F(SessionCommands, AnAcceptWhosePasteWorkerCrashesKeepsTheResultAndAnswersTheFault) {
  *fx.state->pending_command_result.lock() = "结果";
  crash_pastes(true);
  auto r = command_accept(fx.app, *fx.state);
  crash_pastes(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "paste worker crashed");
  EXPECT_EQ(*fx.state->pending_command_result.lock(), "结果") << "still the user's to accept or discard";
  EXPECT_EQ(fx.events().back(), R"(injection-done {"success":false,"message":"命令结果已生成，但未能插入当前输入框"})");
  EXPECT_EQ(hides(1), (std::vector<long long>{3200}));
  EXPECT_EQ(fx.ops_count("set_click_through island off"), 1);
  // The next accept pastes it.
  ASSERT_TRUE(command_accept(fx.app, *fx.state).ok());
  EXPECT_EQ(typed(), "结果");
}

// speak() leaves the recording running, which is why the status is still true at the end;
// do_process_pipeline is what stops it. Before a recording the context is null.
TEST_F(SessionCommands, AppContextDuringARecording) {
  EXPECT_TRUE(get_app_context(*fx.state).is_null());
  speak();
  EXPECT_EQ(util::json::write(get_app_context(*fx.state)), kMailContext);
  EXPECT_TRUE(get_recording_status(*fx.state));
}

}  // namespace
}  // namespace quilnex::pipeline::testing
