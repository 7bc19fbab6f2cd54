/*
 * Runs an optional hook, writes a last message to standard error and aborts.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/guarded.h"

namespace quilnex::util {

namespace {
std::atomic<void (*)()> fatal_hook{nullptr};
}  // namespace

void set_fatal_hook(void (*hook)()) { fatal_hook.store(hook); }

void fatal(std::string_view message) {
  // Swapped out first, so a hook that itself calls fatal() is not re-entered.
  if (auto hook = fatal_hook.exchange(nullptr)) hook();
  std::string line(message);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace quilnex::util
