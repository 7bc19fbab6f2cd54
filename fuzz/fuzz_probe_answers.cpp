// The probe process's answers: the input is everything the process sends (well-formed
// frames, frames for another request, lying counts and lengths), written into the pipe the
// program reads its answers from. Every read of an element is driven, those of the window
// and of the edit fields it answers included.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "logging/logging.h"
#include "platform/accessibility.h"

namespace {

using namespace quilnex::platform;

void drive(AccessibleElement& e, int depth) {
  (void)e.control_type();
  (void)e.is_password();
  (void)e.name();
  (void)e.has_value_pattern();
  (void)e.value();
  (void)e.has_text_pattern();
  (void)e.character_count();
  (void)e.text(0, 16);
  (void)e.selections();
  if (depth > 0) return;
  if (auto window = e.top_level_window()) drive(*window, depth + 1);
  for (auto& edit : e.edit_descendants()) drive(*edit, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::FILE* nowhere = std::fopen("/dev/null", "w");
  quilnex::logging::init_logging(quilnex::logging::LogConfig{.dir = {}, .console = nowhere});
  // Once the input's stream has ended no process is started in its place.
  set_probe_program("/nonexistent/quilnex-probe");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int requests[2], answers[2];
  if (::pipe2(requests, O_CLOEXEC) != 0) return 0;
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(requests[0]);
    ::close(requests[1]);
    return 0;
  }
  // A pipe holds 64 KiB: the whole input goes in before the program reads, and the
  // requests (a few dozen small frames) fit in the other one unread.
  size = std::min<std::size_t>(size, 60000);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(answers[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(answers[1]);
  adopt_probe_pipes(requests[1], answers[0]);

  auto service = atspi_accessibility();
  (void)service->init();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (auto focused = service->focused_element(1, deadline)) drive(**focused, 0);

  // The pipes the process stood on are closed with it.
  set_probe_program("/nonexistent/quilnex-probe");
  ::close(requests[0]);
  return 0;
}
