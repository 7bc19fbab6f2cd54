// A probe process that misbehaves as told, for the tests of how the program reads its
// probe process. Usage: quilnex_test_scripted_probe MODE, where MODE is one of
//   late     the first Focused request is answered after 800 ms, the rest at once
//   ahead    each request is answered with the next sequence number, never sent
//   repeat   the first request is answered, every later one with the first's number again
//   never    Init is answered, Focused never
//   flood    Focused is answered by a length beyond the bound and endless bytes
//   fds      Name answers the descriptors this process holds ("0 1 2")
//   lying    Selections answers 13 bytes claiming 4,294,967,295 selections
// Focused answers an element whose handle is the pid asked for; Value answers
// "element <handle>"; anything else answers nothing found.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/probe_wire.h"

namespace {

using namespace quilnex::platform::probe_wire;

bool write_all(std::string_view data) { return quilnex::platform::probe_wire::write_all(STDOUT_FILENO, data); }

std::string open_descriptors() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string fd = entry.path().filename().string();
    // The listing's own descriptor.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("/proc/")) continue;
    out += (out.empty() ? "" : " ") + fd;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const std::string mode = argv[1];
  std::int64_t first_seq = 0;
  bool first_focused = true;
  while (true) {
    std::optional<std::string> request = read_frame(STDIN_FILENO);
    if (!request) return 0;
    Reader in(std::move(*request));
    const std::int64_t seq = in.i64();
    const auto op = static_cast<Op>(in.u8());
    const std::uint32_t handle = in.u32();
    if (first_seq == 0) first_seq = seq;

    Writer out;
    if (mode == "ahead") {
      out.i64(seq + 1);
    } else if (mode == "repeat") {
      out.i64(first_seq);
    } else {
      out.i64(seq);
    }
    switch (op) {
      case Op::Init: out.u8(1); break;
      case Op::Focused: {
        const std::uint32_t pid = in.u32();
        if (mode == "never") continue;
        if (mode == "flood") {
          const std::uint32_t beyond = kMaxFrame + 1;
          std::string chunk(reinterpret_cast<const char*>(&beyond), 4);
          if (!write_all(chunk)) return 0;
          chunk.assign(65536, 'x');
          while (write_all(chunk)) {
          }
          return 0;
        }
        if (mode == "late" && first_focused) std::this_thread::sleep_for(std::chrono::milliseconds(800));
        first_focused = false;
        out.u8(1).u32(pid);
        break;
      }
      case Op::Value: out.u8(1).str("element " + std::to_string(handle)); break;
      case Op::Name: out.str(mode == "fds" ? open_descriptors() : std::string()); break;
      case Op::Selections:
        out.u8(1);
        if (mode == "lying") {
          out.u32(0xFFFFFFFFu);
        } else {
          out.u32(0);
        }
        break;
      case Op::ControlType:
      case Op::Text:
      case Op::CharacterCount:
        out.u8(0);
        break;
      case Op::TopLevelWindow:
      case Op::EditDescendants:
        out.u32(0);
        break;
      default: out.u8(0); break;
    }
    if (!write_all(out.frame())) return 0;
  }
}
