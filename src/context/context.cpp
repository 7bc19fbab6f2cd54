/*
 * Works out which program a dictation goes into, what kind of application that is, and whether a
 * recording may start there. The window id in CONTEXT_TARGET_WINDOW has to be stored first;
 * read_target() turns it into names and details. Lower-cased names are then matched against the
 * tables, and the title decides for browsers and for programs without a row. detect_context() adds
 * what the probe of the focused element reports, while check_input_scene() judges the same window
 * data under the activation policy. A missing window or probe result leaves fields empty instead
 * of raising an error.
 */
#include "context/context.h"

#include <unistd.h>

#include <memory>
#include <span>

#include <glib.h>

#include "logging/logging.h"
#include "platform/window_system.h"
#include "util/utf.h"

namespace quilnex::context {

std::atomic<std::uint64_t> CONTEXT_TARGET_WINDOW{0};

namespace {

constexpr std::string_view kTarget = logging::targets::kContext;
// Texts for the user: the first says that this is no place for input, the second that no editable
// field was found.
constexpr std::string_view kNotInputScene = "当前不在输入场景";
constexpr std::string_view kNoEditableField = "未检测到可编辑的输入框";

using List = std::span<const std::string_view>;

// Matches anywhere in the text, without regard to word boundaries. An empty entry in a list would
// match every text, so the tables must not contain one.
bool contains_any(std::string_view text, List words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Lets callers write the words in braces. The span points into the caller's list, which lives
// until the call returns.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return contains_any(text, List(words.begin(), words.size()));
}

bool equals_any(std::string_view text, List words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// The lower-cased name without its trailing ".exe" endings.
std::string_view strip_exe(std::string_view lower) {
  while (lower.ends_with(".exe")) lower.remove_suffix(4);
  // Still a view into the argument's storage: a result kept in a variable needs a string that
  // lives as long, while a temporary serves only within one expression, as in is_browser().
  return lower;
}

// Windows tables.
constexpr std::string_view kCodeNames[] = {"code", "cursor", "idea64", "idea", "pycharm64", "pycharm", "webstorm64",
                             "webstorm", "goland64", "goland", "clion64", "clion", "rider64", "rider",
                             "rustrover64", "rustrover", "devenv", "sublime_text", "notepad++", "atom",
                             "fleet", "zed", "windowsterminal", "cmd", "powershell", "pwsh", "wezterm-gui",
                             "wezterm", "alacritty", "hyper", "iterm2", "iterm", "terminal", "conhost",
                             "mintty"};
// The Words lists are searched inside the full process name, the Names lists compared with the
// whole name after strip_exe(). A short entry such as "et" or "st" therefore belongs in a Names
// list, since as a word it would match many unrelated programs.
constexpr std::string_view kCodeWords[] = {"visual studio code", "sublime text", "xcode", "iterm", "terminal", "warp"};
constexpr std::string_view kEmailNames[] = {"ymail", "outlook", "foxmail", "mailmaster", "mailspring", "thunderbird"};
constexpr std::string_view kEmailWords[] = {"outlook", "thunderbird", "mail"};
constexpr std::string_view kChatNames[] = {"qq",     "tim",      "lark",    "line",     "slack",    "teams",
                             "wechat", "weixin",   "feishu",  "signal",   "discord",  "telegram",
                             "dingtalk", "whatsapp", "wechatappex"};
constexpr std::string_view kChatWords[] = {"wechat", "slack", "discord", "telegram", "teams", "feishu", "dingtalk"};
constexpr std::string_view kDocumentNames[] = {"et",       "wps",     "wpp",      "excel",    "notion",   "typora",
                                 "winword",  "onenote", "powerpnt", "obsidian", "marktext", "evernote"};
constexpr std::string_view kDocumentWords[] = {"microsoft word", "microsoft excel", "microsoft powerpoint", "pages", "numbers",
                                 "keynote", "notion", "obsidian", "typora"};
constexpr std::string_view kBrowserNames[] = {"chrome", "msedge", "firefox", "brave", "opera", "vivaldi", "arc", "safari"};
constexpr std::string_view kBrowserWords[] = {"google chrome", "microsoft edge", "safari", "firefox", "brave browser"};
// Searched as parts of the process name, so "dock" also covers "docky" and "cairo-dock". A new
// entry blocks every program whose name contains it.
constexpr std::string_view kNonInputWords[] = {"finder",      "explorer",       "explorer.exe",   "dock",
                                 "launchpad",   "systempreferences", "system preferences", "system settings",
                                 "spotlight",   "alfred",         "raycast",        "loginwindow",
                                 "screencaptureui", "screensaver", "activity monitor", "activitymonitor",
                                 "preview"};

// The Linux executables of the same applications, consulted in the same steps.
constexpr std::string_view kLinuxTerminals[] = {"gnome-terminal-server", "gnome-terminal", "kgx", "konsole", "xterm", "uxterm",
                                  "xfce4-terminal", "kitty", "tilix", "terminator", "foot", "footclient", "urxvt",
                                  "urxvtd", "rxvt", "lxterminal", "mate-terminal", "qterminal", "sakura", "st",
                                  "terminology", "guake", "yakuake", "tilda", "alacritty", "wezterm-gui", "wezterm",
                                  "hyper"};
// The ones among them whose default keys paste the primary selection alone (Shift+Insert).
constexpr std::string_view kPrimaryPasteTerminals[] = {"xterm", "uxterm", "urxvt", "urxvtd", "rxvt"};
// The ones among them that keep their paste off from each new owner of the clipboard until
// it has told them what it holds.
constexpr std::string_view kAskFirstTerminals[] = {"gnome-terminal-server", "gnome-terminal", "mate-terminal"};
// Programs whose Control+V is no paste but whose Shift+Insert pastes the clipboard.
constexpr std::string_view kShiftInsertPrograms[] = {"emacs", "emacs-gtk", "emacs-lucid", "emacs-motif"};
constexpr std::string_view kLinuxCodeNames[] = {"codium", "code-oss", "cursor", "sublime_text", "zed-editor", "zeditor"};
constexpr std::string_view kLinuxEmailNames[] = {"thunderbird-bin", "mailspring"};
constexpr std::string_view kLinuxChatNames[] = {"telegram-desktop", "signal-desktop", "teams-for-linux", "slack", "discord"};
constexpr std::string_view kLinuxDocumentNames[] = {"soffice.bin", "soffice", "libreoffice", "obsidian", "typora", "notion-app"};
constexpr std::string_view kLinuxBrowserNames[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                     "chrome", "firefox-esr", "firefox", "firefox-bin", "microsoft-edge",
                                     "microsoft-edge-stable", "msedge", "brave", "brave-browser", "opera",
                                     "vivaldi-bin"};
// Compared as whole names, unlike kNonInputWords, so "nemo" does not catch longer names that
// contain it.
constexpr std::string_view kLinuxNonInputNames[] = {"nautilus", "nemo", "thunar", "pcmanfm", "pcmanfm-qt", "dolphin", "caja",
                                      "spacefm", "xfdesktop", "xfce4-panel", "plank", "lxpanel", "lxqt-panel",
                                      "tint2", "polybar", "mate-panel", "latte-dock", "cairo-dock", "docky",
                                      "plasmashell", "gnome-shell", "gnome-panel", "waybar"};

bool is_browser_name(std::string_view n) { return equals_any(n, kBrowserNames) || equals_any(n, kLinuxBrowserNames); }

// Executables that run programs written for them: the program is known by its window.
constexpr std::string_view kInterpreters[] = {"python", "pypy", "perl", "ruby", "node", "nodejs", "java", "gjs",
                                              "sh", "bash", "dash", "zsh", "ksh", "fish", "tclsh", "wish",
                                              "lua", "luajit", "php", "mono", "dotnet", "electron"};

// The category the name tables give a program (P lower-cased, T the lower-cased title);
// nullopt when no row names it, and the title's words decide.
std::optional<AppCategory> program_category(std::string_view p, std::string_view t) {
  // The first matching row wins, so the order of the steps is part of the result. "code.exe"
  // becomes "code" and is Code at once; "microsoft word" equals no name in the tables and reaches
  // Document through the contained words.
  const std::string_view n = strip_exe(p);
  if (equals_any(n, kCodeNames) || equals_any(n, kLinuxTerminals) || equals_any(n, kLinuxCodeNames)) {
    return AppCategory::Code;
  }
  if (contains_any(p, kCodeWords)) return AppCategory::Code;
  if (equals_any(n, kEmailNames) || equals_any(n, kLinuxEmailNames)) return AppCategory::Email;
  if (contains_any(p, kEmailWords)) return AppCategory::Email;
  if (equals_any(n, kChatNames) || equals_any(n, kLinuxChatNames)) return AppCategory::Chat;
  if (contains_any(p, kChatWords)) return AppCategory::Chat;
  if (equals_any(n, kDocumentNames) || equals_any(n, kLinuxDocumentNames)) return AppCategory::Document;
  if (contains_any(p, kDocumentWords)) return AppCategory::Document;
  // A browser says nothing about the kind of text, so the page title decides. The answer counts
  // even when it is General, which keeps classify() from trying the looser keywords for browsers.
  if (is_browser_name(n) || contains_any(p, kBrowserWords)) return classify_by_title(t);
  return std::nullopt;
}

// Some row of the tables names the program (lower-cased).
bool known_program(std::string_view p) { return program_category(p, {}).has_value(); }

// One reading of the target window, handed around so that all checks of a call judge the same
// window even if the stored id changes meanwhile.
struct Target {
  platform::WindowId window = 0;
  WindowInfo info;
  platform::WindowDetails details;
};

Target read_target() {
  Target t;
  platform::WindowId w = CONTEXT_TARGET_WINDOW.load();
  t.window = w;
  // Without a window the names stay empty, which is_non_input_app() counts as no place for input.
  if (w == 0) return t;
  t.details = platform::windows()->window_details(w);
  t.info.process_name = t.details.process_name;
  t.info.window_title = t.details.title;
  return t;
}

// Either condition is enough: a window of another kind than Normal is refused even when its
// program is an editor. Both texts must be lower-cased already.
bool non_input(const Target& t, std::string_view p, std::string_view title) {
  return is_non_input_app(p, title) || t.details.kind != platform::WindowKind::Normal;
}

}  // namespace

std::string to_lower(std::string_view text) {
  // g_utf8_strdown() expects valid UTF-8, which process names and window titles need not be.
  std::string valid = util::to_valid_utf8(text);
  // The caller owns the string GLib returns; the deleter frees it even if making the copy below
  // throws.
  const std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
  return std::string(lower.get());
}

bool is_browser(std::string_view process_name) { return is_browser_name(strip_exe(to_lower(process_name))); }

bool is_interpreter(std::string_view p) {
  std::string_view n = strip_exe(p);
  // python3.11, perl5.36.0, ruby3.1, lua5.4: the version is not part of the name.
  while (!n.empty() && ((n.back() >= '0' && n.back() <= '9') || n.back() == '.' || n.back() == '-')) {
    n.remove_suffix(1);
  }
  // A name made only of digits, dots and dashes is empty by now and equals no entry.
  return equals_any(n, kInterpreters);
}

// Tries the process name, then the class instance, then the class name, and returns the first that
// a table row knows. For the process "python3.11" with the instance "Terminator" the result is
// "Terminator". The spelling is kept, so callers lower-case the result again before comparing.
std::string program_name(std::string_view process_name, const platform::WindowClass& window_class) {
  const std::string p = to_lower(process_name);
  if (!p.empty() && !is_interpreter(p) && known_program(p)) return std::string(process_name);
  for (std::string_view c : {window_class.instance, window_class.name}) {
    if (!c.empty() && known_program(to_lower(c))) return std::string(c);
  }
  return std::string(process_name);
}

bool is_terminal(std::string_view process_name, const platform::WindowClass& window_class) {
  // Kept in a variable because strip_exe() returns a view into it.
  std::string lower = to_lower(program_name(process_name, window_class));
  return equals_any(strip_exe(lower), kLinuxTerminals);
}

bool pastes_primary(std::string_view process_name, const platform::WindowClass& window_class) {
  std::string lower = to_lower(program_name(process_name, window_class));
  // These names are all in kLinuxTerminals too, so is_terminal() is also true for such a program;
  // a caller choosing the paste keys has to ask this narrower question first.
  return equals_any(strip_exe(lower), kPrimaryPasteTerminals);
}

bool asks_clipboard_before_paste(std::string_view process_name, const platform::WindowClass& window_class) {
  std::string lower = to_lower(program_name(process_name, window_class));
  // Also a subset of kLinuxTerminals, and one that shares no name with kPrimaryPasteTerminals.
  return equals_any(strip_exe(lower), kAskFirstTerminals);
}

bool pastes_clipboard_on_shift_insert(std::string_view process_name, const platform::WindowClass& window_class) {
  // Compares all three names directly instead of using program_name(): no category row knows
  // Emacs, so program_name() would never pick it from the window class when the process has
  // another name.
  for (std::string_view n : {process_name, std::string_view(window_class.instance), std::string_view(window_class.name)}) {
    if (!n.empty() && equals_any(strip_exe(to_lower(n)), kShiftInsertPrograms)) return true;
  }
  return false;
}

bool is_non_input_app(std::string_view p, std::string_view t) {
  if (contains_any(p, kNonInputWords)) return true;
  if (equals_any(strip_exe(p), kLinuxNonInputNames)) return true;
  // Nothing could be read, or there is no target window. One empty text alone does not block.
  if (p.empty() && t.empty()) return true;
  // The whole title must match, so a document that merely mentions the desktop is unaffected. The
  // first text is the Chinese word for desktop.
  return t == "桌面" || t == "desktop";
}

// The groups are tried in order and the first hit wins: "inbox - notion" is Email, and "slack -
// github" is Chat, although each also contains a word of a later group.
AppCategory classify_by_title(std::string_view t) {
  if (contains_any(t, {"gmail", "outlook", "mail", "邮件", "邮箱", "inbox", "compose", "新邮件"})) {
    return AppCategory::Email;
  }
  if (contains_any(t, {"google docs", "google sheets", "google slides", "notion", "飞书文档", "腾讯文档", "石墨文档",
                       "语雀", "wolai", "confluence"})) {
    return AppCategory::Document;
  }
  if (contains_any(t, {"slack", "discord", "telegram", "web.whatsapp", "微信", "飞书", "钉钉"})) {
    return AppCategory::Chat;
  }
  if (contains_any(t, {"github", "gitlab", "codepen", "codesandbox", "stackblitz", "replit", "jupyter"})) {
    return AppCategory::Code;
  }
  return AppCategory::General;
}

// The last resort for programs without a table row, so it knows only general words and never
// answers Document or Code. "new message" gives Chat.
AppCategory classify_by_keywords(std::string_view t) {
  if (contains_any(t, {"mail", "邮件", "邮箱", "inbox"})) return AppCategory::Email;
  if (contains_any(t, {"chat", "聊天", "消息", "message"})) return AppCategory::Chat;
  return AppCategory::General;
}

AppCategory classify(const WindowInfo& info, const platform::WindowClass& window_class) {
  const std::string t = to_lower(info.window_title);
  const std::string p = to_lower(program_name(info.process_name, window_class));
  // Tests whether a row was found, not which category it gave, so General from a browser title is
  // final. An unknown program titled "Team chat" goes on to the keywords and becomes Chat.
  if (std::optional<AppCategory> c = program_category(p, t)) return *c;
  return classify_by_keywords(t);
}

std::string browser_host_of(std::string_view url) {
  // The scheme has to go before the cuts below, or its own slash and colon would end the host at
  // "https".
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  // Without a slash find() returns npos and substr() keeps the whole text; the same holds for the
  // colon, which cuts off a port.
  url = url.substr(0, url.find('/'));
  url = url.substr(0, url.find(':'));
  return std::string(url);
}

util::json::Value to_json(const AppContext& context) {
  util::json::Value info = util::json::Value::object();
  info.set("process_name", context.window_info.process_name);
  info.set("window_title", context.window_info.window_title);
  util::json::Value v = util::json::Value::object();
  v.set("window_info", std::move(info));
  // Written under the capitalised name, not the lower-case one of scene_name().
  v.set("category", category_name(context.category));
  return v;
}

WindowInfo target_window_info() { return read_target().info; }

AppContext detect_context() {
  AppContext ctx;
  const Target target = read_target();
  ctx.window_info = target.info;
  // The class is asked for only when there is a window; an empty one leaves classify() with the
  // process name and title.
  ctx.category = classify(ctx.window_info, target.window != 0 ? platform::windows()->window_class(target.window) : platform::WindowClass{});
  logging::info(kTarget, "Detected context: process={}, title={}, category={}", ctx.window_info.process_name,
                ctx.window_info.window_title, category_name(ctx.category));

  std::optional<uia::UiaProbeResult> probe = uia::query_with_timeout(is_browser(ctx.window_info.process_name));
  // Window information and category are already filled in, so a probe without an answer still
  // leaves a usable context.
  if (!probe) {
    logging::debug(kTarget, "UIAutomation returned no data, using basic context only");
    return ctx;
  }
  ctx.snapshot = probe->snapshot;
  ctx.browser_url = probe->browser_url;
  // Set only together with browser_url, which keeps the pairing the header promises.
  if (ctx.browser_url) ctx.browser_host = browser_host_of(*ctx.browser_url);
  // Stands in for a missing snapshot in the log line alone; ctx.snapshot stays unset, so callers
  // can still tell the difference.
  const uia::UiaSnapshot empty;
  const uia::UiaSnapshot& s = ctx.snapshot ? *ctx.snapshot : empty;
  // The texts around the cursor and the selection are logged by length, not by content.
  logging::info(kTarget, "UIAutomation: browser_url={}, editable={}, before_len={}, after_len={}, selected_len={}",
                ctx.browser_url.value_or("N/A"), s.editable, s.before_text.size(), s.after_text.size(),
                s.selected_text.size());
  return ctx;
}

SceneCheck check_input_scene(settings::ActivationPolicy policy) {
  using settings::ActivationPolicy;
  // Answered before anything is read, so Relaxed allows a recording even without a target window.
  if (policy == ActivationPolicy::Relaxed) return SceneCheck::allowed();
  Target target = read_target();
  const std::string p = to_lower(target.info.process_name);
  const std::string t = to_lower(target.info.window_title);
  const std::string_view n = strip_exe(p);
  // A process id of 0 means that none is known and must not count as a match.
  const bool own_pid = target.details.pid != 0 && target.details.pid == static_cast<std::uint32_t>(getpid());
  const bool own = n == "quilnex" || n.starts_with("quilnex-") || own_pid;
  if (policy == ActivationPolicy::Smart) {
    // Has to come before the non-input test, which could otherwise answer for one of our own
    // windows with a message instead of silence.
    if (own) return SceneCheck::silent_block();
    if (non_input(target, p, t)) return SceneCheck::blocked(std::string(kNotInputScene));
    return SceneCheck::allowed();
  }
  // From here on the strict rules apply. The window test comes first, because it needs no probe
  // and also holds for windows of our own process.
  if (non_input(target, p, t)) return SceneCheck::blocked(std::string(kNotInputScene));
  // The focused element of our own windows is not read; their fields take dictation.
  if (own_pid) return SceneCheck::allowed();
  std::optional<uia::UiaProbeResult> probe = uia::query_with_timeout(is_browser(target.info.process_name));
  // No answer in time, no snapshot and a field that is not editable all end in the same refusal:
  // Strict needs positive proof of an editable field.
  if (probe && probe->snapshot && probe->snapshot->editable) return SceneCheck::allowed();
  return SceneCheck::blocked(std::string(kNoEditableField));
}

}  // namespace quilnex::context
