// For the servers run by hand: SIGINT and SIGTERM are blocked before any thread starts,
// so that every thread inherits the mask, and the main thread waits for one of them.
#pragma once

#include <signal.h>

namespace quilnex::testing {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Waits until the process is interrupted or told to stop.
  void wait() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace quilnex::testing
