// The accessibility tree through AT-SPI, described with UI Automation's control types and
// patterns: the focused element of an application and what it offers. libatspi is not
// thread-safe: this runs in the probe process alone, on its one thread (probe_server.cpp).
// The walk of a tree is atspi_walk's, the control types atspi_roles', switching on the
// session's accessibility atspi_session's.
#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/accessibility.h"
#include "platform/linux/atspi_roles.h"
#include "platform/linux/atspi_walk.h"
#include "platform/linux/handles.h"

namespace quilnex::platform {

namespace {

using namespace atspi;

// The edit fields of a window that are looked at for a browser's address.
constexpr std::size_t kEditLimit = 64;

// The control type of an element of `role` with the state set `states` (null when it could
// not be read).
std::int32_t element_control_type(AtspiRole role, AtspiStateSet* states) {
  return control_type_of(
      role, RoleStates{states && atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE),
                       states && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE)});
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
    return element_control_type(role, s);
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
    const Owned<AtspiEvent, FreeEvent> handed_over(event);
    auto* self = static_cast<AtSpi*>(data);
    if (event->source && event->detail1 == 1) self->focus_ = Accessible::ref(event->source);
  }
  // An event a listener is handed: its own copy, freed as the boxed type it is.
  struct FreeEvent {
    void operator()(AtspiEvent* e) const noexcept { g_boxed_free(ATSPI_TYPE_EVENT, e); }
  };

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

}  // namespace quilnex::platform
