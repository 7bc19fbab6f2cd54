// The scene prompts the dashboard shows and edits: five built-in templates, one for each
// application category, and the user's overrides in templates.json in the data folder.
//
// Nothing is kept in memory: every command reads the file afresh, and the commands that
// change it write it back whole. A file that exists but cannot be read is moved aside to
// templates.json.bad before a new one is written, so the user's text is never lost.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_category.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::templates {

struct PromptTemplate {
  std::string id;           // the category's scene name
  std::string name;         // display name
  std::string description;  // which applications it is for
  std::string prompt;       // the override in use, else the default
  bool is_customized = false;  // templates.json holds an override for `id`

  friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;
};

// The five fields in declaration order.
util::json::Value to_json(const PromptTemplate& t);

// The content of templates.json: template id -> the user's prompt. Any id may be stored.
struct StoredCustomizations {
  std::map<std::string, std::string> prompts;

  friend bool operator==(const StoredCustomizations&, const StoredCustomizations&) = default;
};

// {"prompts": {...}} with two-space indentation and no line feed at the end.
std::string customizations_to_file_text(const StoredCustomizations& store);
// Reads the file's text: an object holding `prompts` once, an object of strings (a
// repeated id: the later one wins); other keys are skipped. The error says what is wrong.
util::Result<StoredCustomizations, std::string> customizations_from_text(std::string_view text);

// What reading templates.json found.
struct LoadedCustomizations {
  StoredCustomizations store;  // empty unless the file was read
  // Set when the file exists but could not be read or parsed: why. A missing file is not
  // damage.
  std::optional<std::string> damage;
};
LoadedCustomizations read_customizations(const std::filesystem::path& path);

// <data folder>/templates.json; creates the data folder when it is missing. Errors:
// "Failed to get config dir", or the system's text.
util::Result<std::filesystem::path, std::string> templates_path();
// The stored overrides; a missing, unreadable or malformed file gives an empty store.
StoredCustomizations load_customizations(const std::filesystem::path& path);
// Replaces the file (atomically), creating its folder when missing. Errors: the system's
// text.
util::Result<void, std::string> save_customizations(const std::filesystem::path& path,
                                                    const StoredCustomizations& store);

// The five built-in templates in category order, default prompts, not customised.
std::vector<PromptTemplate> builtin_templates();
std::string_view default_scene_prompt(context::AppCategory category);
// The stored override for the category's id, else its default prompt.
std::string scene_prompt(context::AppCategory category);
// Puts each stored override into the template of the same id and marks it customised.
std::vector<PromptTemplate> apply_template_overrides(std::vector<PromptTemplate> templates,
                                                     const StoredCustomizations& store);
std::optional<PromptTemplate> find_builtin_template(std::string_view id);

// Page commands.
// The five templates with the user's overrides; the built-ins when there is no data folder.
std::vector<PromptTemplate> get_templates();
// Stores `prompt` for `id`; neither is checked (any id, an empty prompt).
util::Result<void, std::string> update_template(std::string_view id, std::string_view prompt);
// Removes the override of `id` and answers the built-in template; "Unknown template id: {}"
// for an id that names none, after the file was saved all the same.
util::Result<PromptTemplate, std::string> reset_template(std::string_view id);
// The whole polishing prompt with the scene prompt of `category` ("email", "chat", "code",
// "terminal", "code_editor", "document"; anything else is the general scene).
std::string preview_full_prompt(std::string_view category);

}  // namespace quilnex::templates
