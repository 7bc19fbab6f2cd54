// Real speech, recognised: a reader's recordings (pocketsphinx-testdata's LibriVox clips)
// played into the microphone while the trigger key is held, recognised by the local speech
// server's offline recogniser, pasted into the editor. The pasted words are held to the
// reader's transcript against the recogniser's own words on the original file, placed where
// the server heard the reader: what the capture, the conversion to 16 kHz and the stream or
// the finished recording do to the audio may cost at most a small margin. The microphone runs at 48 kHz stereo, as most
// devices do, and at 16 kHz mono, where the capture converts no rate.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "desktop/pulse_server.h"
#include "e2e/e2e.h"
#include "servers/recogniser.h"
#include "settings/settings.h"
#include "support/alignment.h"
#include "support/files.h"
#include "support/speech_corpus.h"
#include "support/test_paths.h"
#include "util/json.h"

namespace quilnex::testing::e2e {
namespace {
using namespace std::chrono_literals;

// The pasted words are held to the recogniser's on the file placed as the server heard it
// (where the reader begins, at the level heard). The recogniser's words move with where the
// reader's words fall on its 10 ms frames: on this clip the file itself gives 0.21, 0.32 or
// 0.42 led by 800 to 950 zeros, and a hold puts the reader wherever its press fell (the
// finished recording is trimmed in steps of 10 ms from the press, the stream begins at it).
// What the capture and the conversions may cost beyond that: two words of the clip's
// nineteen for the stream (placed so, the file gave the stream's words in 78 runs of 80 and
// was two words apart in the others).
constexpr double kMargin = 0.11;
// The finished recording reached the server as the file to -62 dB (16 kHz mono), yet at some
// places that difference alone tips the recogniser between "he might have been" and "in my
// head that": four words.
constexpr double kRecordingMargin = 0.22;
// A clip of 6 s: "had he married a more a amiable woman he might have been made still more
// respectable than he was".
constexpr const char* kClip = "-0920";

// The file as a recording of it would be recognised: placed where `heard` holds it, at the
// level it has there, with as much silence after it.
std::vector<std::int16_t> placed_as_heard(const std::vector<std::int16_t>& file, const std::vector<std::int16_t>& heard) {
  auto to_float = [](std::span<const std::int16_t> v) {
    std::vector<float> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
    return out;
  };
  // A tenth of a second from the reader's first loud sound finds the file in what was heard.
  const auto loud = std::find_if(file.begin(), file.end(), [](std::int16_t x) { return std::abs(x) > 3000; });
  const auto first = static_cast<std::size_t>(loud - file.begin());
  const std::size_t n = std::min<std::size_t>(1600, file.size() - first);
  const std::vector<float> whole = to_float(heard);
  const std::vector<float> part = to_float(std::span(file).subspan(first, n));
  const Match m = best_match(whole, part, 0, whole.size());
  const auto lead = static_cast<std::ptrdiff_t>(m.at) - static_cast<std::ptrdiff_t>(first);
  std::cerr << "the server heard the file from " << lead << " samples on (match " << m.correlation << ")\n";
  const auto skip = static_cast<std::size_t>(std::max<std::ptrdiff_t>(-lead, 0));
  const auto pad = static_cast<std::size_t>(std::max<std::ptrdiff_t>(lead, 0));
  // The level by least squares, which what else was heard (dither, a tone's remains) leaves alone.
  double cross = 0, power = 0;
  for (std::size_t i = skip; i < file.size() && pad + i - skip < heard.size(); ++i) {
    cross += static_cast<double>(heard[pad + i - skip]) * file[i];
    power += static_cast<double>(file[i]) * file[i];
  }
  const double gain = power > 0 ? cross / power : 1;
  std::vector<std::int16_t> out(pad, 0);
  for (std::size_t i = skip; i < file.size(); ++i) {
    out.push_back(static_cast<std::int16_t>(std::clamp(file[i] * gain, -32768.0, 32767.0)));
  }
  if (out.size() < heard.size()) out.resize(heard.size(), 0);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// How many dictations have ended so far, pasted or not.
std::size_t dictations_ended(const std::string& log) {
  return count(log, "Text injected successfully") + count(log, "No speech detected in recording") +
         count(log, "Processing pipeline failed") + count(log, "Recording too short");
}

// The amplitude (1 for a full-scale sine) of the line at `hz` in 16 kHz samples, through a
// Hann window, so that what lies more than a few bins away does not leak into it.
double line_amplitude(std::span<const std::int16_t> s, double hz) {
  const std::size_t n = s.size();
  if (n < 2) return 0;
  const double step = 2 * std::numbers::pi * hz / 16000.0, hann = 2 * std::numbers::pi / static_cast<double>(n - 1);
  double re = 0, im = 0, weights = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(hann * static_cast<double>(i));
    const double x = w * s[i] / 32768.0;
    re += x * std::cos(step * static_cast<double>(i));
    im -= x * std::sin(step * static_cast<double>(i));
    weights += w;
  }
  return 2 * std::hypot(re, im) / weights;
}

// On each kind of sound server, with the microphone paced like a device.
class EndToEndRecognition : public EndToEnd, public ::testing::WithParamInterface<SoundServerKind> {
 protected:
  void SetUp() override {
    sound_server_ = {.kind = GetParam(), .paced = true};
    EndToEnd::SetUp();
  }

  // The server recognises speech; while `recordings_only` is set it refuses live streams,
  // so the program recognises the finished recording in one shot.
  // With `through_environment` the program finds the server as scripts/start points it there.
  void start_with(const std::string& microphone_settings, bool through_environment) {
    clip_ = librivox_clip(kClip);
    ASSERT_TRUE(clip_) << "pocketsphinx-testdata's clip " << kClip << " is not in " << paths::librivox();
    samples_ = read_mono_wav(clip_->wav);
    ASSERT_TRUE(samples_);
    reference_ = Recogniser::shared().recognise(*samples_);
    reference_wer_ = word_error_rate(clip_->transcript, reference_);
    std::cerr << "the recogniser on the file: \"" << reference_ << "\", word error rate " << reference_wer_ << "\n";

    speech_ = std::make_unique<SpeechServer>(
        SpeechServer::Script{}.recognising_speech().on_recognition([this](const RecordedRequest&, WsPeer& peer) {
          SpeechServer::recognise_speech(peer, {.streams = !recordings_only_.load(),
                                                .recordings = true,
                                                .heard = [this](std::span<const std::int16_t> samples, bool stream) {
                                                  std::lock_guard lock(heard_mutex_);
                                                  std::vector<std::int16_t>& to = stream ? streamed_ : recorded_;
                                                  to.insert(to.end(), samples.begin(), samples.end());
                                                }});
        }));
    if (through_environment) {
      // As scripts/start runs the program when the build names no speech server: the
      // settings hold the built-in address and the environment names the local server.
      setenv("QUILNEX_SPEECH_SERVER_URL", speech_->base_url().c_str(), 1);
      stand_in_set_ = true;
      write_settings(R"("quilnex_server_url": ")" + settings::builtin_server_url() + "\"" +
                     (microphone_settings.empty() ? "" : ", " + microphone_settings));
    } else {
      write_settings(microphone_settings);
    }
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(editor().set("entry", ""));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
    ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
  }

  void TearDown() override {
    EndToEnd::TearDown();
    if (stand_in_set_) unsetenv("QUILNEX_SPEECH_SERVER_URL");
  }

  // One hold with `wav` (the clip unless given) played into the microphone; the pasted text
  // (empty when the dictation ended with nothing pasted).
  std::string dictate(std::filesystem::path wav = {}) {
    if (wav.empty()) wav = clip_->wav;
    EXPECT_TRUE(editor().set("entry", ""));
    EXPECT_TRUE(focus_editor());
    const std::size_t pasted_before = count(log(), "Text injected successfully");
    const std::size_t ended_before = dictations_ended(log());
    const std::size_t started_before = count(log(), "Recording started successfully");
    {
      std::lock_guard lock(heard_mutex_);
      streamed_.clear();
      recorded_.clear();
    }
    keys_->press(keycode::kRightAlt);
    EXPECT_TRUE(wait_until([&] { return count(log(), "Recording started successfully") > started_before; }, 10s))
        << log();
    const bool played = play_speech(wav);
    std::this_thread::sleep_for(300ms);  // the reader's last word fades, as a person waits before letting go
    keys_->release(keycode::kRightAlt);
    EXPECT_TRUE(played);
    EXPECT_TRUE(wait_until([&] { return dictations_ended(log()) > ended_before; }, 60s)) << log();
    EXPECT_GT(count(log(), "Text injected successfully"), pasted_before) << "nothing pasted\n" << log();
    // The island's hide after the paste, so that the next hold begins a new dictation.
    wait_until([&] { return !island_shown(); }, 10s);
    return editor().get("entry").value_or("");
  }

  // The pasted text of a hold recognised as a finished recording, then of one recognised as
  // a stream, each within the margin of the recogniser's own result on the file; `look`, when
  // given, is shown what the server heard of each.
  using Look = std::function<void(std::span<const std::int16_t> heard, const std::string& what)>;
  void stream_and_recording(const std::filesystem::path& wav = {}, const Look& look = {}) {
    recordings_only_.store(true);
    const std::size_t one_shots_before = count(log(), "[Quilnex STT] final:");
    const std::string recorded = dictate(wav);
    if (look) look(heard(false), "the finished recording");
    EXPECT_GT(count(log(), "[Quilnex STT] final:"), one_shots_before) << "not recognised in one shot";
    const double recorded_wer = word_error_rate(clip_->transcript, recorded);
    std::cerr << "the finished recording: \"" << recorded << "\", word error rate " << recorded_wer << "\n";
    const std::string placed = placed_words(false);
    EXPECT_LE(recorded_wer, word_error_rate(clip_->transcript, placed) + kRecordingMargin)
        << "recording pasted \"" << recorded << "\", the recogniser on the file placed as it was \"" << placed << "\"";

    recordings_only_.store(false);
    const std::size_t streamed_before = count(log(), "Using realtime transcript");
    const std::size_t partials_before = count(log(), "[Quilnex Stream] partial: ");
    const std::string streamed = dictate(wav);
    if (look) look(heard(true), "the stream");
    EXPECT_GT(count(log(), "Using realtime transcript"), streamed_before) << "not recognised from the stream";
    EXPECT_GT(count(log(), "[Quilnex Stream] partial: "), partials_before) << "no partial words during the hold";
    const double streamed_wer = word_error_rate(clip_->transcript, streamed);
    std::cerr << "the stream: \"" << streamed << "\", word error rate " << streamed_wer << "\n";
    const std::string streamed_placed = placed_words(true);
    EXPECT_LE(streamed_wer, word_error_rate(clip_->transcript, streamed_placed) + kMargin)
        << "stream pasted \"" << streamed << "\", the recogniser on the file placed as it was \"" << streamed_placed
        << "\"";
    EXPECT_TRUE(running());
  }

  // The recogniser's words on the file placed as the server heard the last hold's stream or
  // finished recording.
  std::string placed_words(bool stream) {
    const std::vector<std::int16_t> was = heard(stream);
    EXPECT_FALSE(was.empty()) << "the server recognised no samples";
    const std::string placed = Recogniser::shared().recognise(placed_as_heard(*samples_, was));
    std::cerr << "the recogniser on the file placed so: \"" << placed << "\", word error rate "
              << word_error_rate(clip_->transcript, placed) << "\n";
    return placed;
  }

  // Runs sox with `args`; whether it made its file.
  bool sox(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sox"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child run(argv, scratch_.path() / "sox.log");
    const int status = run.wait(kStartBoundMs);
    EXPECT_EQ(status, 0) << run.log();
    return status == 0;
  }

  // The samples of the last hold as the server heard them: its stream, or its finished
  // recording.
  std::vector<std::int16_t> heard(bool stream) {
    std::lock_guard lock(heard_mutex_);
    return stream ? streamed_ : recorded_;
  }

  TempDir scratch_;
  std::mutex heard_mutex_;
  std::vector<std::int16_t> streamed_, recorded_;
  std::optional<SpeechClip> clip_;
  std::optional<std::vector<std::int16_t>> samples_;  // the clip's
  std::string reference_;
  double reference_wer_ = 1;
  std::atomic<bool> recordings_only_{false};
  bool stand_in_set_ = false;
};

TEST_P(EndToEndRecognition, AReadersWordsFromAMicrophoneAt48kHzStereoArePastedAsTheRecogniserHearsTheFile) {
  ASSERT_NO_FATAL_FAILURE(start_with("", true));
  stream_and_recording();
  EXPECT_NE(log().find("Audio config - Rate: 48000, Ch: 2,"), std::string::npos) << log();
  EXPECT_NE(log().find("Speech server for this run: " + speech_->base_url() + " (QUILNEX_SPEECH_SERVER_URL"),
            std::string::npos)
      << log();
  // The settings still name the built-in address: a later run without the local server is
  // not left pointing at a port that has gone.
  auto stored = util::json::parse(read_all(data_dir() / "settings.json"));
  ASSERT_TRUE(stored && stored->is_object());
  EXPECT_EQ(stored->find("quilnex_server_url")->as_string(), settings::builtin_server_url());
}

TEST_P(EndToEndRecognition, AReadersWordsFromAMicrophoneAt16kHzMonoArePastedAsTheRecogniserHearsTheFile) {
  // A second microphone on the same sink, at the recording's own rate and channel count.
  const char* description = "Quilnex Test Microphone 16 kHz mono";
  Child load({"pactl", "load-module", "module-remap-source", "master=" + std::string(PulseServer::kSink) + ".monitor",
              "source_name=quilnex_mic_16k", "rate=16000", "channels=1", "channel_map=mono", "master_channel_map=mono",
              std::string("source_properties='device.description=\"") + description + "\"'"},
             scratch_.path() / "pactl-load.log");
  ASSERT_EQ(load.wait(kStartBoundMs), 0) << load.log();
  const std::string module = load.log().substr(0, load.log().find('\n'));
  struct Unload {
    std::string module;
    std::filesystem::path log;
    ~Unload() { Child({"pactl", "unload-module", module}, log).wait(kStartBoundMs); }
  } unload{module, scratch_.path() / "pactl-unload.log"};
  ASSERT_NO_FATAL_FAILURE(start_with(std::string(R"("selected_microphone": ")") + description + "\"", false));
  stream_and_recording();
  EXPECT_NE(log().find(std::string("Using input device: ") + description), std::string::npos) << log();
  // PipeWire's PulseAudio service makes the remapped source mono but keeps its graph's rate
  // (48 kHz): there the capture converts the rate of one channel.
  const std::string format = GetParam() == SoundServerKind::PipeWire ? "Rate: 48000, Ch: 1," : "Rate: 16000, Ch: 1,";
  EXPECT_NE(log().find("Audio config - " + format), std::string::npos) << log();
}

// A mono microphone on the second channel of a stereo input, 16-bit dither (about two steps)
// on the first: the reader's words are recognised from the stream and from the finished
// recording. Sent as the first channel, the dither would be all the server hears.
TEST_P(EndToEndRecognition, AReadersWordsOnTheSecondChannelOfAStereoMicrophoneArePasted) {
  ASSERT_NO_FATAL_FAILURE(start_with("", false));
  const auto voice = scratch_.path() / "voice-48k.wav", dither = scratch_.path() / "dither.wav",
             stereo = scratch_.path() / "dither-and-voice.wav";
  ASSERT_TRUE(sox({clip_->wav.string(), "-r", "48000", "-b", "16", voice.string()}));
  ASSERT_TRUE(sox({"-n", "-r", "48000", "-c", "1", "-b", "16", dither.string(), "synth", "7", "whitenoise", "vol",
                   "0.00006"}));
  ASSERT_TRUE(sox({"-M", dither.string(), voice.string(), stereo.string(), "trim", "0", "6.05"}));
  stream_and_recording(stereo);
  EXPECT_NE(log().find("Audio config - Rate: 48000, Ch: 2,"), std::string::npos) << log();
  EXPECT_NE(log().find("Voice channel: 2 of 2"), std::string::npos) << log();
}

// The spectrum of what the server heard at 1 kHz against its neighbours a few hertz away:
// speech spreads over them alike, a tone folded to 1 kHz stands out as one line.
void expect_no_line_at_1khz(std::span<const std::int16_t> heard, const std::string& what) {
  ASSERT_GT(heard.size(), 16000u * 5) << what << ": less than five seconds heard";
  const double line = line_amplitude(heard, 1000);
  std::vector<double> beside;
  for (double off = 8; off <= 60; off += 4) {
    beside.push_back(line_amplitude(heard, 1000 - off));
    beside.push_back(line_amplitude(heard, 1000 + off));
  }
  std::nth_element(beside.begin(), beside.begin() + beside.size() / 2, beside.end());
  const double median = beside[beside.size() / 2];
  std::cerr << what << " at 1 kHz: " << 20 * std::log10(std::max(line, 1e-12)) << " dBFS, beside it "
            << 20 * std::log10(std::max(median, 1e-12)) << " dBFS\n";
  EXPECT_LT(line, 4 * median) << what << " has a line at 1 kHz " << 20 * std::log10(line / median)
                              << " dB above the speech beside it: the tone's alias";
}

// The reader with a 17 kHz tone at -26 dBFS beside the voice (coil whine, an ultrasonic
// beacon; most adults do not hear it), into the 48 kHz microphone. Taking every third sample
// would fold the tone to a 1 kHz line at its own level, in the middle of the speech band:
// neither the finished recording (the first hold, before a speech session is cached) nor
// the stream (the second) carries such a line, and their words are the file's.
TEST_P(EndToEndRecognition, AToneAbove8kHzBesideTheReaderLeavesNoAliasInTheStreamOrTheRecording) {
  ASSERT_NO_FATAL_FAILURE(start_with("", false));
  const auto voice = scratch_.path() / "voice-48k-stereo.wav", whine = scratch_.path() / "whine.wav",
             mixed = scratch_.path() / "voice-and-whine.wav";
  ASSERT_TRUE(sox({clip_->wav.string(), "-r", "48000", "-c", "2", "-b", "16", voice.string()}));
  ASSERT_TRUE(sox({"-n", "-r", "48000", "-c", "2", "-b", "16", whine.string(), "synth", "6.05", "sine", "17000",
                   "vol", "0.05"}));
  ASSERT_TRUE(sox({"-m", "-v", "1", voice.string(), "-v", "1", whine.string(), mixed.string()}));

  stream_and_recording(mixed, expect_no_line_at_1khz);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndToEndRecognition, ::testing::ValuesIn(kSoundServers),
                         sound_server_test_name<::testing::TestParamInfo<SoundServerKind>>);

}  // namespace
}  // namespace quilnex::testing::e2e
