// What a program shows, read from outside through the AT-SPI bus of the private desktop, as
// a screen reader reads it: every element's role, name, text, states and place on the
// screen. Web views count: WebKitGTK puts each page's elements on the bus (from its web
// process, which is found as a child process of the program).
//
// A tree is a snapshot: read it again to see a change. Use it from one thread only.
//
//   AccessibleTree t = AccessibleTree::of_process(pid);
//   const AccessibleNode* b = t.find({.role = "push button", .name = "Continue with Email"});
//   if (b) click(b->centre_x(), b->centre_y());
//   wait_for_node(pid, {.name = "Listening", .window = "Quilnex Island"}, 10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilnex::testing {

struct AccessibleNode {
  std::string role;    // AT-SPI role name: "push button", "heading", "link", "entry", "check box" …
  std::string name;    // the accessible name (a button's label, a link's text)
  std::string text;    // the text interface's content, where the element has one
  std::string window;  // the title of the web page it lies in, else its top-level window's name
  int depth = 0;
  // Screen coordinates.
  int x = 0, y = 0, width = 0, height = 0;
  bool showing = false, enabled = false, focused = false, checked = false, selected = false;

  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
  // The name, else the text.
  const std::string& label() const { return name.empty() ? text : name; }
};

// What to look for; empty fields match anything. The name matches as a part ("contains"),
// the role and the window as they stand.
struct AccessibleQuery {
  std::string_view role{};
  std::string_view name{};    // part of the name or, when the element has no name, its text
  std::string_view window{};  // a page's title or a window's name
  bool showing_only = true;
};

class AccessibleTree {
 public:
  // The elements of the program with process `pid` and of its child processes (the web
  // processes). Empty when the program is not on the bus (yet). With `only_page`, the
  // other web pages are listed as their document alone, without the elements inside: a
  // page as small as a notice is then read in a fraction of the time a whole dashboard
  // takes on a loaded machine, often enough to see a state that lasts a few seconds.
  static AccessibleTree of_process(pid_t pid, std::string_view only_page = {});

  const std::vector<AccessibleNode>& nodes() const { return nodes_; }
  bool empty() const { return nodes_.empty(); }
  // The first match in document order, or null.
  const AccessibleNode* find(const AccessibleQuery& q) const;
  std::vector<const AccessibleNode*> find_all(const AccessibleQuery& q) const;
  // Whether some showing element's name or text holds `part` (in the window, when given).
  bool shows_text(std::string_view part, std::string_view window = {}) const;
  // One line an element, indented by depth: for failure messages.
  std::string dump() const;

 private:
  std::vector<AccessibleNode> nodes_;
};

// Reads the tree again every 100 ms until `q` matches or `limit` passes.
std::optional<AccessibleNode> wait_for_node(pid_t pid, const AccessibleQuery& q, std::chrono::milliseconds limit);
// Reads the tree again every 100 ms until a showing element holds `part`.
bool wait_for_text(pid_t pid, std::string_view part, std::chrono::milliseconds limit, std::string_view window = {});

}  // namespace quilnex::testing
