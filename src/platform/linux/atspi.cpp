// The accessibility tree through AT-SPI, described with UI Automation's control types and
// patterns. libatspi is not thread-safe: this runs in the probe process alone, on its one
// thread (atspi_process.cpp).
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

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

std::int32_t control_type_of(AtspiRole role, AtspiStateSet* states) {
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

// How many elements with the focused state a probe looks at.
constexpr int kFocusedCandidates = 8;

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

// Elements found by a collection query on `root` (at most `limit`).
std::vector<AtspiAccessible*> matches(AtspiAccessible* root, AtspiMatchRule* rule, int limit) {
  std::vector<AtspiAccessible*> out;
  AtspiCollection* coll = atspi_accessible_get_collection_iface(root);
  if (!coll) return out;
  GError* err = nullptr;
  GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, limit, TRUE, &err);
  if (err) g_clear_error(&err);
  if (found) {
    for (guint i = 0; i < found->len; ++i) out.push_back(g_array_index(found, AtspiAccessible*, i));
    g_array_free(found, TRUE);
  }
  g_object_unref(coll);
  return out;
}

// The first element below `root` that `wanted` accepts, depth first in tree order, read
// element by element: for applications whose toolkit offers no collection queries (GTK 4,
// Qt). Ends at `deadline` or after `limit` elements.
template <class Wanted>
AtspiAccessible* find_below(AtspiAccessible* root, Wanted wanted, Clock::time_point deadline, int limit = 5000) {
  std::vector<AtspiAccessible*> stack;
  g_object_ref(root);
  stack.push_back(root);
  AtspiAccessible* found = nullptr;
  for (int seen = 0; !stack.empty() && !found && seen < limit && Clock::now() < deadline; ++seen) {
    AtspiAccessible* a = stack.back();
    stack.pop_back();
    if (a != root && wanted(a)) {
      found = a;
      g_object_ref(found);
    }
    if (!found) {
      GError* err = nullptr;
      const gint n = atspi_accessible_get_child_count(a, &err);
      if (err) g_clear_error(&err);
      // Children pushed last first, so that the first child is visited first.
      for (gint i = n - 1; i >= 0; --i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &err)) {
          stack.push_back(child);
        } else if (err) {
          g_clear_error(&err);
        }
      }
    }
    g_object_unref(a);
  }
  for (AtspiAccessible* a : stack) g_object_unref(a);
  return found;
}

// The focused element below `app`, read element by element. Qt marks the containers of the
// focused element focused too (KWrite's fillers above its text view, Konsole's split pane
// above its terminal): below the first focused element that offers no text, the first
// focused one that does is taken.
AtspiAccessible* find_focused(AtspiAccessible* app, Clock::time_point deadline) {
  const auto focused = [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED); };
  AtspiAccessible* first = find_below(app, focused, deadline);
  if (!first || offers_text(first)) return first;
  AtspiAccessible* inner =
      find_below(first, [&](AtspiAccessible* a) { return focused(a) && offers_text(a); }, deadline);
  if (!inner) return first;
  g_object_unref(first);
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
    GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
    // Editable combo boxes too: Firefox's address field is one.
    for (AtspiRole r : {ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT, ATSPI_ROLE_EDITBAR, ATSPI_ROLE_COMBO_BOX}) {
      g_array_append_val(roles, r);
    }
    AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                                ATSPI_Collection_MATCH_NONE, roles, ATSPI_Collection_MATCH_ANY,
                                                nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    for (AtspiAccessible* a : matches(obj_, rule, 64)) {
      GError* err = nullptr;
      const AtspiRole role = atspi_accessible_get_role(a, &err);
      if (err) g_clear_error(&err);
      bool keep = role != ATSPI_ROLE_COMBO_BOX;
      if (!keep) {
        AtspiStateSet* states = atspi_accessible_get_state_set(a);
        keep = states && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
        if (states) g_object_unref(states);
      }
      if (keep) {
        out.push_back(std::make_unique<Element>(a, deadline_));
      } else {
        g_object_unref(a);
      }
    }
    g_object_unref(rule);
    g_array_free(roles, TRUE);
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
    }
    return {};
  }

  util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(
      std::uint32_t pid, Clock::time_point deadline) override {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return util::unexpected(std::string("no accessibility desktop"));
    GError* err = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, &err);
    if (err) {
      g_object_unref(desktop);
      return util::unexpected(take_error(err));
    }
    AtspiStateSet* focused = atspi_state_set_new(nullptr);
    atspi_state_set_add(focused, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(focused, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    AtspiAccessible* found = nullptr;
    bool app_seen = false;
    for (gint i = 0; i < apps && !found && Clock::now() < deadline; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
      if (err) g_clear_error(&err);
      if (!app) continue;
      guint app_pid = atspi_accessible_get_process_id(app, &err);
      if (err) g_clear_error(&err);
      if (pid == 0 || app_pid == pid) {
        app_seen = true;
        if (AtspiCollection* coll = atspi_accessible_get_collection_iface(app)) {
          g_object_unref(coll);
          // More than one element may say it has the focus: LibreOffice's window panel
          // does besides the paragraph being edited. The first that offers its text wins,
          // else the first.
          std::vector<AtspiAccessible*> hits = matches(app, rule, kFocusedCandidates);
          std::size_t pick = 0;
          for (std::size_t k = 0; k < hits.size(); ++k) {
            if (offers_text(hits[k])) {
              pick = k;
              break;
            }
          }
          for (std::size_t k = 0; k < hits.size(); ++k) {
            if (k == pick) {
              found = hits[k];
            } else {
              g_object_unref(hits[k]);
            }
          }
        } else {
          // GTK 4 and Qt answer no collection query: their trees are read element by element.
          found = find_focused(app, deadline);
        }
      }
      g_object_unref(app);
    }
    g_object_unref(rule);
    g_object_unref(focused);
    g_object_unref(desktop);
    if (!found) {
      if (Clock::now() >= deadline) return util::unexpected(std::string("out of time"));
      return util::unexpected(std::string(app_seen ? "the application has no focused element"
                                                   : "no accessible application for the target window"));
    }
    return std::unique_ptr<AccessibleElement>(std::make_unique<Element>(found, deadline));
  }

 private:
  bool initialised_ = false;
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
