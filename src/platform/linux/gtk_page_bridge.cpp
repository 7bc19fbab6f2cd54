// The page bridge of the GTK shell: the script every page gets before its own, commands
// from the pages with their replies, the window operations a page may ask for, and events
// to the pages. Events go through one queue, so they reach every page in the order they
// were emitted; the pieces of a streamed text that arrive within one frame go as one event,
// and a page that has said which events it listens to gets only those. The events it was not
// sent are kept a short while: a page that begins to listen to one gets those sent since.
#include "platform/linux/gtk_shell.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/handles.h"

namespace quilnex::platform::gtk {
namespace {

// Where the page's host script (built from frontend/src/runtime/host-script.ts) takes the
// window's configuration, as one JSON literal.
constexpr std::string_view kConfigSlot = "__QUILNEX_CONFIG__";

// Hands one event to the page's bridge; the body is constant, the event travels as three
// arguments: its name, its payload and its place among the events handed to the page.
constexpr const char* kDeliverBody = "if (window.__quilnex) window.__quilnex.hand(name, payload, seq);";

// What one page may say it listens to.
constexpr std::size_t kMaxListenedEvents = 256;
constexpr std::size_t kMaxEventName = 64;

std::string reply_ok(const std::string& json) { return "{\"ok\":true,\"value\":" + json + "}"; }
std::string reply_error(std::string_view text) {
  std::string out = "{\"ok\":false,\"error\":";
  util::json::append_string(out, text);
  out += "}";
  return out;
}

}  // namespace

void GtkShell::attach_bridge(Window& w) {
  w.content = webkit_user_content_manager_new();
  util::json::Value page_config = config_.page_config;
  page_config.set("label", w.spec.label);
  // Whether the window's transparent parts show what is behind them (a compositing manager
  // runs): a page that is not see-through otherwise paints its window itself.
  GdkScreen* screen = gdk_screen_get_default();
  page_config.set("composited", screen && gdk_screen_is_composited(screen));
  std::string source(page_host_script());
  if (const auto slot = source.find(kConfigSlot); slot != std::string::npos) {
    source.replace(slot, kConfigSlot.size(), util::json::write(page_config));
  } else {
    logging::error(kTarget, "the pages' host script has no place for the configuration: the {} page gets none",
                   w.spec.label);
  }
  const Owned<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(w.content, script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "quilnex", nullptr);
  g_signal_connect(w.content, "script-message-with-reply-received::quilnex", G_CALLBACK(on_script_message), &w);
}

void GtkShell::emit(std::string_view event, std::string payload_json) { emit_to_window({}, event, std::move(payload_json)); }

// An empty label: every window.
void GtkShell::emit_to_window(std::string_view label, std::string_view event, std::string payload_json) {
  bool schedule = false;
  {
    std::lock_guard l(events_mu_);
    const auto now = std::chrono::steady_clock::now();
    events_.push({std::string(event), std::move(payload_json), std::string(label)}, now);
    schedule = want_drain(now);
  }
  if (schedule) {
    auto self = shared_from_this();
    // Events emitted before the windows exist wait for them.
    post_after_build([self] { self->drain_events(); });
  }
}

bool GtkShell::want_drain(PageEventQueue::TimePoint now) {
  // A fold still open waits for its timer; anything else goes at the next idle moment.
  if (drain_scheduled_ || (fold_timer_ && !events_.due(now))) return false;
  drain_scheduled_ = true;
  return true;
}

void GtkShell::emit_to(Window& w, std::string_view event, std::string payload_json) { deliver(w, event, payload_json); }

void GtkShell::drain_events() {
  std::vector<PageEventQueue::Event> batch;
  std::optional<std::chrono::milliseconds> wait;
  {
    std::lock_guard l(events_mu_);
    const auto now = std::chrono::steady_clock::now();
    batch = events_.take(now);
    drain_scheduled_ = false;
    if (auto closes = events_.deadline(); closes && !fold_timer_) {
      fold_timer_ = true;
      // Rounded up, so that the timer never runs before the fold has closed.
      wait = std::chrono::ceil<std::chrono::milliseconds>(*closes - now);
    }
  }
  for (PageEventQueue::Event& e : batch) {
    for (auto& [label, w] : windows_) {
      if (e.only_label.empty() || e.only_label == label) deliver(*w, e.name, e.payload);
    }
  }
  if (wait) {
    auto* self = new std::shared_ptr<GtkShell>(shared_from_this());
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(wait->count(), 0)),
                       +[](gpointer data) -> gboolean {
                         auto& shell = *static_cast<std::shared_ptr<GtkShell>*>(data);
                         {
                           std::lock_guard l(shell->events_mu_);
                           shell->fold_timer_ = false;
                         }
                         shell->drain_events();
                         return G_SOURCE_REMOVE;
                       },
                       self, +[](gpointer data) { delete static_cast<std::shared_ptr<GtkShell>*>(data); });
  }
}

void GtkShell::deliver(Window& w, std::string_view name, const std::string& payload) {
  const std::uint64_t seq = ++w.handed;
  if (w.listening && !w.listening->contains(name)) {
    w.untold.keep({std::string(name), payload, seq, std::chrono::system_clock::now()});
    return;
  }
  if (w.page_loaded) return deliver_now(w, name, payload, seq);
  if (w.held.push(std::string(name), payload, seq) && !w.held_overflowed) {
    w.held_overflowed = true;
    logging::warn(kTarget, "the {} page has not loaded and holds {} events: older ones are dropped", w.spec.label,
                  kMaxHeldEvents);
  }
}

void GtkShell::deliver_now(Window& w, std::string_view name, const std::string& payload, std::uint64_t seq) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  std::string n(name);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(n.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // A JavaScript number holds every count below 2^53 exactly.
  g_variant_builder_add(&args, "{sv}", "seq", g_variant_new_double(static_cast<double>(seq)));
  // The web view does not take the arguments over: this reference is ours to drop.
  const GVariantRef arguments(g_variant_ref_sink(g_variant_builder_end(&args)));
  webkit_web_view_call_async_javascript_function(w.view, kDeliverBody, -1, arguments.get(), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->handle_message(*w, value, reply);
  return TRUE;
}

PageReply GtkShell::make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  using ReplyRef = Owned<WebKitScriptMessageReply, FreeWith<webkit_script_message_reply_unref>>;
  struct Pending {
    ReplyRef reply;
    GRef<JSCContext> context;
    std::atomic<bool> answered{false};
  };
  // The reply and the context are WebKit's and JavaScriptCore's, used on the main thread
  // alone. The last copy of the answer may go on a command's worker thread: the context's
  // last reference dropped there tore its JavaScript machine down beside the main thread's
  // use of it (and a reply let go there unanswered answered the page from there). They are
  // let go on the main thread.
  const std::thread::id main = main_;
  auto pending = std::shared_ptr<Pending>(
      new Pending{ReplyRef(webkit_script_message_reply_ref(reply)), GRef<JSCContext>::ref(context)},
      [main](Pending* p) {
        if (std::this_thread::get_id() == main) {
          delete p;
        } else {
          post_to_main([p] { delete p; });
        }
      });
  return [pending](util::Result<std::string, std::string> answer) {
    if (pending->answered.exchange(true)) return;
    std::string text = answer ? reply_ok(*answer) : reply_error(answer.error());
    post_to_main([pending, text = std::move(text)] {
      const GRef<JSCValue> v(jsc_value_new_string(pending->context.get(), text.c_str()));
      webkit_script_message_reply_return_value(pending->reply.get(), v.get());
    });
  };
}

void GtkShell::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  PageReply answer = make_reply(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer(util::unexpected(std::string("malformed message")));
    return;
  }
  const std::string text = take_string(jsc_value_to_string(value));
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    answer(util::unexpected(std::string("malformed message")));
    return;
  }
  const util::json::Value* kind = parsed->find("kind");
  const util::json::Value* name = parsed->find("name");
  const util::json::Value* args = parsed->find("args");
  if (!kind || !kind->is_string() || !name || !name->is_string()) {
    answer(util::unexpected(std::string("malformed message")));
    return;
  }
  // The calling window is the web view that sent the message, whatever the message says.
  PageMessage m{w.spec.label, kind->as_string(), name->as_string(),
                args && !args->is_null() ? *args : util::json::Value::object()};
  if (m.kind == "window") {
    handle_window_op(w, m, answer);
  } else if (m.kind == "listen") {
    handle_listen(w, m, answer);
  } else if (m.kind == "command" || m.kind == "open") {
    if (config_.on_page_message) config_.on_page_message(std::move(m), std::move(answer));
    else answer(util::unexpected(std::string("no command handler")));
  } else {
    answer(util::unexpected("unknown message kind: " + m.kind));
  }
}

void GtkShell::handle_listen(Window& w, const PageMessage& m, const PageReply& reply) {
  const util::json::Value* names = m.args.find("names");
  if (m.name != "events" || !names || !names->is_array() || names->as_array().size() > kMaxListenedEvents) {
    return reply(util::unexpected(std::string("listen needs the names of at most 256 events")));
  }
  for (const util::json::Value& n : names->as_array()) {
    if (!n.is_string() || n.as_string().empty() || n.as_string().size() > kMaxEventName) {
      return reply(util::unexpected(std::string("listen needs event names of 1 to 64 bytes")));
    }
  }
  // A page that had said nothing got every event: none is owed to it.
  const bool told_before = w.listening.has_value();
  if (!w.listening) w.listening.emplace();
  std::set<std::string, std::less<>> added;
  for (const util::json::Value& n : names->as_array()) {
    if (w.listening->size() >= kMaxListenedEvents) break;
    if (w.listening->insert(n.as_string()).second) added.insert(n.as_string());
  }
  // The events of the new names sent since the page began to listen (its own clock, in
  // milliseconds) go back with the answer; the page puts them in their places.
  std::string answer = "{\"missed\":[";
  const util::json::Value* since = m.args.find("since");
  if (told_before && !added.empty()) {
    const bool timed = since && since->is_number() && std::isfinite(since->as_double());
    // Held within the years a clock of ours can tell.
    const double ms = timed ? std::clamp(since->as_double(), 0.0, 1e15) : 0.0;
    const auto from = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::milli>(ms)));
    std::vector<UntoldEvents::Event> missed = w.untold.take(added, from);
    if (!timed) {
      missed.clear();
    } else if (w.untold.lost_since(from)) {
      logging::warn(kTarget, "the {} page began to listen to events of which some sent meanwhile were not kept for it",
                    w.spec.label);
    }
    for (std::size_t i = 0; i < missed.size(); ++i) {
      if (i) answer += ',';
      answer += "{\"name\":";
      util::json::append_string(answer, missed[i].name);
      answer += ",\"payload\":";
      util::json::append_string(answer, missed[i].payload);
      answer += fmt::format(",\"seq\":{}}}", missed[i].seq);
    }
  }
  answer += "]}";
  reply(std::move(answer));
}

void GtkShell::handle_window_op(Window& w, const PageMessage& m, const PageReply& reply) {
  auto number = [&](std::string_view key) -> std::optional<double> {
    const util::json::Value* v = m.args.find(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->as_double();
  };
  const std::string& op = m.name;
  auto done = [&](util::Result<void, Error> r) { reply(r ? util::Result<std::string, std::string>("null") : util::unexpected(r.error())); };
  if (op == "set_size") {
    auto width = number("width"), height = number("height");
    if (!width || !height || !(*width >= 1 && *width <= kMaxWindowSize) || !(*height >= 1 && *height <= kMaxWindowSize)) {
      return reply(util::unexpected(std::string("set_size needs a width and a height")));
    }
    resize_window(w.window, *width, *height);
    return reply(std::string("null"));
  }
  if (op == "set_position") {
    auto x = number("x"), y = number("y");
    if (!x || !y) return reply(util::unexpected(std::string("set_position needs x and y")));
    if (!std::isfinite(*x) || !std::isfinite(*y)) return reply(util::unexpected(std::string("set_position needs finite x and y")));
    move_window(w.window, *x, *y);
    return reply(std::string("null"));
  }
  if (op == "start_dragging") return done(begin_drag(w));
  if (op == "show") return done(w.spec.accepts_focus ? show(w.spec.label) : show_without_focus(w.spec.label));
  if (op == "hide") return done(hide(w.spec.label));
  if (op == "set_focus") return done(focus(w.spec.label));
  if (op == "center") return done(center(w.spec.label));
  if (op == "outer_position") {
    PhysicalPosition p = position_of(w);
    return reply(fmt::format("{{\"x\":{},\"y\":{}}}", p.x, p.y));
  }
  if (op == "inner_size") {
    gint width, height;
    gtk_window_get_size(w.window, &width, &height);
    return reply(fmt::format("{{\"width\":{},\"height\":{}}}", width, height));
  }
  if (op == "primary_button_down") return reply(std::string(button1_down() ? "true" : "false"));
  if (op == "scale_factor") return reply(fmt::format("{}", gtk_widget_get_scale_factor(GTK_WIDGET(w.window))));
  reply(util::unexpected("window operation not allowed: " + op));
}

}  // namespace quilnex::platform::gtk
