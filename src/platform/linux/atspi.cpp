// The accessibility tree through AT-SPI, described with UI Automation's control types and
// patterns. libatspi is not thread-safe: this runs in the probe process alone, on its one
// thread (probe_server.cpp).
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/accessibility.h"
#include "platform/linux/handles.h"

namespace quilnex::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Each D-Bus call waits at most this long, a new application's first call included (the
// library's default start-up allowance is about 15 s).
constexpr int kCallTimeoutMs = 200;

using Accessible = GRef<AtspiAccessible>;

std::int32_t role_control_type(AtspiRole role, AtspiStateSet* states) {
  namespace ct = control_type;
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_EDITBAR:
      return ct::kEdit;
    case ATSPI_ROLE_TEXT:
      return states && atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) ? ct::kDocument : ct::kEdit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_TERMINAL:
      return ct::kDocument;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return ct::kButton;
    case ATSPI_ROLE_CHECK_BOX: return ct::kCheckBox;
    case ATSPI_ROLE_COMBO_BOX: return ct::kComboBox;
    case ATSPI_ROLE_LINK: return ct::kHyperlink;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return ct::kImage;
    case ATSPI_ROLE_LIST_ITEM: return ct::kListItem;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return ct::kList;
    case ATSPI_ROLE_MENU: return ct::kMenu;
    case ATSPI_ROLE_MENU_BAR: return ct::kMenuBar;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return ct::kMenuItem;
    case ATSPI_ROLE_RADIO_BUTTON: return ct::kRadioButton;
    case ATSPI_ROLE_SLIDER: return ct::kSlider;
    case ATSPI_ROLE_PAGE_TAB: return ct::kTabItem;
    case ATSPI_ROLE_PAGE_TAB_LIST: return ct::kTab;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
      return ct::kText;
    case ATSPI_ROLE_TOOL_BAR: return ct::kToolBar;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return ct::kTree;
    case ATSPI_ROLE_TABLE: return ct::kTable;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return ct::kWindow;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
      return ct::kPane;
    default:
      return ct::kCustom;
  }
}

// The control type of an element of `role` with `states`. An element in the EDITABLE state
// takes text whatever its role: Chromium gives a contenteditable element (web mail compose,
// chat and note editors, Electron programs) a section's or a paragraph's role and that state
// alone.
std::int32_t control_type_of(AtspiRole role, AtspiStateSet* states) {
  namespace ct = control_type;
  const std::int32_t type = role_control_type(role, states);
  if (type == ct::kEdit || type == ct::kDocument || type == ct::kComboBox) return type;
  if (!states || !atspi_state_set_contains(states, ATSPI_STATE_EDITABLE)) return type;
  return atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) ? ct::kDocument : ct::kEdit;
}

// A walk of a tree reads at most this many elements, and at most this many children of one
// element: an element with more is a table or a list that makes its children on demand.
constexpr int kWalkLimit = 2000;
constexpr int kChildLimit = 256;
// The edit fields of a window that are looked at for a browser's address.
constexpr std::size_t kEditLimit = 64;

// Whether `a` offers its text.
bool offers_text(AtspiAccessible* a) { return static_cast<bool>(GRef<AtspiText>(atspi_accessible_get_text_iface(a))); }

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  const GRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), state);
}

// The role of `a`, whatever an error says (ATSPI_ROLE_INVALID when it cannot be read).
AtspiRole role_of(AtspiAccessible* a) {
  GErrorHolder err;
  return atspi_accessible_get_role(a, err.out());
}

// A call that failed after this long ran out of its time: the application did not answer.
constexpr auto kTimedOut = std::chrono::milliseconds(kCallTimeoutMs * 9 / 10);

// How a walk ended: stopped by its visitor, through the whole tree, or cut short (out of
// time: the deadline passed or the application stopped answering; or at the limit).
enum class WalkEnd : std::uint8_t { Stopped, Done, OutOfTime, AtLimit };

// Reads the tree below `root` element by element, depth first in tree order, handing each
// element (root excluded) to `visit`, which answers true to stop. The children of an element
// in the MANAGES_DESCENDANTS state are never read: such an element (LibreOffice Calc's sheet
// of 2^20 x 2^14 cells, a long list) makes each child when asked for it, and asking for them
// all makes the application run away. The application's windows are read the active one
// first, and menu bars, tool bars and status bars after their siblings. No collection query is sent, for the same reason: the application answers one by
// walking its whole tree, tables included. Ends at `deadline` or after kWalkLimit elements.
template <class Visit>
WalkEnd walk(AtspiAccessible* root, Visit visit, Clock::time_point deadline) {
  std::vector<Accessible> stack;
  stack.push_back(Accessible::ref(root));
  WalkEnd end = WalkEnd::Done;
  bool slow = false;
  for (int seen = 0; !stack.empty(); ++seen) {
    if (Clock::now() >= deadline) {
      end = WalkEnd::OutOfTime;
      break;
    }
    if (seen >= kWalkLimit) {
      end = WalkEnd::AtLimit;
      break;
    }
    const Accessible a = std::move(stack.back());
    stack.pop_back();
    const auto step_began = Clock::now();
    if (a.get() != root && visit(a.get())) {
      end = WalkEnd::Stopped;
      break;
    }
    if (a.get() == root || !has_state(a.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) {
      GErrorHolder err;
      auto began = Clock::now();
      const gint n = std::min<gint>(atspi_accessible_get_child_count(a.get(), err.out()), kChildLimit);
      bool late = err && Clock::now() - began >= kTimedOut;
      std::vector<Accessible> children;
      for (gint i = 0; i < n && !late; ++i) {
        began = Clock::now();
        if (Accessible child(atspi_accessible_get_child_at_index(a.get(), i, err.out())); child) {
          children.push_back(std::move(child));
        }
        if (err) late = Clock::now() - began >= kTimedOut;
      }
      if (a.get() == root) {
        // The active window first.
        std::stable_partition(children.begin(), children.end(),
                              [](const Accessible& c) { return has_state(c.get(), ATSPI_STATE_ACTIVE); });
      } else {
        // Menu bars, tool bars and status bars last: they hold many elements and seldom
        // what is looked for (LibreOffice's hold hundreds).
        std::stable_partition(children.begin(), children.end(), [](const Accessible& c) {
          const AtspiRole role = role_of(c.get());
          return role != ATSPI_ROLE_MENU_BAR && role != ATSPI_ROLE_TOOL_BAR && role != ATSPI_ROLE_STATUS_BAR;
        });
      }
      // Pushed last first, so that the first child is visited first.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
      if (late) {
        end = WalkEnd::OutOfTime;
        break;
      }
    }
    // A read that answers no error (a state set) still waits out its time when the
    // application does not answer: a walk that went through such a step and found nothing
    // ran out of time rather than through the tree.
    if (Clock::now() - step_began >= kTimedOut) slow = true;
  }
  if (end == WalkEnd::Done && slow) end = WalkEnd::OutOfTime;
  return end;
}

// The first element below `root` that `wanted` accepts (null when none), and how the
// search ended.
struct Found {
  Accessible element;
  WalkEnd end = WalkEnd::Done;
};
template <class Wanted>
Found find_below(AtspiAccessible* root, Wanted wanted, Clock::time_point deadline) {
  Found out;
  out.end = walk(
      root,
      [&](AtspiAccessible* a) {
        if (!wanted(a)) return false;
        out.element = Accessible::ref(a);
        return true;
      },
      deadline);
  return out;
}

// The focused element below `app`. Qt marks the containers of the focused element focused
// too (KWrite's fillers above its text view, Konsole's split pane above its terminal), and
// LibreOffice its window's panel besides the paragraph being edited: below the first
// focused element that offers no text, the first focused one that does is taken.
Found find_focused(AtspiAccessible* app, Clock::time_point deadline) {
  const auto focused = [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED); };
  Found first = find_below(app, focused, deadline);
  if (!first.element || offers_text(first.element.get())) return first;
  Found inner =
      find_below(first.element.get(), [&](AtspiAccessible* a) { return focused(a) && offers_text(a); }, deadline);
  if (!inner.element) return first;
  return inner;
}

class Element final : public AccessibleElement {
 public:
  Element(Accessible obj, Clock::time_point deadline) : obj_(std::move(obj)), deadline_(deadline) {}

  std::optional<std::int32_t> control_type() override {
    if (late()) return std::nullopt;
    GErrorHolder err;
    AtspiRole role = atspi_accessible_get_role(obj_.get(), err.out());
    if (err) return std::nullopt;
    AtspiStateSet* s = states();
    if (s && atspi_state_set_contains(s, ATSPI_STATE_DEFUNCT)) return std::nullopt;
    role_ = role;
    return control_type_of(role, s);
  }

  bool is_password() override {
    if (!role_) (void)control_type();
    // When the role cannot be read the field might be one: it is not read.
    return !role_ || *role_ == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::string name() override {
    if (late()) return {};
    GErrorHolder err;
    return take_string(atspi_accessible_get_name(obj_.get(), err.out()));
  }

  bool has_value_pattern() override {
    if (late()) return false;
    if (GRef<AtspiEditableText>(atspi_accessible_get_editable_text_iface(obj_.get()))) return true;
    return static_cast<bool>(GRef<AtspiValue>(atspi_accessible_get_value_iface(obj_.get())));
  }

  std::optional<std::string> value() override {
    if (late()) return std::nullopt;
    if (text()) {
      // 2,000 bytes at most are kept, so more characters are never needed. The range ends
      // at the text's own end: some toolkits (Firefox) answer nothing for a range past it.
      std::optional<std::int64_t> count = character_count();
      if (!count) return std::nullopt;
      return text(0, std::min<std::int64_t>(*count, 2000));
    }
    const GRef<AtspiValue> v(atspi_accessible_get_value_iface(obj_.get()));
    if (!v) return std::nullopt;
    GErrorHolder err;
    const double current = atspi_value_get_current_value(v.get(), err.out());
    if (err) return std::nullopt;
    return fmt::format("{}", current);
  }

  bool has_text_pattern() override { return !late() && text() != nullptr; }

  std::optional<std::int64_t> character_count() override {
    if (late() || !text()) return std::nullopt;
    GErrorHolder err;
    const gint n = atspi_text_get_character_count(text_.get(), err.out());
    if (err || n < 0) return std::nullopt;
    return n;
  }

  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    if (late() || !text()) return std::nullopt;
    GErrorHolder err;
    GChars t(atspi_text_get_text(text_.get(), static_cast<gint>(start), static_cast<gint>(end), err.out()));
    if (err) return std::nullopt;
    return take_string(t.release());
  }

  std::optional<std::vector<TextSpan>> selections() override {
    if (late() || !text()) return std::nullopt;
    GErrorHolder err;
    const gint n = atspi_text_get_n_selections(text_.get(), err.out());
    if (err) return std::nullopt;
    std::vector<TextSpan> out;
    for (gint i = 0; i < n && !late(); ++i) {
      const GFreed<AtspiRange> r(atspi_text_get_selection(text_.get(), i, err.out()));
      if (err) return std::nullopt;
      if (r) out.push_back({std::min(r->start_offset, r->end_offset), std::max(r->start_offset, r->end_offset)});
    }
    if (out.empty()) {
      // Nothing selected: the caret, as an empty range.
      const gint caret = atspi_text_get_caret_offset(text_.get(), err.out());
      if (err) return std::nullopt;
      if (caret >= 0) out.push_back({caret, caret});
    }
    return out;
  }

  std::unique_ptr<AccessibleElement> top_level_window() override {
    Accessible cur = obj_;
    for (int depth = 0; depth < 64 && !late(); ++depth) {
      GErrorHolder err;
      Accessible parent(atspi_accessible_get_parent(cur.get(), err.out()));
      if (!parent) break;
      if (role_of(parent.get()) == ATSPI_ROLE_APPLICATION) return std::make_unique<Element>(std::move(cur), deadline_);
      cur = std::move(parent);
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<AccessibleElement>> edit_descendants() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    if (late()) return out;
    // Editable combo boxes too: Firefox's address field is one.
    walk(
        obj_.get(),
        [&](AtspiAccessible* a) {
          const AtspiRole role = role_of(a);
          const bool edit = role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_EDITBAR ||
                            (role == ATSPI_ROLE_COMBO_BOX && has_state(a, ATSPI_STATE_EDITABLE));
          if (edit) out.push_back(std::make_unique<Element>(Accessible::ref(a), deadline_));
          return out.size() >= kEditLimit;
        },
        deadline_);
    return out;
  }

 private:
  bool late() const { return Clock::now() >= deadline_; }
  AtspiText* text() {
    if (!text_checked_) {
      text_checked_ = true;
      text_.reset(atspi_accessible_get_text_iface(obj_.get()));
    }
    return text_.get();
  }
  AtspiStateSet* states() {
    if (!states_) states_.reset(atspi_accessible_get_state_set(obj_.get()));
    return states_.get();
  }

  Accessible obj_;
  Clock::time_point deadline_;
  GRef<AtspiText> text_;
  bool text_checked_ = false;
  GRef<AtspiStateSet> states_;
  std::optional<AtspiRole> role_;
};

class AtSpi final : public Accessibility {
 public:
  util::Result<void, std::string> init() override {
    if (!initialised_) {
      int rc = atspi_init();
      if (rc != 0 && rc != 1) return util::unexpected(fmt::format("AT-SPI could not be initialised ({})", rc));
      atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
      initialised_ = true;
      // The focus followed as screen readers follow it: each application says which element
      // gained the focus, so a probe needs no search of its tree.
      listener_ = atspi_event_listener_new(on_focus, this, nullptr);
      GErrorHolder err;
      if (!atspi_event_listener_register(listener_, "object:state-changed:focused", err.out())) {
        std::fprintf(stderr, "quilnex-probe: focus events cannot be followed: %s\n", err.message().c_str());
      }
    }
    return {};
  }

  util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(
      std::uint32_t pid, Clock::time_point deadline) override {
    if (Accessible e = followed_focus(pid, deadline)) {
      return std::unique_ptr<AccessibleElement>(std::make_unique<Element>(std::move(e), deadline));
    }
    const Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return util::unexpected(std::string("no accessibility desktop"));
    GErrorHolder err;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    if (err) return util::unexpected(err.take());
    Accessible found;
    bool app_seen = false;
    bool out_of_time = false;
    bool cut = false;
    for (gint i = 0; i < apps && !found && !out_of_time; ++i) {
      if (Clock::now() >= deadline) {
        out_of_time = true;
        break;
      }
      const Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
      if (!app) continue;
      const guint app_pid = atspi_accessible_get_process_id(app.get(), err.out());
      if (pid == 0 || app_pid == pid) {
        app_seen = true;
        Found f = find_focused(app.get(), deadline);
        found = std::move(f.element);
        out_of_time = f.end == WalkEnd::OutOfTime;
        cut = cut || f.end == WalkEnd::AtLimit;
      }
    }
    if (!found) {
      if (out_of_time) {
        return util::unexpected(std::string("out of time: the application did not answer before the probe's deadline"));
      }
      if (cut) {
        return util::unexpected(
            fmt::format("no focused element among the application's first {} elements", kWalkLimit));
      }
      return util::unexpected(std::string(app_seen ? "the application has no focused element"
                                                   : "no accessible application for the target window"));
    }
    return std::unique_ptr<AccessibleElement>(std::make_unique<Element>(std::move(found), deadline));
  }

 private:
  // A focus event: the element that gained the focus is kept.
  static void on_focus(AtspiEvent* event, void* data) {
    auto* self = static_cast<AtSpi*>(data);
    if (event->source && event->detail1 == 1) self->focus_ = Accessible::ref(event->source);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // The element that last gained the focus, when it belongs to the application of `pid`
  // (any with 0) and still has the focus; otherwise null. Below one that offers no text
  // (LibreOffice's panel, Qt's containers), the focused one that does.
  Accessible followed_focus(std::uint32_t pid, Clock::time_point deadline) {
    if (!focus_) return {};
    GErrorHolder err;
    const guint focus_pid = atspi_accessible_get_process_id(focus_.get(), err.out());
    if ((pid != 0 && focus_pid != pid) || !has_state(focus_.get(), ATSPI_STATE_FOCUSED) ||
        has_state(focus_.get(), ATSPI_STATE_DEFUNCT)) {
      return {};
    }
    if (!offers_text(focus_.get())) {
      Found inner = find_below(
          focus_.get(), [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED) && offers_text(a); },
          deadline);
      if (inner.element) return std::move(inner.element);
    }
    return focus_;
  }

  bool initialised_ = false;
  // Registered for the life of the process.
  AtspiEventListener* listener_ = nullptr;
  Accessible focus_;
};

}  // namespace

std::shared_ptr<Accessibility> atspi_accessibility_in_this_process() { return std::make_shared<AtSpi>(); }

namespace {

constexpr int kDbusTimeoutMs = 2000;

// Whether IsEnabled of org.a11y.Status is on, read from the bus launcher (which D-Bus starts
// for the call when it does not run yet).
util::Result<bool, std::string> session_accessibility_on(GDBusConnection* bus) {
  GErrorHolder err;
  const GVariantRef got(g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kDbusTimeoutMs, nullptr, err.out()));
  if (!got) return util::unexpected("IsEnabled cannot be read: " + err.take());
  GVariantRef value;
  g_variant_get(got.get(), "(v)", value.out());
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

// The accessibility bus itself running: the launcher starts it at the first request for its
// address, and puts that address on the root window (AT_SPI_BUS). A Qt 5 program joins the
// bus only when it is running as the program starts: one whose own request is what starts
// it connects but never registers its application.
util::Result<void, std::string> start_accessibility_bus(GDBusConnection* bus) {
  GErrorHolder err;
  const GVariantRef got(g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, err.out()));
  if (!got) return util::unexpected("the accessibility bus did not start: " + err.take());
  return {};
}

}  // namespace

util::Result<bool, std::string> switch_on_session_accessibility() {
  GErrorHolder err;
  const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return util::unexpected("no session bus: " + err.take());
  auto on = session_accessibility_on(bus.get());
  if (on && !*on) {
    const GVariantRef set(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, err.out()));
    if (!set) on = util::unexpected("IsEnabled cannot be set: " + err.take());
  }
  if (on) {
    if (auto started = start_accessibility_bus(bus.get()); !started) on = util::unexpected(started.error());
  }
  if (!on) return util::unexpected(on.error());
  return !*on;
}

}  // namespace quilnex::platform
