// The program's two windows in the order they are made: the dashboard, then the island,
// whose page loads once the dashboard's has.
#pragma once

#include <vector>

#include "platform/desktop_shell.h"

namespace quilnex::app {

std::vector<platform::WindowSpec> window_specs();

}  // namespace quilnex::app
