#include "desktop/accessible.h"

#include <atspi/atspi.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/linux/handles.h"

namespace quilnex::testing {
namespace {

constexpr int kMaxDepth = 80;
constexpr std::size_t kMaxNodes = 6000;

void init_once() {
  static const bool done = [] {
    atspi_init();
    // A busy web process can take a moment to answer; a program that does not answer at
    // all must not stall the test for the library's default quarter minute.
    atspi_set_timeout(3000, 3000);
    return true;
  }();
  (void)done;
}

// Drops the object replacement characters that stand for child elements in a text.
std::string without_object_marks(std::string s) {
  static const std::string mark = "\xEF\xBF\xBC";
  for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.erase(at, mark.size());
  return s;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name is in parentheses and may hold spaces; the fields after it are plain.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

bool is_same_or_child_of(pid_t pid, pid_t ancestor) {
  for (int hops = 0; pid > 1 && hops < 16; ++hops) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

std::string object_key(AtspiAccessible* a) {
  AtspiObject* o = ATSPI_OBJECT(a);
  return std::string(o->app && o->app->bus_name ? o->app->bus_name : "") + o->path;
}

class Walker {
 public:
  Walker(std::vector<AccessibleNode>& out, std::string_view only_page) : out_(out), only_page_(only_page) {}

  void walk(AtspiAccessible* a, int depth, const std::string& window) {
    if (!a || depth > kMaxDepth || out_.size() >= kMaxNodes) return;
    if (!seen_.insert(object_key(a)).second) return;
    platform::GErrorHolder err;
    AccessibleNode n;
    n.depth = depth;
    n.role = platform::take_string(atspi_accessible_get_role_name(a, err.out()));
    n.name = platform::take_string(atspi_accessible_get_name(a, err.out()));
    // The window an element lies in: a web document's title (the page), else the
    // top-level window's name.
    if (n.role == "document web" || (window.empty() && depth > 0)) {
      n.window = n.name;
    } else {
      n.window = window;
    }
    if (const platform::GRef<AtspiStateSet> states(atspi_accessible_get_state_set(a)); states) {
      AtspiStateSet* s = states.get();
      n.showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
      n.enabled = atspi_state_set_contains(s, ATSPI_STATE_ENABLED);
      n.focused = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
      n.checked = atspi_state_set_contains(s, ATSPI_STATE_CHECKED) || atspi_state_set_contains(s, ATSPI_STATE_PRESSED);
      n.selected = atspi_state_set_contains(s, ATSPI_STATE_SELECTED);
    }
    if (const platform::GRef<AtspiComponent> c(atspi_accessible_get_component_iface(a)); c) {
      const platform::GFreed<AtspiRect> r(atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, err.out()));
      if (r) {
        n.x = r->x;
        n.y = r->y;
        n.width = r->width;
        n.height = r->height;
      }
    }
    if (const platform::GRef<AtspiText> t(atspi_accessible_get_text_iface(a)); t) {
      const gint count = atspi_text_get_character_count(t.get(), err.out());
      if (count > 0) {
        n.text = without_object_marks(platform::take_string(atspi_text_get_text(t.get(), 0, count, err.out())));
      }
    }
    const std::string inner_window = n.window;
    const bool other_page = !only_page_.empty() && n.role == "document web" && n.name != only_page_;
    out_.push_back(std::move(n));
    if (other_page) return;
    const gint children = atspi_accessible_get_child_count(a, err.out());
    for (gint i = 0; i < children && out_.size() < kMaxNodes; ++i) {
      const platform::GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, err.out()));
      if (child) walk(child.get(), depth + 1, inner_window);
    }
  }

 private:
  std::vector<AccessibleNode>& out_;
  std::string_view only_page_;  // when set, the one web page whose elements are read
  std::set<std::string> seen_;
};

bool contains(std::string_view hay, std::string_view part) { return part.empty() || hay.find(part) != std::string_view::npos; }

bool matches(const AccessibleNode& n, const AccessibleQuery& q) {
  if (q.showing_only && !n.showing) return false;
  if (!q.role.empty() && n.role != q.role) return false;
  if (!contains(n.label(), q.name)) return false;
  return q.window.empty() || n.window == q.window;
}

}  // namespace

AccessibleTree AccessibleTree::of_process(pid_t pid, std::string_view only_page) {
  // libatspi keeps one connection and one cache for the process and is not safe to use
  // from two threads at once: a test that watches the island on a thread of its own while
  // its body reads the tree would have both walks crash inside it.
  static std::mutex one_walk_at_a_time;
  std::lock_guard walking(one_walk_at_a_time);
  init_once();
  AccessibleTree tree;
  const platform::GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return tree;
  platform::GErrorHolder err;
  Walker walker(tree.nodes_, only_page);
  const gint apps = atspi_accessible_get_child_count(desktop.get(), err.out());
  // The program's own process first, so that the web pages it embeds are met inside its
  // windows (and carry their window's name); web processes reached on their own come after.
  std::vector<std::pair<bool, platform::GRef<AtspiAccessible>>> ours;
  for (gint i = 0; i < apps; ++i) {
    platform::GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
    if (!app) continue;
    const guint app_pid = atspi_accessible_get_process_id(app.get(), err.out());
    if (app_pid > 0 && is_same_or_child_of(static_cast<pid_t>(app_pid), pid)) {
      ours.emplace_back(static_cast<pid_t>(app_pid) != pid, std::move(app));
    }
  }
  std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [is_child, app] : ours) {
    atspi_accessible_clear_cache(app.get());
    walker.walk(app.get(), 0, "");
  }
  return tree;
}

const AccessibleNode* AccessibleTree::find(const AccessibleQuery& q) const {
  for (const AccessibleNode& n : nodes_) {
    if (matches(n, q)) return &n;
  }
  return nullptr;
}

std::vector<const AccessibleNode*> AccessibleTree::find_all(const AccessibleQuery& q) const {
  std::vector<const AccessibleNode*> out;
  for (const AccessibleNode& n : nodes_) {
    if (matches(n, q)) out.push_back(&n);
  }
  return out;
}

bool AccessibleTree::shows_text(std::string_view part, std::string_view window) const {
  for (const AccessibleNode& n : nodes_) {
    if (n.showing && (window.empty() || n.window == window) && (contains(n.name, part) || contains(n.text, part))) return true;
  }
  return false;
}

std::string AccessibleTree::dump() const {
  std::string out;
  for (const AccessibleNode& n : nodes_) {
    out += std::string(static_cast<std::size_t>(n.depth) * 2, ' ') + "[" + n.role + "] \"" + n.name + "\"";
    if (!n.text.empty() && n.text != n.name) out += " text=\"" + n.text.substr(0, 80) + "\"";
    out += " @" + std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" +
           std::to_string(n.height);
    if (!n.showing) out += " hidden";
    if (!n.enabled) out += " disabled";
    if (n.focused) out += " focused";
    if (n.checked) out += " checked";
    if (n.selected) out += " selected";
    out += "\n";
  }
  return out;
}

std::optional<AccessibleNode> wait_for_node(pid_t pid, const AccessibleQuery& q, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    AccessibleTree t = AccessibleTree::of_process(pid);
    if (const AccessibleNode* n = t.find(q)) return *n;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool wait_for_text(pid_t pid, std::string_view part, std::chrono::milliseconds limit, std::string_view window) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (AccessibleTree::of_process(pid).shows_text(part, window)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quilnex::testing
