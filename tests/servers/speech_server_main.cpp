// Runs the local speech server until interrupted, for trying Quilnex by hand:
//   quilnex_speech_server [--fixed-sentence] [port]
// It recognises English speech with the offline recogniser (or, with --fixed-sentence,
// answers every recording with one fixed Chinese sentence), polishes text plainly, and
// answers command requests that they need the Quilnex speech service. Point Quilnex at the
// printed address: QUILNEX_SPEECH_SERVER_URL for one run, or "quilnex_server_url" in
// settings.json.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "servers/recogniser.h"
#include "servers/speech_server.h"
#include "servers/stop_signals.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quilnex_speech_server [--fixed-sentence] [port]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool fixed = false;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fixed-sentence") == 0) {
      fixed = true;
      continue;
    }
    char* end = nullptr;
    port = std::strtol(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || port < 0 || port > 65535) return usage();
  }
  quilnex::testing::StopSignals stop_signals;
  quilnex::testing::SpeechServer::Script script;
  if (!fixed) script.recognising_speech();
  try {
    quilnex::testing::SpeechServer server(std::move(script), static_cast<std::uint16_t>(port));
    if (fixed) {
      std::printf("speech server: %s\n", server.base_url().c_str());
    } else {
      std::printf("speech server: %s\n  recognises English speech (pocketsphinx, model in %s)\n", server.base_url().c_str(),
                  quilnex::testing::Recogniser::model_dir());
    }
    std::fflush(stdout);
    stop_signals.wait();
    for (const auto& r : server.http().requests()) std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
  } catch (const quilnex::testing::Recogniser::Unavailable& e) {
    std::fprintf(stderr, "quilnex_speech_server: no speech recognition: %s\n", e.what());
    return 1;
  }
  return 0;
}
