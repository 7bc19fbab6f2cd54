#include "platform/instance_message.h"

#include <fmt/format.h>

#include <cmath>

#include "util/json.h"

namespace quilnex::platform {

util::Result<std::optional<InstanceMessage>, std::string> read_instance_message(std::string_view received) {
  using Message = std::optional<InstanceMessage>;
  if (received.size() < 4) return Message{};
  const auto* b = reinterpret_cast<const unsigned char*>(received.data());
  const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  if (n > kMaxInstanceMessage) return util::unexpected(fmt::format("instance message of {} bytes refused", n));
  if (received.size() - 4 < n) return Message{};
  if (received.size() - 4 > n) return util::unexpected(std::string("bytes after the instance message"));
  auto parsed = util::json::parse(received.substr(4));
  const auto malformed = [] { return util::unexpected(std::string("malformed instance message")); };
  if (!parsed) return malformed();
  InstanceMessage m;
  if (parsed->is_object()) {
    const util::json::Value* size = parsed->find("oversized");
    if (parsed->as_object().size() != 1 || !size || !size->is_number()) return malformed();
    const double bytes = size->as_double();
    if (!(bytes > kMaxInstanceMessage && bytes <= 9.0e15) || bytes != std::floor(bytes)) return malformed();
    m.oversized = static_cast<std::uint64_t>(bytes);
    return Message(std::move(m));
  }
  if (!parsed->is_array()) return malformed();
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) return malformed();
    m.args.push_back(v.as_string());
  }
  return Message(std::move(m));
}

namespace {

std::string arguments_body(const std::vector<std::string>& args) {
  util::json::Value list = util::json::Value::array();
  for (const auto& a : args) list.push_back(util::json::Value(a));
  return util::json::write(list);
}

}  // namespace

std::optional<std::size_t> oversized_arguments(const std::vector<std::string>& args) {
  const std::size_t n = arguments_body(args).size();
  if (n > kMaxInstanceMessage) return n;
  return std::nullopt;
}

std::string write_instance_message(const std::vector<std::string>& args) {
  std::string body = arguments_body(args);
  if (body.size() > kMaxInstanceMessage) body = fmt::format("{{\"oversized\":{}}}", body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + body;
}

}  // namespace quilnex::platform
