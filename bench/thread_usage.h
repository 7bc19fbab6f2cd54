// What the calling thread spent between two points: wall time, its own CPU time, the
// involuntary context switches it suffered (each one a wait the machine's load imposed)
// and the page faults it took. Benches judge the code on the CPU time and print the rest
// beside it, so that a busy machine's wall time is never mistaken for the code's.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace quilnex::bench {

struct ThreadUsage {
  double wall_ms = 0;
  double cpu_ms = 0;
  // The CPU time's share in the program and in the kernel on its behalf (page faults).
  double user_ms = 0, system_ms = 0;
  long involuntary = 0;
  long faults = 0;

  // "wall 12.3 ms, CPU 4.5 ms (user 4.0, system 0.5), 3 involuntary switches, 17 page faults"
  std::string text() const {
    char out[200];
    std::snprintf(out, sizeof out,
                  "wall %.3f ms, CPU %.3f ms (user %.3f, system %.3f), %ld involuntary switches, %ld page faults",
                  wall_ms, cpu_ms, user_ms, system_ms, involuntary, faults);
    return out;
  }
};

class ThreadMeter {
 public:
  ThreadMeter() { restart(); }
  void restart() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = thread_cpu_ms();
    getrusage(RUSAGE_THREAD, &ru_);
  }
  ThreadUsage elapsed() const {
    ThreadUsage u;
    rusage now{};
    getrusage(RUSAGE_THREAD, &now);
    u.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
    u.cpu_ms = thread_cpu_ms() - cpu_;
    u.user_ms = ms(now.ru_utime) - ms(ru_.ru_utime);
    u.system_ms = ms(now.ru_stime) - ms(ru_.ru_stime);
    u.involuntary = now.ru_nivcsw - ru_.ru_nivcsw;
    u.faults = now.ru_minflt - ru_.ru_minflt + now.ru_majflt - ru_.ru_majflt;
    return u;
  }

 private:
  static double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }
  static double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0;
  rusage ru_{};
};

}  // namespace quilnex::bench
