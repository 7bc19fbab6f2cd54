// A private PulseAudio server for the life of the object: a null sink "quilnex_sink" and a
// capture source "quilnex_mic" remapped from the sink's monitor, on a socket of its own.
// The constructor points this process at it (PULSE_SERVER, PULSE_RUNTIME_PATH,
// PULSE_STATE_PATH); programs started afterwards (paplay, pactl) use it too.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/session.h"

namespace quilnex::testing {

class PulseServer {
 public:
  static constexpr const char* kMicDescription = "Quilnex Test Microphone";
  static constexpr const char* kSink = "quilnex_sink";

  // `dir` holds the server's runtime folder, socket and log; `shared_memory` lets clients
  // take their audio through shared memory instead of the socket.
  explicit PulseServer(const std::filesystem::path& dir, bool shared_memory = false);
  // Polls until the server answers with the capture source present, at most `limit`.
  bool wait_ready(std::chrono::milliseconds limit);
  std::string log() const { return server_.log(); }
  // Ends the server with SIGKILL and waits for it.
  void kill_now();

 private:
  std::filesystem::path dir_, socket_;
  Child server_;
};

}  // namespace quilnex::testing
