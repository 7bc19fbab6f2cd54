// The program's two windows, the island first and the dashboard second.
#pragma once

#include <vector>

#include "platform/desktop_shell.h"

namespace quilnex::app {

std::vector<platform::WindowSpec> window_specs();

}  // namespace quilnex::app
