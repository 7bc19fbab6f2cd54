#include "audio/manager.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include "audio/kept_recording.h"
#include "logging/logging.h"
#include "util/channel.h"

namespace quilnex::audio::capture {
namespace {

enum class Request : std::uint8_t { Start, StartStreaming, Stop, GetLevel, GetSamples, Shutdown, DefaultMoved, StreamDied };

struct AudioCommand {
  std::uint64_t seq = 0;
  Request kind = Request::Shutdown;
  // StartStreaming: where the frames go.
  FrameSender sender;
  // GetSamples: how many.
  std::size_t count = 0;
};

struct Ready {
  std::shared_ptr<CaptureShared> shared;
};
struct Started {};
// The recording has stopped; its file follows, made from this much audio.
struct Stopping {
  std::chrono::steady_clock::duration audio;
};
struct Stopped {
  CaptureResult result;
};
struct Level {
  float value;
};
struct Samples {
  std::vector<float> values;
};
struct Failed {
  AudioError error;
};

using ReplyBody = std::variant<Ready, Started, Stopping, Stopped, Level, Samples, Failed>;

struct AudioResponse {
  // The request answered; 0 for the thread's first reply (Ready or the engine's failure).
  std::uint64_t seq = 0;
  ReplyBody body;
};

using CommandChannel = util::Channel<AudioCommand>;
using ReplyChannel = util::Channel<AudioResponse>;

// A stop whose caller gave up waiting: the audio thread keeps its file instead of sending
// it to nobody. Whether the file is sent or kept is settled under the lock.
struct StopHandoff {
  std::mutex mu;
  std::uint64_t abandoned = 0;  // the stop's request number
};

// Waits longer than this are cut: a deadline past the clock's range would overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365);

std::chrono::steady_clock::duration bounded(std::chrono::steady_clock::duration d) {
  return d > kLongestWait ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLongestWait) : d;
}

struct StartCount {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
};

StartCount& start_count() {
  static StartCount* c = new StartCount();  // never destroyed: detached threads may use it
  return *c;
}

void count_capture_start() {
  StartCount& c = start_count();
  {
    std::lock_guard lock(c.mu);
    ++c.count;
  }
  c.cv.notify_all();
}

// Clears the recording and the streaming state, installs `sender` (which may be empty)
// and arms the recording. The streaming lock is held throughout, so no flush pass runs in
// between and none of an older start runs afterwards.
//
// Samples held since the trigger press become the beginning of the recording. The hold's
// lock is held while they move and the flag is set, so that the data callback, which reads
// the flag under the same lock, puts each buffer either into the held samples (moved here)
// or into the recording, never both and never neither.
std::uint64_t arm(CaptureShared& shared, FrameSender sender) {
  std::uint64_t generation;
  await_press_mark(shared);
  {
    auto state = shared.streaming.lock();
    generation = shared.stream_generation.fetch_add(1) + 1;
    if (state->frame_sender) state->frame_sender->close();
    state->frame_sender = std::move(sender);
    state->pending.clear();
    state->position = 0;
    state->converter.reset();
    auto held = shared.held.lock();
    auto rec = shared.recording_buffer.lock();
    rec->clear();
    if (held->held) {
      rec->append(held->samples);
      held->held = false;
      held->from_press = false;
      held->samples = {};
    }
    held->record_from = held->keep_from.value_or(0);
    shared.is_capturing.store(true);
  }
  refresh_fragment(shared);
  count_capture_start();
  return generation;
}

// The samples' worth of memory the capture keeps between recordings.
std::size_t kept_samples(const AudioThread& engine) {
  return static_cast<std::size_t>(engine.sample_rate()) * std::max<std::uint16_t>(engine.channels(), 1) *
         static_cast<std::size_t>(kKeptRecordingMemory.count());
}

void serve(AudioThread& engine, const AudioManagerOptions& options, AudioCommand& cmd, ReplyChannel& replies,
           WavWorkspace& work, StopHandoff& handoff) {
  CaptureShared& shared = *engine.shared();
  auto reply = [&](ReplyBody body) { (void)replies.send(AudioResponse{cmd.seq, std::move(body)}); };
  auto refuse_dead = [&]() {
    logging::error(kTarget, "Audio stream is dead (device disconnected), cannot start capture");
    reply(Failed{AudioError::build_stream(kDeviceDisconnectedText)});
  };

  if (cmd.kind == Request::Start) {
    if (shared.stream_dead.load()) return refuse_dead();
    arm(shared, nullptr);
    release_workspace_beyond(work, kept_samples(engine));
    logging::info(kTarget, "Capture started (flag flipped, zero latency)");
    reply(Started{});
  } else if (cmd.kind == Request::StartStreaming) {
    if (shared.stream_dead.load()) {
      if (cmd.sender) cmd.sender->close();
      return refuse_dead();
    }
    std::uint64_t generation = arm(shared, std::move(cmd.sender));
    release_workspace_beyond(work, kept_samples(engine));
    logging::info(kTarget, "Capture started with streaming (flag flipped, zero latency)");
    std::thread(run_flush_thread, engine.shared(), engine.sample_rate(), engine.channels(), generation,
                options.flush_sleep)
        .detach();
    reply(Started{});
  } else if (cmd.kind == Request::Stop) {
    {
      auto state = shared.streaming.lock();
      shared.is_capturing.store(false);
      if (state->frame_sender) {
        // What the stream has not sent yet goes before its end: the words just before the
        // release are in it.
        finish_stream(shared, *state, engine.sample_rate(), engine.channels());
        state->frame_sender->close();
      }
      state->frame_sender = nullptr;
    }
    refresh_fragment(shared);
    take_recording(*shared.recording_buffer.lock(), work);
    const std::uint16_t channels = std::max<std::uint16_t>(engine.channels(), 1);
    const double seconds = static_cast<double>(work.recording.size() / channels) /
                           static_cast<double>(std::max<std::uint32_t>(engine.sample_rate(), 1));
    reply(Stopping{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds))});
    if (options.before_finish) options.before_finish();
    CaptureResult result = finish_taken_recording(work, engine.sample_rate(), engine.channels());
    std::lock_guard lock(handoff.mu);
    if (handoff.abandoned == cmd.seq || replies.closed()) {
      if (result) (void)keep_recording(*result, "the stop gave up waiting for it");
      return;
    }
    reply(Stopped{std::move(result)});
  } else if (cmd.kind == Request::GetLevel) {
    float level;
    {
      auto ring = shared.level_ring.lock();
      level = rms_of_newest(*ring, 1024);
    }
    reply(Level{level});
  } else if (cmd.kind == Request::GetSamples) {
    // A stopped recording is in the workspace.
    // A stopped recording has become its 16 kHz signal: its newest samples were kept.
    std::vector<float> out;
    if (work.taken) {
      const std::size_t m = std::min(work.tail.size(), cmd.count);
      out.assign(work.tail.end() - static_cast<std::ptrdiff_t>(m), work.tail.end());
    } else {
      auto rec = shared.recording_buffer.lock();
      rec->copy_tail(rec->size() - std::min(rec->size(), cmd.count), out);
    }
    reply(Samples{std::move(out)});
  }
}

void run_audio_thread(std::shared_ptr<CommandChannel> commands, std::shared_ptr<ReplyChannel> replies,
                      std::shared_ptr<StopHandoff> handoff, std::optional<std::string> preferred,
                      std::shared_ptr<platform::AudioBackend> backend, AudioManagerOptions options) {
  logging::info(kTarget, "Audio thread starting...");
  std::unique_ptr<AudioThread> engine;
  try {
    // The system's default microphone changed: the thread hears of it through its own
    // channel, and moves the stream at the next quiet moment.
    std::weak_ptr<CommandChannel> own = commands;
    auto opened = AudioThread::open(
        *backend, preferred,
        [own] {
          if (auto c = own.lock()) (void)c->send(AudioCommand{0, Request::DefaultMoved, nullptr, 0});
        },
        [own] {
          if (auto c = own.lock()) (void)c->send(AudioCommand{0, Request::StreamDied, nullptr, 0});
        });
    if (!opened) {
      logging::error(kTarget, "Failed to create AudioThread: {}", opened.error().to_string());
      (void)replies->send(AudioResponse{0, Failed{opened.error()}});
      return;
    }
    engine = std::move(*opened);
  } catch (const std::exception& e) {
    std::string message = e.what();
    logging::error(kTarget, "AudioThread::new() panicked: {}", message);
    (void)replies->send(AudioResponse{0, Failed{AudioError::thread("Audio init panic: " + message)}});
    return;
  } catch (...) {
    std::string message = "Unknown panic in audio initialization";
    logging::error(kTarget, "AudioThread::new() panicked: {}", message);
    (void)replies->send(AudioResponse{0, Failed{AudioError::thread("Audio init panic: " + message)}});
    return;
  }
  logging::info(kTarget, "AudioThread created and stream running (hot standby)");
  {
    // Before anyone can hold a press: the data callback reads the clock only while one is held.
    auto held = engine->shared()->held.lock();
    engine->shared()->clock = options.clock;
  }
  // Nobody waits any more (the manager gave up): close the device again and end.
  if (!replies->send(AudioResponse{0, Ready{engine->shared()}})) return;
  // The one-time work of finishing a recording is done now, before the first one waits for it.
  prepare_finish_recording(engine->sample_rate());

  // While the level is polled the stream keeps the short fragment, until no level request
  // has come for kLevelPollLinger; only then does the loop wait with a time-out.
  CaptureShared& shared = *engine->shared();
  const std::shared_ptr<const util::Clock> clock_owner = options.clock;
  const util::Clock& clock = clock_owner ? *clock_owner : util::system_clock();
  std::optional<std::chrono::steady_clock::time_point> polled_until;
  // The stream moves to a new default microphone only between recordings and holds (a
  // recording in progress keeps its source), and not once it has failed.
  bool follow_pending = false;
  auto follow_when_quiet = [&] {
    if (!follow_pending || shared.is_capturing.load() || shared.held.lock()->held) return;
    follow_pending = false;
    if (!shared.stream_dead.load()) (void)engine->follow_default();
  };
  // Kept from one recording to the next, so that only the first one maps its memory.
  WavWorkspace work;
  auto end_poll_when_due = [&] {
    if (!polled_until || clock.steady_now() < *polled_until) return;
    polled_until.reset();
    shared.fragment.lock()->level_polled = false;
    refresh_fragment(shared);
  };
  // After the stream failed, the thread looks for the sound server and the microphone again,
  // soon at first and then less often, until a new stream runs: the next press then finds a
  // running stream instead of making the engine anew. A recording in progress keeps what it
  // had until its stop.
  std::optional<std::chrono::steady_clock::time_point> reopen_at;
  std::chrono::steady_clock::duration reopen_every = kReopenFirst;
  auto reopen_when_due = [&](bool now) {
    if (!shared.stream_dead.load()) {
      reopen_at.reset();
      return;
    }
    if (!reopen_at) {
      reopen_every = kReopenFirst;
      reopen_at = clock.steady_now() + reopen_every;
    }
    if (!now && clock.steady_now() < *reopen_at) return;
    if (shared.is_capturing.load()) return;
    if (engine->reopen(*backend, preferred)) {
      reopen_at.reset();
      return;
    }
    reopen_every = std::min<std::chrono::steady_clock::duration>(reopen_every * 2, kReopenLongest);
    reopen_at = clock.steady_now() + reopen_every;
  };
  for (;;) {
    std::optional<AudioCommand> cmd;
    std::optional<std::chrono::steady_clock::duration> wait;
    if (polled_until) wait = std::max(*polled_until - clock.steady_now(), std::chrono::steady_clock::duration::zero());
    if (reopen_at) {
      const auto left = std::max(*reopen_at - clock.steady_now(), std::chrono::steady_clock::duration::zero());
      wait = wait ? std::min(*wait, left) : left;
    }
    if (wait) {
      auto got = commands->recv_for(*wait);
      if (got) {
        cmd = std::move(*got);
      } else if (got.error() == util::RecvError::Closed) {
        break;
      }
    } else {
      cmd = commands->recv();
      if (!cmd) break;
    }
    if (!cmd || cmd->kind == Request::StreamDied) {
      reopen_when_due(false);
      if (!cmd) end_poll_when_due();
      continue;
    }
    // Every request looks at the clock before it is served, so a reopen that fell due
    // meanwhile comes first; a start on a dead stream looks for the microphone once more
    // before it is refused.
    reopen_when_due(cmd->kind == Request::Start || cmd->kind == Request::StartStreaming);
    end_poll_when_due();
    if (options.before_request) options.before_request();
    if (cmd->kind == Request::Shutdown) {
      logging::info(kTarget, "Audio thread shutting down");
      break;
    }
    if (cmd->kind == Request::DefaultMoved) {
      follow_pending = true;
      follow_when_quiet();
      continue;
    }
    if (cmd->kind == Request::GetLevel) {
      polled_until = clock.steady_now() + kLevelPollLinger;
      shared.fragment.lock()->level_polled = true;
      refresh_fragment(shared);
    }
    serve(*engine, options, *cmd, *replies, work, *handoff);
    follow_when_quiet();
    reopen_when_due(false);
  }
  logging::info(kTarget, "Audio thread exited");
}

// The capture that a press holds: the newest manager's, while that manager lives.
struct PressTarget {
  std::mutex mu;
  std::weak_ptr<CaptureShared> shared;
};

PressTarget& press_target() {
  static PressTarget* t = new PressTarget();  // never destroyed: the hook may press at exit
  return *t;
}

void withdraw_press_target(const std::shared_ptr<CaptureShared>& shared) {
  PressTarget& t = press_target();
  std::lock_guard lock(t.mu);
  if (t.shared.lock() == shared) t.shared.reset();
}

}  // namespace

void hold_from_press(std::chrono::steady_clock::time_point at) {
  std::shared_ptr<CaptureShared> shared;
  {
    PressTarget& t = press_target();
    std::lock_guard lock(t.mu);
    shared = t.shared.lock();
  }
  if (shared) capture::hold_from_press(shared, at);
}

std::uint64_t capture_starts() {
  StartCount& c = start_count();
  std::lock_guard lock(c.mu);
  return c.count;
}

bool wait_for_capture_start(std::uint64_t seen, std::chrono::steady_clock::duration bound) {
  StartCount& c = start_count();
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, bounded(bound), [&] { return c.count > seen; });
}

struct AudioManager::Link {
  std::shared_ptr<CommandChannel> commands = std::make_shared<CommandChannel>();
  std::shared_ptr<ReplyChannel> replies = std::make_shared<ReplyChannel>();
  AudioTimeouts timeouts;
  // Held for a whole request, from numbering and sending it to taking its reply.
  std::mutex request_mu;
  std::uint64_t next_seq = 0;
  // The engine's shared state, from its Ready on.
  std::shared_ptr<CaptureShared> shared;

  std::shared_ptr<StopHandoff> handoff = std::make_shared<StopHandoff>();

  // Sends `body` and waits at most `timeout` for its reply; replies to earlier requests
  // that arrive meanwhile are dropped. A stop's first answer (Stopping) moves the wait's end
  // by the recording's length. nullopt: not sent (`*sent` false), or no reply.
  std::optional<ReplyBody> request(AudioCommand cmd, std::chrono::steady_clock::duration timeout, bool* sent) {
    std::lock_guard lock(request_mu);
    std::uint64_t seq = ++next_seq;
    const bool stop = cmd.kind == Request::Stop;
    cmd.seq = seq;
    *sent = commands->send(std::move(cmd));
    if (!*sent) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + bounded(timeout);
    for (;;) {
      auto reply = replies->recv_for(deadline - std::chrono::steady_clock::now());
      if (!reply && stop && reply.error() == util::RecvError::Timeout) {
        // Given up: unless the file came just now, the audio thread keeps it.
        std::lock_guard given_up(handoff->mu);
        while (auto late = replies->try_recv()) {
          if (late->seq == seq && std::holds_alternative<Stopped>(late->body)) return std::move(late->body);
        }
        handoff->abandoned = seq;
        return std::nullopt;
      }
      if (!reply) return std::nullopt;
      if (reply->seq != seq) {
        logging::debug(kTarget, "Dropping a late reply of the audio thread (request {}, waiting for {})", reply->seq,
                       seq);
        continue;
      }
      if (auto* stopping = std::get_if<Stopping>(&reply->body)) {
        const double per_second = std::chrono::duration<double>(timeouts.stop_per_audio_second).count();
        const auto more = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::chrono::duration<double>(stopping->audio).count() * per_second));
        deadline = std::chrono::steady_clock::now() + bounded(timeout + more);
        continue;
      }
      return std::move(reply->body);
    }
  }

  void shut_down() {
    if (shared) withdraw_press_target(shared);
    logging::info(kTarget, "AudioManager dropping, sending shutdown command");
    (void)commands->send(AudioCommand{0, Request::Shutdown, nullptr, 0});
    commands->close();
    replies->close();
  }
};

AudioManager::AudioManager(std::shared_ptr<Link> link) : link_(std::move(link)) {}

AudioManager::AudioManager(AudioManager&& other) noexcept = default;

AudioManager& AudioManager::operator=(AudioManager&& other) noexcept {
  if (this != &other) {
    if (link_) link_->shut_down();
    link_ = std::move(other.link_);
  }
  return *this;
}

AudioManager::~AudioManager() {
  if (link_) link_->shut_down();
}

util::Result<AudioManager, AudioError> AudioManager::create(std::optional<std::string> preferred,
                                                            AudioManagerOptions options) {
  auto link = std::make_shared<Link>();
  link->timeouts = options.timeouts;
  std::shared_ptr<platform::AudioBackend> backend = options.backend ? options.backend : platform::audio_backend();
  std::thread(run_audio_thread, link->commands, link->replies, link->handoff, std::move(preferred),
              std::move(backend), std::move(options))
      .detach();

  auto first = link->replies->recv_for(bounded(link->timeouts.init));
  auto give_up = [&](AudioError e) -> util::Result<AudioManager, AudioError> {
    // The thread finishes by itself: its Ready finds no receiver, and no command comes.
    link->replies->close();
    link->commands->close();
    return util::unexpected(std::move(e));
  };
  if (!first) {
    if (first.error() == util::RecvError::Timeout) return give_up(AudioError::thread("Audio thread initialization timeout"));
    return give_up(AudioError::thread("Unexpected initialization response"));
  }
  if (auto* ready = std::get_if<Ready>(&first->body)) {
    link->shared = std::move(ready->shared);
    {
      PressTarget& t = press_target();
      std::lock_guard lock(t.mu);
      t.shared = link->shared;
    }
    logging::info(kTarget, "AudioManager created (stream hot, ready for instant capture)");
    return AudioManager(std::move(link));
  }
  if (auto* f = std::get_if<Failed>(&first->body)) return give_up(std::move(f->error));
  return give_up(AudioError::thread("Unexpected initialization response"));
}

util::Result<void, AudioError> AudioManager::start() {
  if (!link_) return util::unexpected(AudioError::thread("Failed to send start command"));
  bool sent = false;
  auto reply = link_->request(AudioCommand{0, Request::Start, nullptr, 0}, link_->timeouts.start, &sent);
  if (!sent) return util::unexpected(AudioError::thread("Failed to send start command"));
  if (reply && std::holds_alternative<Started>(*reply)) return {};
  if (reply) {
    if (auto* f = std::get_if<Failed>(&*reply)) return util::unexpected(std::move(f->error));
  }
  return util::unexpected(AudioError::thread("Unexpected response"));
}

util::Result<void, AudioError> AudioManager::start_streaming(FrameSender sender) {
  if (!link_) return util::unexpected(AudioError::thread("Failed to send start command"));
  bool sent = false;
  auto reply = link_->request(AudioCommand{0, Request::StartStreaming, std::move(sender), 0}, link_->timeouts.start, &sent);
  if (!sent) return util::unexpected(AudioError::thread("Failed to send start command"));
  if (reply && std::holds_alternative<Started>(*reply)) return {};
  if (reply) {
    if (auto* f = std::get_if<Failed>(&*reply)) return util::unexpected(std::move(f->error));
  }
  return util::unexpected(AudioError::thread("Unexpected response"));
}

CaptureResult AudioManager::stop() {
  if (!link_) return util::unexpected(AudioError::thread("Failed to send stop command"));
  bool sent = false;
  auto reply = link_->request(AudioCommand{0, Request::Stop, nullptr, 0}, link_->timeouts.stop, &sent);
  if (!sent) return util::unexpected(AudioError::thread("Failed to send stop command"));
  if (reply) {
    if (auto* s = std::get_if<Stopped>(&*reply)) return std::move(s->result);
    if (auto* f = std::get_if<Failed>(&*reply)) return util::unexpected(std::move(f->error));
  }
  return util::unexpected(AudioError::thread("Timeout waiting for response"));
}

float AudioManager::get_level() {
  if (!link_) return 0.0f;
  bool sent = false;
  auto reply = link_->request(AudioCommand{0, Request::GetLevel, nullptr, 0}, link_->timeouts.level, &sent);
  if (reply) {
    if (auto* l = std::get_if<Level>(&*reply)) return l->value;
  }
  return 0.0f;
}

bool AudioManager::is_capturing() const { return link_ && link_->shared && link_->shared->is_capturing.load(); }

void AudioManager::hold_samples() {
  if (link_ && link_->shared) capture::hold_samples(*link_->shared);
}

void AudioManager::drop_held_samples() {
  if (link_ && link_->shared) capture::drop_held_samples(*link_->shared);
}

std::vector<float> AudioManager::get_samples(std::size_t count) {
  if (!link_) return {};
  bool sent = false;
  auto reply = link_->request(AudioCommand{0, Request::GetSamples, nullptr, count}, link_->timeouts.samples, &sent);
  if (reply) {
    if (auto* s = std::get_if<Samples>(&*reply)) return std::move(s->values);
  }
  return {};
}

}  // namespace quilnex::audio::capture
