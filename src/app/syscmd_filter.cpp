/*
 * Gives the window filter an empty, stateless body.
 */
#include "app/syscmd_filter.h"

namespace quilnex::app::win_syscmd_filter {

// The parameter is unnamed because nothing reads it.
void install_filter(std::string_view) {}

}  // namespace quilnex::app::win_syscmd_filter
