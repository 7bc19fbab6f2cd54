#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/guarded.h"

namespace quilnex::util {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace quilnex::util
