// The GTK shell's web views: where each window's page may go (only within its own document),
// loading the page, its load events and the web process's end, and the pages' URI scheme.
#include "platform/linux/gtk_shell.h"
#include "platform/linux/page_navigation.h"

#include "platform/linux/handles.h"

namespace quilnex::platform::gtk {

bool GtkShell::may_navigate(Window& w, std::string_view uri, WebKitNavigationType type) {
  const std::string own = w.shell->config_.scheme + "://localhost" + w.spec.page;
  // WebKit returns null while the view has no address yet; it is passed on as an empty string.
  const char* current = webkit_web_view_get_uri(w.view);
  const NavigationVerdict verdict = decide_navigation({own, uri, current ? current : "", w.own_load,
                                                       type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD});
  // The permission is used up only by the navigation it was meant for. Any other verdict leaves it
  // set for the load still to come.
  if (verdict == NavigationVerdict::OwnLoad) w.own_load = false;
  return verdict != NavigationVerdict::Refused;
}

void GtkShell::load_own_page(Window& w, const std::string& uri) {
  // Set before the load is requested, because on_decide_policy reads it through may_navigate when
  // WebKit asks about this navigation.
  w.own_load = true;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Other decisions, such as those on responses, are left to WebKit's default handling. The two
  // types that pass both carry a navigation policy decision, which the cast below relies on.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Each window keeps its own page: other pages of the scheme, drops and everything outside
  // the scheme are refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      may_navigate(*w, uri, webkit_navigation_action_get_navigation_type(action))) {
    webkit_policy_decision_use(decision);
  } else {
    std::string shown = uri ? uri : "";
    shown = shown.substr(0, shown.find_first_of("?#"));
    logging::warn(kTarget, "navigation of the {} window to {} refused", w->spec.label, logging::escape_control(shown));
    webkit_policy_decision_ignore(decision);
  }
  // The decision has been answered above either way; TRUE keeps other handlers from answering it
  // again.
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->load_failed = false;
    // A new document says again what it listens to; until it does it gets every event.
    w->listening.reset();
    w->untold.clear();
  }
  // WebKit reports FINISHED after a failed load too. That is why success is logged only without
  // load_failed, while first_load_ended runs in both cases: windows waiting for this page are not
  // held up by its failure.
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!w->load_failed) logging::info(kTarget, "The {} page loaded", w->spec.label);
  w->shell->first_load_ended(*w);
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->load_failed = true;
  logging::error(kTarget, "the {} page did not load ({}): {}", w->spec.label, uri ? uri : "",
                 error ? error->message : "unknown error");
  return FALSE;
}

// Runs at each finished load, reloads included, but both parts act only once: page_loaded is not
// reset here, and a waiting window's address is emptied when it is used.
void GtkShell::first_load_ended(Window& w) {
  if (!w.page_loaded) {
    w.page_loaded = true;
    // Held events go out in the order take() gives them, each with the number it got when it was
    // handed over, so the page can still tell its place.
    for (const HeldEvents::Event& e : w.held.take()) deliver_now(w, e.name, e.payload, e.seq);
  }
  for (auto& [label, other] : windows_) {
    if (other->spec.load_after == w.spec.label && !other->pending_uri.empty()) {
      std::string uri = std::move(other->pending_uri);
      // A moved-from string has no guaranteed content, and the test above relies on it being empty
      // to avoid loading the page a second time.
      other->pending_uri.clear();
      load_own_page(*other, uri);
    }
  }
}


void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  logging::error(kTarget, "the {} page's web process ended ({}); reloading it", w->spec.label,
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  // A reload is a navigation as well and passes through on_decide_policy, so it needs the same
  // one-time permission that load_own_page gives.
  w->own_load = true;
  webkit_web_view_reload(view);
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The web view's own menu offers Back, Forward, Stop and Reload: a reload would throw the
  // page's state away and lose the events sent meanwhile. Text fields keep their keys.
  return TRUE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The config's serve function either yields the bytes with their content type or an error text,
  // which the page's request then fails with as "not found".
  auto served = self->config_.serve(path ? path : "");
  if (!served) {
    const Owned<GError, FreeWith<g_error_free>> err(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  // g_bytes_new copies the data, so WebKit can go on reading the stream after `served` is gone.
  // The stream and the response hold their own references, and the local ones can be dropped on
  // return.
  const Owned<GBytes, FreeWith<g_bytes_unref>> bytes(g_bytes_new(served->bytes.data(), served->bytes.size()));
  const GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  // The response takes ownership of these headers when they are set below, so they are not
  // released here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", self->config_.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quilnex::platform::gtk
