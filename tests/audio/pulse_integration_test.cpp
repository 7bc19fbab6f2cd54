// Real PulseAudio: the test starts a private server with a null sink and a capture source
// remapped from the sink's monitor, plays espeak-ng speech into the sink and records it
// through AudioManager.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/capture.h"
#include "audio/manager.h"
#include "audio/recording.h"
#include "audio_helpers.h"
#include "desktop/pulse_server.h"
#include "platform/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quilnex::audio::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMicDescription = quilnex::testing::PulseServer::kMicDescription;

// Starts a program with its output going to `log`; the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits at most `limit` for the child to end; its exit status, or -1 when it did not end.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The private server's folders: its own runtime folder and home, and no desktop.
void private_pulse_environment(const fs::path& dir) {
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "home");
  chmod((dir / "runtime").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The environment variables the test changes, put back afterwards.
class SavedEnv {
 public:
  SavedEnv() {
    for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "HOME", "PULSE_SERVER",
                             "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PulseAudioCapture, RecordsSpeechPlayedIntoANullSink) {
  quilnex::testing::LogCapture log;
  quilnex::testing::TempDir tmp;
  SavedEnv env;

  // The speech: about 1.5 s of espeak-ng, also processed directly as the reference.
  fs::path speech = tmp.path() / "speech.wav";
  pid_t espeak = spawn({"espeak-ng", "-s", "190", "-w", speech.string(), "Quilnex types what you say"},
                       tmp.path() / "espeak.log");
  ASSERT_GT(espeak, 0) << "espeak-ng could not be started";
  ASSERT_EQ(wait_child(espeak, 10s), 0) << read_text(tmp.path() / "espeak.log");

  private_pulse_environment(tmp.path() / "pulse");
  quilnex::testing::PulseServer server(tmp.path() / "pulse" / "runtime" / "server");
  ASSERT_TRUE(server.wait_ready(10s)) << "the private PulseAudio server did not start:\n" << server.log();
  platform::set_audio_backend(nullptr);  // the real backend

  std::vector<MicrophoneInfo> devices = list_input_devices();
  EXPECT_EQ(devices, (std::vector<MicrophoneInfo>{{kMicDescription, true}}));

  auto manager = AudioManager::create(std::string(kMicDescription));
  ASSERT_TRUE(manager.ok()) << manager.error().to_string() << "\n" << log.text();
  EXPECT_NE(log.text().find("Audio config - Rate: 48000, Ch: 2, Fmt: I16"), std::string::npos) << log.text();
  float quiet_level = manager->get_level();

  ASSERT_TRUE(manager->start().ok());
  pid_t play = spawn({"paplay", "--device=quilnex_sink", speech.string()}, tmp.path() / "paplay.log");
  ASSERT_GT(play, 0);
  float loud_level = 0.0f;
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    loud_level = std::max(loud_level, manager->get_level());
    int st = 0;
    if (waitpid(play, &st, WNOHANG) == play) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status, 0) << "paplay: " << read_text(tmp.path() / "paplay.log");
  // paplay ends once the server has played its stream; the capture has the whole speech
  // once the level is back to silence.
  auto tail = std::chrono::steady_clock::now() + 3s;
  while (manager->get_level() > 0.001f && std::chrono::steady_clock::now() < tail) std::this_thread::sleep_for(20ms);
  auto wav = manager->stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string() << "\n" << log.text();

  EXPECT_LT(quiet_level, 0.001f);
  EXPECT_GT(loud_level, 0.02f);

  // 16 kHz mono 16-bit.
  ASSERT_GT(wav->size(), 44u);
  const std::vector<std::uint8_t>& w = *wav;
  auto u32 = [&](std::size_t at) { return w[at] | (w[at + 1] << 8) | (w[at + 2] << 16) | (w[at + 3] << 24); };
  auto u16 = [&](std::size_t at) { return w[at] | (w[at + 1] << 8); };
  EXPECT_EQ(u16(22), 1);        // channels
  EXPECT_EQ(u32(24), 16000u);   // rate
  EXPECT_EQ(u16(34), 16);       // bits

  // Unplugging the microphone (its source goes away) kills the stream instead of moving
  // it elsewhere: the next start reports the disconnection.
  pid_t unplug = spawn({"pactl", "unload-module", "module-remap-source"}, tmp.path() / "pactl.log");
  ASSERT_GT(unplug, 0);
  ASSERT_EQ(wait_child(unplug, 5s), 0) << read_text(tmp.path() / "pactl.log");
  const std::string dead = "Audio stream error (device likely disconnected)";
  auto unplug_deadline = std::chrono::steady_clock::now() + 3s;
  while (log.text().find(dead) == std::string::npos && std::chrono::steady_clock::now() < unplug_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto after_unplug = manager->start();
  ASSERT_FALSE(after_unplug.ok()) << log.text();
  EXPECT_EQ(after_unplug.error().to_string(), "Failed to build input stream: 音频设备已断开，请检查麦克风连接");

  // The same speech processed directly: the recording's trimmed length matches it within
  // the trimming granularity and the latency of the path through the server.
  std::ifstream in(speech, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 44u);
  std::uint32_t speech_rate = static_cast<unsigned char>(file[24]) | (static_cast<unsigned char>(file[25]) << 8) |
                              (static_cast<unsigned char>(file[26]) << 16);
  std::vector<float> samples;
  for (std::size_t i = 44; i + 1 < file.size(); i += 2) {
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(file[i]) | (static_cast<unsigned char>(file[i + 1]) << 8));
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  auto reference = finish_recording(samples, speech_rate, 1);
  ASSERT_TRUE(reference.ok()) << reference.error().to_string();
  long got = static_cast<long>((wav->size() - 44) / 2);
  long want = static_cast<long>((reference->size() - 44) / 2);
  EXPECT_NEAR(got, want, 800) << "recorded " << got << " samples, the speech itself " << want;
}

}  // namespace
}  // namespace quilnex::audio::capture
