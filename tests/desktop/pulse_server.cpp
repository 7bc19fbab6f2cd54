#include "desktop/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "desktop/session.h"

namespace quilnex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PulseServer::PulseServer(const fs::path& dir, bool shared_memory) : dir_(dir) {
  fs::create_directories(dir_ / "pulse");
  chmod(dir_.c_str(), 0700);
  socket_ = dir_ / "native";
  setenv("PULSE_RUNTIME_PATH", (dir_ / "pulse").c_str(), 1);
  setenv("PULSE_STATE_PATH", (dir_ / "pulse").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  // As root PulseAudio only warns unless it is asked to run system-wide; the private
  // socket, no daemonising, no idle exit and no default script keep it to this server.
  // The null sink without rewinds renders at most 50 ms ahead of its clock. With rewinds it
  // renders up to 2 s ahead (its whole block, from the moment it is loaded, and whenever
  // the longest latency asked of it is 2 s), hands that block to its monitor at once, and
  // plays what a player writes meanwhile only when its clock has caught up: a stream opened
  // on the monitor within a block gets nothing until the block ends, and a player's audio
  // arrives up to 2 s late. A microphone hands over what it has captured, never ahead.
  server_ = Child({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--system=no",
                   "--realtime=no", "--high-priority=no", "--disallow-exit", shared_memory ? "--disable-shm=no" : "--disable-shm=yes",
                   "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                   "-L", std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2 norewinds=1", "-L",
                   std::string("module-remap-source master=") + kSink +
                       ".monitor source_name=quilnex_mic source_properties='device.description=\"" + kMicDescription +
                       "\"'"},
                  dir_ / "pulseaudio.log");
}

bool PulseServer::wait_ready(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server_.running()) return false;  // the server gave up
    if (fs::exists(socket_)) {
      Child probe({"pactl", "list", "short", "sources"}, dir_ / "pactl-probe.log");
      if (probe.wait(kStartBoundMs) == 0 && probe.log().find("quilnex_mic") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void PulseServer::kill_now() {
  if (server_.pid() > 0) ::kill(server_.pid(), SIGKILL);
  (void)server_.wait(5000);
}

}  // namespace quilnex::testing
