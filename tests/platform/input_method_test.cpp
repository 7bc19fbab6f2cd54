// Which sessions name an input method for GTK (the others get GTK's simple context).
#include <gtest/gtest.h>

#include "platform/linux/input_method.h"

namespace quilnex::platform::gtk {
namespace {

TEST(InputMethodNamed, Table) {
  struct Case {
    const char* gtk_im_module;  // nullptr: unset
    const char* xmodifiers;
    bool named;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"", "", false},
      {nullptr, "@im=none", false},
      {nullptr, "@im=", false},
      {nullptr, "@im= ", false},
      {nullptr, "garbage", false},
      {nullptr, "@im=fcitx", true},
      {nullptr, "@im=ibus", true},
      {nullptr, "@im=SCIM@other=x", true},
      {nullptr, "@other=x@im=none", false},
      {"ibus", nullptr, true},
      {"fcitx", "@im=none", true},
      {"gtk-im-context-simple", nullptr, true},
      {"", "@im=fcitx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_method_named(c.gtk_im_module, c.xmodifiers), c.named)
        << (c.gtk_im_module ? c.gtk_im_module : "<unset>") << " / " << (c.xmodifiers ? c.xmodifiers : "<unset>");
  }
}

}  // namespace
}  // namespace quilnex::platform::gtk
