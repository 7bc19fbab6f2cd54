// The control type of an AT-SPI element, in UI Automation's terms, by its role and the
// states that change it (no call to the application: the rule is one function).
#pragma once

#include <atspi/atspi-constants.h>

#include <cstdint>

namespace quilnex::platform {

// The states of an element that its control type depends on.
struct RoleStates {
  bool multi_line = false;
  bool editable = false;
};

// The control type of an element of `role` with `states`. An element in the EDITABLE state
// takes text whatever its role: Chromium gives a contenteditable element (web mail compose,
// chat and note editors, Electron programs) a section's or a paragraph's role and that state
// alone.
std::int32_t control_type_of(AtspiRole role, RoleStates states);

}  // namespace quilnex::platform
