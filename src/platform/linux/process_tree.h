// Which processes belong together, as /proc tells: a process's parent and its session.
// A program may fetch the clipboard through a helper process of its own (a Wine program's,
// an editor front-end that runs xclip): the helper is the program's when it descends from
// it or runs in its session of processes.
#pragma once

#include <cstdint>

namespace quilnex::platform::proc {

// The parent and the session of `pid`; zeros when /proc cannot tell (the process is gone).
struct ProcessLinks {
  std::uint32_t parent = 0;
  std::uint32_t session = 0;
};
ProcessLinks links_of(std::uint32_t pid);

// Whether `pid` is `ancestor` or descends from it (at most 64 generations are followed).
bool descends_from(std::uint32_t pid, std::uint32_t ancestor);

// Whether `helper` belongs to the program of process `program`: it is that process or
// descends from it, or it shares the program's session of processes, unless that session
// is this process's own too (a desktop's programs share the session they were started in,
// which tells nothing of who belongs to whom).
bool belongs_to_program(std::uint32_t helper, std::uint32_t program);

}  // namespace quilnex::platform::proc
