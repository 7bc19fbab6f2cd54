// The accessibility tree through AT-SPI, described with UI Automation's control types and
// patterns. libatspi is not thread-safe: this runs in the probe process alone, on its one
// thread (atspi_process.cpp).
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/accessibility.h"

namespace quilnex::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Each D-Bus call waits at most this long, a new application's first call included (the
// library's default start-up allowance is about 15 s).
constexpr int kCallTimeoutMs = 200;

std::string take_error(GError*& err) {
  std::string out = err && err->message ? err->message : "unknown error";
  if (err) g_clear_error(&err);
  return out;
}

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
bool offers_text(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (text) g_object_unref(text);
  return text != nullptr;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool has = states && atspi_state_set_contains(states, state);
  if (states) g_object_unref(states);
  return has;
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
  std::vector<AtspiAccessible*> stack;
  g_object_ref(root);
  stack.push_back(root);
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
    AtspiAccessible* a = stack.back();
    stack.pop_back();
    const auto step_began = Clock::now();
    if (a != root && visit(a)) {
      g_object_unref(a);
      end = WalkEnd::Stopped;
      break;
    }
    if (a == root || !has_state(a, ATSPI_STATE_MANAGES_DESCENDANTS)) {
      GError* err = nullptr;
      auto began = Clock::now();
      const gint n = std::min<gint>(atspi_accessible_get_child_count(a, &err), kChildLimit);
      bool late = err && Clock::now() - began >= kTimedOut;
      if (err) g_clear_error(&err);
      std::vector<AtspiAccessible*> children;
      for (gint i = 0; i < n && !late; ++i) {
        began = Clock::now();
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &err)) children.push_back(child);
        if (err) {
          late = Clock::now() - began >= kTimedOut;
          g_clear_error(&err);
        }
      }
      if (a == root) {
        // The active window first.
        std::stable_partition(children.begin(), children.end(),
                              [](AtspiAccessible* c) { return has_state(c, ATSPI_STATE_ACTIVE); });
      } else {
        // Menu bars, tool bars and status bars last: they hold many elements and seldom
        // what is looked for (LibreOffice's hold hundreds).
        std::stable_partition(children.begin(), children.end(), [](AtspiAccessible* c) {
          GError* e = nullptr;
          const AtspiRole role = atspi_accessible_get_role(c, &e);
          if (e) g_clear_error(&e);
          return role != ATSPI_ROLE_MENU_BAR && role != ATSPI_ROLE_TOOL_BAR && role != ATSPI_ROLE_STATUS_BAR;
        });
      }
      // Pushed last first, so that the first child is visited first.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
      if (late) {
        g_object_unref(a);
        end = WalkEnd::OutOfTime;
        break;
      }
    }
    g_object_unref(a);
    // A read that answers no error (a state set) still waits out its time when the
    // application does not answer: a walk that went through such a step and found nothing
    // ran out of time rather than through the tree.
    if (Clock::now() - step_began >= kTimedOut) slow = true;
  }
  if (end == WalkEnd::Done && slow) end = WalkEnd::OutOfTime;
  for (AtspiAccessible* a : stack) g_object_unref(a);
  return end;
}

// The first element below `root` that `wanted` accepts (null when none), and how the
// search ended.
struct Found {
  AtspiAccessible* element = nullptr;
  WalkEnd end = WalkEnd::Done;
};
template <class Wanted>
Found find_below(AtspiAccessible* root, Wanted wanted, Clock::time_point deadline) {
  Found out;
  out.end = walk(
      root,
      [&](AtspiAccessible* a) {
        if (!wanted(a)) return false;
        out.element = a;
        g_object_ref(a);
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
  if (!first.element || offers_text(first.element)) return first;
  Found inner = find_below(first.element, [&](AtspiAccessible* a) { return focused(a) && offers_text(a); }, deadline);
  if (!inner.element) return first;
  g_object_unref(first.element);
  return inner;
}

class Element final : public AccessibleElement {
 public:
  Element(AtspiAccessible* obj, Clock::time_point deadline) : obj_(obj), deadline_(deadline) {}
  ~Element() override {
    if (text_) g_object_unref(text_);
    if (states_) g_object_unref(states_);
    g_object_unref(obj_);
  }

  std::optional<std::int32_t> control_type() override {
    if (late()) return std::nullopt;
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(obj_, &err);
    if (err) {
      g_clear_error(&err);
      return std::nullopt;
    }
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
    GError* err = nullptr;
    gchar* n = atspi_accessible_get_name(obj_, &err);
    if (err) g_clear_error(&err);
    std::string out = n ? n : "";
    g_free(n);
    return out;
  }

  bool has_value_pattern() override {
    if (late()) return false;
    if (AtspiEditableText* e = atspi_accessible_get_editable_text_iface(obj_)) {
      g_object_unref(e);
      return true;
    }
    if (AtspiValue* v = atspi_accessible_get_value_iface(obj_)) {
      g_object_unref(v);
      return true;
    }
    return false;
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
    AtspiValue* v = atspi_accessible_get_value_iface(obj_);
    if (!v) return std::nullopt;
    GError* err = nullptr;
    double current = atspi_value_get_current_value(v, &err);
    g_object_unref(v);
    if (err) {
      g_clear_error(&err);
      return std::nullopt;
    }
    return fmt::format("{}", current);
  }

  bool has_text_pattern() override { return !late() && text() != nullptr; }

  std::optional<std::int64_t> character_count() override {
    if (late() || !text()) return std::nullopt;
    GError* err = nullptr;
    gint n = atspi_text_get_character_count(text_, &err);
    if (err || n < 0) {
      if (err) g_clear_error(&err);
      return std::nullopt;
    }
    return n;
  }

  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    if (late() || !text()) return std::nullopt;
    GError* err = nullptr;
    gchar* t = atspi_text_get_text(text_, static_cast<gint>(start), static_cast<gint>(end), &err);
    if (err) {
      g_clear_error(&err);
      g_free(t);
      return std::nullopt;
    }
    std::string out = t ? t : "";
    g_free(t);
    return out;
  }

  std::optional<std::vector<TextSpan>> selections() override {
    if (late() || !text()) return std::nullopt;
    GError* err = nullptr;
    gint n = atspi_text_get_n_selections(text_, &err);
    if (err) {
      g_clear_error(&err);
      return std::nullopt;
    }
    std::vector<TextSpan> out;
    for (gint i = 0; i < n && !late(); ++i) {
      AtspiRange* r = atspi_text_get_selection(text_, i, &err);
      if (err) {
        g_clear_error(&err);
        return std::nullopt;
      }
      if (r) {
        out.push_back({std::min(r->start_offset, r->end_offset), std::max(r->start_offset, r->end_offset)});
        g_free(r);
      }
    }
    if (out.empty()) {
      // Nothing selected: the caret, as an empty range.
      gint caret = atspi_text_get_caret_offset(text_, &err);
      if (err) {
        g_clear_error(&err);
        return std::nullopt;
      }
      if (caret >= 0) out.push_back({caret, caret});
    }
    return out;
  }

  std::unique_ptr<AccessibleElement> top_level_window() override {
    AtspiAccessible* cur = obj_;
    g_object_ref(cur);
    for (int depth = 0; depth < 64 && !late(); ++depth) {
      GError* err = nullptr;
      AtspiAccessible* parent = atspi_accessible_get_parent(cur, &err);
      if (err) g_clear_error(&err);
      if (!parent) break;
      AtspiRole role = atspi_accessible_get_role(parent, &err);
      if (err) g_clear_error(&err);
      if (role == ATSPI_ROLE_APPLICATION) {
        g_object_unref(parent);
        return std::make_unique<Element>(cur, deadline_);
      }
      g_object_unref(cur);
      cur = parent;
    }
    g_object_unref(cur);
    return nullptr;
  }

  std::vector<std::unique_ptr<AccessibleElement>> edit_descendants() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    if (late()) return out;
    // Editable combo boxes too: Firefox's address field is one.
    walk(
        obj_,
        [&](AtspiAccessible* a) {
          GError* err = nullptr;
          const AtspiRole role = atspi_accessible_get_role(a, &err);
          if (err) g_clear_error(&err);
          const bool edit = role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_EDITBAR ||
                            (role == ATSPI_ROLE_COMBO_BOX && has_state(a, ATSPI_STATE_EDITABLE));
          if (edit) {
            g_object_ref(a);
            out.push_back(std::make_unique<Element>(a, deadline_));
          }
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
      text_ = atspi_accessible_get_text_iface(obj_);
    }
    return text_;
  }
  AtspiStateSet* states() {
    if (!states_) states_ = atspi_accessible_get_state_set(obj_);
    return states_;
  }

  AtspiAccessible* obj_;
  Clock::time_point deadline_;
  AtspiText* text_ = nullptr;
  bool text_checked_ = false;
  AtspiStateSet* states_ = nullptr;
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
      GError* err = nullptr;
      if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        std::fprintf(stderr, "quilnex-probe: focus events cannot be followed: %s\n", take_error(err).c_str());
      }
    }
    return {};
  }

  util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(
      std::uint32_t pid, Clock::time_point deadline) override {
    if (AtspiAccessible* e = followed_focus(pid, deadline)) return std::unique_ptr<AccessibleElement>(std::make_unique<Element>(e, deadline));
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return util::unexpected(std::string("no accessibility desktop"));
    GError* err = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, &err);
    if (err) {
      g_object_unref(desktop);
      return util::unexpected(take_error(err));
    }
    AtspiAccessible* found = nullptr;
    bool app_seen = false;
    bool out_of_time = false;
    bool cut = false;
    for (gint i = 0; i < apps && !found && !out_of_time; ++i) {
      if (Clock::now() >= deadline) {
        out_of_time = true;
        break;
      }
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
      if (err) g_clear_error(&err);
      if (!app) continue;
      guint app_pid = atspi_accessible_get_process_id(app, &err);
      if (err) g_clear_error(&err);
      if (pid == 0 || app_pid == pid) {
        app_seen = true;
        const Found f = find_focused(app, deadline);
        found = f.element;
        out_of_time = f.end == WalkEnd::OutOfTime;
        cut = cut || f.end == WalkEnd::AtLimit;
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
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
    return std::unique_ptr<AccessibleElement>(std::make_unique<Element>(found, deadline));
  }

 private:
  // A focus event: the element that gained the focus is kept.
  static void on_focus(AtspiEvent* event, void* data) {
    auto* self = static_cast<AtSpi*>(data);
    if (event->source && event->detail1 == 1) {
      if (self->focus_) g_object_unref(self->focus_);
      self->focus_ = static_cast<AtspiAccessible*>(g_object_ref(event->source));
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // The element that last gained the focus, when it belongs to the application of `pid`
  // (any with 0) and still has the focus; otherwise null. Below one that offers no text
  // (LibreOffice's panel, Qt's containers), the focused one that does.
  AtspiAccessible* followed_focus(std::uint32_t pid, Clock::time_point deadline) {
    if (!focus_) return nullptr;
    GError* err = nullptr;
    const guint focus_pid = atspi_accessible_get_process_id(focus_, &err);
    if (err) g_clear_error(&err);
    if ((pid != 0 && focus_pid != pid) || !has_state(focus_, ATSPI_STATE_FOCUSED) ||
        has_state(focus_, ATSPI_STATE_DEFUNCT)) {
      return nullptr;
    }
    if (!offers_text(focus_)) {
      Found inner = find_below(
          focus_, [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED) && offers_text(a); }, deadline);
      if (inner.element) return inner.element;
    }
    return static_cast<AtspiAccessible*>(g_object_ref(focus_));
  }

  bool initialised_ = false;
  AtspiEventListener* listener_ = nullptr;
  AtspiAccessible* focus_ = nullptr;
};

}  // namespace

std::shared_ptr<Accessibility> atspi_accessibility_in_this_process() { return std::make_shared<AtSpi>(); }

namespace {

constexpr int kDbusTimeoutMs = 2000;

// Whether IsEnabled of org.a11y.Status is on, read from the bus launcher (which D-Bus starts
// for the call when it does not run yet).
util::Result<bool, std::string> session_accessibility_on(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* got = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr,
                                              &err);
  if (!got) return util::unexpected("IsEnabled cannot be read: " + take_error(err));
  GVariant* value = nullptr;
  g_variant_get(got, "(v)", &value);
  const bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(got);
  return on;
}

// The accessibility bus itself running: the launcher starts it at the first request for its
// address, and puts that address on the root window (AT_SPI_BUS). A Qt 5 program joins the
// bus only when it is running as the program starts: one whose own request is what starts
// it connects but never registers its application.
util::Result<void, std::string> start_accessibility_bus(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* got = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs,
                                              nullptr, &err);
  if (!got) return util::unexpected("the accessibility bus did not start: " + take_error(err));
  g_variant_unref(got);
  return {};
}

}  // namespace

util::Result<bool, std::string> switch_on_session_accessibility() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return util::unexpected("no session bus: " + take_error(err));
  auto on = session_accessibility_on(bus);
  if (on && !*on) {
    GVariant* set = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &err);
    if (set) {
      g_variant_unref(set);
    } else {
      on = util::unexpected("IsEnabled cannot be set: " + take_error(err));
    }
  }
  if (on) {
    if (auto started = start_accessibility_bus(bus); !started) on = util::unexpected(started.error());
  }
  g_object_unref(bus);
  if (!on) return util::unexpected(on.error());
  return !*on;
}

}  // namespace quilnex::platform
