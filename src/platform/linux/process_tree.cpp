/*
 * Decides whether one process belongs to another from the parent and session fields of its stat
 * line in /proc. The ancestry walk reads one such line per generation, and sessions are compared
 * only when the walk fails. Nothing is kept between calls.
 */
#include "platform/linux/process_tree.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quilnex::platform::proc {

ProcessLinks links_of(std::uint32_t pid) {
  if (pid == 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The command name may hold blanks and parentheses: the fields follow its last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = 0, group = 0, session = 0;
  // From ") S 812 900 900" this takes parent 812 and session 900; the group is read only to get
  // past it.
  if (!(rest >> state >> parent >> group >> session) || parent < 0 || session < 0) return {};
  return ProcessLinks{static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(session)};
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  if (pid == 0 || ancestor == 0) return false;
  for (int generation = 0; generation < 64 && pid > 1; ++generation) {
    if (pid == ancestor) return true;
    pid = links_of(pid).parent;
  }
  // The loop stops at pid 1 without comparing it, so an ancestor of 1 is matched here; a vanished
  // process gives 0, which never matches.
  return pid == ancestor;
}

bool belongs_to_program(std::uint32_t helper, std::uint32_t program) {
  if (helper == 0 || program == 0) return false;
  if (descends_from(helper, program)) return true;
  const std::uint32_t session = links_of(program).session;
  if (session == 0 || links_of(helper).session != session) return false;
  return static_cast<std::uint32_t>(::getsid(0)) != session;
}

}  // namespace quilnex::platform::proc
