// A private sound server that speaks PulseAudio's protocol, for the life of the object: a
// null sink "quilnex_sink" and a capture source "quilnex_mic" remapped from the sink's
// monitor, on a socket of its own. Two kinds, as desktops run them: PulseAudio's own server,
// and PipeWire with its PulseAudio service and its session manager (pipewire,
// pipewire-pulse, wireplumber), each in a private runtime folder with configuration files
// of its own, never the machine's or a user's sound server.
// The constructor points this process at it (PULSE_SERVER, PULSE_RUNTIME_PATH,
// PULSE_STATE_PATH); programs started afterwards (paplay, pactl) use it too.
//
// The microphone can be paced like a device. A null sink renders its audio up to the longest
// latency a client asks of it (or of its monitor) ahead of real time: a capture stream with
// a long fragment on its monitor gets seconds of audio "from the future" at once, and a
// player's audio then arrives late by as much. Paced, a player of silence stays connected
// to the sink at 10 ms latency for the server's life: the sink renders 10 ms at a time, so
// the microphone hands over what was played within about 10 ms, as a device captures it.
// The source then hands its audio over at a short pace, as beside another program that
// records at a short latency.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/session.h"
#include "desktop/sound_server_kind.h"

namespace quilnex::testing {

class PulseServer {
 public:
  static constexpr const char* kMicDescription = "Quilnex Test Microphone";
  static constexpr const char* kSink = "quilnex_sink";

  // `dir` holds the server's runtime folder, socket, configuration and logs.
  explicit PulseServer(const std::filesystem::path& dir, bool shared_memory = false)
      : PulseServer(dir, SoundServerOptions{.shared_memory = shared_memory}) {}
  PulseServer(const std::filesystem::path& dir, const SoundServerOptions& options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  SoundServerKind kind() const { return options_.kind; }
  // Polls until the server answers with the capture source present (and, paced, the pace
  // playing), at most `limit`.
  bool wait_ready(std::chrono::milliseconds limit);
  std::string log() const;
  // Ends the server with SIGKILL, as a crash would, and waits for it (the pace too).
  void kill_now();

 private:
  bool start_pipewire();
  bool pipewire_ready();
  bool start_pace();
  // The variables the server's programs and tools run with, besides this process's own.
  std::vector<std::string> server_env() const;
  // Runs a tool of the server to its end within kStartBound; whether it succeeded, its
  // output in `out`.
  bool run_tool(const std::vector<std::string>& argv, std::string* out = nullptr) const;

  std::filesystem::path dir_, socket_;
  SoundServerOptions options_;
  bool modules_loaded_ = false;
  // PulseAudio's server, or PipeWire's three programs (and a bus for its session manager
  // where the process has none).
  Child server_, pulse_service_, session_manager_, bus_;
  Child pace_;
};

}  // namespace quilnex::testing
