// One line per goal, the same in every benchmark: what the user meets, the figure, the goal,
// their ratio and whether it is met, then what the figure cost the thread that made it
// (its CPU, involuntary switches and page faults), the processor's vector width and the
// machine's load. On a loaded machine wall time says more about the other programs than
// about ours: a goal on time is judged beside the CPU it took.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quilnex::bench {

// What a thread (or the process) has used so far.
struct Usage {
  double cpu_ms = 0;
  long involuntary = 0;
  long faults = 0;

  static Usage of(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    Usage u;
    u.cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    u.involuntary = ru.ru_nivcsw;
    u.faults = ru.ru_minflt + ru.ru_majflt;
    return u;
  }
  static Usage thread() { return of(RUSAGE_THREAD); }
  // Another thread of this process, by its id, from /proc (its time on a processor in
  // nanoseconds from schedstat).
  static Usage task(pid_t tid) {
    Usage u;
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    if (std::FILE* f = std::fopen((dir + "schedstat").c_str(), "r")) {
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) u.cpu_ms = static_cast<double>(ns) / 1e6;
      std::fclose(f);
    }
    if (std::FILE* f = std::fopen((dir + "stat").c_str(), "r")) {
      char buf[1024] = {};
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      buf[n] = 0;
      std::fclose(f);
      // After the name's closing parenthesis: state, then fields 4 on; minflt is field 10,
      // majflt field 12.
      if (const char* p = std::strrchr(buf, ')')) {
        long minflt = 0, majflt = 0;
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %ld %*u %ld", &minflt, &majflt) == 2) {
          u.faults = minflt + majflt;
        }
      }
    }
    if (std::FILE* f = std::fopen((dir + "status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        long v = 0;
        if (std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1) u.involuntary = v;
      }
      std::fclose(f);
    }
    return u;
  }
  static Usage process() { return of(RUSAGE_SELF); }
  Usage operator-(const Usage& o) const { return {cpu_ms - o.cpu_ms, involuntary - o.involuntary, faults - o.faults}; }
};

inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

inline const char* vector_width() {
  return __builtin_cpu_supports("avx512f") ? "AVX-512" : __builtin_cpu_supports("avx2") ? "AVX2" : "SSE";
}

// "GOAL <what>: <figure> <unit> against <= <goal> (<ratio>, met|MISSED); <cost>; <width>,
// load <load>". A goal that is a floor (at least) passes `at_least`. `cost` says what the
// figure cost; empty prints none.
inline void goal_line(const std::string& what, double figure, const char* unit, double goal, const Usage* cost,
                      bool at_least = false, const std::string& note = {}) {
  const double ratio = goal != 0 ? figure / goal : 0;
  const bool met = at_least ? figure >= goal : figure <= goal;
  std::string used;
  if (cost != nullptr) {
    char b[160];
    std::snprintf(b, sizeof b, "; thread CPU %.2f ms, %ld involuntary switches, %ld page faults", cost->cpu_ms,
                  cost->involuntary, cost->faults);
    used = b;
  }
  std::printf("GOAL %s: %.3g %s against %s %.3g (ratio %.2f, %s)%s; %s, load %.1f%s%s\n", what.c_str(), figure,
              unit, at_least ? ">=" : "<=", goal, ratio, met ? "met" : "MISSED", used.c_str(), vector_width(),
              load_average(), note.empty() ? "" : "; ", note.c_str());
}

}  // namespace quilnex::bench
