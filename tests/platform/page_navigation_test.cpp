// Where a window's web view may go, by what the web view says of the navigation: each window
// keeps its own page, and only the shell's own load, its history and fragment changes within
// the loaded document move it.
#include "platform/linux/page_navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace quilnex::platform::gtk {
namespace {

constexpr std::string_view kOwn = "quilnex://localhost/dashboard.html";

// Rows fill this by position, so the two adjacent flags must keep their order: swapping them would
// still compile and quietly test another case.
struct Case {
  const char* what;
  std::string uri;
  // Empty while no page is loaded. It may carry its own fragment: going from #/stats to #/history
  // counts as staying in the document.
  std::string current;
  // Settles otherwise equal rows: the page loading its own address again is OwnLoad with this set
  // and Refused without it. It does not widen the target, as island.html is refused either way.
  bool own_load;
  // No row sets this together with own_load.
  bool back_forward;
  NavigationVerdict verdict;
};

TEST(PageNavigation, AWindowMovesOnlyWithinItsOwnDocument) {
  using V = NavigationVerdict;
  // A std::string because the rows append fragments and queries with +, which a string_view does
  // not offer.
  const std::string own(kOwn);
  // Only a fragment may follow the page's address: "?x=1" and a trailing "x" are refused, so a
  // prefix match would fail here.
  const Case cases[] = {
      {"the shell's first load", own, "", true, false, V::OwnLoad},
      {"the shell's reload after the web process ended", own, own, true, false, V::OwnLoad},
      {"the shell's load with a fragment", own + "#/settings", "", true, false, V::OwnLoad},
      {"a reload the page asked for", own, own, false, false, V::Refused},
      {"a fragment change in the loaded page", own + "#/history", own + "#/stats", false, false, V::Allowed},
      {"a fragment change before any page loaded", own + "#/history", "", false, false, V::Refused},
      {"a fragment of the page while another document is loaded", own + "#/history",
       "quilnex://localhost/island.html", false, false, V::Refused},
      {"back or forward in the window's history", own, own + "#/history", false, true, V::Allowed},
      {"another page of the scheme", "quilnex://localhost/island.html", own, false, false, V::Refused},
      {"another page of the scheme on the shell's own load", "quilnex://localhost/island.html", "", true, false,
       V::Refused},
      {"back or forward to another page", "quilnex://localhost/island.html", own, false, true, V::Refused},
      {"the page with a query", own + "?x=1", own, false, false, V::Refused},
      {"the page with a query and a fragment", own + "?x=1#/a", own, false, false, V::Refused},
      {"a longer name that begins with the page's", own + "x", own, true, false, V::Refused},
      {"an address outside the scheme", "https://example.com/#top", own, false, false, V::Refused},
      {"a dropped file", "file:///home/user/notes.txt", own, true, false, V::Refused},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong verdict does not hide the rows after it.
    EXPECT_EQ(decide_navigation({kOwn, c.uri, c.current, c.own_load, c.back_forward}), c.verdict) << c.what;
  }
}

}  // namespace
}  // namespace quilnex::platform::gtk
