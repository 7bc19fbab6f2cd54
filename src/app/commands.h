// The commands the pages call: one table of the fifty-three names, each with its arguments,
// how it runs and its body; the argument decoding, and the dispatcher.
//
// Synchronous commands run one at a time, in the order they arrived, on one serial worker
// thread (never on the main thread, whose loop keeps both windows alive while a body waits
// for the microphone or the disk). Asynchronous commands run on a pool and may overlap
// each other and the synchronous ones.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "app/island.h"
#include "platform/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::auth {
class AccountHost;
}

namespace quilnex::audio::capture {
struct ShellAccess;
}

namespace quilnex::app {

// The audio parts of the shared state, for the level command and the visualiser.
audio::capture::ShellAccess audio_access(AppHandle app, SharedState state);

enum class CommandMode { Sync, Async };

// The form an argument must have.
enum class ArgType { String, Bool, Int, Any, Settings, IslandLayout, Hotword, HotwordCategory, HotwordScenes };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required = true;
};

using Answer = util::Result<util::json::Value, std::string>;

// What the bodies reach.
struct CommandContext {
  AppHandle app;
  SharedState state;
  std::shared_ptr<platform::Shell> shell;
  // The account flows' view of the application; null when the account is not wired.
  std::shared_ptr<auth::AccountHost> account;
  StoreSettings store = default_settings_store();
};

// The decoded arguments, one per ArgSpec (null where an optional one was left out).
using DecodedArgs = std::vector<util::json::Value>;

// A command's body: runs it on the calling thread with its decoded arguments. It may throw
// json::ReadError when it reads an argument further than decoding checked.
using CommandBody = Answer (*)(const CommandContext& context, const DecodedArgs& args);

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::vector<ArgSpec> args;  // in the order of the body's parameters
  CommandBody body;
};

// The fifty-three commands.
std::span<const CommandSpec> command_specs();
const CommandSpec* find_command(std::string_view name);

// Checks the arguments in parameter order: "invalid args `{key}` for command `{name}`: {reason}".
util::Result<DecodedArgs, std::string> decode_args(const CommandSpec& spec, const util::json::Value& args);

class CommandTable {
 public:
  using Reply = std::function<void(Answer)>;
  explicit CommandTable(CommandContext context, std::size_t async_threads = 4);
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Runs the command and answers through `reply` (once, from a worker thread). An unknown
  // name is answered at once with "Command {} not found"; a name longer than 64 bytes is
  // shown by its first 64 and its length ("Command {}… ({} bytes) not found").
  void invoke(std::string_view name, util::json::Value args, Reply reply);
  // The body alone, on the calling thread (arguments already decoded).
  Answer run_body(const CommandSpec& spec, const DecodedArgs& args);

  CommandContext& context() { return context_; }

 private:
  struct Workers;
  CommandContext context_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace quilnex::app
