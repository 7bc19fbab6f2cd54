/*
 * Turns an element's AT-SPI role and states into one UI Automation control type, in two steps. A
 * switch first picks a type from the role; the editable state can then replace it with a text
 * type, so that an element whose role says nothing of text still counts as a text field.
 */
#include "platform/linux/atspi_roles.h"

#include "platform/accessibility.h"

namespace quilnex::platform {
namespace {

std::int32_t role_control_type(AtspiRole role, RoleStates states) {
  namespace ct = control_type;
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_EDITBAR:
      return ct::kEdit;
    // This role covers single-line and multi-line fields alike, so here alone the switch looks at
    // the states.
    case ATSPI_ROLE_TEXT:
      return states.multi_line ? ct::kDocument : ct::kEdit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_TERMINAL:
      return ct::kDocument;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return ct::kButton;
    case ATSPI_ROLE_CHECK_BOX: return ct::kCheckBox;
    case ATSPI_ROLE_COMBO_BOX: return ct::kComboBox;
    case ATSPI_ROLE_LINK: return ct::kHyperlink;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return ct::kImage;
    case ATSPI_ROLE_LIST_ITEM: return ct::kListItem;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return ct::kList;
    case ATSPI_ROLE_MENU: return ct::kMenu;
    case ATSPI_ROLE_MENU_BAR: return ct::kMenuBar;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return ct::kMenuItem;
    case ATSPI_ROLE_RADIO_BUTTON: return ct::kRadioButton;
    case ATSPI_ROLE_SLIDER: return ct::kSlider;
    case ATSPI_ROLE_PAGE_TAB: return ct::kTabItem;
    case ATSPI_ROLE_PAGE_TAB_LIST: return ct::kTab;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
      return ct::kText;
    case ATSPI_ROLE_TOOL_BAR: return ct::kToolBar;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return ct::kTree;
    case ATSPI_ROLE_TABLE: return ct::kTable;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return ct::kWindow;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
      return ct::kPane;
    // Roles not listed, such as a section or a paragraph, end here; control_type_of can still
    // replace kCustom when the element is editable.
    default:
      return ct::kCustom;
  }
}

}  // namespace

std::int32_t control_type_of(AtspiRole role, RoleStates states) {
  namespace ct = control_type;
  const std::int32_t type = role_control_type(role, states);
  // These types stay as the role gave them: an editable combo box remains kComboBox, and an
  // editable terminal without multi_line remains kDocument instead of becoming kEdit.
  if (type == ct::kEdit || type == ct::kDocument || type == ct::kComboBox) return type;
  if (!states.editable) return type;
  // An editable paragraph, kCustom until here, becomes kDocument with multi_line set and kEdit
  // without it.
  return states.multi_line ? ct::kDocument : ct::kEdit;
}

}  // namespace quilnex::platform
