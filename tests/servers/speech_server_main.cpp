// Runs the local speech server until interrupted, for trying Quilnex by hand:
//   quilnex_speech_server [port]
// then set "quilnex_server_url" in settings.json to the printed address.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "servers/speech_server.h"

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  quilnex::testing::SpeechServer server({}, port);
  std::printf("speech server: %s\n", server.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  for (const auto& r : server.http().requests()) std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
  return 0;
}
