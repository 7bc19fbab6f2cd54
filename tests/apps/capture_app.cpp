// The program's capture as a program of its own, on the test microphone of $PULSE_SERVER,
// with its log on standard error: the capture tests stop and resume it (SIGSTOP, SIGCONT)
// to play a program that is late, as programs are on a busy desktop. Commands, one a line
// on standard input, each answered "ok" (or "error <text>") on standard output:
//   press          holds the samples from now on and starts the recording at once
//   stop <file>    writes the recording's first channel (32-bit floats) to <file>, stops
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "audio/manager.h"
#include "audio/recording.h"
#include "logging/logging.h"

int main(int argc, char** argv) {
  using namespace quilnex;
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = stderr});
  const std::string mic = argc > 1 ? argv[1] : "Quilnex Test Microphone";
  auto manager = audio::capture::AudioManager::create(mic);
  if (!manager) {
    std::cout << "error " << manager.error().to_string() << std::endl;
    return 1;
  }
  std::cout << "ok" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "press") {
      manager->hold_samples();
      auto started = manager->start();
      std::cout << (started ? std::string("ok") : "error " + started.error().to_string()) << std::endl;
    } else if (line.starts_with("stop ")) {
      const std::vector<float> samples = manager->get_samples(std::size_t{1} << 26);
      (void)manager->stop();
      const std::vector<float> left = audio::capture::first_channel(samples, 2);
      std::ofstream(line.substr(5), std::ios::binary)
          .write(reinterpret_cast<const char*>(left.data()), static_cast<std::streamsize>(left.size() * sizeof(float)));
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}
