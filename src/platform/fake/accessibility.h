// An accessibility tree that tests script: the focused element of each application, its
// text, selection and value, and failures and hangs of the service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace quilnex::platform::fake {

struct FakeElement {
  // nullopt: reading the control type fails.
  std::optional<std::int32_t> control_type = control_type::kEdit;
  bool password = false;
  std::string name;
  bool value_pattern = false;
  // nullopt: reading the value fails.
  std::optional<std::string> value;
  bool text_pattern = true;
  // The whole text; offsets count characters.
  std::string text;
  // Like Firefox: a range that passes the text's end answers an empty text.
  bool nothing_past_end = false;
  // nullopt: selections are not supported.
  std::optional<std::vector<TextSpan>> selections = std::vector<TextSpan>{};
  // The element's top-level window and the Edit controls below it; without a window the
  // element has none.
  bool in_window = true;
  std::vector<FakeElement> window_edits;
};

class FakeAccessibility : public Accessibility {
 public:
  // The focused element of the application of `pid` (0: the one any pid finds).
  void set_focused(std::uint32_t pid, FakeElement e);
  void clear_focused();
  void fail_init(std::optional<std::string> error);
  // The next focused_element() call blocks until release_hang() (at most 10 s).
  void hang_next();
  void release_hang();
  // How many times focused_element() was called, and with which pid last.
  int queries() const;
  std::uint32_t last_pid() const;
  // How many reads were made through elements: the text of any element, the value, the
  // name, the edit descendants.
  int element_reads() const;
  void count_read();

  util::Result<void, std::string> init() override;
  util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(
      std::uint32_t pid, std::chrono::steady_clock::time_point deadline) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, FakeElement> focused_;
  std::optional<std::string> init_error_;
  bool hang_ = false;
  bool hanging_ = false;
  int queries_ = 0;
  std::uint32_t last_pid_ = 0;
  int reads_ = 0;
};

// Installs a FakeAccessibility as the process-wide accessibility service for the life of
// the object.
class ScopedFakeAccessibility {
 public:
  ScopedFakeAccessibility();
  ~ScopedFakeAccessibility();
  ScopedFakeAccessibility(const ScopedFakeAccessibility&) = delete;
  ScopedFakeAccessibility& operator=(const ScopedFakeAccessibility&) = delete;
  FakeAccessibility* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeAccessibility> fake_;
  std::shared_ptr<Accessibility> prev_;
};

}  // namespace quilnex::platform::fake
