/*
 * Plays the accessibility service from scripted data: a test stores an element per pid, and a
 * focus query wraps a copy of it in an Element that answers from that copy. Reads of an element's
 * text, value, name and edit descendants are counted back in the service that made it. One mutex
 * guards the script, the counters and the hang state, so a test can drive the service while
 * another thread queries it. A hang must be armed before the query it is to block.
 */
#include "platform/fake/accessibility.h"

#include <algorithm>

#include "util/utf.h"

namespace quilnex::platform::fake {

namespace {

// Holds its own copy of the spec, so a later set_focused() does not change an element already
// handed out. The service is a bare pointer and must outlive the element.
class Element : public AccessibleElement {
 public:
  Element(FakeElement spec, FakeAccessibility* owner) : spec_(std::move(spec)), owner_(owner) {}

  std::optional<std::int32_t> control_type() override { return spec_.control_type; }
  bool is_password() override { return spec_.password; }
  std::string name() override {
    owner_->count_read();
    return spec_.name;
  }
  bool has_value_pattern() override { return spec_.value_pattern; }
  std::optional<std::string> value() override {
    owner_->count_read();
    // Like the AT-SPI element: a field without a value of its own answers its text.
    if (!spec_.value_pattern) return spec_.text_pattern ? std::optional<std::string>(spec_.text) : std::nullopt;
    return spec_.value;
  }
  bool has_text_pattern() override { return spec_.text_pattern; }
  std::optional<std::int64_t> character_count() override {
    if (!spec_.text_pattern) return std::nullopt;
    return static_cast<std::int64_t>(util::utf8_char_count(spec_.text));
  }
  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    owner_->count_read();
    if (!spec_.text_pattern) return std::nullopt;
    auto n = static_cast<std::int64_t>(util::utf8_char_count(spec_.text));
    // Tested before the clamping, which would hide that the range passes the end: on "hello", 3 to
    // 9 answers an empty text here and "lo" otherwise.
    if (spec_.nothing_past_end && end > n) return std::string();
    start = std::clamp<std::int64_t>(start, 0, n);
    // Since start already lies within 0 to n, the lower bound cannot pass the upper one. A range
    // of 4 to 2 becomes 4 to 4, an empty text.
    end = std::clamp<std::int64_t>(end, start, n);
    std::string_view head = util::utf8_char_prefix(spec_.text, static_cast<std::size_t>(start));
    std::string_view rest = std::string_view(spec_.text).substr(head.size());
    return std::string(util::utf8_char_prefix(rest, static_cast<std::size_t>(end - start)));
  }
  std::optional<std::vector<TextSpan>> selections() override { return spec_.selections; }
  std::unique_ptr<AccessibleElement> top_level_window() override {
    if (!spec_.in_window) return nullptr;
    FakeElement window;
    window.control_type = control_type::kWindow;
    window.text_pattern = false;
    window.window_edits = spec_.window_edits;
    return std::make_unique<Element>(std::move(window), owner_);
  }
  std::vector<std::unique_ptr<AccessibleElement>> edit_descendants() override {
    owner_->count_read();
    std::vector<std::unique_ptr<AccessibleElement>> out;
    for (const FakeElement& e : spec_.window_edits) out.push_back(std::make_unique<Element>(e, owner_));
    return out;
  }

 private:
  FakeElement spec_;
  FakeAccessibility* owner_;
};

}  // namespace

void FakeAccessibility::set_focused(std::uint32_t pid, FakeElement e) {
  std::lock_guard lock(mu_);
  focused_[pid] = std::move(e);
}

void FakeAccessibility::clear_focused() {
  std::lock_guard lock(mu_);
  focused_.clear();
}

void FakeAccessibility::fail_init(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  init_error_ = std::move(error);
}

void FakeAccessibility::hang_next() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

void FakeAccessibility::release_hang() {
  {
    std::lock_guard lock(mu_);
    hang_ = false;
    hanging_ = false;
  }
  cv_.notify_all();
}

int FakeAccessibility::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::uint32_t FakeAccessibility::last_pid() const {
  std::lock_guard lock(mu_);
  return last_pid_;
}

int FakeAccessibility::element_reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

// Takes the mutex itself, so it must not be called with mu_ held.
void FakeAccessibility::count_read() {
  std::lock_guard lock(mu_);
  ++reads_;
}

util::Result<void, std::string> FakeAccessibility::init() {
  std::lock_guard lock(mu_);
  if (init_error_) return util::unexpected(*init_error_);
  return {};
}

util::Result<std::unique_ptr<AccessibleElement>, std::string> FakeAccessibility::focused_element(
    std::uint32_t pid, std::chrono::steady_clock::time_point) {
  std::unique_lock lock(mu_);
  ++queries_;
  last_pid_ = pid;
  if (hang_) {
    // Disarmed at once, so one hang_next() blocks one query. The wait lets go of the mutex and the
    // lookup comes after it, so a focus set during the hang is the one found.
    hang_ = false;
    hanging_ = true;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !hanging_; });
  }
  auto it = focused_.find(pid);
  // With elements stored for 0 and 42, pid 42 gets its own and pid 7 gets the one of 0.
  if (it == focused_.end() && pid != 0) it = focused_.find(0);
  if (it == focused_.end()) return util::unexpected(std::string("no focused element"));
  return std::unique_ptr<AccessibleElement>(std::make_unique<Element>(it->second, this));
}

ScopedFakeAccessibility::ScopedFakeAccessibility()
    : fake_(std::make_shared<FakeAccessibility>()), prev_(accessibility()) {
  set_accessibility(fake_);
}

ScopedFakeAccessibility::~ScopedFakeAccessibility() {
  // Wakes a query that is still blocked, which would otherwise sit out its 10 seconds.
  fake_->release_hang();
  set_accessibility(prev_);
}

}  // namespace quilnex::platform::fake
