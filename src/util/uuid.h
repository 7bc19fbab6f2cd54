// Random version-4 UUIDs from the kernel's secure random source.
#pragma once

#include <string>

namespace quilnex::util {

// 36 lower-case characters in groups of 8-4-4-4-12, RFC 4122 variant.
std::string uuid_v4();

}  // namespace quilnex::util
