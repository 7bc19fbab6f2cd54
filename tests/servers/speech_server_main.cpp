// Runs the local speech server until interrupted, for trying Quilnex by hand:
//   quilnex_speech_server [port]
// then set "quilnex_server_url" in settings.json to the printed address.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "servers/speech_server.h"
#include "servers/stop_signals.h"

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  quilnex::testing::StopSignals stop_signals;
  quilnex::testing::SpeechServer server({}, port);
  std::printf("speech server: %s\n", server.base_url().c_str());
  std::fflush(stdout);
  stop_signals.wait();
  for (const auto& r : server.http().requests()) std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
  return 0;
}
