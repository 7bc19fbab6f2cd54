// The probe of the focused element: whether it takes text, its selection, the text around
// the caret, its whole text, and a browser's address.
#pragma once

#include <optional>
#include <string>

namespace quilnex::context::uia {

// What was read from the focused element. Texts are UTF-8; a text not read is empty.
struct UiaSnapshot {
  // The end of the text before the first selection (or the caret): at most 500 bytes.
  std::string before_text;
  // The text after the first selection: at most 200 UTF-16 units.
  std::string after_text;
  // The first selection: at most 2,000 UTF-16 units; empty when nothing is selected.
  std::string selected_text;
  // The element's whole text: 2,000 UTF-16 units of it, or a value of at most 2,000 bytes.
  std::string value_text;
  bool editable = false;
  friend bool operator==(const UiaSnapshot&, const UiaSnapshot&) = default;
};

struct UiaProbeResult {
  // Absent when the element takes no text at all.
  std::optional<UiaSnapshot> snapshot;
  // The address in a browser's address field, looked for only when asked.
  std::optional<std::string> browser_url;
  friend bool operator==(const UiaProbeResult&, const UiaProbeResult&) = default;
};

// Runs one probe on the probe thread and waits at most 500 ms for it. Absent when the
// accessibility service cannot be used, when the probe thread is still busy with an
// earlier probe, or when this one runs out of time.
std::optional<UiaProbeResult> query_with_timeout(bool is_browser);

// Makes the probe thread ready its accessibility service (on Linux: starts the probe
// process) without waiting for it, so that the first probe finds it running. A probe
// asked before that is done waits behind it, still within its own 500 ms.
void start_probe();

// Switches the session's accessibility on when it is off (what assistive tools do) and
// starts its bus, so that applications started from now on expose their accessibility
// trees, and says so in the log. It is left on afterwards, as assistive tools leave it.
// Blocks for at most about 6 s (three bus calls).
void switch_on_session_accessibility();

// The body of the long-lived probe thread: takes requests, runs the probe and answers the
// caller still waiting; an answer nobody waits for any more is dropped.
void worker_thread();

}  // namespace quilnex::context::uia
