// The stop: end the recording, collect the live transcript, recognise and polish, then
// store and paste the text (dictation) or run the spoken command.
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/kept_recording.h"
#include "history/history.h"
#include "injection/injection.h"
#include "logging/logging.h"
#include "pipeline/internal.h"
#include "pipeline/pipeline.h"
#include "pipeline/realtime_bridge.h"
#include "platform/window_system.h"
#include "util/utf.h"

namespace quilnex::pipeline {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_no_speech(std::string_view e) {
  return contains(e, "Empty response") || contains(e, "empty response") || contains(e, "No speech");
}

// A failure that ends the stop before the stage: the recording's live recognition is no
// longer waited for, the user sees the error, and a command recording leaves command mode.
void report_audio_failure(const AppHandle& app, AppState& state, const std::string& text, const StopSnapshot& snap) {
  if (auto bridge = *state.realtime_slot.lock()) bridge->active.store(false);
  if (snap.command_mode) end_command(state, snap, false);
  logging::error(kLibTarget, "Processing pipeline failed: {}", text);
  emit(app, "recording-error", util::json::Value(text));
  end_on_island(app, state, snap.recording, kHideAfterError);
}

// Runs the stage; a fault inside it becomes the stage's error.
util::Result<StageOutput, StageFailure> guarded_stage(const std::vector<std::uint8_t>& wav,
                                                      const std::optional<std::string>& live,
                                                      const std::shared_ptr<const context::AppContext>& context,
                                                      const AppHandle& app, const SharedState& state) {
  std::string detail;
  try {
    return transcribe_and_polish(wav, live, context, app, state);
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = "unknown panic payload";
  }
  logging::error(kLibTarget, "do_process_pipeline panicked! detail: {}", detail);
  return util::unexpected(StageFailure{"Internal error: processing pipeline panicked", false, std::nullopt, {}, std::nullopt});
}

// Keeps what the user said when only the rewrite failed.
void keep_raw_transcript(const AppHandle& app, AppState& state, const std::string& raw, const std::string& label) {
  keep_in_history(app, state, raw, raw, label, true);
}

// What the stop fixes about its recording when it begins (called under the recording
// lock): whether it is a command and which, its target, its context and its paste target.
StopSnapshot take_snapshot(AppState& state) {
  StopSnapshot snap;
  snap.recording = state.island_owner->newest.load();
  {
    auto generation = state.command_generation.lock();
    snap.command_mode = state.is_command_mode.load();
    snap.command_generation = *generation;
  }
  if (snap.command_mode) {
    snap.target_text = *state.command_target_text.lock();
    snap.target_source = *state.command_target_source.lock();
  }
  std::swap(snap.context, *state.last_context.lock());
  snap.paste_target = injection::saved_paste_target();
  return snap;
}

}  // namespace

namespace {

// What becomes of a kept row: announced and logged once stored, or its failure logged.
history::StoredFn history_outcome(const AppHandle& app, bool announce) {
  return [app, announce](util::Result<history::HistoryEntry> entry) {
    if (entry) {
      if (announce) emit(app, "history-added", history::to_json(*entry));
      logging::info(kLibTarget, "History entry saved (id={})", entry->id);
    } else {
      logging::error(kLibTarget, "Failed to save history: {}", entry.error());
    }
  };
}

}  // namespace

void keep_in_history(const AppHandle& app, AppState& state, const std::string& raw, const std::string& polished,
                     const std::string& label, bool announce) {
  history::StoredFn done = history_outcome(app, announce);
  history::HistoryRow row{raw, polished, label, state.current_user_id()};
  auto handed = state.with_history([&](history::HistoryDb& db) -> util::Result<void> {
    history::store_history(db, std::move(row), done);
    return {};
  });
  if (!handed) done(util::unexpected(std::move(handed).error()));
}

std::future<void> keep_in_history_behind(const AppHandle& app, AppState& state, const std::string& raw,
                                         const std::string& polished, const std::string& label) {
  history::StoredFn done = history_outcome(app, true);
  history::HistoryRow row{raw, polished, label, state.current_user_id()};
  auto handed = state.with_history([&](history::HistoryDb& db) -> util::Result<std::future<void>> {
    return history::store_history_behind(db, std::move(row), done);
  });
  if (handed) return std::move(handed).value();
  done(util::unexpected(std::move(handed).error()));
  std::promise<void> told;
  told.set_value();
  return told.get_future();
}

void end_on_island(const AppHandle& app, AppState& state, std::uint64_t recording, std::uint64_t delay_ms) {
  if (!state.island_owner->is_newest(recording)) {
    logging::debug(kLibTarget, "Island left to the newer recording");
    return;
  }
  state.island_owner->end(recording);
  hide_island_delayed(app, state, delay_ms);
}

bool end_command(AppState& state, const StopSnapshot& snapshot, bool drop_pending) {
  const bool current = if_command_current(state, snapshot, [&] { leave_command_mode(state, drop_pending); });
  if (!current) logging::info(kLibTarget, "Command ended after a newer command began; its state stays");
  return current;
}

void leave_command_mode(AppState& state, bool drop_pending) {
  state.is_command_mode.store(false);
  if (drop_pending) state.pending_command_result.lock()->reset();
  state.command_target_text.lock()->reset();
  state.command_target_source.lock()->clear();
}

namespace {

// A paste that failed and may land late: its landing is announced after its failure.
class LateLanding {
 public:
  // The target fetched late: whether to announce it now (the failure was told already).
  bool landed() {
    std::lock_guard lock(mu_);
    landed_ = true;
    return told_;
  }
  // The failure has been told: whether the landing came before and is announced now.
  bool told() {
    std::lock_guard lock(mu_);
    told_ = true;
    return landed_;
  }

 private:
  std::mutex mu_;
  bool landed_ = false;
  bool told_ = false;
};

// Whether `window` is one of this program's own (the dashboard, the island).
bool own_window(std::uint64_t window) {
  return window != 0 && platform::windows()->window_pid(window) == static_cast<std::uint32_t>(::getpid());
}

}  // namespace

PasteOutcome paste_through_island(const AppHandle& app, AppState& state, const std::string& text,
                                  const injection::PasteTarget& target, std::function<void()> landed_late) {
  // The island lets the mouse through for the click that brings the target back when the
  // window manager refuses to. It is asked for without waiting for the main thread: only
  // that click, when it comes, waits until it holds.
  const std::function<void()> let_through = app->set_click_through(kIslandLabel, true);
  // The island takes mouse input again on every way out, a fault included.
  ScopeExit restore([&] { (void)app->set_click_through(kIslandLabel, false); });
  PasteOutcome out;
  try {
    auto pasted = injection::inject_text(text, target, let_through, std::move(landed_late));
    if (!pasted) out = {PasteOutcome::Kind::Failed, pasted.error().to_string()};
  } catch (const std::exception& e) {
    out = {PasteOutcome::Kind::WorkerFailed, e.what()};
  } catch (...) {
    out = {PasteOutcome::Kind::WorkerFailed, "unknown panic payload"};
  }
  *state.last_injected_text.lock() = text;
  return out;
}

util::Result<std::string, std::string> do_process_pipeline(const AppHandle& shell_app, const SharedState& state) {
  StopSnapshot snap;
  std::shared_ptr<RealtimeSlot> bridge;
  std::vector<std::uint8_t> wav;
  // The windows as this recording sees them: a recording started while this one is still
  // processed takes the island over (see RecordingUi).
  AppHandle app;
  std::optional<ScopeExit> ended;
  {
    auto recording = state->is_recording.lock();
    if (!*recording) return util::unexpected(std::string("Not recording"));
    *recording = false;
    // Dictation or command, the context and the paste target are fixed here, once, with
    // the recording's end: a recording started while this one is processed, or the user's
    // Esc, cannot turn a command into a paste or send this text to another window.
    snap = take_snapshot(*state);
    app = std::make_shared<RecordingUi>(shell_app, state->island_owner, snap.recording);
    // However the stop ends, the recording's end is noted.
    ended.emplace([owner = state->island_owner, n = snap.recording] { owner->end(n); });
    const bool command_mode = snap.command_mode;
    bridge = *state->realtime_slot.lock();
    const bool live = bridge && bridge->active.load();
    if (!live) bridge.reset();

    auto audio = state->lock_audio_manager();
    if (!*audio) {
      std::string text = "No audio capture";
      report_audio_failure(app, *state, text, snap);
      return util::unexpected(std::move(text));
    }
    auto stopped = (*audio)->stop();
    if (!stopped) {
      std::string text = stopped.error().to_string();
      if (contains(text, "too short") || contains(text, "Too short")) {
        logging::info(kLibTarget, "Recording too short, silently discarding");
        if (bridge) bridge->active.exchange(false);
        if (command_mode) end_command(*state, snap, false);
        emit(app, "recording-cancelled");
        state->capture("audio_rejected", props({{"reason", "too_short"}}));
        state->island_owner->end(snap.recording);
        app->hide_island();
      } else {
        report_audio_failure(app, *state, text, snap);
      }
      return util::unexpected(std::move(text));
    }
    wav = std::move(*stopped);
  }

  // A dictation's paste keeps what the clipboard holds: its owner is asked now, while the
  // words are recognised and rewritten, rather than when the text is ready.
  if (!snap.command_mode) injection::prepare_paste();

  std::optional<std::string> live;
  if (bridge) {
    logging::info(kLibTarget, "[RealtimeASR] Waiting for bridge thread to finish...");
    wait_bridge_done(*bridge, state->hooks.bridge_wait);
    std::string text = *bridge->transcript.lock();
    if (text.empty()) {
      logging::warn(kLibTarget, "[RealtimeASR] Realtime transcript is empty after wait");
    } else {
      live = std::move(text);
    }
  }
  if (live) {
    logging::info(kLibTarget, "[RealtimeASR] Using realtime transcript ({} chars): {}", util::utf8_char_count(*live),
                  *live);
  }

  util::Result<StageOutput, StageFailure> stage = util::unexpected(StageFailure{{}, false, std::nullopt, {}, std::nullopt});
  {
    *state->is_processing.lock() = true;
    ScopeExit done([&] { *state->is_processing.lock() = false; });
    emit(app, "recording-stopped");
    emit(app, "processing-started");
    stage = guarded_stage(wav, live, snap.context, app, state);
  }

  const bool command_mode = snap.command_mode;
  logging::info(kLibTarget, "[stop-process] is_command_mode={}, onboarding_active={}", command_mode,
                state->onboarding_active.load());

  if (!stage) {
    StageFailure& f = stage.error();
    if (command_mode && f.raw) {
      // The instruction was heard; only its polish failed, which the command does not need.
      logging::warn(kLibTarget, "Command mode: polish failed, using the raw transcript: {}", f.message);
      run_command_branch(app, state, snap, *f.raw, f.label, f.session);
      return std::move(*f.raw);
    }
    // Only a failed recognition can mean that nobody spoke: when the words were heard and
    // the rewrite failed, they are kept, whatever its error says.
    if (f.recognition && is_no_speech(f.message)) {
      logging::info(kLibTarget, "No speech detected in recording, showing soft notice");
      if (command_mode) end_command(*state, snap, false);
      emit(app, "no-speech-detected");
      end_on_island(app, *state, snap.recording, kHideAfterNoSpeech);
      state->capture("voice_input_silent", props({{"error_code", "no_speech"}}));
    } else {
      logging::error(kLibTarget, "Processing pipeline failed: {}", f.message);
      if (command_mode) end_command(*state, snap, false);
      if (f.raw) {
        keep_raw_transcript(app, *state, *f.raw, f.label);
      } else {
        // Nothing of what was said came back: the recording itself is kept for the user.
        (void)audio::capture::keep_recording(wav, "its recognition failed");
      }
      emit(app, "recording-error", util::json::Value(f.message));
      end_on_island(app, *state, snap.recording, kHideAfterError);
      state->capture("voice_input_failed", props({{"error_code", "pipeline_error"}, {"fail_stage", "processing"}}));
    }
    return util::unexpected(std::move(f.message));
  }

  StageOutput& out = *stage;
  const std::string rule(40, '=');
  logging::info(kLibTarget, "{}", rule);
  logging::info(kLibTarget, "  处理完成 → {}", command_mode ? "命令模式预览" : "注入文本到目标窗口");
  logging::info(kLibTarget, "{}", rule);

  if (command_mode) {
    run_command_branch(app, state, snap, out.raw, out.label);
    return std::move(out.polished);
  }

  emit(app, "polish-done", util::json::Value(out.polished));
  // The row is written while the text is pasted. "history-added" still comes before
  // "injection-done": the paste's outcome waits for the write, unless another program
  // holds the database locked, when the row waits in the background and "history-added"
  // follows once it is stored.
  std::future<void> kept = keep_in_history_behind(app, *state, out.raw, out.polished, out.label);

  // Onboarding's own demonstration shows the result on its page: a paste into the
  // program's own window would only replace the user's clipboard.
  if (state->onboarding_active.load() && own_window(snap.paste_target.window)) {
    logging::info(kLibTarget, "[onboarding] polish-done emitted, skipping injection");
    kept.wait();
    emit(app, "injection-done", injection::to_json(injection::InjectionResult{true, std::nullopt}));
    end_on_island(app, *state, snap.recording, kHideAfterPaste);
    return std::move(out.polished);
  }
  // A paste whose target fetches the text only after the failure was told (a program
  // the machine's load held back) landed after all: the island and the analytics say so,
  // after the failure, never before it.
  const auto late = std::make_shared<LateLanding>();
  const auto landed = [app, state, late, length = out.polished.size(), label = out.label] {
    logging::info(kLibTarget, "Text injected after all: the target fetched it late");
    emit(app, "injection-done", injection::to_json(injection::InjectionResult{true, std::nullopt}));
    state->capture("text_injected", props({{"text_length", length}, {"app_category", label}}));
  };
  PasteOutcome pasted = paste_through_island(app, *state, out.polished, snap.paste_target, [late, landed] {
    if (late->landed()) landed();
  });
  kept.wait();
  if (pasted.kind == PasteOutcome::Kind::Pasted) {
    emit(app, "injection-done", injection::to_json(injection::InjectionResult{true, std::nullopt}));
    state->capture("text_injected", props({{"text_length", out.polished.size()}, {"app_category", out.label}}));
    end_on_island(app, *state, snap.recording, kHideAfterPaste);
  } else {
    logging::error(kLibTarget, "Text generated but injection failed: {}", pasted.error);
    emit(app, "injection-done",
         injection::to_json(injection::InjectionResult{false, std::string("已生成文字，但未能插入当前输入框")}));
    state->capture("voice_input_failed", props({{"error_code", "injection_failed"}, {"fail_stage", "injection"}}));
    end_on_island(app, *state, snap.recording, kHideAfterFailedPaste);
    if (late->told()) landed();
  }
  return std::move(out.polished);
}

util::Result<std::string, std::string> stop_recording(const AppHandle& app, const SharedState& state) {
  return do_process_pipeline(app, state);
}

namespace {

void run_stop(const AppHandle& app, const SharedState& state, std::string_view ok_line, std::string_view fail_line) {
  auto r = do_process_pipeline(app, state);
  if (r) {
    logging::info(kLibTarget, "{} processed successfully, {} chars", ok_line, util::utf8_char_count(*r));
  } else {
    logging::error(kLibTarget, "{}: {}", fail_line, r.error());
  }
}

}  // namespace

void hotkey_stop_thread(AppHandle app, SharedState state) {
  run_stop(app, state, "Hotkey stop:", "Failed to stop/process from hotkey");
}

void command_stop_thread(AppHandle app, SharedState state) {
  run_stop(app, state, "Command stop:", "Failed to stop/process command recording");
}

}  // namespace quilnex::pipeline
