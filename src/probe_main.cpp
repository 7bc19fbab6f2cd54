// quilnex-probe: reads the accessibility tree for Quilnex, which starts it and asks it over
// its standard input and output (platform/linux/probe_client.cpp, probe_server.cpp).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/accessibility.h"

int main() {
  // Gone with the program that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // An answer to a program that has exited fails as a write, ending the loop.
  ::signal(SIGPIPE, SIG_IGN);
  // The answers go to the original standard output alone; anything a library prints goes
  // to standard error.
  const int answers = ::dup(STDOUT_FILENO);
  if (answers < 0) return 1;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return quilnex::platform::serve_accessibility(STDIN_FILENO, answers,
                                                quilnex::platform::atspi_accessibility_in_this_process());
}
