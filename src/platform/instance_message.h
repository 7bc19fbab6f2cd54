// The message a second launch hands to the running instance over the instance socket (see
// platform/instance.h), read and written by both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quilnex::platform {

// Messages between instances are at most this long (the body, after its 4-byte length).
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// What one launch hands over: its arguments, or, when they did not fit in one message, only
// their size.
struct InstanceMessage {
  std::vector<std::string> args;
  std::optional<std::uint64_t> oversized;
  bool operator==(const InstanceMessage&) const = default;
};

// The message reader: the bytes received so far on one connection (a 4-byte little-endian
// length, then a JSON array of strings, or {"oversized": bytes}) → the launch, none while
// more bytes are needed, or the reason the message is refused (too long, malformed, bytes
// past its end).
util::Result<std::optional<InstanceMessage>, std::string> read_instance_message(std::string_view received);
// The message a launch sends; an argument list too long for one message is sent as the
// notice of its size.
std::string write_instance_message(const std::vector<std::string>& args);
// The size of the arguments' message body when it passes kMaxInstanceMessage.
std::optional<std::size_t> oversized_arguments(const std::vector<std::string>& args);

}  // namespace quilnex::platform
