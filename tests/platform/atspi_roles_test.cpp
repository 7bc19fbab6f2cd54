// The control type an AT-SPI element is described with, by its role and the states that change
// it: what takes text (an edit field or a document) decides where a dictation may go.
#include "platform/linux/atspi_roles.h"

#include <gtest/gtest.h>

#include "platform/accessibility.h"

namespace quilnex::platform {
namespace {

namespace ct = control_type;

struct Case {
  const char* what;
  AtspiRole role;
  bool multi_line;
  bool editable;
  std::int32_t type;
};

TEST(AtspiRoles, WhatTakesTextIsAnEditFieldOrADocumentWhateverItsRole) {
  const Case cases[] = {
      {"a one-line entry", ATSPI_ROLE_ENTRY, false, true, ct::kEdit},
      {"a password field", ATSPI_ROLE_PASSWORD_TEXT, false, true, ct::kEdit},
      {"a spin button", ATSPI_ROLE_SPIN_BUTTON, false, false, ct::kEdit},
      {"a one-line text", ATSPI_ROLE_TEXT, false, true, ct::kEdit},
      {"a text of many lines", ATSPI_ROLE_TEXT, true, true, ct::kDocument},
      {"a read-only text of many lines", ATSPI_ROLE_TEXT, true, false, ct::kDocument},
      {"a terminal", ATSPI_ROLE_TERMINAL, false, false, ct::kDocument},
      {"a web document", ATSPI_ROLE_DOCUMENT_WEB, false, false, ct::kDocument},
      {"a spreadsheet", ATSPI_ROLE_DOCUMENT_SPREADSHEET, false, false, ct::kDocument},
      // Chromium's contenteditable elements: a section's or a paragraph's role and EDITABLE.
      {"an editable section of many lines", ATSPI_ROLE_SECTION, true, true, ct::kDocument},
      {"an editable paragraph of one line", ATSPI_ROLE_PARAGRAPH, false, true, ct::kEdit},
      {"a section that is not editable", ATSPI_ROLE_SECTION, true, false, ct::kCustom},
      {"an editable panel", ATSPI_ROLE_PANEL, false, true, ct::kEdit},
      {"a panel", ATSPI_ROLE_PANEL, false, false, ct::kPane},
      {"an editable combo box", ATSPI_ROLE_COMBO_BOX, true, true, ct::kComboBox},
      {"a push button", ATSPI_ROLE_PUSH_BUTTON, false, false, ct::kButton},
      {"a label", ATSPI_ROLE_LABEL, false, false, ct::kText},
      {"a dialog", ATSPI_ROLE_DIALOG, false, false, ct::kWindow},
      {"a tree table", ATSPI_ROLE_TREE_TABLE, false, false, ct::kTree},
      {"a role without a counterpart", ATSPI_ROLE_CANVAS, false, false, ct::kCustom},
      {"a role that could not be read", ATSPI_ROLE_INVALID, false, false, ct::kCustom},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control_type_of(c.role, RoleStates{c.multi_line, c.editable}), c.type) << c.what;
  }
}

}  // namespace
}  // namespace quilnex::platform
