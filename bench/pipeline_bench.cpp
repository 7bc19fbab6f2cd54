// The dictation pipeline's own time on the two stretches where the user waits for it,
// against the local speech server on loopback (answering at once), a scripted desktop and
// a scripted microphone:
//   1. from the stop (do_process_pipeline called) to the first byte of the recognition
//      request on the wire (the WebSocket upgrade of the one-shot recognition);
//   2. from the speech server writing the rewrite's final line to the paste chord's
//      Control+V reaching the input simulator (history row, focus restore and clipboard
//      on the way).
// The fixed waits of the injection are excluded: its pauses go to the scripted desktop's
// sleeper and are listed by name. Prints medians and their ratio to the 20 ms target.
//
// Before both: from the trigger press to the first sample the recording keeps, with the
// real capture on a private PulseAudio server and the press handled by the dispatcher and
// the application's own target, once with a context probe that answers at once and once
// with one that waits for its whole bound. Targets: at most one capture fragment lost after
// the press, at most 3 ms from before it kept. A separate row repeats the presses with the
// test server's sink in its smallest blocks, to show what of the audio kept from before the
// press is that sink's granularity.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "goal.h"
#include "../tests/audio/audio_helpers.h"
#include "app/dispatch_target.h"
#include "audio/capture.h"
#include "audio/manager.h"
#include "desktop/pulse_server.h"
#include "hotkey/dispatch.h"
#include "state/app_state.h"
#include "history/history.h"
#include "injection/testing.h"
#include "logging/logging.h"
#include "pipeline/pipeline.h"
#include "platform/fake/accessibility.h"
#include "platform/fake/audio.h"
#include "platform/fake/data_dir.h"
#include "platform/fake/desktop.h"
#include "platform/fake/shell.h"
#include "platform/input_simulator.h"
#include "servers/speech_server.h"

namespace {

using namespace quilnex;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The windows: nothing to draw.
class QuietUi final : public Ui {
 public:
  void emit_event(std::string_view, const util::json::Value&) override {}
  void emit_event_to(std::string_view, std::string_view, const util::json::Value&) override {}
  bool has_window(std::string_view) override { return true; }
  void show_island_window(const settings::Settings&) override {}
  void hide_island() override {}
  std::function<void()> set_click_through(std::string_view, bool) override { return [] {}; }
  util::Result<void, std::string> apply_island_layout(const settings::Settings&) override { return {}; }
};

// Passes every input to the scripted desktop and notes when Control+V goes down.
class TimedInput final : public platform::InputSimulator {
 public:
  explicit TimedInput(std::shared_ptr<platform::InputSimulator> inner) : inner_(std::move(inner)) {}
  util::Result<void, std::string> key(std::uint16_t vk, bool down) override {
    if (vk == 0x56 && down) {
      std::lock_guard l(mu);
      paste_chord.push_back(Clock::now());
    }
    return inner_->key(vk, down);
  }
  util::Result<void, std::string> tap(std::uint16_t vk, std::chrono::milliseconds hold) override {
    if (vk == 0x56) {
      std::lock_guard l(mu);
      paste_chord.push_back(Clock::now());
    }
    return inner_->tap(vk, hold);
  }
  util::Result<void, std::string> move_pointer(platform::Point to) override { return inner_->move_pointer(to); }
  util::Result<void, std::string> left_button(bool down) override { return inner_->left_button(down); }
  bool is_key_down(std::uint16_t vk) override { return inner_->is_key_down(vk); }
  std::mutex mu;
  std::vector<Clock::time_point> paste_chord;

 private:
  std::shared_ptr<platform::InputSimulator> inner_;
};

// The buffers a capture stream handed over: when each arrived and where it ends in the
// stream (samples of all channels, counted from the stream's first).
struct Deliveries {
  struct Buffer {
    Clock::time_point at;
    std::size_t end = 0;
    std::size_t count = 0;
  };
  // Taken around each hand-over, so that a reader holding it sees the recording and the
  // list agree.
  std::mutex mu;
  std::vector<Buffer> buffers;
  std::size_t total = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The real sound system, noting every buffer its streams hand over.
class TimedStream final : public platform::InputStream {
 public:
  explicit TimedStream(std::unique_ptr<platform::InputStream> inner) : inner_(std::move(inner)) {}
  util::Result<void, std::string> start() override { return inner_->start(); }
  void set_fragment(std::chrono::microseconds fragment) override { inner_->set_fragment(fragment); }
  void set_idle(bool idle) override { inner_->set_idle(idle); }
  void mark_now(std::function<void(std::optional<std::uint64_t>)> done) override { inner_->mark_now(std::move(done)); }

 private:
  std::unique_ptr<platform::InputStream> inner_;
};

class TimedHost final : public platform::AudioHost {
 public:
  TimedHost(std::unique_ptr<platform::AudioHost> inner, std::shared_ptr<Deliveries> d)
      : inner_(std::move(inner)), d_(std::move(d)) {}
  util::Result<std::vector<platform::AudioDevice>, std::string> input_devices() override {
    return inner_->input_devices();
  }
  std::optional<platform::AudioDevice> default_input_device() override { return inner_->default_input_device(); }
  void watch_default_input(std::function<void()> changed) override { inner_->watch_default_input(std::move(changed)); }
  util::Result<platform::StreamConfig, std::string> default_input_config(const platform::AudioDevice& d) override {
    return inner_->default_input_config(d);
  }
  util::Result<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
      const platform::AudioDevice& device, const platform::StreamConfig& config, std::chrono::microseconds fragment,
      platform::InputDataCallback on_data, platform::InputErrorCallback on_error) override {
    {
      std::lock_guard l(d_->mu);
      d_->rate = config.sample_rate;
      d_->channels = config.channels;
    }
    auto timed = [d = d_, on_data = std::move(on_data)](const void* samples, std::size_t count) {
      const Clock::time_point at = Clock::now();
      std::lock_guard l(d->mu);
      on_data(samples, count);
      d->total += count;
      d->buffers.push_back({at, d->total, count});
    };
    auto built = inner_->build_input_stream(device, config, fragment, std::move(timed), std::move(on_error));
    if (!built) return util::unexpected(built.error());
    return std::unique_ptr<platform::InputStream>(std::make_unique<TimedStream>(std::move(*built)));
  }

 private:
  std::unique_ptr<platform::AudioHost> inner_;
  std::shared_ptr<Deliveries> d_;
};

class TimedBackend final : public platform::AudioBackend {
 public:
  explicit TimedBackend(std::shared_ptr<Deliveries> d) : inner_(platform::pulse_audio_backend()), d_(std::move(d)) {}
  std::uint32_t count_capture_endpoints() override { return inner_->count_capture_endpoints(); }
  std::unique_ptr<platform::AudioHost> open_host() override {
    return std::make_unique<TimedHost>(inner_->open_host(), d_);
  }

 private:
  std::shared_ptr<platform::AudioBackend> inner_;
  std::shared_ptr<Deliveries> d_;
};

// The test sink's block: the null sink renders its audio that far ahead of its clock, a
// quarter of the latency the stream playing into it asks for (its configured latency, in
// ms; negative when the server cannot say).
double sink_block_ms(const std::filesystem::path& dir) {
  testing::Child list({"pactl", "list", "sinks"}, dir / "pactl-sinks.log");
  if (list.wait(5000) != 0) return -1;
  const std::string out = list.log();
  const std::size_t at = out.rfind("configured ");
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + 11, nullptr) / 1000.0;
}

// For each press: when the first sample the recording kept was captured, at the latest,
// relative to the press (negative: before it), and how long the press took to arm the
// recording; by the context probe's behaviour (0: answering at once, 1: waiting).
struct PressTimes {
  std::vector<double> first_kept[2], armed[2];
};

// Trigger presses handled by the dispatcher, each followed by a cancel `recorded` later,
// alternately with a context probe that answers at once and one that waits for its whole
// bound. False when a press could not be measured (said on the output).
bool time_presses(int presses, std::chrono::milliseconds recorded, hotkey::Dispatcher& dispatcher, AppState& state,
                  Deliveries& deliveries, platform::fake::FakeAccessibility& access, PressTimes& out) {
  for (int i = 0; i < presses; ++i) {
    const int slow = i % 2;
    // Between presses the stream goes back to its long fragment; the press lands anywhere
    // in one.
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 37 * (i % 5)));
    if (slow) access.hang_next();
    const Clock::time_point press = Clock::now();
    dispatcher.handle_hotkey_action(hotkey::HotkeyAction::StartRecording);
    const Clock::time_point started = Clock::now();
    if (slow) access.release_hang();
    if (!pipeline::get_recording_status(state)) {
      std::printf("press -> first kept sample: the press did not start a recording, skipped\n");
      return false;
    }
    std::this_thread::sleep_for(recorded);  // some buffers of the recording
    std::size_t kept = 0, total = 0;
    std::vector<Deliveries::Buffer> buffers;
    {
      std::lock_guard l(deliveries.mu);
      kept = (*state.audio_manager.lock())->get_samples(std::size_t{1} << 26).size();
      total = deliveries.total;
      buffers = deliveries.buffers;
    }
    dispatcher.handle_hotkey_action(hotkey::HotkeyAction::CancelRecording);
    // The first kept sample, counted from the stream's first, and the latest moment it can
    // have been captured: every buffer from its own on arrived after its last frame was
    // captured, and frames are captured one sample period apart (a dropped frame only
    // makes the earlier ones older still). The test server's sink makes its audio in
    // blocks (sink_block_ms), the granularity of the figure here.
    const std::size_t first = total - kept;
    if (kept == 0 || buffers.empty() || buffers.back().end <= first) {
      std::printf("press -> first kept sample: the recording matches no buffer, skipped\n");
      return false;
    }
    const double frame_ms = 1000.0 / deliveries.rate;
    double latest = 1e300;
    for (const Deliveries::Buffer& b : buffers) {
      if (b.end <= first) continue;
      const double frames_after = static_cast<double>((b.end - first) / deliveries.channels) - 1;
      latest = std::min(latest, ms(press, b.at) - frames_after * frame_ms);
    }
    out.first_kept[slow].push_back(latest);
    out.armed[slow].push_back(ms(press, started));
  }
  return true;
}

// The latest capture time of the first kept sample over all presses, and the earliest.
std::pair<double, double> latest_and_earliest(const PressTimes& t) {
  double latest = -1e9, earliest = 1e9;
  for (const std::vector<double>& v : t.first_kept) {
    latest = std::max(latest, *std::max_element(v.begin(), v.end()));
    earliest = std::min(earliest, *std::min_element(v.begin(), v.end()));
  }
  return {latest, earliest};
}

// Silence played into the test sink at `latency_ms`: it keeps the sink's monitor, and so the
// microphone, delivering steadily as a microphone does (an idle null sink renders in
// bursts), and sets the sink's block to a quarter of it. Waits (at most 5 s) until the block
// is at most `block_at_most_ms`.
testing::Child play_silence(const std::filesystem::path& dir, int latency_ms, double block_at_most_ms) {
  testing::Child silence({"pacat", "--device=" + std::string(testing::PulseServer::kSink),
                          "--latency-msec=" + std::to_string(latency_ms), "/dev/zero"},
                         dir / ("pacat-" + std::to_string(latency_ms) + ".log"));
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    const double block = sink_block_ms(dir);
    if (block > 0 && block <= block_at_most_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return silence;
}

// Trigger presses handled by the dispatcher, each followed by a cancel, with the recording's
// microphone on a private PulseAudio server (idle in its long fragment between presses).
// For each press: when the first sample the recording kept was captured, at the latest,
// relative to the press (negative: before it). The press is timed where the dispatcher gets
// the action; the context probe answers at once, or waits for its whole bound.
//
// The test microphone is remapped from the null sink's monitor. The sink renders a block
// ahead of its clock, and the microphone reports a latency of 0 for what it has rendered
// ahead (a microphone reports the audio it holds), so by the arrival times measured here a
// mark can fall up to a block (plus the sink thread's lateness) before the press. A second
// row repeats the presses with the sink in blocks of 0.5 ms; the first is the figure.
void measure_press_to_first_kept_sample(const std::filesystem::path& dir, const AppHandle& app,
                                        platform::fake::FakeAccessibility& access) {
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::create_directories(dir / "home");
  ::chmod((dir / "runtime").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  testing::PulseServer pulse(dir / "runtime" / "server");
  if (!pulse.wait_ready(std::chrono::seconds(30))) {
    std::printf("press -> first kept sample: no private PulseAudio server, skipped\n%s\n", pulse.log().c_str());
    return;
  }
  auto deliveries = std::make_shared<Deliveries>();
  audio::capture::AudioManagerOptions options;
  options.backend = std::make_shared<TimedBackend>(deliveries);
  auto mic = audio::capture::AudioManager::create(std::string(testing::PulseServer::kMicDescription), options);
  if (!mic) {
    std::printf("press -> first kept sample: the capture did not open (%s), skipped\n", mic.error().to_string().c_str());
    return;
  }
  testing::Child silence = play_silence(dir, 20, 5.5);
  // The stream's first buffers take a while on a fresh server; then it settles.
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    {
      std::lock_guard l(deliveries->mu);
      if (deliveries->buffers.size() >= 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto db = history::open_history_db();
  if (!db) return;
  PipelineHooks hooks;
  hooks.capture = [](std::string_view, util::json::Value) {};
  hooks.sleep = [](std::chrono::milliseconds) {};
  auto state = std::make_shared<AppState>(settings::Settings{}, nullptr, std::move(*db), std::move(*mic), std::move(hooks));
  auto shell = std::make_shared<platform::fake::FakeShell>();
  hotkey::Dispatcher dispatcher(std::make_shared<app::AppDispatchTarget>(app, state, shell));

  constexpr int kPresses = 12;
  const double block = sink_block_ms(dir);
  PressTimes times;
  // 60 ms: a few buffers of the recording.
  if (!time_presses(2 * kPresses, std::chrono::milliseconds(60), dispatcher, *state, *deliveries, access, times)) {
    return;
  }
  const auto [latest, earliest] = latest_and_earliest(times);
  for (int slow = 0; slow < 2; ++slow) {
    const std::vector<double>& v = times.first_kept[slow];
    std::printf("press -> first kept sample, probe %s (press -> recording armed: median %.1f ms): "
                "median %.1f ms, latest %.1f ms (negative: captured before the press)\n",
                slow ? "waiting for its 500 ms bound" : "answering at once", median(times.armed[slow]), median(v),
                *std::max_element(v.begin(), v.end()));
  }
  const double lost = std::max(0.0, latest);
  const double target = std::chrono::duration<double, std::milli>(audio::capture::kActiveFragment).count();
  std::printf("press -> first kept sample over %d presses: at most %.1f ms of audio after the press lost, "
              "%.2f of the %.0f ms target (one capture fragment once the press armed the capture)\n",
              2 * kPresses, lost, lost / target, target);
  // The standby fragment hands over audio captured long before the press; the stream's own
  // timing trims it away. The latest capture time of the first kept sample, at its earliest
  // over the presses, says how much from before the press was kept.
  constexpr double kBeforeTarget = 3;
  const double before = std::max(0.0, -earliest);
  std::printf("press -> first kept sample over %d presses (standby fragment %lld ms): at most %.1f ms of audio "
              "before the press kept, %.2f of the %.0f ms target\n",
              2 * kPresses, static_cast<long long>(audio::capture::kStandbyFragment.count()), before,
              before / kBeforeTarget, kBeforeTarget);
  std::printf("  (the test sink renders its audio in blocks of %.2f ms, silence played into it at 20 ms latency)\n",
              block);

  // The same presses with the sink in its smallest blocks: what is left of the audio kept
  // from before the press is the sink's granularity, not the mark.
  // The new player starts before the old one stops: a sink left without one renders in
  // blocks of the stream's 2 s fragment and would run that far ahead of its clock.
  testing::Child fast_silence = play_silence(dir, 2, 0.6);
  silence.stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double small_block = sink_block_ms(dir);
  // In blocks this small the server sends the audio a standby fragment holds back in so many
  // pieces that the stream takes a while to catch up after a press; the bounds above tighten
  // with every buffer that comes promptly, so each press records 300 ms (a longer look can
  // only find more audio from before the press, never less).
  PressTimes small;
  if (!time_presses(2 * kPresses, std::chrono::milliseconds(300), dispatcher, *state, *deliveries, access, small)) {
    return;
  }
  const auto [small_latest, small_earliest] = latest_and_earliest(small);
  std::vector<double> all = small.first_kept[0];
  all.insert(all.end(), small.first_kept[1].begin(), small.first_kept[1].end());
  const double small_before = std::max(0.0, -small_earliest);
  std::printf("press -> first kept sample over %d presses, test sink in blocks of %.2f ms (silence at 2 ms latency; "
              "a separate row, the one above is the figure): median %.1f ms, at most %.1f ms after the press lost "
              "(%.2f of %.0f ms), at most %.1f ms before the press kept (%.2f of %.0f ms)\n",
              2 * kPresses, small_block, median(all), std::max(0.0, small_latest),
              std::max(0.0, small_latest) / target, target, small_before, small_before / kBeforeTarget,
              kBeforeTarget);
}

}  // namespace

int main() {
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  auto dir = std::filesystem::temp_directory_path() / ("quilnex-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  platform::fake::ScopedDataDir data(dir);
  platform::fake::ScopedAudioBackend audio;
  platform::fake::FakeDevice mic;
  mic.id = "mic";
  mic.name = "Bench Mic";
  mic.config = {48000, 1, platform::SampleFormat::F32};
  audio->set_devices({mic}, "mic");
  platform::fake::ScopedFakeDesktop desk;
  injection::ScopedInjectionState injection_state(desk.get().get());
  // The focused element of the scripted desktop: nothing to read.
  platform::fake::ScopedFakeAccessibility access;
  desk->add_window(platform::fake::FakeAppWindow(
      0x2a, platform::WindowDetails{"Inbox - Mozilla Thunderbird", "thunderbird", 4242, platform::WindowKind::Normal}));
  desk->focus(0x2a);
  auto input = std::make_shared<TimedInput>(desk.get());
  platform::set_input(input);

  std::mutex mu;
  std::vector<Clock::time_point> upgrade, final_line;
  testing::SpeechServer server(
      testing::SpeechServer::Script{}
          .on_recognition([&](const testing::RecordedRequest&, testing::WsPeer& peer) {
            {
              std::lock_guard l(mu);
              upgrade.push_back(Clock::now());
            }
            testing::SpeechServer::recognise(peer, testing::SpeechServer::kSentence);
          })
          .on_rewrite([&](const testing::RecordedRequest&) {
            testing::Reply r = testing::Reply::streaming_head(200, "text/event-stream");
            r.then("data: {\"type\":\"delta\",\"text\":\"今天天气很好。\"}\n\n");
            r.then_after(
                [&] {
                  std::lock_guard l(mu);
                  final_line.push_back(Clock::now());
                },
                "data: {\"type\":\"done\"}\n\n");
            return r;
          }));

  settings::Settings s;
  s.quilnex_server_url = server.base_url();
  auto db = history::open_history_db();
  if (!db) {
    std::fprintf(stderr, "history: %s\n", db.error().text().c_str());
    return 1;
  }
  PipelineHooks hooks;
  hooks.capture = [](std::string_view, util::json::Value) {};
  hooks.sleep = [](std::chrono::milliseconds) {};
  auto state = std::make_shared<AppState>(s, nullptr, std::move(*db), std::nullopt, std::move(hooks));
  AppHandle app = std::make_shared<QuietUi>();
  *state->stream_session.lock() = api::quilnex::StreamSession{"bench-token", server.ws_url()};

  constexpr int kRuns = 21;
  std::vector<double> to_request, to_paste;
  std::vector<Clock::time_point> stops;
  for (int i = 0; i < kRuns; ++i) {
    // Batch recordings: the session is dropped before each start so that the stop's first
    // request is the recognition.
    auto session = *state->stream_session.lock();
    state->stream_session.lock()->reset();
    if (auto started = pipeline::start_recording(app, state); !started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().text().c_str());
      return 1;
    }
    *state->stream_session.lock() = session;
    audio->wait_stream()->push_f32(audio::testing::tone(440, 48000, 48000 * 3));
    desk->clear_timeline();
    stops.push_back(Clock::now());
    auto r = pipeline::do_process_pipeline(app, state);
    if (!r) {
      std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::map<std::string, int> waits;
  for (const std::string& e : desk->timeline()) {
    if (e.starts_with("wait ")) ++waits[e];
  }
  for (int i = 0; i < kRuns; ++i) {
    to_request.push_back(ms(stops[i], upgrade[i]));
    to_paste.push_back(ms(final_line[i], input->paste_chord[i]));
  }
  const double a = median(to_request), b = median(to_paste);
  std::printf("stop -> first recognition request byte (3 s recording at 48 kHz): median %.3f ms\n", a);
  std::printf("rewrite final line -> paste chord: median %.3f ms\n", b);
  bench::goal_line("stop -> recognition request and rewrite end -> chord, together (medians)", a + b, "ms", 20,
                   nullptr, false, "fixed waits left out, below");
  std::printf("excluded fixed waits of one paste (the injection's pauses):");
  for (const auto& [w, n] : waits) std::printf(" %s", w.substr(5).c_str());
  std::printf("\nexcluded: the bridge wait (none in a batch recording) and the island's hide delays\n");
  measure_press_to_first_kept_sample(dir / "pulse", app, *access.operator->());
  std::filesystem::remove_all(dir);
  return 0;
}
