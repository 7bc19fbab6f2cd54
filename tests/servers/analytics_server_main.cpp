// Runs the local analytics service by hand:
//   quilnex_analytics_server [--port N] [--status CODE]
// Listens on 127.0.0.1 (a free port unless given), prints its address, then prints every
// batch it receives, one body a line, until interrupted. Point Quilnex at it with
// QUILNEX_ANALYTICS_HOST=<the printed address>.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "servers/stop_signals.h"
#include "servers/analytics_server.h"

namespace {

bool parse_number(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: quilnex_analytics_server [--port N] [--status CODE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long status = 200;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      if (!parse_number(argv[++i], 0, 65535, port)) return usage();
    } else if (arg == "--status" && i + 1 < argc) {
      if (!parse_number(argv[++i], 100, 599, status)) return usage();
    } else {
      return usage();
    }
  }

  quilnex::testing::StopSignals stop_signals;

  try {
    quilnex::testing::AnalyticsServer server(static_cast<std::uint16_t>(port));
    quilnex::testing::AnalyticsServer::Answer answer;
    answer.status = static_cast<int>(status);
    server.set_default_answer(answer);
    server.on_request([](const quilnex::testing::RecordedRequest& r) {
      std::printf("%s\n", r.body.c_str());
      std::fflush(stdout);
    });
    std::printf("analytics server listening on %s (answering %ld)\n", server.base_url().c_str(), status);
    std::fflush(stdout);
    stop_signals.wait();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "analytics server: %s\n", e.what());
    return 1;
  }
  return 0;
}
