// A new user's first walk through the dashboard of the real program, as a person makes it:
// the sign-in page, a sign-in in the browser that ends in the program's link, onboarding
// with a real microphone, trigger key and dictations, then every page. Elements are found
// through the accessibility bus (what a screen reader reads) and clicked and typed into with
// XTEST; each page's screenshot is saved under the artefacts folder.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "desktop/accessible.h"
#include "desktop/clipboard_owner.h"
#include "e2e/e2e.h"
#include "support/files.h"
#include "util/http.h"
#include "util/json.h"

namespace quilnex::testing::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dashboard page's title.
constexpr std::string_view kWindow = "Quilnex - AI Voice Input";

class EndToEndDashboardWalk : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    mouse_ = std::make_unique<Mouse>();
    ASSERT_TRUE(mouse_->ok());
  }

  AccessibleTree page() { return AccessibleTree::of_process(program_pid()); }

  // Waits until the dashboard shows an element that matches, and answers it.
  AccessibleNode wait_for(AccessibleQuery q, std::chrono::milliseconds limit = 20s) {
    if (q.window.empty()) q.window = kWindow;
    std::optional<AccessibleNode> n = wait_for_node(program_pid(), q, limit);
    if (!n) {
      ADD_FAILURE() << "not shown: [" << q.role << "] \"" << q.name << "\"\n" << page().dump();
      return {};
    }
    return *n;
  }

  // The element as the dashboard shows it now, if it does.
  std::optional<AccessibleNode> seen(AccessibleQuery q) {
    if (q.window.empty()) q.window = kWindow;
    AccessibleTree t = page();
    if (const AccessibleNode* n = t.find(q)) return *n;
    return std::nullopt;
  }
  bool enabled(const AccessibleQuery& q) {
    std::optional<AccessibleNode> n = seen(q);
    return n && n->enabled;
  }

  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) {
    return wait_for_text(program_pid(), text, limit, kWindow);
  }

  // Brings the element into the page's view with the mouse wheel, as a person scrolls to
  // it, and answers it as shown.
  AccessibleNode reveal(AccessibleQuery q) {
    if (q.window.empty()) q.window = kWindow;
    AccessibleQuery anywhere = q;
    anywhere.showing_only = false;
    if (!wait_for_node(program_pid(), anywhere, 20s)) return wait_for(q, 0ms);
    for (int turn = 0; turn < 20; ++turn) {
      AccessibleTree t = page();
      const AccessibleNode* doc = t.find({.role = "document web", .window = q.window});
      const AccessibleNode* n = t.find(anywhere);
      if (!doc || !n) break;
      const int top = doc->y, bottom = doc->y + doc->height;
      if (n->showing && n->y >= top && n->y + n->height <= bottom) return *n;
      // About 50 pixels a wheel step.
      const int distance = n->y + n->height > bottom ? n->y + n->height - bottom : n->y - top;
      const int steps = std::clamp(distance / 50 + (distance > 0 ? 1 : -1), -10, 10);
      mouse_->scroll(doc->x + doc->width * 2 / 3, doc->y + doc->height / 2, steps);
      std::this_thread::sleep_for(150ms);
    }
    return wait_for(q, 0ms);
  }

  // Clicks the element in the middle, as a person would.
  void click(AccessibleQuery q) {
    AccessibleNode n = reveal(q);
    ASSERT_GT(n.width, 0) << q.name;
    mouse_->click(n.centre_x(), n.centre_y());
  }

  // Clicks into a text field and types.
  void type_into(AccessibleQuery q, std::string_view text) {
    ASSERT_NO_FATAL_FAILURE(click(q));
    std::this_thread::sleep_for(100ms);
    keys_->type(text);
  }

  // Double tap of right Alt, speech, one more tap: a command dictation.
  void dictate_command(const std::string& speech) {
    const std::size_t before = count_in_log("Hotkey: StartCommandRecording");
    keys_->tap(keycode::kRightAlt);
    std::this_thread::sleep_for(80ms);
    keys_->tap(keycode::kRightAlt);
    ASSERT_TRUE(wait_until([&] { return count_in_log("Hotkey: StartCommandRecording") > before; }, 10s)) << log();
    EXPECT_TRUE(speak(speech));
    keys_->tap(keycode::kRightAlt);
  }

  // A demonstration's result shown in the page, which then lets the person go on.
  void finish_demonstration(const std::string& result, const std::string& screenshot) {
    EXPECT_TRUE(wait_until([&] { return seen({.name = result}).has_value(); }, 20s))
        << page().dump() << log();
    EXPECT_TRUE(wait_until([&] { return enabled({.role = "push button", .name = "Continue"}); }, 10s));
    shot(screenshot);
    ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Continue"}));
  }

  std::size_t count_in_log(std::string_view line_part) {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(line_part); at != std::string::npos; at = text.find(line_part, at + 1)) ++n;
    return n;
  }

  // A field of settings.json as the program stored it.
  std::string stored_setting(std::string_view key) {
    auto parsed = util::json::parse(read_all(data_dir() / "settings.json"));
    if (!parsed) return "<unreadable>";
    const util::json::Value* v = parsed->find(key);
    return v ? util::json::write(*v) : "<absent>";
  }

  void shot(const std::string& name) { desktop_->screenshot(name); }

  // A stand-in for the person's web browser: the desktop's handler for web addresses,
  // which notes each address it is asked to open.
  void install_browser() {
    const fs::path home = getenv("HOME");
    const fs::path apps = home / ".local/share/applications";
    const fs::path config = data_dir().parent_path();
    fs::create_directories(apps);
    fs::create_directories(config);
    opened_ = config / "browser-opened.txt";
    const fs::path script = config / "browser.sh";
    put(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    put(apps / "quilnex-e2e-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=" + script.string() +
            " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // The program sets itself as the quilnex: handler in the same file at its start.
    put(config / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=quilnex-e2e-browser.desktop\n"
        "x-scheme-handler/https=quilnex-e2e-browser.desktop\n");
  }
  // The addresses the browser was asked to open, oldest first.
  std::vector<std::string> opened_urls() const {
    std::vector<std::string> out;
    if (!fs::exists(opened_)) return out;
    std::istringstream in(read_all(opened_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  // What the person does in the browser: opens the sign-in page, fills in the form and
  // follows the site to the program's link, which the browser hands to the program.
  std::string sign_in_on_the_site(const std::string& url, const std::string& email, const std::string& password) {
    auto form = util::http::perform({.url = url});
    if (!form || form->status != 200 || form->body.find("<form") == std::string::npos) {
      ADD_FAILURE() << "the sign-in page did not open: " << url;
      return {};
    }
    auto sent = util::http::perform({.method = "POST",
                                     .url = backend_->base_url() + "/auth/login",
                                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     .body = "email=" + util::http::url_encode(email) +
                                             "&password=" + util::http::url_encode(password)});
    const std::string* link = sent ? sent->header("Location") : nullptr;
    if (!link || !link->starts_with("quilnex://auth-success")) {
      ADD_FAILURE() << "the site did not hand back the program's link";
      return {};
    }
    return *link;
  }

  // Stops the program and puts the local speech server into the settings it wrote.
  void point_settings_at_the_speech_server() {
    const fs::path file = data_dir() / "settings.json";
    auto parsed = util::json::parse(read_all(file));
    ASSERT_TRUE(parsed) << read_all(file);
    parsed->set("quilnex_server_url", speech_->base_url());
    put(file, util::json::write(*parsed));
  }

  // A region of the screen as it is drawn now: RGB rows (width * height * 3 bytes); empty
  // when the screen cannot be read.
  struct Region {
    int width = 0, height = 0;
    std::string rgb;
    const unsigned char* pixel(int col, int row) const {
      return reinterpret_cast<const unsigned char*>(rgb.data() + (static_cast<std::size_t>(row) * width + col) * 3);
    }
  };
  Region grab(int x, int y, int width, int height) {
    const fs::path shot = data_dir().parent_path() / "region.ppm";
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                             std::to_string(y);
    Child grabber({"import", "-window", "root", "-crop", crop, "+repage", "-depth", "8", shot.string()},
                  data_dir().parent_path() / "import.log");
    if (grabber.wait(10000) != 0) return {};
    const std::string ppm = read_all(shot);
    // "P6\n<w> <h>\n<max>\n" then RGB bytes.
    std::istringstream head(ppm);
    std::string magic;
    Region r;
    int max = 0;
    head >> magic >> r.width >> r.height >> max;
    const std::size_t start = static_cast<std::size_t>(head.tellg()) + 1;
    const std::size_t size = static_cast<std::size_t>(r.width) * r.height * 3;
    if (magic != "P6" || max != 255 || ppm.size() < start + size) return {};
    r.rgb = ppm.substr(start, size);
    return r;
  }

  // The tallest run of accent-blue pixels in any column of a screen region: how high the
  // page has drawn its level bars or lit keys there. -1 when the screen cannot be read.
  int blue_height(int x, int y, int width, int height) {
    const Region r = grab(x, y, width, height);
    if (r.rgb.empty()) return -1;
    int best = 0;
    for (int col = 0; col < r.width; ++col) {
      int run = 0;
      for (int row = 0; row < r.height; ++row) {
        const unsigned char* p = r.pixel(col, row);
        const bool blue = p[2] > 180 && p[0] < 120 && p[2] > p[1] + 40;
        run = blue ? run + 1 : 0;
        best = std::max(best, run);
      }
    }
    return best;
  }

  // Starts the program for a user who finished onboarding on this machine before, signs
  // them in through the browser and waits for the home page. `email_button` and `greeting`
  // are the page's texts in the session's language.
  void start_signed_in(const std::string& email, const std::string& name,
                       std::string_view email_button = "Continue with Email", std::string_view greeting = ", ") {
    const std::string user_id = backend_->add_user(email, "secret-" + name, name);
    ASSERT_NO_FATAL_FAILURE(write_settings(R"("onboarding_completed_users": {")" + user_id + R"(": true})"));
    install_browser();
    ASSERT_TRUE(start());
    ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = email_button}));
    ASSERT_TRUE(wait_until([&] { return !opened_urls().empty(); }, 15s)) << log();
    const std::string link = sign_in_on_the_site(opened_urls().front(), email, "secret-" + name);
    ASSERT_FALSE(link.empty());
    std::string out;
    EXPECT_EQ(run_once({link}, 15s, &out), 0) << out;
    const std::string heading = std::string(greeting) + name;
    wait_for({.role = "heading", .name = heading}, 30s);
  }

  // No web browser on the desktop: every application that says it opens web addresses is
  // taken off them in the person's own associations (mimeapps.list), as on a bare window
  // manager or a new account.
  void remove_browsers() {
    std::string handlers;
    std::vector<fs::path> dirs = {fs::path(getenv("HOME")) / ".local/share/applications"};
    const char* data_dirs = getenv("XDG_DATA_DIRS");
    std::istringstream list(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');) {
      if (!dir.empty()) dirs.push_back(fs::path(dir) / "applications");
    }
    for (const fs::path& dir : dirs) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string text = read_all(entry.path());
        if (entry.path().extension() == ".desktop" && text.find("x-scheme-handler/http") != std::string::npos) {
          handlers += entry.path().filename().string() + ";";
        }
      }
    }
    const fs::path config = data_dir().parent_path();
    fs::create_directories(config);
    put(config / "mimeapps.list", "[Removed Associations]\nx-scheme-handler/http=" + handlers +
                                      "\nx-scheme-handler/https=" + handlers + "\n");
  }

  // A Chinese session (LANG=zh_CN.UTF-8) without an input method: the locale generated into
  // a folder of the test's own (LOCPATH), no GTK_IM_MODULE and no XMODIFIERS.
  void use_chinese_locale() {
    const fs::path locales = data_dir().parent_path() / "locales";
    fs::create_directories(locales);
    Child localedef({"localedef", "-i", "zh_CN", "-f", "UTF-8", (locales / "zh_CN.UTF-8").string()},
                    locales / "localedef.log");
    localedef.wait(60000);  // exit status 1 is for warnings alone
    ASSERT_TRUE(fs::exists(locales / "zh_CN.UTF-8" / "LC_CTYPE")) << localedef.log();
    for (auto [name, value] : {std::pair<const char*, const char*>{"LOCPATH", nullptr},
                               {"LANG", "zh_CN.UTF-8"},
                               {"LC_ALL", nullptr},
                               {"LC_CTYPE", nullptr},
                               {"LC_MESSAGES", nullptr},
                               {"LANGUAGE", nullptr},
                               {"GTK_IM_MODULE", nullptr},
                               {"XMODIFIERS", nullptr}}) {
      const std::string path = locales.string();
      env_.push_back(std::make_unique<ScopedEnv>(name, std::string_view(name) == "LOCPATH" ? path.c_str() : value));
    }
  }

  fs::path opened_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;

  std::unique_ptr<Mouse> mouse_;
};

TEST_F(EndToEndDashboardWalk, ANewUserSignsInGoesThroughOnboardingAndVisitsEveryPage) {
  // First start, empty data folder: the sign-in page.
  ASSERT_TRUE(start());
  wait_for({.role = "heading", .name = "Welcome to Quilnex"}, 30s);
  shot("login");
  // The program is closed and its settings pointed at the local speech server, as an
  // administrator would; the person's browser is set up.
  stop_program();
  ASSERT_NO_FATAL_FAILURE(point_settings_at_the_speech_server());
  install_browser();
  const std::string user_id = backend_->add_user("walk@quilnex.test", "walk-secret", "Walker");
  ASSERT_TRUE(start());
  wait_for({.role = "heading", .name = "Welcome to Quilnex"}, 30s);

  // Sign-in by e-mail continues in the browser; the page waits with both ways closed.
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Continue with Email"}));
  ASSERT_TRUE(wait_until([&] { return !opened_urls().empty(); }, 15s)) << log();
  EXPECT_TRUE(shows("Complete login in browser to continue"));
  {
    AccessibleTree t = page();
    for (const char* way : {"Continue with Google", "Continue with Email"}) {
      const AccessibleNode* b = t.find({.role = "push button", .name = way});
      ASSERT_NE(b, nullptr) << t.dump();
      EXPECT_FALSE(b->enabled) << way;
    }
  }
  shot("login-waiting");
  const std::string url = opened_urls().front();
  EXPECT_TRUE(url.starts_with(backend_->base_url() + "/auth/login?")) << url;
  const std::string link = sign_in_on_the_site(url, "walk@quilnex.test", "walk-secret");
  ASSERT_FALSE(link.empty());
  std::string out;
  EXPECT_EQ(run_once({link}, 15s, &out), 0) << out;

  // Signed in: onboarding. The microphone's level bars stand still in silence and rise
  // while the person speaks.
  wait_for({.role = "heading", .name = "Speak to test your microphone"}, 30s);
  EXPECT_TRUE(fs::exists(data_dir() / "auth" / "tokens.json"));
  shot("onboarding-microphone");
  {
    const AccessibleNode doc = wait_for({.role = "document web"});
    const int right_x = doc.x + doc.width / 2, right_w = doc.width / 2;
    const int quiet = blue_height(right_x, doc.y, right_w, doc.height);
    EXPECT_GE(quiet, 2);
    EXPECT_LE(quiet, 12);
    // The person speaks until the bars move (a loaded machine reads the screen slowly).
    std::atomic<bool> risen{false};
    std::thread voice([&] {
      for (int i = 0; i < 5 && !risen; ++i) EXPECT_TRUE(speak("one two three four five, testing my microphone"));
    });
    int loud = 0;
    risen = wait_until([&] { return (loud = std::max(loud, blue_height(right_x, doc.y, right_w, doc.height))) >= quiet + 8; },
                       30s);
    shot("onboarding-microphone-speaking");
    voice.join();
    EXPECT_GE(loud, quiet + 8) << "the bars did not rise while speaking";
  }
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Yes, continue"}));

  // The trigger key: holding right Alt lights the right "Alt" key of the drawing, and
  // starts no dictation.
  wait_for({.role = "heading", .name = "Press to test your voice input hotkey"});
  {
    AccessibleTree t = page();
    std::vector<const AccessibleNode*> alts;
    for (const AccessibleNode* n : t.find_all({.name = "Alt"})) {
      if (n->text == "Alt") alts.push_back(n);
    }
    ASSERT_EQ(alts.size(), 2u) << t.dump();
    const AccessibleNode right_alt = *alts[1];
    auto lit = [&] { return blue_height(right_alt.centre_x() - 12, right_alt.centre_y() - 14, 24, 28); };
    EXPECT_LT(lit(), 10);
    keys_->press(keycode::kRightAlt);
    EXPECT_TRUE(wait_until([&] { return lit() >= 24; }, 5s));
    shot("onboarding-hotkey-pressed");
    keys_->release(keycode::kRightAlt);
    EXPECT_TRUE(wait_until([&] { return lit() < 10; }, 5s));
    EXPECT_EQ(log().find("Hotkey: StartRecording"), std::string::npos);
  }
  // The step is left by keyboard alone: Tab reaches "Yes, continue" and Return presses it.
  {
    auto focused = [&] {
      std::optional<AccessibleNode> n = seen({.role = "push button", .name = "Yes, continue"});
      return n && n->focused;
    };
    for (int i = 0; i < 12 && !focused(); ++i) {
      keys_->tap(keycode::kTab);
      wait_until(focused, 500ms);
    }
    ASSERT_TRUE(focused()) << page().dump();
    shot("onboarding-hotkey-keyboard");
    keys_->tap(keycode::kReturn);
  }

  // The three demonstrations, each a real dictation through the local speech server.
  const std::string polished = SpeechServer::polish(SpeechServer::kSentence);
  const std::string command_result = SpeechServer::apply_command(SpeechServer::kSentence, "");
  const std::string translated = SpeechServer::apply_command("翻译成英文：" + std::string(SpeechServer::kSentence), "");
  wait_for({.role = "heading", .name = "Polish"});
  EXPECT_TRUE(shows("Hold Right Alt and start speaking..."));
  EXPECT_FALSE(wait_for({.role = "push button", .name = "Continue"}).enabled);
  {
    // The user's clipboard holds their own text: the demonstration, dictated into the
    // dashboard itself, shows its result on the page and leaves the clipboard alone.
    testing::ClipboardOwner users_clipboard({{"UTF8_STRING", testing::bytes("the user's own text")}});
    ASSERT_TRUE(users_clipboard.owns());
    keys_->press(keycode::kRightAlt);
    EXPECT_TRUE(wait_for_log("Hotkey: StartRecording")) << log();
    EXPECT_TRUE(speak("tell the boss I am not feeling well today"));
    keys_->release(keycode::kRightAlt);
    ASSERT_NO_FATAL_FAILURE(finish_demonstration(polished, "onboarding-polish"));
    EXPECT_TRUE(wait_for_log("[onboarding] polish-done emitted, skipping injection")) << log();
    EXPECT_EQ(log().find("injection failed"), std::string::npos) << log();
    EXPECT_TRUE(users_clipboard.owns());
    EXPECT_EQ(testing::ClipboardOwner::fetch("UTF8_STRING"), testing::bytes("the user's own text"));
  }

  wait_for({.role = "heading", .name = "Command"});
  EXPECT_TRUE(shows("Double-tap Right Alt and start speaking..."));
  ASSERT_NO_FATAL_FAILURE(dictate_command("make a packing list for a weekend camping trip"));
  ASSERT_NO_FATAL_FAILURE(finish_demonstration(command_result, "onboarding-command"));

  wait_for({.role = "heading", .name = "Translation"});
  ASSERT_NO_FATAL_FAILURE(dictate_command("let us sync up on this proposal again next Monday"));
  ASSERT_NO_FATAL_FAILURE(finish_demonstration(translated, "onboarding-translation"));

  wait_for({.role = "heading", .name = "You're all set"});
  shot("onboarding-ready");
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Start using Quilnex"}));

  // Home: the greeting by name and the three dictations counted.
  wait_for({.role = "heading", .name = ", Walker"});
  EXPECT_TRUE(wait_for({.role = "link", .name = "3 Sessions"}, 10s).width > 0);
  shot("home");

  // History: the three results, newest first, under today.
  ASSERT_NO_FATAL_FAILURE(click({.role = "link", .name = "History"}));
  wait_for({.role = "heading", .name = "History"});
  EXPECT_TRUE(shows("Today"));
  {
    AccessibleTree t;
    ASSERT_TRUE(wait_until([&] { return (t = page()).find({.name = polished}) != nullptr; }, 10s)) << page().dump();
    const AccessibleNode* first = t.find({.name = translated});
    const AccessibleNode* last = t.find({.name = polished});
    ASSERT_TRUE(first && last) << t.dump();
    EXPECT_LT(first->y, last->y);
    EXPECT_EQ(t.find_all({.role = "push button", .name = "Delete this entry"}).size(), 3u);
  }
  shot("history");

  // Settings: a change is stored in settings.json.
  ASSERT_NO_FATAL_FAILURE(click({.role = "link", .name = "Settings"}));
  wait_for({.role = "heading", .name = "Settings"});
  EXPECT_EQ(stored_setting("activation_policy"), "\"smart\"");
  ASSERT_NO_FATAL_FAILURE(click({.role = "radio button", .name = "Always On"}));
  EXPECT_TRUE(wait_until([&] { return stored_setting("activation_policy") == "\"relaxed\""; }, 10s))
      << stored_setting("activation_policy");
  EXPECT_TRUE(shows("Saved"));
  EXPECT_TRUE(wait_for({.role = "radio button", .name = "Always On"}).checked);
  shot("settings");

  // Hotwords: one added through the editor, synced to the account's backend.
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Personal Hotwords"}));
  wait_for({.role = "heading", .name = "Personal Hotwords"});
  EXPECT_TRUE(shows("No hotwords yet"));
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Add Hotword"}));
  wait_for({.role = "heading", .name = "Add Hotword"});
  EXPECT_FALSE(wait_for({.role = "push button", .name = "Save"}).enabled);
  ASSERT_NO_FATAL_FAILURE(type_into({.role = "entry", .name = "Term"}, "Quilnex Walker"));
  EXPECT_TRUE(shows("14 / 64"));
  shot("hotword-editor");
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Save"}));
  wait_for({.role = "heading", .name = "Personal Hotwords"});
  EXPECT_TRUE(wait_for({.role = "toggle button", .name = "Quilnex Walker"}).checked);
  EXPECT_TRUE(wait_until([&] { return backend_->hotwords_of(user_id).find("\"Quilnex Walker\"") != std::string::npos; },
                         10s))
      << backend_->hotwords_of(user_id);
  shot("hotwords");

  // Feedback: a message reaches the backend's feedback function; the form empties.
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Back to Settings"}));
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Feedback"}));
  wait_for({.role = "heading", .name = "Feedback"});
  EXPECT_FALSE(wait_for({.role = "push button", .name = "Submit feedback"}).enabled);
  const std::string message = "The walk through every page went well.";
  ASSERT_NO_FATAL_FAILURE(type_into({.role = "entry", .name = "Your feedback"}, message));
  EXPECT_TRUE(wait_until([&] { return enabled({.role = "push button", .name = "Submit feedback"}); }, 5s));
  shot("feedback");
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Submit feedback"}));
  ASSERT_TRUE(wait_until([&] { return backend_->feedback_submissions().size() == 1; }, 10s));
  {
    auto body = util::json::parse(backend_->feedback_submissions().front());
    ASSERT_TRUE(body);
    ASSERT_NE(body->find("content"), nullptr);
    EXPECT_EQ(body->find("content")->as_string(), message);
  }
  EXPECT_TRUE(wait_until([&] {
    std::optional<AccessibleNode> area = seen({.role = "entry", .name = "Your feedback"});
    return area && area->text.empty();
  }, 5s));
  EXPECT_TRUE(wait_for({.role = "status bar"}).width > 0);
  shot("feedback-sent");

  // Account: who is signed in; logging out leads back to the sign-in page.
  ASSERT_NO_FATAL_FAILURE(click({.role = "link", .name = "Account"}));
  wait_for({.name = "walk@quilnex.test"});
  shot("account");
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Log out"}));
  wait_for({.role = "heading", .name = "Welcome to Quilnex"});
  EXPECT_FALSE(backend_->requests_to("/auth/v1/logout").empty());
  EXPECT_TRUE(running());
}

// A screenshot that another program holds on the clipboard (only as image/png, as screenshot
// tools offer it) goes into the feedback form with Ctrl+V in the program's own web view, and
// is sent with the report.
TEST_F(EndToEndDashboardWalk, AScreenshotOnTheClipboardPastesIntoTheFeedbackForm) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in("paste@quilnex.test", "Paster"));

  ASSERT_NO_FATAL_FAILURE(click({.role = "link", .name = "Settings"}));
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Feedback"}));
  wait_for({.role = "heading", .name = "Feedback"});

  // A screenshot of part of the screen, held by xclip as a screenshot tool holds one.
  const fs::path png = data_dir().parent_path() / "screenshot.png";
  Child grab({"import", "-window", "root", "-crop", "240x160+0+0", "+repage", png.string()},
             data_dir().parent_path() / "import.log");
  ASSERT_EQ(grab.wait(kStartBoundMs), 0) << grab.log();
  const std::string bytes = read_all(png);
  ASSERT_TRUE(bytes.starts_with("\x89PNG")) << bytes.size() << " bytes";
  const fs::path xclip_log = data_dir().parent_path() / "xclip.log";
  Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()}, xclip_log);
  ASSERT_TRUE(wait_until([&] { return read_all(xclip_log).find("Waiting for selection requests") != std::string::npos; }, 20s))
      << "xclip never held the screenshot: " << xclip.log();

  ASSERT_NO_FATAL_FAILURE(click({.role = "entry", .name = "Your feedback"}));
  keys_->press(keycode::kControlLeft);
  keys_->tap(keycode::kV);
  keys_->release(keycode::kControlLeft);
  // The hint shows for 2 s, the image stays: the hint is looked for first.
  EXPECT_TRUE(shows("Pasted 1 image"));
  EXPECT_TRUE(wait_for({.role = "image", .name = "image.png"}).width > 0) << page().dump();
  shot("feedback-pasted");

  // Sent with a report: the bytes that were on the clipboard.
  ASSERT_NO_FATAL_FAILURE(type_into({.role = "entry", .name = "Your feedback"}, "The pasted screenshot shows it."));
  EXPECT_TRUE(wait_until([&] { return enabled({.role = "push button", .name = "Submit feedback"}); }, 5s));
  ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = "Submit feedback"}));
  ASSERT_TRUE(wait_until([&] { return backend_->feedback_submissions().size() == 1; }, 20s)) << log();
  const auto uploads = backend_->feedback_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content_type, "image/png");
  EXPECT_TRUE(uploads[0].body == bytes) << "the upload is not the screenshot (" << uploads[0].body.size() << " bytes)";
}

// A desktop without a web browser for web addresses: each way to sign in says so on the page
// and in the log, and can be pressed again.
TEST_F(EndToEndDashboardWalk, WithoutAWebBrowserTheSignInSaysSoOnThePageAndInTheLog) {
  remove_browsers();
  ASSERT_TRUE(start());
  wait_for({.role = "heading", .name = "Welcome to Quilnex"}, 30s);
  const std::string_view said =
      "The sign-in page could not be opened in a web browser. Set a default web browser, then try again.";
  for (auto [button, provider] : {std::pair<std::string_view, std::string_view>{"Continue with Email", "email"},
                                  {"Continue with Google", "google"}}) {
    ASSERT_NO_FATAL_FAILURE(click({.role = "push button", .name = button}));
    EXPECT_TRUE(wait_for_log("The sign-in (" + std::string(provider) + ") cannot open the web browser")) << log();
    EXPECT_TRUE(shows(said)) << page().dump();
    EXPECT_TRUE(wait_until([&] { return enabled({.role = "push button", .name = button}); }, 10s)) << button;
  }
  const std::string text = log();
  const std::size_t line = text.find("The sign-in (email) cannot open the web browser");
  ASSERT_NE(line, std::string::npos);
  const std::size_t begin = text.rfind('\n', line) + 1;
  EXPECT_NE(text.substr(begin, line - begin).find("WARN"), std::string::npos) << text.substr(begin, line - begin + 80);
  shot("login-no-browser");
}

// Chinese sessions, each as a desktop leaves it (no input method, or one named that is not
// there: fcitx not running, its GTK module not installed, no XIM server; or one that is
// there): once the history search takes the focus and is typed into, the window keeps
// drawing what the page shows, and so does the next page. A method named but missing is
// replaced by GTK's simple context with a Warn naming the variable; one that is there is
// kept.
TEST_F(EndToEndDashboardWalk, InAChineseSessionWhoseInputMethodIsMissingTheScreenFollowsTheHistorySearch) {
  struct Session {
    const char* tag;  // of the screenshots
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;  // set for this session alone
    const char* warned;  // the variable the Warn names; nullptr: no Warn
  };
  const Session sessions[] = {
      {"none", "no input method", {}, nullptr},
      {"xmodifiers", "XMODIFIERS=@im=fcitx, no fcitx running", {{"XMODIFIERS", "@im=fcitx"}}, "XMODIFIERS=@im=fcitx"},
      {"gtk-fcitx", "GTK_IM_MODULE=fcitx, no fcitx module", {{"GTK_IM_MODULE", "fcitx"}}, "GTK_IM_MODULE=fcitx"},
      {"gtk-xim", "GTK_IM_MODULE=xim, no XIM server", {{"GTK_IM_MODULE", "xim"}}, "GTK_IM_MODULE=xim"},
      {"im-config", "im-config's variables, no fcitx",
       {{"GTK_IM_MODULE", "fcitx"}, {"QT_IM_MODULE", "fcitx"}, {"XMODIFIERS", "@im=fcitx"}},
       "GTK_IM_MODULE=fcitx"},
      {"ipa", "GTK_IM_MODULE=ipa, a module GTK has", {{"GTK_IM_MODULE", "ipa"}}, nullptr},
  };
  ASSERT_NO_FATAL_FAILURE(use_chinese_locale());
  bool signed_in = false;
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.what);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [name, value] : session.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const std::size_t mark = log().size();
    if (!signed_in) {
      ASSERT_NO_FATAL_FAILURE(start_signed_in("zh@quilnex.test", "Zhang", "使用电子邮件继续", "，"));
      signed_in = true;
    } else {
      stop_program();
      ASSERT_TRUE(start());
      wait_for({.role = "heading", .name = "，Zhang"}, 30s);
    }
    const std::string since = log().substr(mark);
    const std::size_t warn = since.find("names an input method that is not there");
    if (session.warned) {
      EXPECT_NE(since.find(std::string("WARN quilnex_lib::platform::input_method] ") + session.warned +
                           " names an input method that is not there"),
                std::string::npos)
          << since;
    } else {
      EXPECT_EQ(warn, std::string::npos) << since;
    }
    ASSERT_NO_FATAL_FAILURE(click({.role = "link", .name = "历史记录"}));
    wait_for({.role = "heading", .name = "历史记录"}, 20s);
    const AccessibleNode field = wait_for({.role = "entry"});
    ASSERT_GT(field.width, 0) << page().dump();
    ASSERT_NO_FATAL_FAILURE(click({.role = "entry"}));
    std::this_thread::sleep_for(500ms);
    const Region before = grab(field.x, field.y, field.width, field.height);
    ASSERT_FALSE(before.rgb.empty());
    shot(std::string(session.tag) + "-history-search-focused");
    keys_->type("abc");
    // The page takes the text (read through the accessibility bus) ...
    EXPECT_TRUE(wait_until([&] {
      std::optional<AccessibleNode> n = seen({.role = "entry"});
      return n && n->text == "abc";
    }, 10s)) << page().dump();
    // ... and the screen shows it.
    EXPECT_TRUE(wait_until([&] { return grab(field.x, field.y, field.width, field.height).rgb != before.rgb; }, 10s))
        << "the search field on the screen did not change while typed into";
    shot(std::string(session.tag) + "-history-search-typed");

    // The next page is drawn too: the screen where the history's title was changes.
    const AccessibleNode title = wait_for({.role = "heading", .name = "历史记录"});
    const Region history_title = grab(title.x, title.y, title.width, title.height);
    ASSERT_NO_FATAL_FAILURE(click({.role = "link", .name = "设置"}));
    wait_for({.role = "heading", .name = "设置"}, 20s);
    EXPECT_TRUE(wait_until([&] { return grab(title.x, title.y, title.width, title.height).rgb != history_title.rgb; }, 10s))
        << "the screen kept the history page after Settings opened";
    shot(std::string(session.tag) + "-settings-after-search");
  }
}

}  // namespace
}  // namespace quilnex::testing::e2e
