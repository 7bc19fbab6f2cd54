/*
 * Runs the GTK test application as a child process and talks to it over two pipes, one line per
 * command and one line per answer. The constructor spawns the child and waits for its first line,
 * which has to be "ready"; later requests go through command(), which writes a line and takes the
 * next one out of buffer_. Answers carry no identifier and are matched to requests by order alone,
 * so calls must come one at a time. Text crosses the pipes hex-encoded, which keeps its spaces and
 * line breaks from splitting a line.
 */
#include "desktop/text_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "desktop/session.h"
#include "apps/hex_text.h"
#include "support/process_stop.h"

// POSIX leaves this declaration to the program. The child gets the environment as it is at the
// spawn, so variables set later do not reach it.
extern char** environ;

namespace quilnex::testing {

namespace {

}  // namespace

TextApp::TextApp(const std::string& title, Paste paste, const std::string& executable) {
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::string log = (DesktopSession::artifact_dir() / "text-app.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added, so the pipe ends are in place before the closes
  // below. Standard error goes to the log, which keeps stray messages out of the answers.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // With its own copy of in[1] the child would not see the end of its input when the parent closes
  // to_.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> argv = {executable, title};
  if (paste == Paste::Terminal) argv.push_back("--terminal");
  if (paste == Paste::ThroughHelper) argv.push_back("--paste-through-xclip");
  // These pointers lead into argv's strings, so argv has to be complete before they are taken and
  // must outlive the spawn.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // posix_spawn returns its error number and leaves the pid unspecified; -1 keeps the destructor
  // from signalling a process that is not ours.
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // A loaded machine can take a while to start GTK and map the window.
  ready_ = command("", kStartBoundMs / 1000) == "ready";
}

TextApp::~TextApp() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    // A stopped process does not act on SIGTERM until it is continued, so one left paused is
    // resumed first.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    // 300 polls 10 ms apart give it about 3 s to exit by itself; SIGKILL cannot be caught, so the
    // blocking waitpid then reaps it.
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void TextApp::pause() { (void)testing::stop_process(pid_); }
void TextApp::resume() { kill(pid_, SIGCONT); }

// Sends `line` (none when empty) and reads the next answer line, at most `limit_s`.
std::string TextApp::command(const std::string& line, int limit_s) {
  if (!line.empty()) {
    std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
  }
  // One deadline covers the whole answer, so a reply that arrives in pieces does not extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    // A read can bring more than one line: from "ok\nte" this returns "ok" and keeps "te" for the
    // next round.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool TextApp::focus(const std::string& field) { return command("focus " + field) == "ok"; }
bool TextApp::set(const std::string& field, const std::string& text) {
  return command("set " + field + " " + hex_text::encode(text)) == "ok";
}
bool TextApp::select(const std::string& field, int start, int end) {
  return command("select " + field + " " + std::to_string(start) + " " + std::to_string(end)) == "ok";
}
bool TextApp::copy_image() { return command("copy-image") == "ok"; }
bool TextApp::copy_text(const std::string& text) { return command("copy-text " + hex_text::encode(text)) == "ok"; }
bool TextApp::open_second_window() { return command("open-window") == "ok"; }
bool TextApp::has_image() { return command("has-image") == "yes"; }

std::optional<std::string> TextApp::get(const std::string& field) {
  std::string a = command("get " + field);
  // A timeout's empty string lacks the prefix too and gives nullopt; otherwise the five characters
  // of "text " are cut off.
  if (!a.starts_with("text ")) return std::nullopt;
  return hex_text::decode(a.substr(5));
}

std::optional<std::string> TextApp::clipboard_text() {
  std::string a = command("clipboard-text");
  if (!a.starts_with("text ")) return std::nullopt;
  return hex_text::decode(a.substr(5));
}

std::optional<std::vector<EditorKey>> TextApp::keys() {
  std::string a = command("keys");
  if (!a.starts_with("keys")) return std::nullopt;
  std::vector<EditorKey> out;
  std::size_t at = 4;
  // For "keys p38:4 r38:0", at is 4 first: a[5] is 'p' and item is "38:4", where stoul stops at
  // the colon, giving a press of 38 with modifiers 4. Then at is 10 and the release of 38 follows.
  // A bare "keys" yields an empty list, not nullopt.
  while (at + 2 < a.size() && a[at] == ' ') {
    const std::size_t end = std::min(a.find(' ', at + 1), a.size());
    const std::string item = a.substr(at + 2, end - at - 2);
    const std::size_t colon = item.find(':');
    out.push_back({a[at + 1] == 'p', static_cast<unsigned>(std::stoul(item)),
                   colon == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(item.substr(colon + 1)))});
    at = end;
  }
  return out;
}

bool TextApp::clear_keys() { return command("clear-keys") == "ok"; }

bool TextApp::received(bool press, unsigned keycode) {
  auto k = keys();
  // Modifiers stay 0 in the key searched for, which is harmless because the comparison ignores
  // them. No answer from the application counts as not received.
  return k && std::find(k->begin(), k->end(), EditorKey{press, keycode}) != k->end();
}

}  // namespace quilnex::testing
