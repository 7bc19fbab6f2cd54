// Start-up of the program.
#pragma once

namespace quilnex {

int run(int argc, char** argv);

}  // namespace quilnex
