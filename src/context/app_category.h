// The kind of application a dictation is for, which picks the polishing scene.
#pragma once

#include <cstdint>
#include <string_view>

namespace quilnex::context {

enum class AppCategory : std::uint8_t { Email, Chat, Code, Document, General };

// The category's own name, as logs and JSON write it: "Email", "Chat", …
constexpr std::string_view category_name(AppCategory c) {
  switch (c) {
    case AppCategory::Email: return "Email";
    case AppCategory::Chat: return "Chat";
    case AppCategory::Code: return "Code";
    case AppCategory::Document: return "Document";
    case AppCategory::General: return "General";
  }
  return "General";
}

// The scene name sent to the speech server and stored with a history row.
constexpr std::string_view scene_name(AppCategory c) {
  switch (c) {
    case AppCategory::Email: return "email";
    case AppCategory::Chat: return "chat";
    case AppCategory::Code: return "code";
    case AppCategory::Document: return "document";
    case AppCategory::General: return "general";
  }
  return "general";
}

}  // namespace quilnex::context
