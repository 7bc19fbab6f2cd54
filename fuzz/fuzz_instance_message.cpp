// A second launch's message of any shape, arriving over a real socket in pieces of any size:
// the reader waits, refuses or answers without fault, decides the same whatever the pieces,
// reads back what the writer wrote, and the logged form of each argument keeps neither a
// query nor a fragment.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/flows.h"
#include "platform/instance_message.h"

namespace {

using Args = std::vector<std::string>;
using Message = quilnex::platform::InstanceMessage;

// What the reader makes of the whole input at once: nullopt while it needs more bytes.
struct Verdict {
  bool refused = false;
  std::optional<Message> args;
  bool operator==(const Verdict&) const = default;
};

Verdict read_whole(std::string_view bytes) {
  auto r = quilnex::platform::read_instance_message(bytes);
  if (!r) return {true, std::nullopt};
  return {false, *r};
}

void check_logged(const Args& args) {
  for (const auto& a : args) {
    const std::string shown = quilnex::auth::redact_argument(a);
    if (shown.find_first_of("?#") != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilnex;
  if (size < 1) return 0;
  // The first byte sets the size of the pieces the sender writes (1 to 256 bytes).
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Verdict whole = read_whole(bytes);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::string received;
  Verdict verdict;
  bool decided = false;
  for (std::size_t at = 0; at < bytes.size() && !decided; at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    if (::write(fds[0], part.data(), part.size()) != static_cast<ssize_t>(part.size())) std::abort();
    char buffer[512];
    std::size_t got = 0;
    while (got < part.size()) {
      const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      received.append(buffer, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    auto r = platform::read_instance_message(received);
    if (!r) {
      verdict = {true, std::nullopt};
      decided = true;
    } else if (*r) {
      verdict = {false, *r};
      decided = true;
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);

  // A message that is whole is answered as soon as its last byte is in; bytes past it can
  // only turn the answer into a refusal, never into other arguments.
  if (decided && !verdict.refused) {
    if (!whole.refused && whole != verdict) std::abort();
    check_logged(verdict.args->args);
    // The writer's message for these arguments reads back as the same arguments.
    if (!verdict.args->oversized) {
      const std::string again = platform::write_instance_message(verdict.args->args);
      auto back = platform::read_instance_message(again);
      if (!back || !*back) std::abort();
      // (An argument list too long for one message is written as the notice of its size.)
      if ((**back).oversized ? (**back).oversized != platform::oversized_arguments(verdict.args->args)
                             : **back != *verdict.args) {
        std::abort();
      }
    }
  }
  if (!decided && whole.refused) std::abort();
  return 0;
}
