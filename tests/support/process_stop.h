// Stopping a test's process as a debugger or Ctrl+Z does, and knowing it has stopped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/poll.h"

namespace quilnex::testing {

// Whether every thread of `pid` is stopped now (state T or t in its stat line).
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the thread ended meanwhile
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return !ec && any;
}

// Sends SIGSTOP and waits (at most 5 s on the suite's time scale) until every thread of `pid` has stopped: kill
// returns once the signal is queued, and on a busy machine a thread can go on for tens of
// milliseconds, reading what the test meant it to miss. Whether it stopped.
inline bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  return poll_until([pid] { return all_threads_stopped(pid); }, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

}  // namespace quilnex::testing
