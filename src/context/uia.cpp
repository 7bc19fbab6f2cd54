// The focused-element probe. The accessibility service serves one thread, so one
// long-lived probe thread runs every probe; callers wait for their answer at most 500 ms.
#include "context/uia.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "context/context.h"
#include "logging/logging.h"
#include "platform/accessibility.h"
#include "platform/window_system.h"
#include "util/channel.h"
#include "util/guarded.h"
#include "util/utf.h"

namespace quilnex::context::uia {

namespace {

constexpr std::string_view kTarget = logging::targets::kUia;
constexpr auto kQueryLimit = std::chrono::milliseconds(500);
constexpr std::int64_t kBeforeBytes = 500;
constexpr std::int64_t kAfterUnits = 200;
constexpr std::int64_t kTextUnits = 2000;
constexpr std::size_t kValueBytes = 2000;

using Clock = std::chrono::steady_clock;
using Answer = std::optional<UiaProbeResult>;

struct Request {
  bool is_browser = false;
  Clock::time_point deadline;
  // Null: no probe, only the service made ready.
  std::shared_ptr<util::Channel<Answer>> reply;
};

// Never destroyed: the probe thread waits on it until the process ends.
util::Channel<Request>& requests() {
  static auto* ch = new util::Channel<Request>();
  return *ch;
}

void ensure_worker() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread(worker_thread).detach();
    } catch (const std::exception&) {
      util::fatal("failed to spawn thread");
    }
  });
}

// `text` without its zero-width no-break spaces (U+FEFF): Firefox puts one after each emoji
// in the text it reports, and they are no part of what the user typed.
std::string without_zero_width_spaces(std::string text) {
  constexpr std::string_view kZwnbsp = "\xEF\xBB\xBF";
  std::size_t at = 0;
  while ((at = text.find(kZwnbsp, at)) != std::string::npos) text.erase(at, kZwnbsp.size());
  return text;
}

// The text of [start, end), nullopt when unreadable.
std::optional<std::string> read_text(platform::AccessibleElement& e, std::int64_t start, std::int64_t end) {
  std::optional<std::string> t = e.text(start, end);
  if (t) *t = without_zero_width_spaces(std::move(*t));
  return t;
}

// The text of [start, end) cut to at most `units` UTF-16 units; empty when unreadable.
std::string read_units(platform::AccessibleElement& e, std::int64_t start, std::int64_t end, std::int64_t units) {
  // A character is at least one unit, so `units` characters always hold enough.
  end = std::min(end, start + units);
  if (end <= start) return {};
  std::optional<std::string> t = read_text(e, start, end);
  return t ? util::utf16_prefix(*t, static_cast<std::size_t>(units)) : std::string();
}

// A snapshot of a field that takes text but whose text is not read.
UiaSnapshot editable_only() {
  UiaSnapshot s;
  s.editable = true;
  return s;
}

std::optional<std::string> find_browser_url(platform::AccessibleElement& focused) {
  std::unique_ptr<platform::AccessibleElement> window = focused.top_level_window();
  if (!window) return std::nullopt;
  for (auto& edit : window->edit_descendants()) {
    std::string name = to_lower(edit->name());
    bool address = false;
    for (std::string_view w : {"address", "地址", "url", "search or enter", "搜索或输入"}) {
      if (name.find(w) != std::string::npos) address = true;
    }
    if (!address) continue;
    // The field's value, read through whichever pattern offers it: browsers such as
    // Chromium expose their address field's text through the text pattern alone.
    std::optional<std::string> v = edit->value();
    if (v) *v = without_zero_width_spaces(std::move(*v));
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// The accessibility service, initialised once on the calling thread (again when a test
// replaced it or when an earlier attempt failed); null when it cannot be initialised.
std::shared_ptr<platform::Accessibility> ready_service() {
  static thread_local std::weak_ptr<platform::Accessibility> ready;
  std::shared_ptr<platform::Accessibility> service = platform::accessibility();
  if (ready.lock() != service) {
    auto init = service->init();
    if (!init) {
      logging::warn(kTarget, "Failed to create IUIAutomation: {}", init.error());
      return nullptr;
    }
    ready = service;
  }
  return service;
}

std::optional<UiaProbeResult> probe(bool is_browser, Clock::time_point deadline) {
  std::uint32_t pid = 0;
  if (std::uint64_t target = CONTEXT_TARGET_WINDOW.load()) {
    pid = platform::windows()->window_pid(target);
    if (pid == 0) {
      // Asked for any program, the accessibility service would answer with the first
      // focused element of any program on the bus, which may be another program's field
      // behind this window: a window whose program is not known is not read.
      logging::debug(kTarget, "The target window's process is not known; its focused element is not read");
      return std::nullopt;
    }
  }
  if (pid != 0 && pid == static_cast<std::uint32_t>(::getpid())) {
    // Our own windows' elements are answered by our own main loop, and the thread waiting
    // for this probe may be the one running it (a recording started from our own window):
    // the question would wait out its whole time. Our own windows are not read.
    logging::debug(kTarget, "The target window is Quilnex's own; its focused element is not read");
    return std::nullopt;
  }

  std::shared_ptr<platform::Accessibility> service = ready_service();
  if (!service) return std::nullopt;
  auto focused = service->focused_element(pid, deadline);
  if (!focused) {
    logging::debug(kTarget, "GetFocusedElement failed: {}", focused.error());
    return std::nullopt;
  }
  platform::AccessibleElement& e = **focused;

  UiaProbeResult result;
  std::int32_t type = e.control_type().value_or(0);
  bool editable = type == platform::control_type::kEdit || type == platform::control_type::kDocument ||
                  e.has_value_pattern();

  if (e.is_password()) {
    // A password field is never read: it only counts as a place that takes text.
    result.snapshot = editable_only();
  } else if (e.has_text_pattern()) {
    UiaSnapshot s;
    s.editable = editable;
    std::int64_t count = e.character_count().value_or(kTextUnits);
    s.value_text = read_units(e, 0, count, kTextUnits);
    std::optional<std::vector<platform::TextSpan>> sel = e.selections();
    if (sel && !sel->empty()) {
      platform::TextSpan r = sel->front();
      s.selected_text = read_units(e, r.start, r.end, kTextUnits);
      // 500 bytes are at most 500 characters.
      if (std::optional<std::string> before = read_text(e, std::max<std::int64_t>(0, r.start - kBeforeBytes), r.start)) {
        s.before_text = std::string(util::utf8_suffix(*before, kBeforeBytes));
      }
      s.after_text = read_units(e, r.end, count, kAfterUnits);
    }
    result.snapshot = std::move(s);
  } else {
    std::optional<std::string> value = e.has_value_pattern() ? e.value() : std::nullopt;
    if (value) *value = without_zero_width_spaces(std::move(*value));
    if (value && (!value->empty() || editable)) {
      UiaSnapshot s;
      s.value_text = std::string(util::utf8_prefix(*value, kValueBytes));
      s.editable = editable;
      result.snapshot = std::move(s);
    } else if (editable) {
      result.snapshot = editable_only();
    }
  }
  if (is_browser) result.browser_url = find_browser_url(e);
  if (Clock::now() >= deadline) {
    logging::debug(kTarget, "The probe ran out of time ({} ms): the application did not answer every read in time",
                   kQueryLimit.count());
  }
  return result;
}

}  // namespace

void switch_on_session_accessibility() {
  auto switched = platform::switch_on_session_accessibility();
  if (!switched) {
    logging::warn(kTarget, "Could not switch the session's accessibility on: {}", switched.error());
  } else if (*switched) {
    logging::info(kTarget,
                  "Switched the session's accessibility on (org.a11y.Status IsEnabled): applications started from "
                  "now on expose their accessibility trees");
  } else {
    logging::debug(kTarget, "The session's accessibility is on");
  }
}

void worker_thread() {
  while (std::optional<Request> req = requests().recv()) {
    if (!req->reply) {
      try {
        ready_service();
      } catch (const std::exception& e) {
        logging::warn(kTarget, "The accessibility service could not be made ready: {}", e.what());
      }
      continue;
    }
    // A request whose caller has given up is not worth a probe.
    if (Clock::now() >= req->deadline) continue;
    // Nothing a probe meets ends this thread: the caller gets no answer instead.
    Answer answer;
    try {
      answer = probe(req->is_browser, req->deadline);
    } catch (const std::exception& e) {
      logging::warn(kTarget, "The probe failed: {}", e.what());
    } catch (...) {
      logging::warn(kTarget, "The probe failed");
    }
    req->reply->send(std::move(answer));
  }
}

void start_probe() {
  ensure_worker();
  requests().send(Request{false, Clock::now(), nullptr});
}

std::optional<UiaProbeResult> query_with_timeout(bool is_browser) {
  ensure_worker();
  auto reply = std::make_shared<util::Channel<Answer>>();
  Clock::time_point deadline = Clock::now() + kQueryLimit;
  requests().send(Request{is_browser, deadline, reply});
  auto answer = reply->recv_for(deadline - Clock::now());
  if (!answer) {
    // The probe thread keeps the request's reply channel; closing it drops a late answer.
    reply->close();
    logging::warn(kTarget, "UIAutomation query timed out ({}ms)", kQueryLimit.count());
    return std::nullopt;
  }
  return std::move(*answer);
}

}  // namespace quilnex::context::uia
