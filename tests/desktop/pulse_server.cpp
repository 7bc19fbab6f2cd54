#include "desktop/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/session.h"

namespace quilnex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kMicModuleArgs = std::string("master=") + PulseServer::kSink +
                                   ".monitor source_name=quilnex_mic source_properties='device.description=\"" +
                                   PulseServer::kMicDescription + "\"'";

// The plugins both of PipeWire's programs load.
#define QUILNEX_PIPEWIRE_SPA_LIBS                          \
  "context.spa-libs = {\n"                                \
  "    audio.convert.* = audioconvert/libspa-audioconvert\n" \
  "    support.* = support/libspa-support\n"               \
  "}\n"

// Realtime scheduling for the data threads, as a desktop's PipeWire gets it (there through
// RTKit; here straight from the scheduler where the process may, else not at all). Without
// it a loaded machine keeps the graph's thread from its cycle, and every stream through the
// sink, the microphone's included, loses that cycle's audio.
#define QUILNEX_PIPEWIRE_RT                                                                     \
  "    { name = libpipewire-module-rt\n"                                                        \
  "        args = { rt.prio = 20 rt.time.soft = 200000 rt.time.hard = 200000 rtportal.enabled = " \
  "false rtkit.enabled = false }\n"                                                             \
  "        flags = [ ifexists nofail ] }\n"

// PipeWire's daemon with what a desktop's has for audio, less what reaches beyond the
// folder: no realtime portal or RTKit, no X11 bell, no portal access checks. The dummy
// driver clocks the graph in real time where no device does. Its cycle is at least 512
// frames (10.7 ms) however short a latency a stream asks for: at 256 (the capture's 10 ms
// fragment asks for that) a loaded machine still lost the odd cycle.
const std::string kPipeWireConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.min-quantum = )" + std::to_string(kPipeWireShortestCycle) + R"(
    log.level = 2
}
)" QUILNEX_PIPEWIRE_SPA_LIBS R"(context.modules = [
)" QUILNEX_PIPEWIRE_RT R"(    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Freewheel-Driver
            priority.driver = 19000
            node.group = pipewire.freewheel
            node.freewheel = true
        }
    }
]
)";

// PipeWire's PulseAudio service on the folder's own socket.
std::string pipewire_pulse_conf(const fs::path& socket) {
  return R"(context.properties = {
    log.level = 2
}
)" QUILNEX_PIPEWIRE_SPA_LIBS R"(context.modules = [
)" QUILNEX_PIPEWIRE_RT R"(    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
    server.address = [ "unix:)" +
         socket.string() + R"(" ]
}
)";
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

PulseServer::PulseServer(const fs::path& dir, const SoundServerOptions& options) : dir_(dir), options_(options) {
  fs::create_directories(dir_ / "pulse");
  chmod(dir_.c_str(), 0700);
  socket_ = dir_ / "native";
  setenv("PULSE_RUNTIME_PATH", (dir_ / "pulse").c_str(), 1);
  setenv("PULSE_STATE_PATH", (dir_ / "pulse").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  if (options_.kind == SoundServerKind::PipeWire) {
    start_pipewire();
    return;
  }
  // As root PulseAudio only warns unless it is asked to run system-wide; the private
  // socket, no daemonising, no idle exit and no default script keep it to this server.
  // Without rewinds the null sink renders what a player writes from the next block on, not
  // over what it had already rendered ahead.
  server_ = Child({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--system=no",
                   "--realtime=no", "--high-priority=no", "--disallow-exit",
                   options_.shared_memory ? "--disable-shm=no" : "--disable-shm=yes", "--log-target=stderr", "-L",
                   "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(), "-L",
                   std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2 norewinds=1", "-L",
                   "module-remap-source " + kMicModuleArgs},
                  dir_ / "pulseaudio.log");
  modules_loaded_ = true;
}

PulseServer::~PulseServer() {
  // The pace and the session manager first: neither should see its server go.
  pace_.stop();
  session_manager_.stop();
  pulse_service_.stop();
  server_.stop();
  bus_.stop();
}

std::vector<std::string> PulseServer::server_env() const {
  if (options_.kind != SoundServerKind::PipeWire) return {};
  std::vector<std::string> env{"PIPEWIRE_RUNTIME_DIR=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                               "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                               "XDG_STATE_HOME=" + (dir_ / "state").string()};
  // The session manager needs a session bus; one of its own where the process has none.
  if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string());
  }
  return env;
}

bool PulseServer::start_pipewire() {
  write_file(dir_ / "pipewire.conf", kPipeWireConf);
  write_file(dir_ / "pipewire-pulse.conf", pipewire_pulse_conf(socket_));
  // The session manager as a desktop runs it, without the monitors of hardware (sound
  // cards, cameras, Bluetooth): the folder's null sink is its only device.
  write_file(dir_ / "config" / "wireplumber" / "main.lua.d" / "51-quilnex-tests.lua",
             "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
  write_file(dir_ / "config" / "wireplumber" / "bluetooth.lua.d" / "51-quilnex-tests.lua",
             "bluez_monitor.enabled = false\n");
  fs::create_directories(dir_ / "state");
  // What a server killed before left: the new one makes them anew.
  for (const char* stale : {"pipewire-0", "pipewire-0.lock", "native", "bus"}) fs::remove(dir_ / stale);
  const std::vector<std::string> env = server_env();
  if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    bus_ = Child({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (dir_ / "bus").string()},
                 dir_ / "dbus.log");
  }
  server_ = Child({"pipewire", "-c", (dir_ / "pipewire.conf").string()}, dir_ / "pipewire.log", env);
  return server_.pid() > 0;
}

bool PulseServer::run_tool(const std::vector<std::string>& argv, std::string* out) const {
  const fs::path log = dir_ / (fs::path(argv[0]).filename().string() + "-probe.log");
  fs::remove(log);
  Child tool(argv, log, server_env());
  const bool ok = tool.wait(kStartBoundMs) == 0;
  if (out) *out = tool.log();
  return ok;
}

bool PulseServer::pipewire_ready() {
  // The daemon's socket first; then its PulseAudio service and the session manager, which
  // connect to it once.
  if (!fs::exists(dir_ / "pipewire-0")) return false;
  if (pulse_service_.pid() <= 0) {
    const std::vector<std::string> env = server_env();
    pulse_service_ = Child({"pipewire-pulse", "-c", (dir_ / "pipewire-pulse.conf").string()},
                           dir_ / "pipewire-pulse.log", env);
    session_manager_ = Child({"wireplumber"}, dir_ / "wireplumber.log", env);
  }
  if (!pulse_service_.running() || !session_manager_.running() || !fs::exists(socket_)) return false;
  if (!modules_loaded_) {
    if (!run_tool({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + kSink, "rate=48000",
                   "channels=2"}) ||
        !run_tool({"pactl", "load-module", "module-remap-source", kMicModuleArgs})) {
      return false;
    }
    modules_loaded_ = true;
  }
  // The session manager links the microphone's stream to the sink's monitor.
  std::string links;
  return run_tool({"pw-link", "--links"}, &links) && links.find("-> input.quilnex_mic:") != std::string::npos;
}

bool PulseServer::start_pace() {
  if (pace_.pid() <= 0) {
    pace_ = Child({"pacat", std::string("--device=") + kSink, "--latency-msec=10", "--format=s16le", "--rate=48000",
                   "--channels=2", "--stream-name=Quilnex test microphone's pace", "/dev/zero"},
                  dir_ / "pace.log");
  }
  // Connected once the server lists a stream playing (nothing else plays yet).
  std::string inputs;
  return pace_.running() && run_tool({"pactl", "list", "short", "sink-inputs"}, &inputs) &&
         inputs.find_first_not_of(" \t\n") != std::string::npos;
}

bool PulseServer::wait_ready(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server_.running()) return false;  // the server gave up
    bool up = false;
    if (options_.kind == SoundServerKind::PipeWire) {
      up = pipewire_ready();
    } else if (fs::exists(socket_)) {
      std::string sources;
      up = run_tool({"pactl", "list", "short", "sources"}, &sources) && sources.find("quilnex_mic") != std::string::npos;
    }
    if (up && (!options_.paced || start_pace())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string PulseServer::log() const {
  std::string text = server_.log();
  for (const Child* c : {&pulse_service_, &session_manager_, &pace_}) {
    if (c->pid() > 0) text += "\n" + c->log();
  }
  return text;
}

void PulseServer::kill_now() {
  for (Child* c : {&pace_, &session_manager_, &pulse_service_, &server_}) {
    if (c->pid() > 0) ::kill(c->pid(), SIGKILL);
    (void)c->wait(5000);
  }
}

}  // namespace quilnex::testing
