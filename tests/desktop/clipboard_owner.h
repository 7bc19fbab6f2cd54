// A program that owns the clipboard the way an image viewer or a browser does: it offers
// the forms the test gives it and serves each one on request, the large ones in INCR
// chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quilnex::testing {

class ClipboardOwner {
 public:
  using Form = std::pair<std::string, std::vector<std::uint8_t>>;
  // Takes the clipboard (or the selection named, such as "PRIMARY"), offering `forms` in
  // this order.
  explicit ClipboardOwner(std::vector<Form> forms, std::string selection = "CLIPBOARD");
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Whether it owns the clipboard now.
  bool owns();
  // How many requests for its content (its forms, its list of forms) it has answered.
  int requests() const { return requests_.load(); }
  // Asks whoever owns the clipboard now for `form` (a form small enough for one transfer);
  // nullopt when the owner has no such form or does not answer within 5 s. The request is
  // stamped `time` (the X server's, in ms; 0 for the current time).
  static std::optional<std::vector<std::uint8_t>> fetch(const std::string& form,
                                                        const std::string& selection = "CLIPBOARD",
                                                        unsigned long time = 0);
  // The X server's time now.
  static unsigned long server_time();

 private:
  void serve();

  std::vector<Form> forms_;
  std::string selection_;
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> owns_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A clipboard manager as the freedesktop protocol has it: it owns CLIPBOARD_MANAGER and,
// asked to keep the clipboard (SAVE_TARGETS), fetches the forms the request lists from the
// clipboard's owner in one MULTIPLE request and answers that it kept them.
class SavingClipboardManager {
 public:
  SavingClipboardManager();
  ~SavingClipboardManager();
  SavingClipboardManager(const SavingClipboardManager&) = delete;
  SavingClipboardManager& operator=(const SavingClipboardManager&) = delete;

  bool owns() const { return owns_.load(); }
  // The forms it kept at the last request; empty until one came.
  std::vector<ClipboardOwner::Form> saved();

 private:
  void serve();

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> owns_{false};
  std::mutex mu_;
  std::vector<ClipboardOwner::Form> saved_;
  std::thread thread_;
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace quilnex::testing
